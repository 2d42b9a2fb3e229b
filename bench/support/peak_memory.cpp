#include "support/peak_memory.h"

#include <sys/resource.h>

#include <fstream>
#include <string>

namespace kestro::bench {
namespace {

// A "Name:   1234 kB" line of /proc/self/status, in bytes.
std::uint64_t status_bytes(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) != 0) continue;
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

bool reset_peak_resident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

std::uint64_t peak_resident_since_reset() { return status_bytes("VmHWM"); }

std::uint64_t resident_file_bytes() { return status_bytes("RssFile"); }

std::uint64_t resident_anonymous_bytes() { return status_bytes("RssAnon"); }

}  // namespace kestro::bench
