/*
 * Routes each message to the installed recorder or, without one, to syslog. The recorder sits in a
 * single slot behind a mutex.
 */
#include "platform/syslog/os_log.h"

#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace kestro::oslog {

namespace {

// Allocated once and never freed, like the slot below, so code that logs while static objects are
// destroyed still finds it alive.
std::mutex& recorder_mutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

std::shared_ptr<Recorder>& recorder_slot() {
  static auto* slot = new std::shared_ptr<Recorder>();
  return *slot;
}

// Returns a copy of the shared pointer, so a recorder runs outside the lock and stays alive even
// when set_recorder replaces it meanwhile.
std::shared_ptr<Recorder> current_recorder() {
  std::lock_guard lock(recorder_mutex());
  return recorder_slot();
}

void open_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* copy = std::getenv("KESTRO_OS_LOG_STDERR");
    const int options =
        LOG_PID | LOG_NDELAY | (copy != nullptr && std::strcmp(copy, "1") == 0 ? LOG_PERROR : 0);
    ::openlog("KestroFileProvider", options, LOG_USER);
  });
}

}  // namespace

bool default_log_enabled() {
  if (current_recorder()) return true;
  const int mask = ::setlogmask(0);  // 0 reads the mask without changing it
  return (mask & LOG_MASK(LOG_NOTICE)) != 0;
}

void log_default_public(const char* text) {
  if (auto recorder = current_recorder()) {
    (*recorder)(text);
    return;
  }
  open_once();
  ::syslog(LOG_NOTICE, "%s", text);
}

void set_recorder(Recorder recorder) {
  std::lock_guard lock(recorder_mutex());
  recorder_slot() = recorder ? std::make_shared<Recorder>(std::move(recorder)) : nullptr;
}

}  // namespace kestro::oslog
