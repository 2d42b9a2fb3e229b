/*
 * Joins prefix and message into one line and hands it to the system log as a C string.
 */
#include "extension/log.h"

#include <algorithm>
#include <string>

#include "platform/syslog/os_log.h"

extern "C" void kestro_os_log_public(const char* text) {
  if (text == nullptr || !kestro::oslog::default_log_enabled()) return;
  kestro::oslog::log_default_public(text);
}

namespace kestro::extension {

void extension_log(std::string_view message) {
  std::string line;
  line.reserve(kLogPrefix.size() + message.size());
  line.append(kLogPrefix);
  line.append(message);
  // A NUL inside the message would end the C string there and lose the rest.
  std::erase(line, '\0');
  kestro_os_log_public(line.c_str());
}

}  // namespace kestro::extension
