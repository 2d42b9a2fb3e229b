// The grouping commands' world: the synced fixture's database, with helpers that put transfers
// into the history and events at the fake service, aged from the test clock, and an outline of
// a grouped answer ("org/kind/container: entries").
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/support/synced_fixture.h"
#include "core/json/value.h"
#include "core/time/format.h"

namespace kestro::commands {

class GroupingTest : public testing::SyncedFixture {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(sync_once()); }

  // Ages count back from the test clock, so a larger age gives an earlier timestamp and the result
  // does not depend on real time.
  std::string ago(std::chrono::seconds age) {
    return time::format_db_timestamp(clock_.utc_now() - age);
  }
  // Adds a completed upload straight to the history table. A missing workspace or share is bound
  // as SQL NULL, and both timestamps get the same age.
  void transfer(const std::string& name, std::optional<std::string> workspace,
                std::optional<std::string> share, std::chrono::seconds age) {
    testing::sql(
        db(),
        "INSERT INTO transfer_history (direction, status, file_name, file_size, workspace_id, "
        "share_id, created_at, updated_at) VALUES ('upload', 'completed', ?, 1, ?, ?, ?, ?)",
        {testing::text(name), workspace ? db::BindValue(*workspace) : db::BindValue(nullptr),
         share ? db::BindValue(*share) : db::BindValue(nullptr), testing::text(ago(age)),
         testing::text(ago(age))});
  }
  void event(const std::string& id, std::optional<std::string> org,
             std::optional<std::string> workspace, std::optional<std::string> share,
             std::chrono::seconds age) {
    // The event is added to the fake service's account and not to the database, so it has to be
    // fetched before a command can read it from there.
    fake_.account().update([&](testing::AccountData& data) {
      testing::FakeEvent e;
      e.id = id;
      e.name = "event " + id;
      e.created = ago(age);
      e.org_id = org;
      e.workspace_id = workspace;
      e.share_id = share;
      e.user_id = "u1";
      data.events.push_back(e);
    });
  }
  // "org: container [entries]" lines of a grouped answer.
  static std::vector<std::string> outline(const json::Value& groups, std::string_view entry_key) {
    std::vector<std::string> out;
    for (const json::Value& org : groups.as_array()) {
      for (const char* kind : {"workspaces", "shares"}) {
        for (const json::Value& c : org.find(kind)->as_array()) {
          std::string line = org.find("org_name")->as_string() + "/" + kind + "/" +
                             c.find("container_name")->as_string() + ":";
          // A container without entries still gives a line, ending at the colon.
          for (const json::Value& e : c.find("entries")->as_array()) {
            line += " " + e.find(entry_key)->as_string();
          }
          out.push_back(line);
        }
      }
      // An organisation without containers would otherwise vanish from the outline; it appears as
      // "beta/-".
      if (org.find("workspaces")->as_array().empty() && org.find("shares")->as_array().empty()) {
        out.push_back(org.find("org_name")->as_string() + "/-");
      }
    }
    return out;
  }
};

}  // namespace kestro::commands
