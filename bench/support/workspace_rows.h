// The rows the extension's benchmarks put in a signed-in user's database: organisation "Acme"
// (o1, domain "acme") with its joined workspace w1 ("W"), folders and files of w1 with the
// metadata a listed node carries (a version, dates, for a file its size, hash and type), and
// the plain SELECT of a folder's files that the extension's listings are measured against.
// Statements that fail are gtest failures (support/sql_reading). The connection's thread.
#pragma once

#include <cstdint>
#include <string>

#include "db/sqlite/connection.h"

namespace kestro::bench {

// Every column of workspace_files, qualified with the table, as the extension selects them.
inline constexpr const char* kWorkspaceFileColumns =
    "\"workspace_files\".\"id\", \"workspace_files\".\"file_id\", "
    "\"workspace_files\".\"workspace_id\", \"workspace_files\".\"refreshed\", "
    "\"workspace_files\".\"name\", \"workspace_files\".\"parent\", "
    "\"workspace_files\".\"version\", "
    "\"workspace_files\".\"created\", \"workspace_files\".\"modified\", "
    "\"workspace_files\".\"size\", "
    "\"workspace_files\".\"hash\", \"workspace_files\".\"hash_algo\", "
    "\"workspace_files\".\"mimetype\", \"workspace_files\".\"mimecategory\", "
    "\"workspace_files\".\"restricted\", \"workspace_files\".\"dmca\", "
    "\"workspace_files\".\"locked\", \"workspace_files\".\"lock_info\", "
    "\"workspace_files\".\"metadata\", \"workspace_files\".\"node_type\", "
    "\"workspace_files\".\"zero_since\"";
// Those columns of the files whose parent is the one bind value.
inline const std::string kSelectFilesOfParent =
    std::string("SELECT ") + kWorkspaceFileColumns +
    " FROM \"workspace_files\" WHERE (\"workspace_files\".\"parent\" = ?)";

void insert_acme_workspace(db::Connection& c);
void insert_workspace_folder(db::Connection& c, const std::string& id, const std::string& name,
                             const std::string& parent);
// A text file ("text/plain") of `size` bytes with `hash` (sha256).
void insert_workspace_file(db::Connection& c, const std::string& id, const std::string& name,
                           const std::string& parent, std::int64_t size, const std::string& hash);

// A folder `id` ("Big") at w1's top level holding `children` files of 4 KiB, "file-<n>" named
// "document <n>.txt".
void insert_flat_folder(db::Connection& c, const std::string& id, int children);
// A tree of `nodes` nodes under w1's root, breadth first: 20 children per folder, every 10th of
// them a folder ("n<index>", "folder n<index>"; the files "document n<index>.txt").
void insert_workspace_tree(db::Connection& c, int nodes);

}  // namespace kestro::bench
