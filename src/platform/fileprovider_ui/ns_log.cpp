#include "platform/fileprovider_ui/ns_log.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

extern char* program_invocation_short_name;  // glibc

namespace kestro::platform::fileprovider_ui {

void ns_log(std::string_view text) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto seconds = floor<std::chrono::seconds>(now);
  const auto millis = duration_cast<milliseconds>(now - seconds).count();
  std::string line = fmt::format("{:%Y-%m-%d %H:%M:%S}.{:03d} {}[{}:{}] ", seconds, millis,
                                 program_invocation_short_name, ::getpid(),
                                 static_cast<long>(::syscall(SYS_gettid)));
  line.append(text);
  line.push_back('\n');
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace kestro::platform::fileprovider_ui
