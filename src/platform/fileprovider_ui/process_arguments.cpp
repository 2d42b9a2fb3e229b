/*
 * Reads the whole command line at once and cuts it at its null bytes.
 */
#include "platform/fileprovider_ui/process_arguments.h"

#include <fstream>
#include <sstream>

namespace kestro::platform::fileprovider_ui {

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::ostringstream text_buffer;
  text_buffer << in.rdbuf();
  const std::string text = std::move(text_buffer).str();
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    // Empty arguments are kept: "a\0\0b\0" gives "a", "" and "b". A last argument without a
    // terminator runs to the end of the text.
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace kestro::platform::fileprovider_ui
