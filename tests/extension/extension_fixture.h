// The extension in the test's own process: HOME in a temporary folder, the app-group container
// with "auth.json" for user u1 and the user's migrated database, the recording File Provider
// system, the extension's classes registered and its principal object started by the host's
// system side. `call` sends one host request; `logs` holds every "[KestroExt] " line. The
// custom action's opener is recorded (`launcher_`), and a download stalls after 15 s.
//
// Each test starts from a fresh extension state (the process-wide state is reset).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "core/json/writer.h"
#include "extension/classes.h"
#include "extension/data/identifier_files.h"
#include "extension/enumerator.h"
#include "extension/state.h"
#include "path/app_group.h"
#include "platform/fileprovider/domain.h"
#include "platform/fileprovider/extension_host.h"
#include "platform/fileprovider/recording_system.h"
#include "platform/syslog/os_log.h"
#include "support/files/temp_dir.h"
#include "support/sql_reading/container_rows.h"
#include "support/sql_reading/job_rows.h"
#include "support/sql_reading/sql_reading.h"
#include "support/sql_reading/user_database.h"

namespace kestro::extension::testing {

using kestro::testing::sql;
using kestro::testing::text;
namespace fp = platform::fileprovider;

class ExtensionFixture : public ::testing::Test {
 protected:
  ExtensionFixture() {
    oslog::set_recorder([this](std::string_view line) {
      std::lock_guard lock(log_mutex_);
      logs_.emplace_back(line);
    });
    reset_extension_state_for_testing();
    reset_enumerated_containers_for_testing();
    reset_held_identifiers_for_testing();
    container_ = *path::app_group_container_path();
    system_->set_registered(true);
    system_->set_temporary_directory(home_ / "fp-tmp");
    ExtensionEnvironment env;
    env.app_group_container = [dir = container_] { return std::optional(dir); };
    env.system = system_;
    env.pool_settings.connection_timeout = std::chrono::seconds(5);
    env.launcher = launcher_;
    // Long enough for a loaded machine's scheduling; the stalled-transfer case sets its own.
    env.download_stall_limit = std::chrono::seconds(15);
    set_extension_environment(std::move(env));
    register_extension_classes();
  }
  ~ExtensionFixture() override {
    host_.reset();
    reset_extension_state_for_testing();
    oslog::set_recorder({});
  }

  void write_auth(const std::string& json = R"({"user_id":"u1","auth_token":"t"})") {
    std::ofstream(container_ / "auth.json") << json;
  }
  void open_database() { ASSERT_NO_FATAL_FAILURE(db_.open(container_ / "u1" / "sync_v1.db")); }
  // auth.json and the database, then the host.
  void start_signed_in() {
    write_auth();
    ASSERT_NO_FATAL_FAILURE(open_database());
    start();
  }
  void start() {
    auto host = fp::ExtensionHost::start({"kestro.sync", "Kestro"}, "KestroFileProviderExtension");
    ASSERT_TRUE(host) << host.error().message();
    host_ = std::move(*host);
  }

  db::Connection& conn() { return db_.connection(); }

  // The call's result, or the error object (with "error": true added).
  json::Value call(const std::string& name, const std::string& key = "",
                   const std::string& value = "", const std::string& key2 = "",
                   const std::string& value2 = "") {
    json::Value request = json::Value::object();
    request.add("call", name);
    if (!key.empty()) request.add(key, value);
    if (!key2.empty()) request.add(key2, value2);
    json::Value answer = host_->handle(request);
    if (answer.find("ok")->as_bool()) return *answer.find("result");
    json::Value error = *answer.find("error");
    error.add("error", true);
    return error;
  }
  static bool failed(const json::Value& answer) {
    return answer.find("error") != nullptr && answer.find("error")->is_bool();
  }
  static std::int64_t code(const json::Value& answer) { return *answer.find("code")->as_i64(); }

  std::vector<std::string> ids(const json::Value& list) {
    std::vector<std::string> out;
    for (const json::Value& item : list.as_array())
      out.push_back(item.is_string() ? item.as_string() : item.find("identifier")->as_string());
    return out;
  }
  std::vector<std::string> listed(const std::string& container) {
    json::Value answer = call("enumerate_items", "container", container);
    EXPECT_FALSE(failed(answer)) << json::write_value(answer);
    return failed(answer) ? std::vector<std::string>{} : ids(*answer.find("items"));
  }
  const json::Value* find_item(const json::Value& list, const std::string& id) {
    for (const json::Value& item : list.as_array())
      if (item.find("identifier")->as_string() == id) return &item;
    return nullptr;
  }

  bool logged(const std::string& message) {
    std::lock_guard lock(log_mutex_);
    for (const std::string& line : logs_)
      if (line == "[KestroExt] " + message) return true;
    return false;
  }
  std::vector<std::string> logs() {
    std::lock_guard lock(log_mutex_);
    return logs_;
  }

  void write_anchor(std::uint64_t value) {
    std::ofstream out(container_ / "sync_anchor", std::ios::binary);
    char bytes[8];
    std::memcpy(bytes, &value, 8);
    out.write(bytes, 8);
  }

  // Rows: orgs by id (domain "dom-<id>"), workspaces with that domain, shares.
  void org(const std::string& id, bool visible = true, const std::string& name = "") {
    sql(conn(),
        "INSERT INTO orgs (org_id, refreshed, domain, name, visible) VALUES (?, 'r', ?, ?, ?)",
        {text(id), text("dom-" + id), text(name.empty() ? "Org " + id : name),
         db::BindValue(visible ? 1 : 0)});
  }
  void workspace(const std::string& id, const std::string& org_id) {
    kestro::testing::insert_workspace(conn(), id);
    sql(conn(), "UPDATE workspaces SET org_domain = ? WHERE workspace_id = ?",
        {text("dom-" + org_id), text(id)});
  }
  void share(const std::string& id, const std::string& parent_org = "") {
    kestro::testing::insert_share(conn(), id);
    if (!parent_org.empty())
      sql(conn(), "UPDATE shares SET parent_org = ? WHERE share_id = ?",
          {text(parent_org), text(id)});
  }

  std::mutex log_mutex_;
  std::vector<std::string> logs_;
  kestro::testing::TempHome home_;
  std::filesystem::path container_;
  std::shared_ptr<fp::RecordingFileProviderSystem> system_ =
      std::make_shared<fp::RecordingFileProviderSystem>();
  // What the custom action's opener was asked to start.
  std::shared_ptr<platform::process::RecordingProcessRunner> launcher_ =
      std::make_shared<platform::process::RecordingProcessRunner>();
  kestro::testing::UserDatabase db_;
  std::unique_ptr<fp::ExtensionHost> host_;
};

}  // namespace kestro::extension::testing
