// What the children of the memory benchmarks (child_process.h) set up as the application does
// before their step: the log at the default "info" level, as JSON lines appended to a file,
// and a signed-in state over the child's database.
#pragma once

#include <filesystem>
#include <string>

#include "core/log/dispatcher.h"
#include "db/pool/db_pool.h"
#include "support/child_process.h"

namespace kestro::bench {

// Logs into `file` while the answer lives.
log::ScopedLayer log_as_the_application(const std::filesystem::path& file);

// `child`'s state over `pool`, signed in as user u1 with `token` (valid for an hour).
void sign_in(ChildApp& child, db::DbPool pool, const std::string& token);

}  // namespace kestro::bench
