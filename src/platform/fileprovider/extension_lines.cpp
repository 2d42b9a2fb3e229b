/*
 * Writes and reads the one-line messages that the extension's process sends over its standard
 * output.
 */
#include "platform/fileprovider/extension_lines.h"

#include <cstdio>

namespace kestro::platform::fileprovider {

void write_extension_line(std::string_view word, std::string_view text) {
  std::string line;
  line.reserve(word.size() + text.size() + 2);
  line.append(word).append(" ").append(text).append("\n");
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string on_one_line(std::string text) {
  for (char& c : text) c = (c == '\n' || c == '\r') ? ' ' : c;
  return text;
}

// "listening /a" with the word "listening" gives "/a"; the word without a space after it gives
// none. The result points into line and must not outlive it.
std::optional<std::string_view> extension_line_text(std::string_view line, std::string_view word) {
  if (line.size() <= word.size() || !line.starts_with(word) || line[word.size()] != ' ')
    return std::nullopt;
  return line.substr(word.size() + 1);
}

}  // namespace kestro::platform::fileprovider
