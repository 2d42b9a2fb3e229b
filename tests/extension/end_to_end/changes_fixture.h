// The fixture of the extension's changes on their whole road (the changes and the mount
// end-to-end suites): the fake service's account, the main application's first sync, the
// `KestroFileProvider` process, and the main application's background processors run on the
// manual clock until nothing waits any more.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "extension/end_to_end/extension_fixture.h"
#include "mutations/hooks.h"
#include "session/background.h"
#include "support/fake_kestro/routes/upload_routes.h"
#include "support/node_trees/node_trees.h"
#include "support/sql_reading/sql_reading.h"
#include "sync/cycle/sync_cycle.h"
#include "upload/processor.h"

namespace kestro::extension::testing {

using namespace std::chrono_literals;
using kestro::testing::AccountData;
using kestro::testing::FakeNode;

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return std::move(buffer).str();
}

inline constexpr const char* kWebDomain = "kestro.test";

class ChangesEndToEnd : public ExtensionEndToEndFixture {
 protected:
  ChangesEndToEnd() {
    kestro::testing::install_upload_routes(fake_);
    // The background processors as the application starts them (the handle takes its hooks
    // when it is built).
    mutations::install_mutation_hooks(hooks_);
    hooks_.run_upload_processor = upload::run_upload_processor;
    // The jobs the extension writes carry the real time; the main application's clock runs
    // from just after it, so their debounce has passed.
    clock_.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch()) -
                   clock_.utc_now().time_since_epoch() + 1min);
  }
  void SetUp() override {
    fake_.account().update([](AccountData& data) {
      add_acme_org(data);
      add_joined_workspace(data, "w1", "Engineering", "Engineering");
      add_joined_workspace(data, "w2", "Design", "Design");
      add_joined_share(data, "s1", "Handbook", "Handbook");
    });
    node("w1", "docs", "", "docs", true);
    node("w1", "specs", "docs", "specs", true);
    node("w1", "plan", "docs", "plan.pdf", false);
    node("w1", "readme", "", "README.md", false);
    node("w1", "old", "", "old.txt", false);
    node("w1", "trash", "", "trash.txt", false);
    node("w2", "keep", "", "keep.txt", false);
    node("s1", "shared", "", "shared.txt", false);
    node("s1", "sfolder", "", "Handouts", true);
    node("s1", "hfile", "sfolder", "h1.txt", false);

    ASSERT_NO_FATAL_FAILURE(sign_in_with_shared_database());
  }

  // The first sync and the extension process; tests add their own service nodes first.
  // `environment`: "NAME=value" entries of the extension's own.
  void start(std::vector<std::string> extension_arguments = {},
             std::vector<std::string> environment = {}) {
    sync::run_sync_cycle(app(), services_);
    ASSERT_EQ(
        kestro::testing::value(db_.connection(),
                               "SELECT count(*) FROM workspace_files WHERE file_id = 'readme'"),
        "1");
    std::filesystem::create_directories(home_ / "bin");
    std::filesystem::create_directories(home_ / "tmp");
    // The desktop's URL handler: records what it was asked to open.
    {
      std::ofstream opener(home_ / "bin" / "xdg-open");
      opener << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << (home_ / "opened.txt").string() << "'\n";
    }
    std::filesystem::permissions(home_ / "bin" / "xdg-open", std::filesystem::perms::owner_all);
    environment.insert(
        environment.begin(),
        {"KESTRO_API_BASE_URL=" + fake_.base_url(), std::string("KESTRO_WEB_DOMAIN=") + kWebDomain,
         // The extension's temporary folder, when the system offers none.
         "TMPDIR=" + (home_ / "tmp").string(),
         "PATH=" + (home_ / "bin").string() + ":" + std::getenv("PATH")});
    ASSERT_NO_FATAL_FAILURE(
        start_extension(std::move(environment), std::move(extension_arguments)));
  }

  // A file of the test's own, outside the domain, for the extension to take contents from.
  std::filesystem::path local_file(const std::string& name, const std::string& contents) {
    return home_.dir().write_file("local/" + name, contents);
  }

  // Starts the background processors (once) and lets them run, 5 s of the clock at a time,
  // until `done` holds; fails after `max_steps` steps, unless `required` is false (then it
  // only stops there).
  void run_processors_until(const std::function<bool()>& done, int max_steps = 120,
                            bool required = true) {
    // The polls that a sync starts sleep on the clock too; they go, so that the three sleepers
    // counted below are the processors (asleep since their last run, if they ran).
    state_->cancel_long_poll_tasks();
    (void)state_->renew_events_poll_token();
    const std::size_t processors = processors_started_ ? 3 : 0;
    for (int i = 0; i < 1000 && clock_.sleepers() > processors; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(clock_.sleepers(), processors);
    if (!processors_started_) {
      session::start_background_processors_once(app());
      processors_started_ = true;
    }
    for (int step = 0; step < max_steps && !done(); ++step) {
      ASSERT_TRUE(clock_.wait_for_sleepers(3));
      clock_.advance(5s);
    }
    ASSERT_TRUE(clock_.wait_for_sleepers(3));
    if (!required) return;
    ASSERT_TRUE(done()) << kestro::testing::value(
                               db_.connection(),
                               "SELECT group_concat(mutation_type || ' ' || status_category || ' ' "
                               "|| coalesce(error_message, ''), '; ') FROM mutation_jobs")
                        << "\nuploads: "
                        << kestro::testing::value(
                               db_.connection(),
                               "SELECT group_concat(file_name || ' ' || state_json || ' ' || "
                               "target_json || ' ' || status_category, '; ') FROM upload_jobs")
                        << "\n"
                        << log_.dump();
  }

  // Lets the background processors run until nothing waits any more (or, with
  // `require_idle` false, for as long as that takes at most, without failing).
  void run_processors_until_idle(bool require_idle = true) {
    run_processors_until(
        [&] {
          return kestro::testing::value(db_.connection(),
                                        "SELECT (SELECT count(*) FROM mutation_jobs WHERE "
                                        "status_category <> 'pushed') + (SELECT count(*) FROM "
                                        "upload_jobs)") == "0";
        },
        require_idle ? 120 : 12, require_idle);
  }

  std::vector<std::string> service_tree() const { return kestro::testing::service_tree(fake_); }
  std::vector<std::string> database_tree() {
    return kestro::testing::database_tree(db_.connection());
  }
  std::string service_contents(const std::string& name) const {
    return fake_.account().read([&](const AccountData& d) {
      for (const FakeNode& n : d.nodes)
        if (n.name == name) return n.contents;
      return std::string("<none>");
    });
  }
  std::vector<std::string> read_ranges() const {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests()) {
      if (r.path.ends_with("/read"))
        out.push_back(r.query_value("start").value_or("") + "+" +
                      r.query_value("length").value_or("") + " " + r.header("Range").value_or(""));
    }
    return out;
  }

  bool processors_started_ = false;
};

}  // namespace kestro::extension::testing
