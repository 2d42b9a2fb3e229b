// Polls a condition for tests that must wait for another thread to reach a state.
#pragma once

#include <chrono>
#include <thread>

namespace kestro::runtime_test {

// True as soon as `condition()` holds; false when it still does not after `limit`.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Generous bound for "woke at once": far above any scheduling delay, far below the waits.
inline constexpr std::chrono::seconds kPromptly{5};

}  // namespace kestro::runtime_test
