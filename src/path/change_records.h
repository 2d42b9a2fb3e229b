// The change-record line files of the app-group container, through which the main application
// tells the File Provider side what it changed in the shared database: "deleted_identifiers",
// "resolved_temps" and "changed_containers". Each line is one item identifier ("wsf:…",
// "shfile:…", "share:…") followed by a line feed.
//
// Writers append; a reader claims the whole file: it renames it to "<name>.processing", reads
// it and deletes it, after first draining a ".processing" file that an interrupted reader left
// behind. Writers and readers of both executables hold an exclusive advisory lock on the
// sidecar file "<name>.lock" around each append and each claim, so a claim never takes a file
// that a writer is still appending to and no line is lost. Files are created owner-only (0600),
// never opened through a symbolic link, and their descriptors are not inherited by child
// processes. A symbolic link found at a lock path is replaced by a lock file with a WARN
// ("Replaced symbolic link in place of change record lock"). An append to a file whose last
// line has no line feed (a writer killed mid-line) first ends that line, so the torn text and
// the new identifier stay two lines.
//
// An identifier holding a line feed or carriage return is never written (it would smuggle
// other identifiers into the file): it is skipped with a WARN.
//
// The writers report nothing to their callers, whose database work is already done: a file
// that cannot be opened is logged at WARN (target "kestro_desktop_lib::mutations::temp_id");
// failed writes and syncs after the open are ignored. The reader answers its failures.
//
// Threads: any; the lock orders threads of one process as well as processes.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"

namespace kestro::path {

// The writers and readers log under the temporary-identifier module, where the files began.
inline constexpr std::string_view kChangeRecordsLogTarget =
    "kestro_desktop_lib::mutations::temp_id";

inline constexpr std::string_view kDeletedIdentifiersFile = "deleted_identifiers";
inline constexpr std::string_view kResolvedTempsFile = "resolved_temps";
inline constexpr std::string_view kChangedContainersFile = "changed_containers";

// Rows removed by a stale-row sweep. An empty list touches no file.
void record_deleted_identifiers(const std::filesystem::path& container_dir,
                                std::span<const std::string> identifiers);

// Containers whose folders the service renamed or moved. An empty list touches no file.
void record_changed_containers(const std::filesystem::path& container_dir,
                               std::span<const std::string> identifiers);

// One temporary item that now has the service's identifier; always one line, also when empty.
void record_resolved_temp(const std::filesystem::path& container_dir, std::string_view identifier);

// Claims the line file `file_name` of `container_dir` and answers its lines in file order,
// those of a leftover claim first, without empty lines; no file is no lines. A failure to take
// the lock, to claim or to read is answered as an error and removes nothing, so the lines are
// read again by the next claim. A claimed file that cannot be removed after reading is logged
// at WARN and its lines are still answered: a line may come back twice, it is never lost.
Result<std::vector<std::string>> claim_line_file(const std::filesystem::path& container_dir,
                                                 std::string_view file_name);

}  // namespace kestro::path
