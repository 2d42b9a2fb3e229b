/*
 * Reads memory figures from the kernel and turns them into bytes. The readers of /proc share
 * status_bytes, which picks one line by its name; a reset goes through the process's clear_refs
 * instead.
 */
#include "support/peak_memory.h"

#include <sys/resource.h>

#include <fstream>
#include <string>

namespace kestro::bench {
namespace {

// A "Name:   1234 kB" line of /proc/<process>/status, in bytes.
std::uint64_t status_bytes(const std::string& name, const std::string& process = "self") {
  std::ifstream status("/proc/" + process + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon is part of the match, so a name fits only its whole field and not a longer one
    // that starts alike.
    if (line.rfind(name + ":", 0) != 0) continue;
    // stoull skips the blanks and stops at the unit: "VmRSS:   1234 kB" gives 1234 * 1024 =
    // 1263616.
    return std::stoull(line.substr(name.size() + 1)) * 1024;
  }
  return 0;
}

}  // namespace

std::uint64_t peak_resident_bytes() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  // Linux reports kibibytes.
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

std::uint64_t resident_bytes() { return status_bytes("VmRSS"); }

bool reset_peak_resident() { return reset_peak_resident_of(-1); }

std::uint64_t resident_bytes_of(int pid) { return status_bytes("VmRSS", std::to_string(pid)); }

bool reset_peak_resident_of(int pid) {
  std::ofstream clear("/proc/" + (pid < 0 ? std::string("self") : std::to_string(pid)) +
                      "/clear_refs");
  clear << "5";
  // Flushing sends the write to the kernel now, so the stream's state tells whether it was
  // refused.
  clear.flush();
  return static_cast<bool>(clear);
}

std::uint64_t peak_resident_since_reset_of(int pid) {
  return status_bytes("VmHWM", std::to_string(pid));
}

std::uint64_t peak_resident_since_reset() { return status_bytes("VmHWM"); }

std::uint64_t resident_anonymous_bytes_of(int pid) {
  return status_bytes("RssAnon", std::to_string(pid));
}

std::uint64_t resident_file_bytes() { return status_bytes("RssFile"); }

std::uint64_t resident_anonymous_bytes() { return status_bytes("RssAnon"); }

}  // namespace kestro::bench
