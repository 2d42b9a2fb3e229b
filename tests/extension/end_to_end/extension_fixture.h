// What both end-to-end suites of the extension set up: the main application (the app
// fixture) against the fake service with its organisation, workspace, share and storage
// routes, folder icons recorded, and — once a test's account is in place — the signed-in
// user's database shared with the extension, the extension process and a host client.
//
// The process is stopped and the application's tasks finished before the database and the
// services go away. Test thread only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json/json.h"
#include "extension/end_to_end/extension_process.h"
#include "extension/end_to_end/host_calls.h"
#include "platform/fileprovider/domain.h"
#include "platform/fileprovider/folder_icons.h"
#include "platform/fileprovider/host_client.h"
#include "support/app_fixture/app_fixture.h"
#include "support/fake_kestro/routes/org_routes.h"
#include "support/fake_kestro/routes/share_routes.h"
#include "support/fake_kestro/routes/storage_routes.h"
#include "support/fake_kestro/routes/workspace_routes.h"
#include "support/sql_reading/user_database.h"
#include "sync/cycle/sync_cycle.h"

namespace kestro::extension::testing {

class ExtensionEndToEndFixture : public kestro::testing::AppFixture {
 protected:
  ExtensionEndToEndFixture() {
    kestro::testing::install_org_routes(fake_);
    kestro::testing::install_workspace_routes(fake_);
    kestro::testing::install_share_routes(fake_);
    kestro::testing::install_storage_routes(fake_);
    services_.icon_setter = icon_setter_;
    services_.icon_retry_delays = {std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                                   std::chrono::milliseconds(1)};
  }
  ~ExtensionEndToEndFixture() override {
    if (process_) process_->stop();
    finish();
  }

  // The copy of the sign-in the extension reads, the user's database as the application's
  // pool, and the application's sign-in.
  void sign_in_with_shared_database() {
    std::ofstream(container() / "auth.json")
        << R"({"auth_token":"access-a","user_id":"u1","expires_at":"2099-01-01T00:00:00+00:00"})";
    ASSERT_NO_FATAL_FAILURE(db_.open(container() / "u1" / "sync_v1.db"));
    state_->set_db_pool(db_.pool());
    ASSERT_TRUE(state_->replace_auth_if_unchanged(std::nullopt, sign_in()));
  }

  // Starts the extension process (with `environment` joining the test's own, and `arguments`
  // after its socket folder) and connects.
  void start_extension(std::vector<std::string> environment = {},
                       std::vector<std::string> arguments = {}) {
    process_.emplace(KESTRO_FILE_PROVIDER_EXECUTABLE, home_ / "extension", std::move(environment),
                     std::move(arguments));
    ASSERT_TRUE(process_->start()) << process_->log_text();
    auto c = process_->client();
    ASSERT_TRUE(c) << c.error().message();
    client_.emplace(std::move(*c));
  }

  // The account's pieces, as the suites' accounts are made of them: the organisation o1
  // ("acme", "Acme") whose credit usage the service reports, workspaces of it and shares that
  // the user joined.
  static void add_acme_org(kestro::testing::AccountData& data) {
    kestro::testing::FakeOrg org;
    org.id = "o1";
    org.domain = "acme";
    org.name = "Acme";
    org.credit_usage = kestro::testing::FakeCreditUsage{};
    data.orgs.push_back(std::move(org));
  }
  static void add_joined_workspace(kestro::testing::AccountData& data, std::string id,
                                   std::string folder_name, std::string name) {
    kestro::testing::FakeWorkspace ws;
    ws.id = std::move(id);
    ws.folder_name = std::move(folder_name);
    ws.name = std::move(name);
    ws.user_status = "joined";
    ws.org_domain = "acme";
    data.workspaces.push_back(std::move(ws));
  }
  static void add_joined_share(kestro::testing::AccountData& data, std::string id,
                               std::string title, std::string custom_name = {}) {
    kestro::testing::FakeShare share;
    share.id = std::move(id);
    share.title = std::move(title);
    share.custom_name = std::move(custom_name);
    share.user_status = "joined";
    data.shares.push_back(std::move(share));
  }

  void node(const std::string& container, const std::string& id, const std::string& parent,
            const std::string& name, bool folder) {
    kestro::testing::add_fake_node(fake_.account(), container, id, parent, name, folder);
  }

  json::Value call(const std::string& name, json::Value args = nullptr) {
    auto answer = client_->call(name, std::move(args));
    EXPECT_TRUE(answer) << name << ": " << (answer ? "" : answer.error().message()) << "\n"
                        << process_->log_text();
    return answer ? *answer : json::Value(nullptr);
  }
  platform::fileprovider::ProviderError error_of(const std::string& name, json::Value args) {
    auto answer = client_->call(name, std::move(args));
    EXPECT_FALSE(answer) << name;
    if (answer || answer.error().find<platform::fileprovider::ProviderError>() == nullptr)
      return {};
    return *answer.error().find<platform::fileprovider::ProviderError>();
  }

  std::shared_ptr<platform::fileprovider::RecordingFolderIconSetter> icon_setter_ =
      std::make_shared<platform::fileprovider::RecordingFolderIconSetter>();
  sync::SyncCycleServices services_;
  kestro::testing::UserDatabase db_;
  std::optional<ExtensionProcess> process_;
  std::optional<platform::fileprovider::HostClient> client_;
};

}  // namespace kestro::extension::testing
