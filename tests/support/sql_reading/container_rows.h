// Rows that tests put in the container and node tables before the code under test runs.
//
// Workspaces and shares go in through the statements the list steps use; folders and files
// through plain SQL with placeholder metadata (by default version "v0", created "c0", modified
// "m0", size 0; always empty hashes and types, nothing restricted, under DMCA or locked). A row
// that cannot be written fails the test fatally (the helper returns). Use them from the
// connection's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/sqlite/connection.h"

namespace kestro::testing {

// A workspace row as a list step stores it: refreshed "2026-01-01T00:00:00+00:00", folder
// name and name `id`, joining open to members, members managed by admins.
void insert_workspace(db::Connection& db, const std::string& id,
                      const std::string& status = "joined");
// A share row as a list step stores it: refreshed as above, title `id`.
void insert_share(db::Connection& db, const std::string& id, const std::string& status = "joined");

// A folder of a workspace (`kind` "workspace") or a share ("share").
struct FolderRow {
  std::string kind;
  std::string container_id;
  std::string folder_id;
  std::string parent;
  std::string name = "f";
  std::string refreshed = "r0";
  std::string version = "v0";
  std::string created = "c0";
  std::string modified = "m0";
};
void insert_folder(db::Connection& db, const FolderRow& folder);

// A file of a workspace or a share, as `FolderRow`.
struct FileRow {
  std::string kind;
  std::string container_id;
  std::string file_id;
  std::string parent;
  std::string name = "n";
  std::string refreshed = "r0";
  std::string version = "v0";
  std::string created = "c0";
  std::string modified = "m0";
  std::int64_t size = 0;
  std::optional<std::string> zero_since{};
};
void insert_file(db::Connection& db, const FileRow& file);

}  // namespace kestro::testing
