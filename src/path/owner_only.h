// Owner-only files and folders for anything that holds a sign-in or user data.
//
// `write_file_atomically` writes the bytes to a fresh temporary file in the same folder (mode
// 0600, or the `mode` given, from the start), flushes it to disk, renames it over `path` and
// flushes the folder, so a reader sees the old or the new whole file, never a part. The temporary
// file is removed when a step fails. `ensure_private_dir` makes a folder (and its missing parents)
// and sets the last one to 0700; a symbolic link in the last one's place is refused (its target
// keeps its mode).
//
// Any thread; two writers of one path at once each leave a whole file (the last rename wins).
// Failures are errors naming the step and the operating system's reason.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error/error.h"

namespace kestro::path {

Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                             mode_t mode = 0600);

Status ensure_private_dir(const std::filesystem::path& dir);

// Sets the existing folder `dir` to 0700 through a descriptor of the folder itself; a symbolic
// link in its place is refused ("<dir> is a symbolic link, not a folder") and left as it is.
Status restrict_dir_to_owner(const std::filesystem::path& dir);

// The most a file read by `read_file_no_follow` may hold unless the caller says otherwise.
inline constexpr std::size_t kMaxReadBytes = std::size_t{16} << 20;

// Reads the whole file at `path` into `contents` without ever following a symbolic link in its
// place (files that hold a sign-in: a planted link must not make us read one from elsewhere),
// and never more than `limit` bytes. Answers 0, or the errno of the failure with `contents`
// left empty: ENOENT when nothing is there, ELOOP when a symbolic link stands there, EFBIG
// when it holds more than `limit` bytes. A FIFO does not block the call (with no writer it
// reads as empty; one that keeps writing ends at the limit).
int read_file_no_follow(const std::filesystem::path& path, std::string& contents,
                        std::size_t limit = kMaxReadBytes);

}  // namespace kestro::path
