// The user id of the process at the other end of a connected Unix socket (SO_PEERCRED).
#pragma once

#include <sys/types.h>

#include <optional>

namespace kestro::platform::fileprovider {

std::optional<uid_t> peer_uid(int fd);

}  // namespace kestro::platform::fileprovider
