/*
 * Keeps the marks in a small text file that each operation reads whole into an ordered map,
 * changes in memory and writes back whole. The `created_at` stored beside an id tells whether a
 * mark belongs to the job at hand or to another row that had the same id. Nothing is locked
 * between reading and writing, so two changes must not run at once.
 */
#include "mutations/unconfirmed_sends.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "path/owner_only.h"

namespace kestro::mutations {
namespace {

namespace fs = std::filesystem;

// Marked job ids with the `created_at` of the job each mark was made for.
using Marks = std::map<std::int32_t, std::string>;

Result<Marks> read_marks(const fs::path& file) {
  std::string text;
  if (const int error = path::read_file_no_follow(file, text); error != 0) {
    // A missing file is the normal form of "no marks", since writing an empty map removes it.
    if (error == ENOENT) return Marks{};
    return fail(fmt::format("Failed to read {}: {}", file.string(), std::strerror(error)));
  }
  Marks marks;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // A last line without a line feed is still parsed; `rest` then becomes empty and ends the
    // loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;  // torn or foreign: no mark
    std::int32_t id = 0;
    const auto [at, error] = std::from_chars(line.data(), line.data() + space, id);
    // The number must end exactly at the space: "12x ..." is skipped instead of being read as 12,
    // and so is a value too large for the id type.
    if (error != std::errc() || at != line.data() + space) continue;
    // Everything after the first space is the stamp, so a stamp may contain spaces itself. If an
    // id appears twice, the later line wins.
    marks[id] = std::string(line.substr(space + 1));
  }
  return marks;
}

Status write_marks(const fs::path& file, const Marks& marks) {
  if (marks.empty()) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      return fail(fmt::format("Failed to remove {}: {}", file.string(), std::strerror(errno)));
    }
    return ok();
  }
  std::string text;
  for (const auto& [id, created_at] : marks) text += fmt::format("{} {}\n", id, created_at);
  return path::write_file_atomically(file, text);
}

bool marked_for(const Marks& marks, const db::MutationJobRow& job) {
  const auto found = marks.find(job.id);
  return found != marks.end() && found->second == job.created_at;
}

}  // namespace

std::optional<fs::path> unconfirmed_sends_file(const db::Connection& connection) {
  const std::optional<fs::path> database = connection.file();
  if (!database) return std::nullopt;
  return database->parent_path() / (database->filename().string() + "-unconfirmed-sends");
}

Status mark_unconfirmed_send(const db::Connection& connection, const db::MutationJobRow& job) {
  const std::optional<fs::path> file = unconfirmed_sends_file(connection);
  if (!file) return ok();
  KESTRO_ASSIGN_OR_RETURN(Marks marks, read_marks(*file));
  // A mark already in place spares the rewrite of the file.
  if (marked_for(marks, job)) return ok();
  marks[job.id] = job.created_at;
  return write_marks(*file, marks);
}

Result<bool> take_unconfirmed_send(const db::Connection& connection,
                                   const db::MutationJobRow& job) {
  const std::optional<fs::path> file = unconfirmed_sends_file(connection);
  if (!file) return false;
  KESTRO_ASSIGN_OR_RETURN(Marks marks, read_marks(*file));
  const auto found = marks.find(job.id);
  if (found == marks.end()) return false;
  const bool marked = found->second == job.created_at;
  marks.erase(found);  // a mark of another job of that id is stale either way
  // The removal is on disk before the answer is given; if it fails, the caller gets the error and
  // not the answer.
  KESTRO_TRY(write_marks(*file, marks));
  return marked;
}

Result<std::set<std::int32_t>> keep_unconfirmed_sends(
    const db::Connection& connection, std::span<const db::MutationJobRow> queued,
    std::span<const db::MutationJobRow> interrupted) {
  const std::optional<fs::path> file = unconfirmed_sends_file(connection);
  if (!file) return std::set<std::int32_t>{};
  KESTRO_ASSIGN_OR_RETURN(Marks before, read_marks(*file));
  Marks kept;
  for (const db::MutationJobRow& job : queued) {
    if (marked_for(before, job)) kept[job.id] = job.created_at;
  }
  // Added after the filter, so an interrupted job ends up marked whether or not it had a mark
  // before.
  for (const db::MutationJobRow& job : interrupted) kept[job.id] = job.created_at;
  if (kept != before) KESTRO_TRY(write_marks(*file, kept));
  std::set<std::int32_t> ids;
  for (const auto& [id, created_at] : kept) ids.insert(id);
  return ids;
}

}  // namespace kestro::mutations
