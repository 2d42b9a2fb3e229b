// The node tree of the fake service and of a user database, each as one text per node:
// "<container>:<path>", with "/" after a folder's name. Tests compare the two (the database
// mirrors the service after a sync) or compare either with the tree they expect.
#pragma once

#include <string>
#include <vector>

#include "db/sqlite/connection.h"
#include "support/fake_kestro/fake_kestro.h"

namespace kestro::testing {

// Every node of the fake service's account.
std::vector<std::string> service_tree(const FakeKestro& fake);

// Every folder and file row of the workspaces and shares in the database.
std::vector<std::string> database_tree(db::Connection& db);

}  // namespace kestro::testing
