// Small helpers of the pool tests: a condition poll and managers and customizers whose
// behaviour a test controls.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "db/pool/connection_customizer.h"
#include "db/pool/connection_manager.h"
#include "db/sqlite/connection.h"

namespace kestro::db::testing {

// True as soon as `condition()` holds; false when it still does not after `limit`.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Opens real connections to a file; the validation answer comes from the test.
class ScriptedManager final : public ConnectionManager {
 public:
  explicit ScriptedManager(std::filesystem::path file) : real_(std::move(file)) {}

  Result<Connection> connect() const override {
    ++connects;
    return real_.connect();
  }
  Status is_valid(Connection& connection) const override {
    ++validations;
    if (valid && !valid(validations.load())) return fail("connection refused by the test");
    return real_.is_valid(connection);
  }

  // Called with the running count of validations; false fails that validation.
  std::function<bool(int)> valid;
  mutable std::atomic<int> connects{0};
  mutable std::atomic<int> validations{0};

 private:
  SqliteConnectionManager real_;
};

// Runs a batch on every new connection (or fails while `failing` is set) and counts calls.
class ScriptedCustomizer final : public ConnectionCustomizer {
 public:
  explicit ScriptedCustomizer(std::string batch = "") : batch_(std::move(batch)) {}

  Status on_acquire(Connection& connection) const override {
    ++acquired;
    if (failing) return fail("set-up refused by the test");
    if (batch_.empty()) return ok();
    return connection.execute_batch(batch_);
  }
  std::string debug_name() const override { return "ScriptedCustomizer"; }

  mutable std::atomic<int> acquired{0};
  std::atomic<bool> failing{false};

 private:
  std::string batch_;
};

}  // namespace kestro::db::testing
