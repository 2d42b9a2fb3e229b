// A user database opened the way the application opens it, an app-group container and the
// recording File Provider system in a temporary folder, and a manual clock: what the listing
// writers run against in these tests. Parameterised by the container kind, so every case runs
// against the workspace tables and the share tables alike.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/time/format.h"
#include "core/time/manual_clock.h"
#include "db/sqlite/connection.h"
#include "jobs/mutations/pending_set.h"
#include "kestro/api/storage/container.h"
#include "kestro/api/storage/node.h"
#include "platform/fileprovider/recording_system.h"
#include "platform/process/process_runner.h"
#include "support/files/temp_dir.h"
#include "support/log_capture/log_capture.h"
#include "support/sql_reading/container_rows.h"
#include "support/sql_reading/job_rows.h"
#include "support/sql_reading/sql_reading_members.h"
#include "support/sql_reading/user_database.h"
#include "sync/writers/listed_file.h"
#include "sync/writers/listing_scope.h"
#include "vfs/file_provider/environment.h"

namespace kestro::sync::testing {

// What differs between the two kinds of container, as the tests see it.
struct Kind {
  api::ContainerType type;
  std::string name;  // "workspace" or "share"
  std::string container_id;
  std::string files;  // table names
  std::string folders;
  std::string column;  // the container column of the node tables
  std::string history_column;
  std::string other_history_column;
  std::string file_prefix;    // resolved temporary files
  std::string folder_prefix;  // changed containers
  std::string root_identifier;
  std::string log_target;
};

inline const Kind kWorkspace{api::ContainerType::Workspace,
                             "workspace",
                             "ws1",
                             "workspace_files",
                             "workspace_folders",
                             "workspace_id",
                             "workspace_id",
                             "share_id",
                             "wsfile:",
                             "wsf:",
                             "ws:ws1",
                             "kestro_desktop_lib::sync::workspace"};
inline const Kind kShare{api::ContainerType::Share,
                         "share",
                         "sh1",
                         "share_files",
                         "share_folders",
                         "share_id",
                         "share_id",
                         "workspace_id",
                         "shfile:",
                         "shf:",
                         "share:sh1",
                         "kestro_desktop_lib::sync::share"};

// Failure messages name the kind instead of dumping its bytes.
inline void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.name; }

inline std::string kind_name(const ::testing::TestParamInfo<Kind>& info) { return info.param.name; }

inline constexpr const char* kOldStamp = "2025-12-31T00:00:00+00:00";

// A file and a folder as a listing gives them (version "v1"; the stored rows have "v0").
inline ListedFile listed(const std::string& id, const std::string& name, std::int64_t size = 5) {
  ListedFile f;
  f.id = id;
  f.name = name;
  f.version = "v1";
  f.created = "c1";
  f.modified = "m1";
  f.size = size;
  f.hash = "h1";
  f.hash_algo = "sha256";
  f.mimetype = "text/plain";
  f.mimecategory = "document";
  return f;
}

inline api::Folder folder(const std::string& id, const std::string& name) {
  api::Folder f;
  f.id = id;
  f.name = name;
  f.parent = "ignored";  // the listing's parent is what is stored
  f.version = "v1";
  f.created = "c1";
  f.modified = "m1";
  return f;
}

class WriterTest : public ::testing::TestWithParam<Kind>, public kestro::testing::SqlReading {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(database_.open(dir_ / "user" / "sync_v1.db"));

