// Collects the answers of the File Provider system's handlers, which run on the backend's
// threads, for the tests that play the main application.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/fileprovider/manager.h"

namespace kestro::testing {

class Answers {
 public:
  platform::fileprovider::Completion completion() {
    return [this](std::optional<platform::fileprovider::ProviderError> error) {
      std::lock_guard lock(mutex_);
      errors_.push_back(std::move(error));
      cv_.notify_all();
    };
  }
  std::optional<platform::fileprovider::ProviderError> next() {
    std::unique_lock lock(mutex_);
    const bool arrived =
        cv_.wait_for(lock, std::chrono::seconds(30), [&] { return errors_.size() > taken_; });
    if (!arrived) return platform::fileprovider::ProviderError{"no answer", "test", -1};
    return errors_[taken_++];
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::optional<platform::fileprovider::ProviderError>> errors_;
  std::size_t taken_ = 0;
};

}  // namespace kestro::testing
