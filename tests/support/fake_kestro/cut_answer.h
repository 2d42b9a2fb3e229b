// An answer cut short on the wire: the status and headers as given, a Content-Length that
// announces the whole body, then only its first half before the connection closes, as a
// service or a proxy that dies mid-answer leaves it. (An empty body is sent as a body of one
// byte announced and none sent.)
//
// For the fake server's handlers; thread safety as for `httplib::Response`.
#pragma once

#include <httplib.h>

#include "support/fake_kestro/recorded_request.h"

namespace kestro::testing {

void respond_cut_in_half(const FakeResponse& answer, httplib::Response& res);

}  // namespace kestro::testing
