// The errno a program sees for the extension's answer to a call of the mount.
//
// Not found (NSFileProviderErrorDomain -1005) is ENOENT; not allowed (NSCocoaErrorDomain 3328,
// excluded from sync -2010) is EPERM; no room for the contents (NSCocoaErrorDomain 640) is
// ENOSPC; a fetch cancelled because its reader went away (NSCocoaErrorDomain 3072) is EINTR;
// everything else (the service unreachable, the contents not available, the host's own time
// limits) is EIO. Pure; any thread.
#pragma once

#include <string>

#include "platform/fileprovider/domain.h"

namespace kestro::platform::fileprovider::mount {

int errno_for(const ProviderError& error);

bool is_no_such_item(const ProviderError& error);
bool is_excluded_from_sync(const ProviderError& error);

// "domain code description", for the log.
std::string describe(const ProviderError& error);

}  // namespace kestro::platform::fileprovider::mount
