#include "extension/data/identifier_files.h"

#include "mutations/change_records.h"

namespace kestro::extension {

std::vector<std::string> take_pending_identifiers(const std::filesystem::path& container_dir,
                                                  std::string_view name) {
  auto lines = mutations::claim_line_file(container_dir, name);
  if (!lines) return {};  // swallowed on purpose: the file stays for the next drain
  std::vector<std::string> out;
  out.reserve(lines->size());
  for (std::string& line : *lines) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(std::move(line));
  }
  return out;
}

EnumeratedContainers lock_enumerated_containers() {
  static std::mutex* mutex = new std::mutex();
  static auto* set = new std::unordered_set<std::string>();
  return EnumeratedContainers(std::unique_lock<std::mutex>(*mutex), *set);
}

}  // namespace kestro::extension
