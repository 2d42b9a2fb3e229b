// Whether a job's staged copy lies inside one of the upload staging folders.
//
// A job row names its staged file by path, and anything that can write the shared database
// can write that path; the pipeline reads the file, sends it to the service and deletes it.
// So the path is resolved (symbolic links and "." / ".." of its existing part followed) and
// must then lie strictly inside one of the staging folders, resolved the same way (a staging
// folder that is itself a symbolic link counts as none). A path that cannot be resolved, or
// lies elsewhere, is refused without the file being touched.
//
// Pure apart from reading the file system's links; any thread.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "core/error/error.h"

namespace kestro::upload {

// Success when `temp_file_path` lies inside one of `folders`; otherwise the error
// "Staged file {} is outside the upload staging folders".
Status check_staged_path(std::string_view temp_file_path,
                         std::span<const std::filesystem::path> folders);

}  // namespace kestro::upload
