// A sample account for trying the application against the fake service: three organisations,
// four workspaces, two shares and a tree of about three thousand folders and files, with the
// sign-in page the browser is sent to ("connect?auth_request_id=...") answered by approving the
// request and offering the "kestro://callback?..." link back to the application.
#pragma once

#include "support/fake_kestro/fake_kestro.h"

namespace kestro::testing {

// Installs every route of the service and fills the account.
void install_demo_account(FakeKestro& fake);

}  // namespace kestro::testing
