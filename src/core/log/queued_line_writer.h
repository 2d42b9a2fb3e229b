// A non-blocking front for a slow line writer (the daily log file): lines are queued and one
// dedicated thread writes them to the inner writer.
//
// The queue holds at most `capacity` lines (128,000 by default). A line that does not fit is
// dropped and counted: the logging thread never waits for the disk. The writer thread takes
// the whole queue at once and writes it without holding the queue's lock, then flushes the
// inner writer. Exceptions of the inner writer lose the line they were thrown for.
//
// Destruction writes what is still queued, then stops the thread (at process exit, lines of a
// writer that is never destroyed may be lost). `flush()` waits until every line queued before
// the call has been written; it waits as long as the inner writer takes.
//
// Thread safety: `write_line`, `flush` and `dropped` may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/log/sink.h"

namespace kestro::log {

class QueuedLineWriter : public LineWriter {
 public:
  static constexpr std::size_t kDefaultCapacity = 128'000;

  explicit QueuedLineWriter(std::shared_ptr<LineWriter> inner,
                            std::size_t capacity = kDefaultCapacity);
  ~QueuedLineWriter() override;

  QueuedLineWriter(const QueuedLineWriter&) = delete;
  QueuedLineWriter& operator=(const QueuedLineWriter&) = delete;

  void write_line(std::string line) override;
  void flush() override;

  // How many lines were dropped because the queue was full.
  std::uint64_t dropped() const;

 private:
  void run();

  std::shared_ptr<LineWriter> inner_;
  const std::size_t capacity_;

  mutable std::mutex mutex_;
  std::condition_variable work_;     // lines queued or stopping
  std::condition_variable written_;  // a batch was written
  std::deque<std::string> queue_;
  std::uint64_t queued_total_ = 0;
  std::uint64_t written_total_ = 0;
  std::uint64_t dropped_ = 0;
  bool stopping_ = false;

  std::thread thread_;  // last: starts after everything it uses exists
};

}  // namespace kestro::log
