/*
 * Tests LogCapture, the helper that records events sent through the logging macros while it is
 * alive. Tests log first and then query the capture by level, target and message, or wait for an
 * event from another thread.
 */
#include "support/log_capture/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/error/error.h"
#include "core/log/log.h"

namespace kestro::testing {
namespace {

using kestro::log::field;
using kestro::log::Level;
using namespace std::chrono_literals;

constexpr const char* kSync = "kestro_desktop_lib::sync";

TEST(LogCaptureTest, FindsEventsByLevelTargetAndMessage) {
  LogCapture capture;
  KESTRO_LOG_INFO(kSync, "Sync complete", field("duration_ms", 12));
  KESTRO_LOG_WARN(kSync, "Upload failed", field("job_id", 42),
                  field("error", Error("timeout").context("Failed to send chunk")));
  KESTRO_LOG_WARN(kSync, "Upload failed", field("job_id", 43));
  // A trace event from a foreign target is recorded too, so the capture filters neither by level
  // nor by target.
  KESTRO_LOG_TRACE("hyper::client", "library chatter");

  EXPECT_TRUE(capture.contains(Level::Info, kSync, "Sync complete"));
  EXPECT_FALSE(capture.contains(Level::Debug, kSync, "Sync complete"));
  EXPECT_FALSE(capture.contains(Level::Info, "kestro_desktop_lib::upload", "Sync complete"));
  EXPECT_TRUE(capture.contains_message("library chatter"));
  EXPECT_EQ(capture.count(Level::Warn, kSync, "Upload failed"), 2U);
  EXPECT_EQ(capture.events().size(), 4U);

  // Two events match here, and find() returns the earlier one, with job_id 42. Field values are
  // compared as text.
  const auto event = capture.find(Level::Warn, kSync, "Upload failed");
  ASSERT_TRUE(event);
  EXPECT_EQ(LogCapture::field(*event, "job_id"), "42");
  EXPECT_EQ(LogCapture::field(*event, "error"), "Failed to send chunk: timeout");
  EXPECT_EQ(LogCapture::field(*event, "missing"), std::nullopt);

  EXPECT_NE(capture.dump().find(R"(WARN kestro_desktop_lib::sync "Upload failed" job_id=43)"),
            std::string::npos)
      << capture.dump();
  capture.clear();
  EXPECT_TRUE(capture.events().empty());
}

TEST(LogCaptureTest, WaitsForAnEventFromAnotherThread) {
  LogCapture capture;
  // The delay makes it likely that wait_for() is already waiting when the event arrives, instead
  // of finding it recorded.
  std::thread worker([] {
    std::this_thread::sleep_for(20ms);
    KESTRO_LOG_INFO(kSync, "Background work done");
  });
  EXPECT_TRUE(capture.wait_for(Level::Info, kSync, "Background work done"));
  worker.join();
  // This wait is expected to run out, so a short timeout keeps the test fast.
  EXPECT_FALSE(capture.wait_for(Level::Info, kSync, "Never logged", 10ms));
}

TEST(LogCaptureTest, EachCaptureSeesTheEventsOfItsOwnLifetime) {
  LogCapture outer;
  KESTRO_LOG_INFO(kSync, "before inner");
  {
    LogCapture inner;
    KESTRO_LOG_INFO(kSync, "during inner");
    EXPECT_EQ(inner.events().size(), 1U);
  }
  KESTRO_LOG_INFO(kSync, "after inner");
  // The outer capture also receives what is logged while the inner one exists: before, during and
  // after make three.
  EXPECT_EQ(outer.events().size(), 3U);
}

}  // namespace
}  // namespace kestro::testing
