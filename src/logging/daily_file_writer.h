// The daily log file: a line writer that appends each line to "<prefix>.<date>.<suffix>" in
// its folder, the date being the UTC day ("2026-12-14") when the line is written. The first
// line after UTC midnight opens the next day's file; files are only ever appended to. Files
// are created owner-only (0600): log lines carry e-mail addresses and paths of the user.
//
// `create` opens the current day's file at once, so that a folder that cannot take files is
// reported to the caller; later failures (a file that cannot be opened or written) lose the
// line and are not reported: a log writer has nobody to tell.
//
// Threads: `write_line` and `flush` may be called from any thread (the queued writer in front
// of it calls them from its own thread).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/error/error.h"
#include "core/log/sink.h"

namespace kestro::logging {

class DailyFileWriter final : public log::LineWriter {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;

  static Result<std::shared_ptr<DailyFileWriter>> create(std::filesystem::path folder,
                                                         std::string prefix, std::string suffix,
                                                         Now now = {});
  ~DailyFileWriter() override;
  DailyFileWriter(const DailyFileWriter&) = delete;
  DailyFileWriter& operator=(const DailyFileWriter&) = delete;

  void write_line(std::string line) override;

  // "kestro.2026-12-14.log" for the prefix "kestro", the suffix "log" and a time on that UTC day.
  static std::string file_name(std::string_view prefix, std::string_view suffix,
                               std::chrono::system_clock::time_point time);

  DailyFileWriter(std::filesystem::path folder, std::string prefix, std::string suffix, Now now);

 private:
  // Opens the file of `time`'s day unless it is open already; answers the open error.
  Status open_for(std::chrono::system_clock::time_point time);

  std::filesystem::path folder_;
  std::string prefix_;
  std::string suffix_;
  Now now_;
  std::mutex mutex_;
  std::string open_name_;
  int fd_ = -1;
};

}  // namespace kestro::logging
