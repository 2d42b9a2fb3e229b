// User routes of the fake service, over the account: "v1.0/user/me/details",
// "v1.0/user/apps/install" and "v1.0/user/apps/heartbeat" (bearer token required: 401 with
// code 10008 otherwise), and the unauthenticated "current/ping/".
//
// The install route records one `FakeInstall` per app_id (a second registration replaces the
// version and platform); a heartbeat for an app without one is code 245439 (HTTP 404).
#pragma once

#include "support/fake_kestro/fake_kestro.h"

namespace kestro::testing {

void install_user_routes(FakeKestro& fake);

}  // namespace kestro::testing
