// Where the system shows the domain's root folder.
//
// `get_user_visible_root_url` answers the root folder's path, or nothing when the domain is
// not registered, the system does not answer within the environment's wait (30 s), drops its
// handler, or answers without a path. A late answer is released unread. Blocks the calling
// thread for at most the wait; any thread.
#pragma once

#include <optional>
#include <string>

#include "vfs/file_provider/environment.h"

namespace kestro::vfs::file_provider {

std::optional<std::string> get_user_visible_root_url(const DomainEnvironment& env);

}  // namespace kestro::vfs::file_provider
