// The browser sign-in's way back on the headless runtime against the fake service: the callback
// as an opened deep link and as a second launch's argument, completed by the sign-in commands'
// routine; which payloads and arguments count as callbacks; failures reported to the page.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/deep_links.h"
#include "lib/startup_fixture.h"
#include "support/fake_kestro/recorded_request.h"

namespace kestro::lib::testing {
namespace {

using log::Level;
using namespace std::chrono_literals;

class DeepLinkTest : public StartupFixture {
 protected:
  // Starts a sign-in as the page does; the service now waits for the user's approval.
  void start_login() {
    runtime_->invoke("start_login");  // a task command: it answers later
    // The browser is sent to the sign-in page once the service has the request.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (runtime_->opened_urls().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_FALSE(runtime_->opened_urls().empty()) << log_.dump();
  }
  // The callback the browser comes back with once the user approved the request.
  std::string approved_callback(std::optional<std::string> state = std::nullopt) {
    std::string id;
    fake_.account().update([&](AccountData& data) { id = data.auth_requests.back().id; });
    std::string sent_state;
    for (const RecordedRequest& r : fake_.requests()) {
      if (r.path == "/v1.0/oauth/authorize") sent_state = r.query_value("state").value_or("");
    }
    const std::optional<std::string> code = approve_auth_request(fake_.account(), id);
    EXPECT_TRUE(code);
    return "kestro://callback?code=" + code.value_or("") + "&state=" + state.value_or(sent_state);
  }
  // Waits for the handler's outcome and lets the main thread run what it posted.
  bool wait_for_outcome(std::string_view message, Level level) {
    const bool seen = log_.wait_for(level, kLibTarget, message);
    runtime_->drain();
    return seen;
  }
  // Runs the main thread's queue until `done` holds (at most 10 s of real time).
  template <class Done>
  bool eventually(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (true) {
      runtime_->drain();
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::yield();
    }
  }
  std::vector<std::string> page_event_names() const {
    std::vector<std::string> names;
    for (const auto& event : runtime_->page_events()) names.push_back(event.name);
    return names;
  }
  std::string payload_of(std::string_view name) const {
    for (const auto& event : runtime_->page_events()) {
      if (event.name == name) return event.payload_json;
    }
    return "";
  }
};

TEST_F(DeepLinkTest, AnOpenedCallbackCompletesTheSignIn) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(start_login());
  const std::size_t shown_before = runtime_->window_actions().size();
  runtime_->simulate_opened_urls({approved_callback()});
  runtime_->drain();
  ASSERT_TRUE(wait_for_outcome("OAuth callback handled successfully", Level::Info)) << log_.dump();
  EXPECT_TRUE(log_.contains(Level::Info, kLibTarget, "Handling OAuth callback from deep link"));
  EXPECT_TRUE(eventually([&] { return !payload_of("auth-complete").empty(); }));
  EXPECT_TRUE(eventually([&] { return runtime_->window_actions().size() - shown_before == 2; }));
  ASSERT_TRUE(handle().state().get_current_auth());
  EXPECT_EQ(handle().state().get_current_auth()->user_email, "ada@example.com");
  EXPECT_TRUE(handle().state().is_timer_running(state::TimerId::sync_timer()));
  EXPECT_TRUE(log_.wait_for(Level::Info, kLibTarget,
                            "Starting macOS MutationProcessor and UploadProcessor"));
  // No code or state reached a log line.
  for (const auto& event : log_.events()) {
    for (const auto& field : event.fields) {
      EXPECT_EQ(log::to_text(field.value).find("code="), std::string::npos) << describe(event);
    }
  }
}

TEST_F(DeepLinkTest, ASecondLaunchWithTheCallbackCompletesTheSignInWithoutShowingFirst) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(start_login());
  const std::size_t shown_before = runtime_->window_actions().size();
  relay_->deliver({{"/opt/kestro-desktop", approved_callback()}, "/home/ada"});
  runtime_->drain();
  // The launch itself leaves the window alone; the handler shows it after the sign-in.
  ASSERT_TRUE(wait_for_outcome("OAuth callback handled successfully", Level::Info)) << log_.dump();
  EXPECT_TRUE(eventually([&] { return runtime_->window_actions().size() - shown_before == 2; }));
  ASSERT_TRUE(handle().state().get_current_auth());
  auto launched =
      log_.find(Level::Debug, kLibTarget, "New app instance opened with deep link event");
  ASSERT_TRUE(launched);
  EXPECT_EQ(LogCapture::field(*launched, "argv"),
            R"(["/opt/kestro-desktop", "kestro://callback?<redacted>"])");
}

TEST_F(DeepLinkTest, AFailedCompletionIsReportedToThePage) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(start_login());
  const std::size_t shown_before = runtime_->window_actions().size();
  runtime_->simulate_opened_urls({approved_callback("forged")});
  runtime_->drain();
  ASSERT_TRUE(wait_for_outcome("OAuth callback failed", Level::Error)) << log_.dump();
  EXPECT_TRUE(eventually([&] { return !payload_of("auth-error").empty(); }));
  EXPECT_EQ(payload_of("auth-error"), R"("State nonce mismatch — possible CSRF attack")");
  EXPECT_EQ(runtime_->window_actions().size(), shown_before);
  EXPECT_FALSE(handle().state().get_current_auth());
}

