// Telling the extension that the shared database changed.
//
// `signal_file_provider_changes` advances the sync anchor and signals the enumerators of the
// root, the working set and each distinct container claimed from "changed_containers". It
// never fails towards its caller: every problem is logged (target
// "kestro_desktop_lib::vfs::file_provider::domain") and the remaining steps still run. It
// blocks only on the anchor's lock and file work, never on the system's answers.
//
// Any thread; many callers at once are fine.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "vfs/file_provider/environment.h"

namespace kestro::vfs::file_provider {

void signal_file_provider_changes(const DomainEnvironment& env);

// Claims "changed_containers" of `container` through the shared line-file reader; the
// identifiers in file order, duplicates included. A failed claim is logged at WARN and
// answered as none (the file is left for the next call).
std::vector<std::string> take_changed_containers(const std::filesystem::path& container);

}  // namespace kestro::vfs::file_provider
