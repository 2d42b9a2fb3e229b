/*
 * Builds the whole line in memory, prefix, text and line break together, and hands it over in a
 * single call.
 */
#include "platform/fileprovider_ui/ns_log.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "core/log/fd_line_writer.h"

extern char* program_invocation_short_name;  // glibc

namespace kestro::platform::fileprovider_ui {

void ns_log(std::string_view text) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto seconds = floor<std::chrono::seconds>(now);
  // `floor` rounds down to the second, so the remainder lies between 0 and 999; 5.042 s gives
  // second 05 and, padded to three digits, 042.
  const auto millis = duration_cast<milliseconds>(now - seconds).count();
  std::string line = fmt::format("{:%Y-%m-%d %H:%M:%S}.{:03d} {}[{}:{}] ", seconds, millis,
                                 program_invocation_short_name, ::getpid(),
                                 static_cast<long>(::syscall(SYS_gettid)));
  line.append(text);
  line.push_back('\n');
  (void)log::write_all_to_fd(STDERR_FILENO, line);  // nowhere to report a console that fails
}

}  // namespace kestro::platform::fileprovider_ui
