/*
 * Answers a formatted time from the registration file, or the process's start when the file gives
 * none. A thread-local pointer leads to the reading kept by the outermost scope object, which the
 * first call within that scope fills.
 */
#include "extension/registration_time.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "core/time/format.h"
#include "core/time/utc_time.h"
#include "extension/state.h"
#include "path/app_group.h"

namespace kestro::extension {
namespace {

// Taken once at static initialisation, so the fallback stays the same between calls.
const time::UtcTime kProcessStarted = time::utc_now();

// The reading of this thread's outermost `RegistrationTimeOnce`, if any.
thread_local std::optional<std::string>* scope_reading = nullptr;

std::string read_registration_time() {
  time::UtcTime when = kProcessStarted;
  const ExtensionEnvironment env = extension_environment();
  if (env.app_group_container) {
    if (auto container = env.app_group_container()) {
      std::error_code error;
      const auto written = std::filesystem::last_write_time(
          *container / path::kDomainRegistrationVersionFile, error);
      if (!error) {
        // The file clock may count from another epoch, hence the conversion to system time.
        when = std::chrono::time_point_cast<std::chrono::nanoseconds>(
            std::chrono::file_clock::to_sys(written));
      }
    }
  }
  return time::format_rfc3339(when);
}

}  // namespace

std::string domain_registration_time() {
  if (scope_reading == nullptr) return read_registration_time();
  if (!*scope_reading) *scope_reading = read_registration_time();
  return **scope_reading;
}

RegistrationTimeOnce::RegistrationTimeOnce() : outer_(scope_reading) {
  // An inner scope leaves the pointer alone, so its end cannot cut off the outer reading.
  if (outer_ == nullptr) scope_reading = &read_;
}

RegistrationTimeOnce::~RegistrationTimeOnce() {
  if (outer_ == nullptr) scope_reading = nullptr;
}

}  // namespace kestro::extension
