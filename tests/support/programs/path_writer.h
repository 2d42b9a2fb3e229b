// A program that copies files by path into a folder, as `mkdir -p` and `cp` do, on a thread of
// the test: each file's folder is made by its path, the file opened by its full path
// ("copied-000.bin", "copied-001.bin", ...), written in pieces of 4 KiB and closed, one every
// 10 ms or so. It records the files whose close() returned 0 with their contents, and each
// error (its errno); it gives up after `kMaxErrors` errors, as a copy that meets a broken folder
// ends, or when it has closed `limit` files.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/files/pattern_bytes.h"

namespace kestro::testing {

class PathWriter {
 public:
  static constexpr std::size_t kMaxErrors = 20;

  explicit PathWriter(std::filesystem::path folder, std::size_t limit = 1000)
      : folder_(std::move(folder)), limit_(limit) {
    thread_ = std::thread([this] { run(); });
  }
  ~PathWriter() { finish(); }
  PathWriter(const PathWriter&) = delete;
  PathWriter& operator=(const PathWriter&) = delete;

  // The contents of the i-th file: bytes that differ from file to file and place to place.
  static std::string contents_of(int i) { return pattern_bytes(20'000 + 97 * i); }

  void finish() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::size_t closed_count() const {
    std::lock_guard lock(mutex_);
    return closed_.size();
  }
  // The files whose close() returned 0, by name, with their contents.
  std::map<std::string, std::string> closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::vector<int> errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  bool gave_up() const {
    std::lock_guard lock(mutex_);
    return errors_.size() >= kMaxErrors;
  }

 private:
  void failed(int error) {
    std::lock_guard lock(mutex_);
    errors_.push_back(error);
  }

  void run() {
    for (int i = 0; !stopping_ && !gave_up() && closed_count() < limit_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a copy's pace
      const std::string name = fmt::format("copied-{:03}.bin", i);
      std::error_code ec;
      std::filesystem::create_directories(folder_, ec);
      if (ec) {
        failed(ec.value());
        continue;
      }
      const int fd =
          ::open((folder_ / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) {
        failed(errno);
        continue;
      }
      const std::string bytes = contents_of(i);
      bool whole = true;
      for (std::size_t at = 0; at < bytes.size() && whole; at += 4096) {
        const std::size_t piece = std::min<std::size_t>(4096, bytes.size() - at);
        if (::write(fd, bytes.data() + at, piece) != static_cast<ssize_t>(piece)) {
          failed(errno);
          whole = false;
        }
      }
      if (::close(fd) != 0) {
        if (whole) failed(errno);
        whole = false;
      }
      if (whole) {
        std::lock_guard lock(mutex_);
        closed_[name] = bytes;
      }
    }
  }

  const std::filesystem::path folder_;
  const std::size_t limit_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, std::string> closed_;
  std::vector<int> errors_;
  std::thread thread_;
};

}  // namespace kestro::testing
