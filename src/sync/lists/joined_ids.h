// The identifiers of the workspaces and shares the signed-in user has joined (`user_status`
// "joined"), as stored by the list steps.
//
// The share step, the node-sync fan-out and the long polls read them. Both answer the
// identifiers in the order SQLite yields them (no ordering is asked for) or the database's
// error; they log nothing, and each caller decides what an error means. They run on the
// caller's connection, on the thread that holds it.
#pragma once

#include <string>
#include <vector>

#include "core/error/error.h"
#include "db/sqlite/connection.h"

namespace kestro::sync {

Result<std::vector<std::string>> load_joined_workspace_ids(db::Connection& connection);
Result<std::vector<std::string>> load_joined_share_ids(db::Connection& connection);

}  // namespace kestro::sync
