// A line writer that keeps its lines, standing in for standard output.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/log/sink.h"

namespace kestro::testing {

class RecordingLineWriter final : public log::LineWriter {
 public:
  void write_line(std::string line) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace kestro::testing
