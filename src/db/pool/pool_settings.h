// The limits and time rules of a connection pool.
//
// The defaults are the ones both executables open the user's database with; tests shorten
// the times so that they need not wait for real. Plain values; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace kestro::db {

struct PoolSettings {
  // Connections the pool holds. There is no separate idle minimum: the pool keeps opening
  // connections until it holds this many, at start and after every one it closes.
  std::size_t max_size = 10;
  // Check a connection before every checkout and drop it (taking another) when it fails.
  bool test_on_check_out = true;
  // How long a checkout waits for a free connection; also how long building the pool waits
  // for its connections to open.
  std::chrono::milliseconds connection_timeout = std::chrono::seconds(30);
  // An idle connection this old (since it was returned) is closed at the next sweep.
  std::optional<std::chrono::milliseconds> idle_timeout = std::chrono::seconds(600);
  // A connection this old (since it was opened) is closed at the next sweep once idle.
  std::optional<std::chrono::milliseconds> max_lifetime = std::chrono::seconds(1800);
  // The interval of the sweep that closes idle and expired connections.
  std::chrono::milliseconds reaper_rate = std::chrono::seconds(30);
  // Background threads that open connections and run the sweep.
  std::size_t thread_count = 3;
  // The wait after a failed connection attempt; it doubles with every further failure in a
  // row, up to `retry_backoff_max`, and starts again after a success.
  std::chrono::milliseconds retry_backoff = std::chrono::milliseconds(200);
  std::chrono::milliseconds retry_backoff_max = std::chrono::seconds(5);
};

}  // namespace kestro::db
