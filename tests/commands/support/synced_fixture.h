// A signed-in application whose database was filled by a real sync cycle from the fake
// service: organisations Acme (domain "acme") and beta (domain "beta-org"), Acme's joined
// workspaces Design (w1, with folders Plans/2026) and Archive (w2), and two shares, Plans
// shared (s1, parent organisation "o1", a folder Drafts) and Loose (s2, no parent organisation).
// (A share whose parent workspace is joined is not stored by the sync, so s1 names none.)
//
// `sync_once` establishes the session as a sign-in does (SyncTimer's first cycle runs at once)
// and waits for the cycle's "sync-complete". `db()` is a connection of the test's own.
#pragma once

#include <optional>
#include <string>

#include "commands/support/command_fixture.h"
#include "session/login.h"
#include "support/fake_kestro/routes/storage_routes.h"
#include "support/sql_reading/sql_reading.h"

namespace kestro::testing {

class SyncedFixture : public CommandFixture {
 protected:
  SyncedFixture() {
    fake_.account().update([](AccountData& data) {
      for (const auto& [id, domain, name] :
           {std::tuple{"o1", "acme", "Acme"}, std::tuple{"o2", "beta-org", "beta"}}) {
        FakeOrg org;
        org.id = id;
        org.domain = domain;
        org.name = name;
        org.credit_usage = FakeCreditUsage{};
        data.orgs.push_back(org);
      }
      for (const auto& [id, name] : {std::pair{"w1", "Design"}, std::pair{"w2", "Archive"}}) {
        FakeWorkspace workspace;
        workspace.id = id;
        workspace.folder_name = id;
        workspace.name = name;
        workspace.user_status = "joined";
        workspace.org_domain = "acme";
        data.workspaces.push_back(workspace);
      }
      FakeShare plans;
      plans.id = "s1";
      plans.title = "Plans shared";
      plans.user_status = "joined";
      plans.parent_org = "o1";  // parent workspace set in the database where a test needs it
      data.shares.push_back(plans);
      FakeShare loose;
      loose.id = "s2";
      loose.title = "Loose";
      loose.user_status = "joined";
      data.shares.push_back(loose);
    });
    add_fake_node(fake_.account(), "w1", "f1", "", "Plans", true);
    add_fake_node(fake_.account(), "w1", "f2", "f1", "2026", true);
    add_fake_node(fake_.account(), "s1", "sf1", "", "Drafts", true);
  }
  ~SyncedFixture() override { finish(); }

  void sync_once() {
    const authorization::StoredAuth auth = sign_in(std::chrono::hours(2));
    ASSERT_TRUE(session::establish_session(app(), auth.auth_token, auth.expires_at, auth.user_id,
                                           auth.user_email, auth.refresh_token));
    ASSERT_TRUE(wait_for_event("sync-complete")) << log_.dump();
    // The cycle has announced its end; wait until it has let go of the in-progress flag.
    for (int i = 0; i < 4000 && state_->is_syncing().load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    connection_ = state_->get_pooled_connection();
    ASSERT_TRUE(connection_);
  }

  db::Connection& db() { return connection_->get(); }

  std::optional<db::PooledConnection> connection_;
};

}  // namespace kestro::testing
