/*
 * Turns a stream of single ping results into a steady online or offline state. The loop sleeps,
 * notes the flag, pings and hands both to the counting step, which alone decides on a transition.
 * Because each result clears the opposite counter, only unbroken runs count.
 */
#include "kestro/connectivity/connectivity_monitor.h"

#include <fmt/format.h>

#include "core/log/log.h"
#include "kestro/api/ping.h"

namespace kestro::connectivity {

void ConnectivityMonitor::record_ping(bool success, bool was_online) {
  if (success) {
    ++consecutive_successes;
    consecutive_failures = 0;
    // The second test limits this to real transitions: the counter keeps growing while online, so
    // a third or tenth success passes the threshold but changes nothing.
    if (consecutive_successes >= kSuccessesToComeOnline && !was_online) {
      KESTRO_LOG_INFO(
          kConnectivityTarget,
          fmt::format("Connectivity restored ({} consecutive successes)", consecutive_successes),
          log::field("consecutive_successes", consecutive_successes));
      online->store(true);
      if (mutation_notify) mutation_notify->notify_one();
      if (upload_notify) upload_notify->notify_one();
      if (on_change) on_change(true);
    }
    return;
  }
  ++consecutive_failures;
  consecutive_successes = 0;
  // Failure, failure, success, failure leaves the counter at 1, so the flag stays true; three in a
  // row are needed.
  if (consecutive_failures >= kFailuresToGoOffline && was_online) {
    KESTRO_LOG_WARN(
        kConnectivityTarget,
        fmt::format("Connectivity lost ({} consecutive failures)", consecutive_failures),
        log::field("consecutive_failures", consecutive_failures));
    // The processors are not woken: they see the flag on their own next pass.
    online->store(false);
    if (on_change) on_change(false);
  }
}

void run_connectivity_monitor(ConnectivityMonitor& monitor, const api::ApiClient& client,
                              const time::Clock& clock, const runtime::CancellationToken& stop) {
  KESTRO_LOG_INFO(kConnectivityTarget, "ConnectivityMonitor starting");
  monitor.online->store(true);
  monitor.consecutive_failures = 0;
  monitor.consecutive_successes = 0;
  while (true) {
    // Sleeping comes first, so three pings that fail at once take the flag down after about 45
    // seconds, and three that time out after about 75.
    if (clock.sleep_for(kPingInterval, stop) == time::SleepResult::Cancelled) return;
    const bool was_online = monitor.online->load();
    Result<bool> ping = api::ping_service(client, stop, monitor.ping_timeout);
    // A ping cut short by the stop request says nothing about the service, so it is dropped before
    // it can be counted as a failure.
    if (stop.is_cancelled()) return;
    if (!ping && ping.error().find<api::PingTimedOut>() != nullptr) {
      KESTRO_LOG_DEBUG(kConnectivityTarget, "Ping timed out");
    }
    monitor.record_ping(ping.has_value() && *ping, was_online);
  }
}

}  // namespace kestro::connectivity
