// Captures the log events of a test.
//
//   kestro::testing::LogCapture capture;
//   run_the_code();
//   EXPECT_TRUE(capture.contains(Level::Info, "kestro_desktop_lib::sync", "Sync complete"));
//   auto event = capture.find(Level::Warn, "kestro_desktop_lib::sync", "Upload failed");
//   ASSERT_TRUE(event);
//   EXPECT_EQ(capture.field(*event, "job_id"), "42");
//
// While a `LogCapture` lives, a capture layer without a filter is installed in the process-wide
// logger, so it receives every event of every level and target from every thread. ctest runs
// each test in its own process, so parallel tests never see each other's events. Several
// captures may live at once; each sees the events logged during its own lifetime.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/capture_sink.h"
#include "core/log/dispatcher.h"
#include "core/log/level.h"

namespace kestro::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<log::CapturedEvent> events() const;
  void clear();

  // From now on captures only what `filter` (a level filter text such as "info") lets through,
  // as the application's own log does: a benchmark's long run then neither keeps nor pays for
  // every debug event.
  void capture_only(std::string_view filter);

  // The events with this level, target and message, in the order they were logged.
  std::vector<log::CapturedEvent> all(log::Level level, std::string_view target,
                                      std::string_view message) const;
  // The first of them, if any.
  std::optional<log::CapturedEvent> find(log::Level level, std::string_view target,
                                         std::string_view message) const;
  bool contains(log::Level level, std::string_view target, std::string_view message) const;
  std::size_t count(log::Level level, std::string_view target, std::string_view message) const;

  // Whether any event of any level and target has this message.
  bool contains_message(std::string_view message) const;

  // Waits for such an event to be logged (by any thread); true when it was.
  bool wait_for(log::Level level, std::string_view target, std::string_view message,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // A field of an event as text (see `log::to_text`), or nothing when the event has none of
  // that name.
  static std::optional<std::string> field(const log::CapturedEvent& event, std::string_view name);

  // Every captured event, one per line, for failure messages:
  // `EXPECT_TRUE(capture.contains(...)) << capture.dump();`
  std::string dump() const;

 private:
  std::shared_ptr<log::CaptureSink> sink_;
  log::ScopedLayer layer_;
};

}  // namespace kestro::testing

namespace kestro::log {
// Lets GoogleTest print captured events in failure messages.
void PrintTo(const CapturedEvent& event, std::ostream* os);
}  // namespace kestro::log
