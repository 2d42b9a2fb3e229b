// The line writers: the queued non-blocking writer, the descriptor writer and the
// standard-output sink.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/log/dispatcher.h"
#include "core/log/fd_line_writer.h"
#include "core/log/json_sink.h"
#include "core/log/log.h"
#include "core/log/queued_line_writer.h"

namespace kestro::log {
namespace {

using namespace std::chrono_literals;

// Records lines; can be made to block until released, standing in for a stuck disk.
class RecordingWriter : public LineWriter {
 public:
  // The entry is counted and announced before the wait, so a test can tell that the writer thread
  // is inside this call even while it is blocked. Waiting gives up the mutex, which lets release()
  // and lines() run meanwhile.
  void write_line(std::string line) override {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !blocked_; });
    // The line "throw" simulates a failing disk. It counts as entered but is not recorded, and the
    // lock is freed as the exception leaves.
    if (line == "throw") throw std::runtime_error("cannot write");
    lines_.push_back(std::move(line));
  }
  void flush() override {
    std::lock_guard lock(mutex_);
    ++flushes_;
  }

  void block() {
    std::lock_guard lock(mutex_);
    blocked_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      blocked_ = false;
    }
    // One condition variable serves both blocked writers and wait_entered(), so all waiters are
    // woken and each rechecks its own condition.
    changed_.notify_all();
  }
  // The count is a running total that is never reset. After 10 seconds the result is false, so a
  // failure does not hang the test.
  bool wait_entered(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return entered_ >= count; });
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  int flushes() const {
    std::lock_guard lock(mutex_);
    return flushes_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool blocked_ = false;
  int entered_ = 0;
  int flushes_ = 0;
  std::vector<std::string> lines_;
};

TEST(LogQueuedLineWriterTest, WritesLinesInOrderOnItsOwnThread) {
  auto inner = std::make_shared<RecordingWriter>();
  QueuedLineWriter writer(inner);
  for (int i = 0; i < 100; ++i) writer.write_line("line " + std::to_string(i));
  // Lines reach the inner writer on another thread, so without this flush lines() could see fewer
  // than 100.
  writer.flush();
  const auto lines = inner->lines();
  ASSERT_EQ(lines.size(), 100U);
  EXPECT_EQ(lines.front(), "line 0");
  EXPECT_EQ(lines.back(), "line 99");
  EXPECT_GE(inner->flushes(), 1);
  EXPECT_EQ(writer.dropped(), 0U);
}

TEST(LogQueuedLineWriterTest, DropsInsteadOfBlockingWhenTheQueueIsFull) {
  auto inner = std::make_shared<RecordingWriter>();
  constexpr std::size_t kCapacity = 4;
  QueuedLineWriter writer(inner, kCapacity);
  // Blocking must come before the first line. Once wait_entered() succeeds, that line has left the
  // queue, so all four places are free and the drop count below is exact.
  inner->block();
  writer.write_line("taken by the writer thread");
  ASSERT_TRUE(inner->wait_entered(1));  // the writer thread is now stuck in the inner writer

  // The producer fills the queue and then keeps going without waiting: all of this runs on
  // another thread so that a blocking writer shows up as a timeout instead of a hung test.
  auto produced = std::async(std::launch::async, [&] {
    // Seven lines meet four free places: "queued 0" to "queued 3" are kept and the last three are
    // dropped.
    for (std::size_t i = 0; i < kCapacity + 3; ++i)
      writer.write_line("queued " + std::to_string(i));
  });
  ASSERT_EQ(produced.wait_for(10s), std::future_status::ready) << "write_line blocked";
  EXPECT_EQ(writer.dropped(), 3U);

  // Release has to come before flush(), which would otherwise wait for a thread that is still
  // stuck.
  inner->release();
  writer.flush();
  const auto lines = inner->lines();
  // One line was already in the writer's hands and four were queued, which makes five. The last is
  // "queued 3", so a full queue turns away new lines rather than discarding old ones.
  ASSERT_EQ(lines.size(), 1 + kCapacity);
  EXPECT_EQ(lines[0], "taken by the writer thread");
  EXPECT_EQ(lines[1], "queued 0");
  EXPECT_EQ(lines.back(), "queued " + std::to_string(kCapacity - 1));

  // With room again, lines are accepted again.
  writer.write_line("after");
  writer.flush();
  EXPECT_EQ(inner->lines().back(), "after");
  // The drop count is cumulative; it stays at 3 after the queue has recovered.
  EXPECT_EQ(writer.dropped(), 3U);
}