    // The File Provider side: a bundle that holds the extension, so signals go out.
    std::filesystem::create_directories(dir_ /
                                        "Kestro.app/Contents/PlugIns/KestroFileProvider.appex");
    std::filesystem::create_directories(dir_ / "Kestro.app/Contents/MacOS");
    std::filesystem::create_directories(container_);
    domain_.system = system_;
    domain_.runner = std::make_shared<platform::process::RecordingProcessRunner>();
    domain_.executable = dir_ / "Kestro.app/Contents/MacOS/kestro-desktop";
    domain_.app_group_container = [this]() -> std::optional<std::filesystem::path> {
      if (!container_available_) return std::nullopt;
      return container_;
    };
    system_->set_registered(true);
  }

  const Kind& kind() const { return GetParam(); }
  db::Connection& db() override { return database_.connection(); }
  WriterEnvironment env() const { return WriterEnvironment{domain_, clock_}; }
  std::string now() const { return time::format_rfc3339(clock_.utc_now()); }

  // The listing of `parent` taken now.
  ListingScope scope(std::optional<std::string> parent = std::nullopt) const {
    return ListingScope{kind().type, kind().container_id, parent.value_or(kind().container_id),
                        now()};
  }

  mutations::PendingSet pending() {
    return mutations::load_pending_set(db(), kind().name, kind().container_id);
  }

  // Node rows of the kind's container, refreshed before any listing of a test.
  void add_file(const std::string& file_id, const std::string& parent, const std::string& name,
                std::optional<std::string> zero_since = std::nullopt) {
    kestro::testing::insert_file(db(), {.kind = kind().name,
                                        .container_id = kind().container_id,
                                        .file_id = file_id,
                                        .parent = parent,
                                        .name = name,
                                        .refreshed = kOldStamp,
                                        .zero_since = std::move(zero_since)});
  }
  void add_folder(const std::string& folder_id, const std::string& parent,
                  const std::string& name) {
    kestro::testing::insert_folder(db(), {.kind = kind().name,
                                          .container_id = kind().container_id,
                                          .folder_id = folder_id,
                                          .parent = parent,
                                          .name = name,
                                          .refreshed = kOldStamp});
  }

  std::int32_t add_job(const std::string& node_id, const std::string& mutation_type,
                       const std::string& payload_json, const std::string& status = "active",
                       const std::string& state_json = "\"Pending\"") {
    return kestro::testing::insert_job(db(), {.mutation_type = mutation_type,
                                              .container_type = kind().name,
                                              .container_id = kind().container_id,
                                              .node_type = "file",
                                              .node_id = node_id,
                                              .payload_json = payload_json,
                                              .state_json = state_json,
                                              .status = status});
  }
  std::int32_t add_upload(const std::string& target_json) {
    return kestro::testing::insert_upload(db(), target_json);
  }

  // A deferred foreign key broken by a trigger on `table`: every statement succeeds and only
  // the COMMIT of the listing fails.
  void break_commit_on_write_to(const std::string& table) {
    sql("PRAGMA foreign_keys = ON");
    sql("CREATE TABLE parent_rows (id INTEGER PRIMARY KEY)");
    sql("CREATE TABLE child_rows (parent INTEGER REFERENCES parent_rows (id) DEFERRABLE "
        "INITIALLY DEFERRED)");
    for (const char* when : {"INSERT", "UPDATE", "DELETE"}) {
      sql(std::string("CREATE TRIGGER orphan_") + when + " AFTER " + when + " ON " + table +
          " BEGIN INSERT INTO child_rows VALUES (42); END");
    }
  }

  // The lines of a change-record file of the container ("" when there is none).
  std::string container_file(const std::string& name) const {
    std::ifstream in(container_ / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The sync anchor's value (0 when it was never advanced).
  std::uint64_t anchor() const {
    const std::string bytes = container_file("sync_anchor");
    std::uint64_t value = 0;
    if (bytes.size() >= sizeof(value)) std::memcpy(&value, bytes.data(), sizeof(value));
    return value;
  }

  kestro::testing::LogCapture capture_;
  kestro::testing::TempDir dir_;
  std::filesystem::path container_ = dir_ / "group";
  bool container_available_ = true;
  std::shared_ptr<platform::fileprovider::RecordingFileProviderSystem> system_ =
      std::make_shared<platform::fileprovider::RecordingFileProviderSystem>();
  vfs::file_provider::DomainEnvironment domain_;
  time::ManualClock clock_;
  kestro::testing::UserDatabase database_;
};

}  // namespace kestro::sync::testing
