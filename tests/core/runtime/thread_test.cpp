/*
 * Tests how threads start and end: names are cut to a length limit, stack sizes are applied or
 * refused, and exceptions escaping a task are reported. A Thread joins when it is destroyed, so
 * several tests put it in a block and read what the task wrote only after that block. With
 * run_on_thread the caller gets the task's value or failure back as a Result.
 */
#include "core/runtime/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/log_capture/log_capture.h"

namespace kestro::runtime {
namespace {

std::string current_thread_name() {
  // Zeroed, so a failed call yields an empty name instead of stray bytes.
  char name[64] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Returns 0 when the attributes cannot be read, which fails the caller's minimum check.
std::size_t current_stack_size() {
  pthread_attr_t attr;
  std::size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    // pthread_getattr_np may allocate inside `attr`, so a successful call has to be paired with
    // this.
    pthread_attr_destroy(&attr);
  }
  return size;
}

// Captures task failures for one test and restores the default sink after it.
class CapturedFailures {
 public:
  CapturedFailures() {
    // The sink keeps a pointer to this object, so threads that may still fail must be joined
    // before it is destroyed.
    set_task_failure_sink([this](const TaskFailure& failure) {
      // Failures may come from several threads at once, so the list is locked here and while it is
      // copied in failures().
      std::lock_guard lock(mutex_);
      failures_.push_back(failure);
    });
  }
  // An empty function puts the default sink back.
  ~CapturedFailures() { set_task_failure_sink({}); }
  std::vector<TaskFailure> failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<TaskFailure> failures_;
};

TEST(Thread, NameIsCutToFifteenBytesOnACharacterBoundary) {
  struct Case {
    std::string name;
    std::string expected;
  };
  // With 14 letters the "é" would take bytes 15 and 16, so it is dropped whole; after 13 letters
  // it ends at byte 15 and stays. Twelve letters and a four-byte character make 16, so that
  // character goes too.
  const std::vector<Case> cases = {
      {"", ""},
      {"sync", "sync"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"config-builder-thread", "config-builder-"},
      // "é" is two bytes; the 15th byte would split it.
      {"abcdefghijklmn\xc3\xa9xyz", "abcdefghijklmn"},
      {"abcdefghijklm\xc3\xa9xyz", "abcdefghijklm\xc3\xa9"},
      // A four-byte character across the cut.
      {"abcdefghijkl\xf0\x9f\x98\x80z", "abcdefghijkl"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(truncate_thread_name(c.name), c.expected) << c.name;
  }
}

TEST(Thread, RunsWithTheChosenNameAndStackSize) {
  std::string seen_name;
  std::size_t seen_stack = 0;
  {
    Result<Thread> thread = spawn({"kestro-config-builder", 8 * kMiB}, [&] {
      seen_name = current_thread_name();
      seen_stack = current_stack_size();
    });
    ASSERT_TRUE(thread) << thread.error().chain();
    EXPECT_TRUE(thread->joinable());
    // The object reports the cut name, the same one the thread sees for itself.
    EXPECT_EQ(thread->name(), "kestro-config-b");
  }  // joined here
  EXPECT_EQ(seen_name, "kestro-config-b");
  // A minimum rather than an exact size, since the platform may give more than was asked for.
  EXPECT_GE(seen_stack, 8 * kMiB);
}

TEST(Thread, ExceptionEscapingATaskIsCaughtAndReported) {
  CapturedFailures captured;
  {
    Result<Thread> first = spawn({"failing-task", 0}, [] { throw std::runtime_error("boom"); });
    // An int has no what(), so a fixed message must stand in for the text.
    Result<Thread> second = spawn({"odd-throw", 0}, [] { throw 42; });
    ASSERT_TRUE(first && second);
  }
  std::vector<TaskFailure> failures = captured.failures();
  ASSERT_EQ(failures.size(), 2u);
  // The two threads run at the same time and may fail in either order.
  std::sort(failures.begin(), failures.end(),
            [](const auto& a, const auto& b) { return a.thread_name < b.thread_name; });
  EXPECT_EQ(failures[0].thread_name, "failing-task");
  EXPECT_EQ(failures[0].message, "boom");
  EXPECT_EQ(failures[1].thread_name, "odd-throw");
  EXPECT_EQ(failures[1].message, "an exception that is not a std::exception");
}

TEST(Thread, ByDefaultAnEscapedExceptionIsLogged) {
  // No sink is installed here, so the failure takes the default path into the log.
  kestro::testing::LogCapture capture;
  {
    Result<Thread> thread =
        spawn({"upload-worker", 0}, [] { throw std::runtime_error("disk full"); });
    ASSERT_TRUE(thread);
  }
  auto event = capture.find(log::Level::Error, "kestro_desktop_lib::core::runtime",
                            "Task ended with an uncaught exception");
  ASSERT_TRUE(event) << capture.dump();
  EXPECT_EQ(capture.field(*event, "thread"), "upload-worker");
  EXPECT_EQ(capture.field(*event, "error"), "disk full");
}

TEST(Thread, RefusedStackSizeIsAnError) {
  bool ran = false;
  // No address space can hold this stack, so the start must fail, name the thread in its error and
  // leave the task unrun.
  Result<Thread> thread = spawn({"huge-stack", SIZE_MAX}, [&] { ran = true; });
  ASSERT_FALSE(thread);
  EXPECT_NE(thread.error().message().find("huge-stack"), std::string::npos)
      << thread.error().message();
  EXPECT_FALSE(ran);
}

TEST(Thread, MovedThreadIsJoinedOnce) {
  int runs = 0;
  Result<Thread> started = spawn({"mover", 0}, [&] { ++runs; });
  ASSERT_TRUE(started);
  Thread owner = std::move(*started);
  // The moved-from object no longer owns the thread, so its destructor has nothing to join.
  EXPECT_FALSE(started->joinable());
  owner.join();
  EXPECT_FALSE(owner.joinable());
  owner.join();  // harmless
  EXPECT_EQ(runs, 1);
}

TEST(RunOnThread, ReturnsTheValueOrTheError) {
  Result<int> value = run_on_thread({"worker", 8 * kMiB}, [] { return 41 + 1; });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 42);

  // A callable that already returns a Result has it passed through, not wrapped in a second one.
  Result<std::string> failed =
      run_on_thread({"worker", 0}, []() -> Result<std::string> { return fail("no config"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no config");

  // A callable without a return value gives a plain Status.
  int side_effect = 0;
  Status done = run_on_thread({"worker", 0}, [&] { side_effect = 1; });
  EXPECT_TRUE(done);
  EXPECT_EQ(side_effect, 1);

  // An exception becomes this call's error, with the thread's name put before its text.
  Result<int> thrown =
      run_on_thread({"builder", 0}, []() -> int { throw std::runtime_error("bad table"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().message(), "thread builder failed: bad table");
}

}  // namespace
}  // namespace kestro::runtime
