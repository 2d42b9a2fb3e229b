// Two process-level facilities of the extension's change enumeration.
//
// `take_pending_identifiers` drains "resolved_temps" or "deleted_identifiers" of the app-group
// container through the shared line-file claim (path/change_records.h: the leftover claim
// first, then the fresh file, under the writers' lock): the identifiers in file order,
// duplicates kept, empty lines dropped, one carriage return before a line feed dropped, other
// spaces kept. It never fails: a claim that cannot be taken answers no identifiers and leaves
// the file for the next drain (nothing is lost), and nothing is logged.
//
// `lock_enumerated_containers` locks the process-wide set of containers fully enumerated in
// this process (empty at start, never shrunk, never stored). Hold the guard for one test or
// insert only. Any thread. The set holds a 64-bit fingerprint of each identifier, in order, not
// its text: the mount lists thousands of folders over a day, and a set of their texts grew by
// about 120 bytes with each (8 now). Two identifiers of one fingerprint would only make a
// change enumeration of the second answer all of its items instead of asking for a full
// enumeration, which lists the same items.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::extension {

std::vector<std::string> take_pending_identifiers(const std::filesystem::path& container_dir,
                                                  std::string_view name);

class EnumeratedContainers {
 public:
  bool contains(std::string_view container) const;
  void insert(std::string_view container);

 private:
  friend EnumeratedContainers lock_enumerated_containers();

  EnumeratedContainers(std::unique_lock<std::mutex> lock, std::vector<std::uint64_t>& set)
      : lock_(std::move(lock)), set_(set) {}

  std::unique_lock<std::mutex> lock_;
  std::vector<std::uint64_t>& set_;  // sorted fingerprints
};

EnumeratedContainers lock_enumerated_containers();

// For tests only: empties the set.
void reset_enumerated_containers_for_testing();

}  // namespace kestro::extension
