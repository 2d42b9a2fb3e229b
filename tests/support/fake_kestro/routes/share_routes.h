// Share routes of the fake service, over the account: GET "v1.0/user/me/list/shares/" answers
// every `FakeShare` in order (bearer token required: 401 with code 10008 otherwise). A share's
// nested settings left null are sent as the defaults below.
#pragma once

#include "core/json/value.h"
#include "support/fake_kestro/fake_kestro.h"

namespace kestro::testing {

void install_share_routes(FakeKestro& fake);

// The answer form of one share.
json::Value share_value(const FakeShare& share);

// The settings the service sends for a share that has none of its own.
json::Value default_capabilities();
json::Value default_activity_tracking();
json::Value default_comments();
json::Value default_event_flow();
json::Value default_filesystem();
json::Value default_invite();
json::Value default_member_visibility();
json::Value default_multiplayer();

}  // namespace kestro::testing
