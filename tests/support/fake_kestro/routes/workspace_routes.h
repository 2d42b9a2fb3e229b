// Workspace routes of the fake service, over the account: GET "v1.0/workspaces/all" answers
// every `FakeWorkspace` in order (bearer token required: 401 with code 10008 otherwise).
#pragma once

#include "core/json/value.h"
#include "support/fake_kestro/fake_kestro.h"

namespace kestro::testing {

void install_workspace_routes(FakeKestro& fake);

// The answer form of one workspace.
json::Value workspace_value(const FakeWorkspace& workspace);

}  // namespace kestro::testing
