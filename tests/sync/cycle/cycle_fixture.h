// The sync cycle tests' world: an application handle over real parts (AppFixture), the fake
// service with its organisation, workspace, share and storage routes, the user's database
// opened the way the application opens it and installed in the state, a sign-in with the
// fake account's token, and folder icons on a recording setter with short retry delays.
//
// The event routes are left out on purpose: the long polls and the events poll that a full
// cycle starts then meet a 404, back off on the manual clock and stay quiet until a later
// cycle or the fixture's end stops them; their requests still show that they were started.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "db/pool/db_pool.h"
#include "db/sqlite/connection.h"
#include "platform/fileprovider/folder_icons.h"
#include "support/app_fixture/app_fixture.h"
#include "support/fake_kestro/routes/envelope.h"
#include "support/fake_kestro/routes/org_routes.h"
#include "support/fake_kestro/routes/share_routes.h"
#include "support/fake_kestro/routes/storage_routes.h"
#include "support/fake_kestro/routes/workspace_routes.h"
#include "support/sql_reading/sql_reading.h"
#include "support/sql_reading/user_database.h"
#include "sync/cycle/sync_cycle.h"

namespace kestro::sync::testing {

using kestro::testing::AccountData;
using kestro::testing::FakeNode;
using kestro::testing::ScriptedAnswer;

inline constexpr std::string_view kOrgsPath = "/v1.0/orgs/list";
inline constexpr std::string_view kWorkspacesPath = "/v1.0/workspaces/all";
inline constexpr std::string_view kSharesPath = "/v1.0/user/me/list/shares/";

class CycleFixture : public kestro::testing::AppFixture {
 protected:
  CycleFixture() {
    kestro::testing::install_org_routes(fake_);
    kestro::testing::install_workspace_routes(fake_);
    kestro::testing::install_share_routes(fake_);
    kestro::testing::install_storage_routes(fake_);
    services_.icon_setter = icon_setter_;
    services_.icon_retry_delays = {std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                                   std::chrono::milliseconds(1)};
  }

  ~CycleFixture() override { finish(); }

  void SetUp() override {
    pool_ = kestro::testing::open_user_database(home_ / "user" / "sync_v1.db");
    ASSERT_TRUE(pool_);
    state_->set_db_pool(*pool_);
    ASSERT_TRUE(state_->replace_auth_if_unchanged(std::nullopt, sign_in()));
  }

  void run_cycle() { run_sync_cycle(app(), services_); }

  template <class F>
  void account(F&& f) {
    fake_.account().update([&](AccountData& data) { f(data); });
  }

  // An organisation "acme-<id>" whose credit usage the service answers.
  void add_org(const std::string& id) {
    account([&](AccountData& data) {
      kestro::testing::FakeOrg org;
      org.id = id;
      org.domain = "acme-" + id;
      org.name = "Org " + id;
      org.credit_usage = kestro::testing::FakeCreditUsage{};
      data.orgs.push_back(org);
    });
  }
  void add_workspace(const std::string& id, const std::string& org_id) {
    account([&](AccountData& data) {
      kestro::testing::FakeWorkspace workspace;
      workspace.id = id;
      workspace.folder_name = id;
      workspace.name = "Workspace " + id;
      workspace.user_status = "joined";
      workspace.org_domain = "acme-" + org_id;
      data.workspaces.push_back(workspace);
    });
  }
  void add_share(const std::string& id) {
    account([&](AccountData& data) {
      kestro::testing::FakeShare share;
      share.id = id;
      share.title = "Share " + id;
      share.user_status = "joined";
      data.shares.push_back(share);
    });
  }
  void add_node(const std::string& container, const std::string& id, const std::string& parent,
                const std::string& name, bool folder) {
    kestro::testing::add_fake_node(fake_.account(), container, id, parent, name, folder);
  }
  void remove_from_account(const std::string& id) {
    account([&](AccountData& data) {
      std::erase_if(data.orgs, [&](const auto& o) { return o.id == id; });
      std::erase_if(data.workspaces, [&](const auto& w) { return w.id == id; });
      std::erase_if(data.shares, [&](const auto& s) { return s.id == id; });
      std::erase_if(data.nodes, [&](const auto& n) { return n.id == id; });
      ++data.listing_generation;
    });
  }

  // The first column of every row of a select, as text ("NULL" for a null), on a connection
  // of its own.
  std::vector<std::string> column(const std::string& text) {
    auto connection = pool_->get();
    EXPECT_TRUE(connection) << connection.error().chain();
    if (!connection) return {};
    return kestro::testing::column(connection->get(), text);
  }

  // The events the cycle itself announces, in order (credit usage and others left out).
  std::vector<std::string> cycle_events() const {
    std::vector<std::string> out;
    for (const std::string& name : events_->names()) {
      if (name == "sync-status-changed" || name == "sync-complete") out.push_back(name);
    }
    return out;
  }

  std::optional<std::string> container_file(const std::string& name) const {
    std::ifstream file(container() / name, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream buffer;
    buffer << file.rdbuf();
    return std::move(buffer).str();
  }

  // The sync anchor's value (0 when the file is missing).
  std::uint64_t anchor() const {
    std::optional<std::string> bytes = container_file("sync_anchor");
    std::uint64_t value = 0;
    if (bytes && bytes->size() >= sizeof value) std::memcpy(&value, bytes->data(), sizeof value);
    return value;
  }

  // Answers an error record on `path` for every request from now on.
  void fail_route(std::string_view path) {
    fake_.script(
        "GET", std::string(path),
        ScriptedAnswer::answer(kestro::testing::envelope_error(1605, "refused by test", 500))
            .forever());
  }

  // Holds the next request on `path` until `release_hangs()`, then answers an error.
  void hold_route(std::string_view path) {
    ScriptedAnswer held =
        ScriptedAnswer::answer(kestro::testing::envelope_error(1605, "refused by test", 500));
    held.hang = true;
    fake_.script("GET", std::string(path), held);
  }

  std::shared_ptr<platform::fileprovider::RecordingFolderIconSetter> icon_setter_ =
      std::make_shared<platform::fileprovider::RecordingFolderIconSetter>();
  SyncCycleServices services_;
  std::optional<db::DbPool> pool_;
};

}  // namespace kestro::sync::testing
