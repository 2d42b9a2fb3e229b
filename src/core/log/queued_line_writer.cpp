/*
 * Hands lines from logging threads to one writer thread through a bounded queue. A single mutex
 * guards the queue and the running totals, which flush compares to learn when its lines are done.
 */
#include "core/log/queued_line_writer.h"

#include <utility>

namespace kestro::log {

QueuedLineWriter::QueuedLineWriter(std::shared_ptr<LineWriter> inner, std::size_t capacity)
    : inner_(std::move(inner)), capacity_(capacity), thread_([this] { run(); }) {}

QueuedLineWriter::~QueuedLineWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_one();
  thread_.join();
}

void QueuedLineWriter::write_line(std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= capacity_) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(line));
    ++queued_total_;
  }
  work_.notify_one();
}

void QueuedLineWriter::flush() {
  std::unique_lock lock(mutex_);
  // With 10 lines queued so far and 4 written, this waits for a total of 10; lines added later do
  // not extend the wait. Dropped lines are never counted in queued_total_.
  const std::uint64_t target = queued_total_;
  written_.wait(lock, [&] { return written_total_ >= target; });
}

std::uint64_t QueuedLineWriter::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void QueuedLineWriter::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything is written
    std::deque<std::string> batch;
    batch.swap(queue_);
    lock.unlock();
    for (auto& line : batch) {
      try {
        inner_->write_line(std::move(line));
      } catch (...) {
        // The inner writer handles its own failures; this line is lost.
      }
    }
    try {
      inner_->flush();
    } catch (...) {
      // As above: nothing to report to.
    }
    lock.lock();
    // Counts lines whose write threw as well, otherwise flush would wait forever for them.
    written_total_ += batch.size();
    written_.notify_all();
  }
}

}  // namespace kestro::log