TEST(LogQueuedLineWriterTest, DestructionWritesWhatIsStillQueued) {
  auto inner = std::make_shared<RecordingWriter>();
  {
    QueuedLineWriter writer(inner);
    inner->block();
    writer.write_line("first");
    ASSERT_TRUE(inner->wait_entered(1));
    writer.write_line("second");
    writer.write_line("third");
    // The inner writer is released without a flush, so the destructor at the end of this scope is
    // what has to get the remaining lines written.
    inner->release();
  }
  EXPECT_EQ(inner->lines(), (std::vector<std::string>{"first", "second", "third"}));
}

TEST(LogQueuedLineWriterTest, AnInnerFailureLosesOnlyThatLine) {
  auto inner = std::make_shared<RecordingWriter>();
  QueuedLineWriter writer(inner);
  writer.write_line("a");
  // The exception is raised on the writer's own thread. It must be caught there, or the process
  // would terminate and "b" would never be written.
  writer.write_line("throw");
  writer.write_line("b");
  writer.flush();
  EXPECT_EQ(inner->lines(), (std::vector<std::string>{"a", "b"}));
}

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  // A result of 0 means that every write end of the pipe is closed, and a negative one is an
  // error; both end the loop.
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

TEST(LogFdLineWriterTest, LinesFromManyThreadsStayWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The reader has to run alongside the writers. They produce 4 * 200 lines of 301 bytes, 240,800
  // in all, which exceeds the default pipe capacity on Linux, so writes would block with nobody
  // reading.
  auto reader = std::async(std::launch::async, [fd = fds[0]] { return read_all(fd); });
  {
    FdLineWriter writer(fds[1]);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&writer, t] {
        for (int i = 0; i < 200; ++i)
          writer.write_line(std::string(300, static_cast<char>('a' + t)));
      });
    }
    // All threads must finish before the writer they hold by reference is destroyed and the
    // descriptor is closed.
    for (auto& thread : threads) thread.join();
  }
  ::close(fds[1]);
  // get() can return only because the write end was closed first; until then read_all() would keep
  // waiting for more data.
  std::istringstream text(reader.get());
  ::close(fds[0]);
  int count = 0;
  for (std::string line; std::getline(text, line); ++count) {
    // Each thread writes 300 copies of its own letter. A wrong length or a second letter in a line
    // shows that two writes got mixed.
    ASSERT_EQ(line.size(), 300U);
    EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "interleaved line";
  }
  EXPECT_EQ(count, 800);
}

TEST(LogStdoutSinkTest, WritesTheJsonFormWithoutThreadId) {
  ::testing::internal::CaptureStdout();
  {
    // The null filter lets everything through, so the debug event below is written. The inner
    // scope removes the layer before the captured output is read.
    ScopedLayer layer({make_stdout_sink(), nullptr});
    Span span(Level::Info, "kestro_desktop_lib::kestro::api::org", "get_orgs_list",
              {field("endpoint", "v1.0/orgs/list")});
    KESTRO_LOG_DEBUG("kestro_desktop_lib::sync", "Organizations retrieved", field("org_count", 2));
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(out.empty());
  ASSERT_EQ(out.back(), '\n');
  // The parser rejects text after the first JSON value, so this also shows that exactly one line
  // was written.
  const auto line = nlohmann::ordered_json::parse(out.substr(0, out.size() - 1));
  std::vector<std::string> keys;
  for (const auto& item : line.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target", "spans"}));
  EXPECT_EQ(line["level"], "DEBUG");
  EXPECT_EQ(line["fields"].dump(), R"({"message":"Organizations retrieved","org_count":2})");
  EXPECT_EQ(line["spans"].dump(), R"([{"name":"get_orgs_list","endpoint":"v1.0/orgs/list"}])");
}

TEST(LogJsonSinkTest, TheFileFormCarriesTheThreadId) {
  auto inner = std::make_shared<RecordingWriter>();
  {
    ScopedLayer layer({std::make_shared<JsonSink>(inner, JsonLineOptions{}), nullptr});
    KESTRO_LOG_INFO("kestro_desktop_lib::sync", "Sync complete");
  }
  const auto lines = inner->lines();
  ASSERT_EQ(lines.size(), 1U);
  const auto line = nlohmann::json::parse(lines[0]);
  // The id is the Linux thread id of the thread that logged, which here is the test's own thread.
  EXPECT_EQ(line["threadId"], "ThreadId(" + std::to_string(::gettid()) + ")");
  EXPECT_FALSE(line.contains("spans"));
}

}  // namespace
}  // namespace kestro::log
