#include "db/pool/old_database_files.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "core/error/error.h"
#include "core/log/log.h"
#include "db/pool/database_path.h"
#include "db/pool/log_target.h"

namespace kestro::db {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the valid UTF-8 sequence at the start of `bytes`, or, for an invalid one, the
// negated length of its longest valid beginning (at least one byte is then replaced).
int utf8_sequence(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return 1;
  int length = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    if (static_cast<std::size_t>(i) >= bytes.size()) return -i;
    const std::uint8_t b = byte(static_cast<std::size_t>(i));
    const std::uint8_t lo = i == 1 ? low : 0x80;
    const std::uint8_t hi = i == 1 ? high : 0xBF;
    if (b < lo || b > hi) return -i;
  }
  return length;
}

// The name as text: each invalid UTF-8 sequence becomes one replacement character.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const int n = utf8_sequence(bytes);
    if (n > 0) {
      out.append(bytes.substr(0, static_cast<std::size_t>(n)));
    } else {
      out.append(kReplacement);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n > 0 ? n : -n));
  }
  return out;
}

std::string system_message(int error) { return std::system_category().message(error); }

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

bool is_old_database_file_name(std::string_view name) {
  static const std::string current = database_file_name();
  const bool other_generation = name.size() >= 6 && name.starts_with("sync_v") &&
                                name.find(".db") != std::string_view::npos &&
                                !name.starts_with(current);
  const bool unversioned = name.size() >= 7 && name.starts_with("sync.db");
  return other_generation || unversioned;
}

void remove_old_database_files(const std::filesystem::path& dir) {
  std::unique_ptr<DIR, DirCloser> listing(::opendir(dir.c_str()));
  if (!listing) {
    KESTRO_LOG_WARN(kDbLogTarget, "Failed to read DB directory for cleanup",
                    log::field("error", system_message(errno)), log::field("dir", dir));
    return;
  }
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    // A failed read ends the listing (nothing more can be read from it); like an unreadable
    // entry it is not logged.
    if (entry == nullptr) break;
    const std::string_view raw(entry->d_name);
    if (raw == "." || raw == "..") continue;
    const std::string name = lossy_utf8(raw);
    if (!is_old_database_file_name(name)) continue;
    KESTRO_LOG_INFO(kDbLogTarget, "Removing old database file", log::field("file", name));
    // unlink, not remove: an entry of that name that is a folder is not ours to delete.
    const std::filesystem::path file = dir / std::string(raw);
    if (::unlink(file.c_str()) != 0) {
      KESTRO_LOG_WARN(kDbLogTarget, "Failed to remove old database file",
                      log::field("error", system_message(errno)), log::field("file", name));
    }
  }
}

}  // namespace kestro::db
