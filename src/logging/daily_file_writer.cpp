/*
 * Appends log lines to a file named after the current UTC day. Each write asks `open_for` for the
 * file of that moment, which compares names and switches files when the day has changed, so no
 * timer is needed at midnight. One mutex covers the check, the switch and the write, so a line
 * cannot reach a descriptor that another thread is closing.
 */
#include "logging/daily_file_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/log/fd_line_writer.h"

namespace kestro::logging {

DailyFileWriter::DailyFileWriter(std::filesystem::path folder, std::string prefix,
                                 std::string suffix, Now now)
    : folder_(std::move(folder)),
      prefix_(std::move(prefix)),
      suffix_(std::move(suffix)),
      now_(now ? std::move(now) : Now([] { return std::chrono::system_clock::now(); })) {}

Result<std::shared_ptr<DailyFileWriter>> DailyFileWriter::create(std::filesystem::path folder,
                                                                 std::string prefix,
                                                                 std::string suffix, Now now) {
  auto writer = std::make_shared<DailyFileWriter>(std::move(folder), std::move(prefix),
                                                  std::move(suffix), std::move(now));
  // `open_for` expects the mutex to be held, here as in `write_line`.
  std::lock_guard lock(writer->mutex_);
  KESTRO_TRY(writer->open_for(writer->now_()));
  return writer;
}

DailyFileWriter::~DailyFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::string DailyFileWriter::file_name(std::string_view prefix, std::string_view suffix,
                                       std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // tm counts years from 1900 and months from 0: 126 and 11 give 2026-12.
  return fmt::format("{}.{:04d}-{:02d}-{:02d}.{}", prefix, utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, suffix);
}

Status DailyFileWriter::open_for(std::chrono::system_clock::time_point time) {
  std::string name = file_name(prefix_, suffix_, time);
  if (fd_ >= 0 && name == open_name_) return ok();
  const std::filesystem::path path = folder_ / name;
  // O_NOFOLLOW makes the open fail when the name is a symbolic link, so lines are not sent to a
  // file elsewhere. O_CLOEXEC keeps the descriptor out of programs started from this process.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return fail(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
  }
  // The old file is closed only once the new one is open; after a failure descriptor and name
  // still belong together, and the next call tries again.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  open_name_ = std::move(name);
  return ok();
}

void DailyFileWriter::write_line(std::string line) {
  line += '\n';
  std::lock_guard lock(mutex_);
  if (!open_for(now_())) {
    // Deliberately ignored: the line is lost, the next one tries again.
    return;
  }
  (void)log::write_all_to_fd(fd_, line);  // deliberately ignored: the line is lost
}

}  // namespace kestro::logging
