// The mutation processor's world: an application handle over real parts (AppFixture: manual
// clock, recording File Provider system, recording events), a user database installed in the
// state, a sign-in with the fake account's token and the fake service's storage routes. The
// processor value is built over the handle with its own notifiers; tests run single passes or
// the whole loop. Helpers put jobs and service nodes in and read rows back with plain SQL.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/notify.h"
#include "core/time/format.h"
#include "db/records/load.h"
#include "db/sqlite/connection.h"
#include "db/statements/mutation_jobs.h"
#include "mutations/processor.h"
#include "support/app_fixture/app_fixture.h"
#include "support/fake_kestro/routes/envelope.h"
#include "support/fake_kestro/routes/storage_routes.h"
#include "support/sql_reading/container_rows.h"
#include "support/sql_reading/job_rows.h"
#include "support/sql_reading/sql_reading_members.h"
#include "support/sql_reading/user_database.h"

namespace kestro::mutations::testing {

using kestro::testing::AccountData;
using kestro::testing::FakeNode;
using kestro::testing::ScriptedAnswer;

class ProcessorFixture : public kestro::testing::AppFixture, public kestro::testing::SqlReading {
 protected:
  ProcessorFixture() { kestro::testing::install_storage_routes(fake_); }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(database_.open(home_ / "user" / "sync_v1.db"));
    state_->set_db_pool(database_.pool());
    ASSERT_TRUE(state_->replace_auth_if_unchanged(std::nullopt, sign_in()));
  }

  db::Connection& db() override { return database_.connection(); }

  MutationProcessor& processor() {
    if (!processor_) {
      processor_.emplace(MutationProcessor{.app = app(),
                                           .notify = notify_,
                                           .upload_notify = upload_notify_,
                                           .connectivity = state_->online(),
                                           .stop = app().shutdown_token()});
    }
    return *processor_;
  }
  void pass() { run_mutation_pass(processor()); }

  // A job of workspace "ws1" whose stamps ("old") pass the debounce.
  std::int32_t add_job(const std::string& mutation_type, const std::string& node_id,
                       const std::string& payload_json, const std::string& node_type = "folder",
                       const std::string& container_type = "workspace",
                       const std::string& container_id = "ws1") {
    return kestro::testing::insert_job(db(), {.mutation_type = mutation_type,
                                              .container_type = container_type,
                                              .container_id = container_id,
                                              .node_type = node_type,
                                              .node_id = node_id,
                                              .payload_json = payload_json});
  }
  void set_job(std::int32_t id, const std::string& state_json, const std::string& status,
               const std::string& updated_at = "old") {
    sql("UPDATE mutation_jobs SET state_json = ?, status_category = ?, updated_at = ? WHERE id = ?",
        {text(state_json), text(status), text(updated_at), db::BindValue(std::int64_t{id})});
  }
  // "<status_category> <state_json>" of a job, or "gone".
  std::string job(std::int32_t id) {
    auto r = row("SELECT status_category || ' ' || state_json FROM mutation_jobs WHERE id = ?",
                 {db::BindValue(std::int64_t{id})});
    return r ? r->front() : "gone";
  }
  std::string job_column(std::int32_t id, const std::string& column) {
    return value("SELECT " + column + " FROM mutation_jobs WHERE id = ?",
                 {db::BindValue(std::int64_t{id})});
  }

  void add_node(const std::string& container, const std::string& id, const std::string& parent,
                const std::string& name, bool folder) {
    kestro::testing::add_fake_node(fake_.account(), container, id, parent, name, folder);
  }
  void add_folder_row(const std::string& id, const std::string& parent, const std::string& name,
                      const std::string& kind = "workspace", const std::string& container = "ws1") {
    kestro::testing::insert_folder(
        db(),
        {.kind = kind, .container_id = container, .folder_id = id, .parent = parent, .name = name});
  }
  // The service's node with this id: "<container>/<parent>/<name>", or "gone".
  std::string service_node(const std::string& id) const {
    return fake_.account().read([&](const AccountData& d) -> std::string {
      for (const FakeNode& n : d.nodes) {
        if (n.id == id) return n.container_id + "/" + n.parent_id + "/" + n.name;
      }
      return "gone";
    });
  }
  // The service's nodes named `name`, as "<container>/<parent>/<id>".
  std::vector<std::string> service_nodes_named(const std::string& name) const {
    return fake_.account().read([&](const AccountData& d) {
      std::vector<std::string> out;
      for (const FakeNode& n : d.nodes) {
        if (n.name == name) out.push_back(n.container_id + "/" + n.parent_id + "/" + n.id);
      }
      return out;
    });
  }
  // The storage calls the fake received, "<method> <path>".
  std::vector<std::string> storage_calls() const {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests()) {
      if (r.path.find("/storage/") != std::string::npos) out.push_back(r.method + " " + r.path);
    }
    return out;
  }

  // Answers the next `times` requests of a route with the service's error record.
  void fail_route(const std::string& method, const std::string& path, std::int64_t code,
                  const std::string& text, int status, int times = 1) {
    fake_.script(
        method, path,
        ScriptedAnswer::answer(kestro::testing::envelope_error(code, text, status)).repeat(times));
  }

  kestro::testing::UserDatabase database_;
  std::shared_ptr<runtime::Notify> notify_ = std::make_shared<runtime::Notify>();
  std::shared_ptr<runtime::Notify> upload_notify_ = std::make_shared<runtime::Notify>();
  std::optional<MutationProcessor> processor_;
};

}  // namespace kestro::mutations::testing
