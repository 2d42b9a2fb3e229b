/*
 * Edits the text of a mimeapps.list line by line so that one desktop entry leads the lists of a
 * MIME type, and writes the file only when that changed something. The text is split into lines,
 * each of the two groups is handled by the same pass, and the lines are joined again. The file
 * function wraps this pure text step between a read and an atomic replacement.
 */
#include "platform/shell/mime_defaults.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "path/owner_only.h"

namespace kestro::shell {
namespace {

constexpr std::string_view kDefaultGroup = "[Default Applications]";
// The associations the desktop's readers list as the type's handlers, beside the ones the
// folders' caches hold.
constexpr std::string_view kAddedGroup = "[Added Associations]";

// The result is a view into the caller's text. Dropping a trailing carriage return lets lines with
// CRLF endings match too.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// A final newline adds no empty line: "a\nb\n" gives "a" and "b". Empty text gives no lines.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The value of a list key with `first` in front and no other copy of it.
std::string list_with_first(std::string_view value, std::string_view first) {
  // For "a.desktop;b.desktop;" and b.desktop this gives "b.desktop;a.desktop;". Empty items
  // vanish, while repeats of other entries stay.
  std::string out = fmt::format("{};", first);
  while (!value.empty()) {
    const std::size_t end = value.find(';');
    const std::string_view item = trim(value.substr(0, end));
    if (!item.empty() && item != first) out += fmt::format("{};", item);
    if (end == std::string_view::npos) break;
    value.remove_prefix(end + 1);
  }
  return out;
}

bool starts_with_first(std::string_view value, std::string_view first) {
  return trim(value.substr(0, value.find(';'))) == first;
}

// Puts `desktop_id` first in the list of `mime_type` in the first group `group` (made at the
// end when there is none); answers whether a line changed.
bool put_first_in_group(std::vector<std::string>& lines, std::string_view group,
                        std::string_view mime_type, std::string_view desktop_id) {
  // `found` and `changed` differ when the key exists with the entry already in front: nothing is
  // edited, and no second key may be added.
  bool in_group = false;
  bool found = false;
  bool changed = false;
  std::optional<std::size_t> header;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = trim(lines[i]);
    if (line.starts_with('[') && line.ends_with(']')) {
      in_group = line == group;
      // Only the first header is remembered as the place for a new key, but existing keys are
      // updated in later groups of the same name as well.
      if (in_group && !header) header = i;
      continue;
    }
    if (!in_group || line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || trim(line.substr(0, eq)) != mime_type) continue;
    found = true;
    const std::string_view value = line.substr(eq + 1);
    if (starts_with_first(value, desktop_id)) continue;
    // `value` is a view into this very line. That works because the new string is complete before
    // it is assigned; afterwards both views are stale and the loop moves on.
    lines[i] = fmt::format("{}={}", mime_type, list_with_first(value, desktop_id));
    changed = true;
  }
  if (found) return changed;
  std::string entry = fmt::format("{}={};", mime_type, desktop_id);
  if (header) {
    // The index is still right here, as the loop replaces lines but never inserts or removes any.
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*header) + 1, std::move(entry));
  } else {
    // Sets the new group off with a blank line, unless the text is empty or already ends in one.
    if (!lines.empty() && !trim(lines.back()).empty()) lines.emplace_back();
    lines.emplace_back(group);
    lines.push_back(std::move(entry));
  }
  return true;
}

}  // namespace

std::optional<std::string> with_default_application(std::string_view text,
                                                    std::string_view mime_type,
                                                    std::string_view desktop_id) {
  std::vector<std::string> lines = split_lines(text);
  // Both calls run before the test, since joining them with || would skip the second group
  // whenever the first one changed.
  const bool added = put_first_in_group(lines, kAddedGroup, mime_type, desktop_id);
  const bool made_default = put_first_in_group(lines, kDefaultGroup, mime_type, desktop_id);
  if (!added && !made_default) return std::nullopt;
  std::string out;
  // Each line gets a newline, so changed text ends in one even if the input did not.
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

Result<bool> set_default_application(const std::filesystem::path& mimeapps,
                                     std::string_view mime_type, std::string_view desktop_id) {
  std::error_code ec;
  std::filesystem::path file = mimeapps;
  if (std::filesystem::is_symlink(mimeapps, ec)) {
    // canonical needs an existing target, so a dangling link ends in an error instead of a new
    // file.
    file = std::filesystem::canonical(mimeapps, ec);
    if (ec) return fail(fmt::format("Failed to follow {}: {}", mimeapps.string(), ec.message()));
  }
  std::string text;
  // A missing file counts as empty text, from which both groups are then made.
  if (const int error = path::read_file_no_follow(file, text); error != 0 && error != ENOENT) {
    return fail(
        fmt::format("Failed to read {}: {}", file.string(), std::system_category().message(error)));
  }
  const std::optional<std::string> wanted = with_default_application(text, mime_type, desktop_id);
  // Returns before the folder or the file is touched.
  if (!wanted) return false;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec)
    return fail(fmt::format("Failed to create {}: {}", file.parent_path().string(), ec.message()));
  // The new file keeps the mode of the one it replaces (the desktop's readers may need more
  // than the owner); a file made here is the user's alone.
  mode_t mode = 0600;
  if (struct stat info{}; ::lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    // Keeps the permission bits and drops the file type: 0100644 becomes 0644.
    mode = info.st_mode & 07777;
  }
  KESTRO_TRY(path::write_file_atomically(file, *wanted, mode));
  return true;
}

}  // namespace kestro::shell
