#include "extension/data/identifier_files.h"

#include "path/change_records.h"

namespace kestro::extension {

std::vector<std::string> take_pending_identifiers(const std::filesystem::path& container_dir,
                                                  std::string_view name) {
  auto lines = path::claim_line_file(container_dir, name);
  if (!lines) return {};  // swallowed on purpose: the file stays for the next drain
  std::vector<std::string> out;
  out.reserve(lines->size());
  for (std::string& line : *lines) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(std::move(line));
  }
  return out;
}

namespace {

std::mutex& set_mutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

std::unordered_set<std::string>& set() {
  static auto* containers = new std::unordered_set<std::string>();
  return *containers;
}

}  // namespace

EnumeratedContainers lock_enumerated_containers() {
  return EnumeratedContainers(std::unique_lock<std::mutex>(set_mutex()), set());
}

void reset_enumerated_containers_for_testing() {
  std::lock_guard lock(set_mutex());
  set().clear();
}

}  // namespace kestro::extension
