/*
 * Reads identifiers handed over in line files and remembers which containers were enumerated. For
 * the latter, lock_enumerated_containers returns a guard that owns the mutex, and the guard's
 * contains and insert rely on that lock without locking again.
 */
#include "extension/data/identifier_files.h"

#include <algorithm>
#include <functional>

#include "path/change_records.h"

namespace kestro::extension {

std::vector<std::string> take_pending_identifiers(const std::filesystem::path& container_dir,
                                                  std::string_view name) {
  auto lines = path::claim_line_file(container_dir, name);
  if (!lines) return {};  // swallowed on purpose: the file stays for the next drain
  std::vector<std::string> out;
  out.reserve(lines->size());
  for (std::string& line : *lines) {
    // The carriage return goes before the emptiness test, so a line holding nothing else is
    // dropped as well.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(std::move(line));
  }
  return out;
}

namespace {

std::mutex& set_mutex() {
  // Never deleted, so a thread still running at process exit does not meet a destroyed mutex.
  static auto* mutex = new std::mutex();
  return *mutex;
}

std::vector<std::uint64_t>& set() {
  static auto* containers = new std::vector<std::uint64_t>();
  return *containers;
}

std::uint64_t fingerprint(std::string_view container) {
  return std::hash<std::string_view>{}(container);
}

}  // namespace

bool EnumeratedContainers::contains(std::string_view container) const {
  return std::binary_search(set_.begin(), set_.end(), fingerprint(container));
}

void EnumeratedContainers::insert(std::string_view container) {
  const std::uint64_t key = fingerprint(container);
  // Keeps the order that binary_search needs: 5 put into {3, 9} lands before 9, and a second 9
  // changes nothing.
  auto at = std::lower_bound(set_.begin(), set_.end(), key);
  if (at == set_.end() || *at != key) set_.insert(at, key);
}

// The mutex is not recursive: a thread that still holds a guard must not call this again.
EnumeratedContainers lock_enumerated_containers() {
  return EnumeratedContainers(std::unique_lock<std::mutex>(set_mutex()), set());
}

void reset_enumerated_containers_for_testing() {
  std::lock_guard lock(set_mutex());
  set().clear();
  set().shrink_to_fit();
}

}  // namespace kestro::extension