TEST_F(DeepLinkTest, ASecondLaunchWithoutACallbackBringsTheWindowForward) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::size_t shown_before = runtime_->window_actions().size();
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"/opt/kestro-desktop"},
        // A scheme in capitals is no callback as an argument (compared as written).
        std::vector<std::string>{"/opt/kestro-desktop", "KESTRO://callback?code=x&state=y"}}) {
    relay_->deliver({argv, "/"});
    runtime_->drain();
  }
  EXPECT_EQ(runtime_->window_actions().size() - shown_before, 4u);
  EXPECT_FALSE(log_.contains(Level::Info, kLibTarget, "Handling OAuth callback from deep link"));
}

TEST_F(DeepLinkTest, OnlyPayloadsOfValidUrlsStartHandlers) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    const char* payload;
    std::size_t handlers;
  };
  const Case cases[] = {
      {R"(["kestro://callback?code=a&state=b"])", 1},
      {R"(["KESTRO://callback?code=a&state=b"])", 1},  // the scheme is normalised
      {R"(["kestro://callbackanything"])", 1},         // a prefix test
      {R"(["kestro://callback?x=1","kestro://callback?x=2"])", 2},
      {R"(["https://example.com/","kestro://callback?x=1"])", 1},
      {R"(["not a url","kestro://callback?x=1"])", 0},
      {R"(["kestro://call"])", 0},
      {R"("kestro://callback")", 0},
      {R"([1])", 0},
      {R"(not json)", 0},
  };
  std::atomic<std::size_t> calls{0};
  const CompleteOAuthLogin complete = [&](const app::AppHandle&, std::string_view) -> Status {
    ++calls;
    return fail("refused by test");
  };
  for (const Case& c : cases) {
    log_.clear();
    calls = 0;
    on_deep_link_urls(*app_, c.payload, complete);
    // A last valid callback marks the end: its handler is the last one to report.
    on_deep_link_urls(*app_, R"(["kestro://callback?last=1"])", complete);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (log_.count(Level::Error, kLibTarget, "OAuth callback failed") < c.handlers + 1 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    EXPECT_EQ(log_.count(Level::Error, kLibTarget, "OAuth callback failed"), c.handlers + 1)
        << c.payload;
    EXPECT_EQ(calls.load(), c.handlers + 1) << c.payload;
  }
  EXPECT_TRUE(is_callback_url("kestro://callback"));
  EXPECT_FALSE(is_callback_url("kestro://callbac"));
}

}  // namespace
}  // namespace kestro::lib::testing
