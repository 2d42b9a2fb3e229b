// The connectivity monitor: decides whether the service can be reached.
//
// It pings the service every 15 seconds (each ping limited to 10 seconds), sets the shared
// `online` flag to false after 3 failed pings in a row and back to true after 2 successful
// ones. On the way back it wakes the mutation processor and then the upload processor once
// each; both ways it calls the change callback. Only a change of state is logged ("Connectivity
// lost (N consecutive failures)", "Connectivity restored (N consecutive successes)").
//
// `online` and the two notifiers are the application state's shared handles; the monitor is
// the only code that sets `online` back to true, so the processors only ever read it. The
// task runs on its own thread until `stop` is cancelled (in the application: until the process
// ends). Every ping failure is only counted; the task never stops on an error. The counters
// belong to the task; `online` is read and written with atomic loads and stores, and the
// notifiers and callback are used after the flag is written, so a woken processor sees it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "core/runtime/cancellation_token.h"
#include "core/runtime/notify.h"
#include "core/time/clock.h"
#include "kestro/api/api_client.h"

namespace kestro::connectivity {

inline constexpr std::string_view kConnectivityTarget = "kestro_desktop_lib::kestro::connectivity";

inline constexpr std::chrono::seconds kPingInterval{15};
inline constexpr std::chrono::seconds kPingTimeout{10};
inline constexpr std::uint32_t kFailuresToGoOffline = 3;
inline constexpr std::uint32_t kSuccessesToComeOnline = 2;

struct ConnectivityMonitor {
  std::shared_ptr<std::atomic<bool>> online;
  std::shared_ptr<runtime::Notify> mutation_notify;
  std::shared_ptr<runtime::Notify> upload_notify;
  // Called with the new state after each change; may be empty.
  std::function<void(bool online)> on_change;
  // The limit of one ping (the real limit is `kPingTimeout`; tests shorten it).
  std::chrono::milliseconds ping_timeout = kPingTimeout;

  std::uint32_t consecutive_failures = 0;
  std::uint32_t consecutive_successes = 0;

  // Counts one ping and makes the transition it completes, if any: what one round of the
  // loop does after its ping. `was_online` is the flag as noted before the ping.
  void record_ping(bool success, bool was_online);
};

// The task's body: starts online, then waits an interval, pings, counts, and repeats until
// `stop` is cancelled. Waits run on `clock`.
void run_connectivity_monitor(ConnectivityMonitor& monitor, const api::ApiClient& client,
                              const time::Clock& clock, const runtime::CancellationToken& stop);

}  // namespace kestro::connectivity
