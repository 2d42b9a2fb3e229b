// The Linux installer of the updater: unpacks the verified archive's file (a .tar.gz) into a fresh
// folder beside the installed bundle with "tar" (an argument vector, never a shell), then swaps
// the folders by rename: the old bundle becomes "<bundle>.old" until the new one is in place,
// and is removed after. A failed unpack leaves the installed bundle untouched.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "core/error/error.h"
#include "platform/process/process_runner.h"

namespace kestro::shell {

Status install_by_swap(const std::filesystem::path& bundle, const std::filesystem::path& archive,
                       platform::process::ProcessRunner& runner);

}  // namespace kestro::shell
