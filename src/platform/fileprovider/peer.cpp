/*
 * Reads the credentials the kernel stored when the connection was made, so a peer's later change
 * of user does not show.
 */
#include "platform/fileprovider/peer.h"

#include <sys/socket.h>

namespace kestro::platform::fileprovider {

std::optional<uid_t> peer_uid(int fd) {
  struct ucred credentials {};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      size != sizeof credentials)
    return std::nullopt;
  return credentials.uid;
}

}  // namespace kestro::platform::fileprovider
