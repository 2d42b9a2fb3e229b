// The name of an interval timer of the application shell.
//
// One of the fixed timers or a custom name. Ids in use: `SyncTimer`, `HeartbeatTimer`,
// `UpdateCheck`, custom "token_refresh" and "CreditUsageTimer". The debug form (`debug_text`)
// is the alternative's name, or Custom("name") for a custom id; messages such as
// "Timer {} is already running" use it. Plain value; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace kestro::state {

class TimerId {
 public:
  enum class Kind { SyncTimer, UpdateCheck, HeartbeatTimer, Custom };

  static TimerId sync_timer() { return TimerId(Kind::SyncTimer, {}); }
  static TimerId update_check() { return TimerId(Kind::UpdateCheck, {}); }
  static TimerId heartbeat_timer() { return TimerId(Kind::HeartbeatTimer, {}); }
  static TimerId custom(std::string name) { return TimerId(Kind::Custom, std::move(name)); }

  Kind kind() const { return kind_; }
  // The custom name; empty for the fixed timers.
  const std::string& name() const { return name_; }

  std::string debug_text() const;

  friend bool operator==(const TimerId&, const TimerId&) = default;

 private:
  TimerId(Kind kind, std::string name) : kind_(kind), name_(std::move(name)) {}

  Kind kind_;
  std::string name_;
};

struct TimerIdHash {
  std::size_t operator()(const TimerId& id) const;
};

}  // namespace kestro::state
