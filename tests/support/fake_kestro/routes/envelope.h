// The answer forms of the fake service's routes: the envelope ({"result":true,...} or
// {"result":false,"error":{...}}) and the bearer check. Used by the route files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.h"
#include "support/fake_kestro/account.h"
#include "support/fake_kestro/fake_server.h"
#include "support/fake_kestro/recorded_request.h"

namespace kestro::testing {

// Service codes the fake answers with.
inline constexpr std::int64_t kFakeCodeTokenRejected = 10008;
inline constexpr std::int64_t kFakeCodeInvalidRequest = 1605;
inline constexpr std::int64_t kFakeCodeInvalidGrant = 1609;
inline constexpr std::int64_t kFakeCodeNoInstallRecord = 245439;

// {"result":true} followed by the members of `payload` (an object, or null for none).
FakeResponse envelope_ok(json::Value payload = json::Value(), int status = 200);
// {"result":false,"error":{"code":..,"text":..}}.
FakeResponse envelope_error(std::int64_t code, std::string_view text, int status);

// The bearer token of a request when the account accepts it.
std::optional<std::string> accepted_bearer(const RecordedRequest& request, const AccountData& data);
// The answer to a request without an accepted token (401, code 10008).
FakeResponse token_rejected();
// The answer to a request the service cannot read (400, code 1605, `text` as its text).
FakeResponse bad_request(std::string_view text);

// A route whose `handler(data, request)` runs under the account's lock once the request's
// bearer token is accepted; `token_rejected()` otherwise. `account` must outlive the route.
template <class Handler>
RouteHandler authorized(FakeAccount* account, Handler handler) {
  return [account, handler](const RecordedRequest& request) {
    return account->update([&](AccountData& d) {
      if (!accepted_bearer(request, d)) return token_rejected();
      return handler(d, request);
    });
  };
}

}  // namespace kestro::testing
