// The change-record line files of the app-group container ("changed_containers",
// "resolved_temps", "deleted_identifiers"), which both executables write and either may find
// torn, doubled or left behind by a killed reader.
//
// The input describes one container: the bytes up to the first NUL are the line file as found,
// the bytes after it up to a second NUL a claim a killed reader left behind (".processing";
// absent without a first NUL), and the rest identifiers the main application appends before
// the claim, separated by 0x1E. The claim must answer exactly the lines a plain reading of the
// files gives (the leftover's first, no empty line, nothing lost or split), including every
// appended identifier without a line break as a line of its own, and leave no file to be read
// twice. The extension's drain of the same container answers the same lines without one
// carriage return before each line feed.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extension/data/identifier_files.h"
#include "fuzz_support.h"
#include "path/change_records.h"
#include "support/files/temp_dir.h"

namespace {

using namespace kestro;
namespace fs = std::filesystem;

struct Scenario {
  std::string found;
  std::optional<std::string> leftover;
  std::vector<std::string> appended;
};

Scenario scenario_of(std::string_view input) {
  Scenario s;
  const std::size_t first = input.find('\0');
  s.found = std::string(input.substr(0, first));
  if (first == std::string_view::npos) return s;
  input.remove_prefix(first + 1);
  const std::size_t second = input.find('\0');
  s.leftover = std::string(input.substr(0, second));
  if (second == std::string_view::npos) return s;
  input.remove_prefix(second + 1);
  for (;;) {
    const std::size_t end = input.find('\x1e');
    s.appended.emplace_back(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  return s;
}

void split_lines(std::string_view content, std::vector<std::string>& out) {
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    if (end > start) out.emplace_back(content.substr(start, end - start));
    start = end + 1;
  }
}

// What a reader must find: the leftover's lines, then the file's as the appends leave it.
std::vector<std::string> expected_lines(const Scenario& s) {
  std::string file = s.found;
  if (!s.appended.empty()) {
    if (!file.empty() && file.back() != '\n') file += '\n';  // the torn line is ended first
    for (const std::string& id : s.appended) {
      if (id.find_first_of("\r\n") != std::string::npos) continue;  // never written
      file += id;
      file += '\n';
    }
  }
  std::vector<std::string> lines;
  if (s.leftover) split_lines(*s.leftover, lines);
  split_lines(file, lines);
  return lines;
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  kestro::fuzz::check(static_cast<bool>(out), "the scenario's file is written");
}

void lay_out(const fs::path& dir, std::string_view name, const Scenario& s) {
  if (!s.found.empty() || s.leftover) write_file(dir / name, s.found);
  if (s.leftover) write_file(dir / (std::string(name) + ".processing"), *s.leftover);
}

void check_nothing_left(const fs::path& dir, std::string_view name) {
  kestro::fuzz::check(!fs::exists(dir / name), "the claimed file is gone");
  kestro::fuzz::check(!fs::exists(dir / (std::string(name) + ".processing")),
                      "no claim is left behind");
  auto again = path::claim_line_file(dir, name);
  kestro::fuzz::check(again && again->empty(), "a second claim finds nothing");
}

// Removed when the process ends normally; a crash leaves it for a look.
const fs::path& container() {
  static const kestro::testing::TempDir dir;
  return dir.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Scenario s = scenario_of(kestro::fuzz::text_of(data, size));
  const std::vector<std::string> expected = expected_lines(s);
  const fs::path& dir = container();

  lay_out(dir, path::kChangedContainersFile, s);
  if (!s.appended.empty()) path::record_changed_containers(dir, s.appended);
  auto claimed = path::claim_line_file(dir, path::kChangedContainersFile);
  kestro::fuzz::check(claimed.has_value(), "the claim succeeds");
  kestro::fuzz::check(*claimed == expected, "the claim answers the file's lines");
  check_nothing_left(dir, path::kChangedContainersFile);

  lay_out(dir, path::kDeletedIdentifiersFile, s);
  if (!s.appended.empty()) path::record_deleted_identifiers(dir, s.appended);
  std::vector<std::string> drained;
  for (std::string line : expected) {
    if (line.back() == '\r') line.pop_back();
    if (!line.empty()) drained.push_back(std::move(line));
  }
  kestro::fuzz::check(
      extension::take_pending_identifiers(dir, path::kDeletedIdentifiersFile) == drained,
      "the extension drains the file's identifiers");
  check_nothing_left(dir, path::kDeletedIdentifiersFile);

  fs::remove(dir / (std::string(path::kChangedContainersFile) + ".lock"));
  fs::remove(dir / (std::string(path::kDeletedIdentifiersFile) + ".lock"));
  return 0;
}
