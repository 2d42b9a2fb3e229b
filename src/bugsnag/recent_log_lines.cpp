/*
 * Gathers the last lines of the log files so that they can go into a report. File names are picked
 * and sorted first, then files are read from the highest name downwards until enough lines are
 * held. Large files are entered near their end, and a line reader with a fixed buffer splits the
 * bytes while a UTF-8 check decides how far a file is used. Redaction runs last, over the joined
 * result.
 */
#include "bugsnag/recent_log_lines.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string_view>

#include "core/log/redaction.h"

namespace kestro::bugsnag {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kWholeFileLimit = 262144;
constexpr std::size_t kBytesPerLine = 512;
constexpr std::size_t kTailSlack = 5120;
constexpr std::size_t kReadBuffer = 8192;

// Decodes each sequence in full instead of checking only the lead bytes, so that wrongly encoded
// values are refused too. Empty text passes.
bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + extra and must exist: a two-byte lead as the final
    // byte gives i + 1 == size and fails.
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // Each continuation byte supplies six bits: C3 A9 starts as 0x03 and becomes (0x03 << 6) |
      // 0x29 = 0xE9.
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    if ((extra == 1 && code < 0x80) || (extra == 2 && code < 0x800) ||
        (extra == 3 && code < 0x10000) || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

// Prefix and suffix may share the dot, so plain "kestro.log" matches. Only the name is examined,
// not whether the entry is a regular file.
bool is_log_file_name(const fs::path& path) {
  const std::string name = path.filename().string();
  return name.size() >= 7 && name.starts_with("kestro.") && name.ends_with(".log") && is_utf8(name);
}

// A file read through a buffer, line by line.
class LineReader {
 public:
  explicit LineReader(std::FILE* file) : file_(file) {}
  // The next line without its line end; false at the end of the file or on a read error.
  bool next(std::string& line) {
    line.clear();
    while (true) {
      // A line may span several buffers: its pieces are appended to `line` and the loop refills
      // until a newline turns up.
      if (pos_ == size_) {
        size_ = std::fread(buffer_, 1, sizeof buffer_, file_);
        pos_ = 0;
        if (size_ == 0) {
          // Text after the last newline is handed out once as a line; clearing the flag makes the
          // following call answer false. A '\r' at the end of such a line stays.
          const bool had_partial = got_partial_;
          got_partial_ = false;
          return had_partial;
        }
      }
      const char* start = buffer_ + pos_;
      const void* newline = std::memchr(start, '\n', size_ - pos_);
      if (newline != nullptr) {
        const std::size_t length = static_cast<const char*>(newline) - start;
        line.append(start, length);
        pos_ += length + 1;
        got_partial_ = false;
        // Tested on the assembled line, so a '\r' that ended the previous buffer is removed as
        // well.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      line.append(start, size_ - pos_);
      got_partial_ = true;
      pos_ = size_;
    }
  }

 private:
  std::FILE* file_;
  char buffer_[kReadBuffer];
  std::size_t pos_ = 0;
  std::size_t size_ = 0;
  // True while `line` holds text for which no newline has been found yet.
  bool got_partial_ = false;
};

// The lines `path` gives to a result that still needs `remaining` of them.
std::vector<std::string> lines_of(const fs::path& path, std::size_t remaining) {
  std::vector<std::string> lines;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return lines;
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size == 0) {
    std::fclose(file);
    return lines;
  }
  LineReader reader(file);
  std::string line;
  if (size >= kWholeFileLimit) {
    // With 200 lines wanted this is 200 × 512 + 5120 = 107520 bytes, so a file of 262144 bytes is
    // read from offset 154624. Longer lines just give fewer results.
    const std::uintmax_t back = remaining * kBytesPerLine + kTailSlack;
    const std::uintmax_t offset = back < size ? size - back : 0;
    if (std::fseek(file, static_cast<long>(offset), SEEK_SET) != 0) {
      std::fclose(file);
      return lines;
    }
    // The rest of the line the position fell into; a cut inside a character spoils the file.
    if (!reader.next(line) || !is_utf8(line)) {
      std::fclose(file);
      return lines;
    }
  }
  std::deque<std::string> kept;
  while (reader.next(line)) {
    if (!is_utf8(line)) break;
    kept.push_back(std::move(line));
    // Keeps a sliding window: with remaining = 3, reading a, b, c, d drops a and leaves b, c, d.
    if (kept.size() > remaining) kept.pop_front();
  }
  std::fclose(file);
  lines.assign(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  return lines;
}

}  // namespace

std::vector<std::string> collect_recent_log_lines(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  // The error_code overloads do not throw on a listing error; the loop ends and the names found so
  // far are still used.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_log_file_name(it->path())) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end(), std::greater<>());
  std::vector<std::string> result;
  for (const fs::path& path : files) {
    if (result.size() >= kMaxRecentLines) break;
    std::vector<std::string> lines = lines_of(path, kMaxRecentLines - result.size());
    // Files are visited in descending name order, so each one's lines go in front of those already
    // held, which keeps the result in ascending order.
    result.insert(result.begin(), std::make_move_iterator(lines.begin()),
                  std::make_move_iterator(lines.end()));
  }
  for (std::string& line : result) line = log::redact_log_line(line);
  return result;
}

}  // namespace kestro::bugsnag
