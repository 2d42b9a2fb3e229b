// The owner-only folder that holds the extension host's Unix sockets, and the socket's path.
//
// The folder is, in this order: the environment variable "KESTRO_FILEPROVIDER_SOCKET_DIR",
// "$XDG_RUNTIME_DIR/kestro-fileprovider", or "/tmp/kestro-fileprovider-<uid>". The socket of a
// domain is "<folder>/<domain identifier>.sock".
//
// `prepare_socket_dir` makes the folder (0700) when it is missing and then refuses one that is
// not a real folder (a symbolic link, a file), is owned by another user or is open to group or
// others, so no other user can put a socket in our place or reach ours. Any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error/error.h"

namespace kestro::platform::fileprovider {

std::filesystem::path default_socket_dir();

Status prepare_socket_dir(const std::filesystem::path& dir);

// Refuses a domain identifier that is not a plain file name, and a path too long for a Unix
// socket address.
Result<std::filesystem::path> host_socket_path(const std::filesystem::path& dir,
                                               std::string_view domain_identifier);

}  // namespace kestro::platform::fileprovider
