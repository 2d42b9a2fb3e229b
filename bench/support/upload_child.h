// One upload through the pipeline in a process of its own (child_process.h), so that the
// pipeline's memory can be told from the fake service's: the upload benchmark starts its own
// binary again with `--upload-child`, and the child uploads one file to the fake service of
// the parent, as the application's upload processor does (hashing, session, every chunk,
// completion), then reports its peak resident memory above the ready process (the handle
// built, the database open, the job queued).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/child_process.h"

namespace kestro::bench {

inline constexpr const char* kUploadChildFlag = "--upload-child";

// The parent's side: uploads `file` (hard-linked into `folder`, created and left for the
// caller to remove) to the service at `base_url` with `access_token`.
std::optional<std::string> upload_in_child(const std::string& base_url,
                                           const std::string& access_token,
                                           const std::filesystem::path& file,
                                           const std::filesystem::path& folder, ChildPeaks& peaks);

// The child's side: `argv` after the flag (base URL, token, file, folder); answers the exit
// status, the report on standard output.
int run_upload_child(int argc, char** argv);

}  // namespace kestro::bench
