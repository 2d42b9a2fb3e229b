/*
 * Classifies provider errors by domain and code together, since a code means something only within
 * its domain, and turns them into log text or an errno.
 */
#include "platform/fileprovider/mount/errno_map.h"

#include <fmt/format.h>

#include <cerrno>

#include "platform/fileprovider/provider_errors.h"

namespace kestro::platform::fileprovider::mount {

// find_folder() falls back to the path of names only on this error; others count as failures.
bool is_no_such_item(const ProviderError& error) {
  return error.domain == kFileProviderErrorDomain && error.code == kNoSuchItem;
}

// When create_item gives this, replay() drops the journal entry instead of retrying.
bool is_excluded_from_sync(const ProviderError& error) {
  return error.domain == kFileProviderErrorDomain && error.code == kExcludedFromSync;
}

std::string describe(const ProviderError& error) {
  return fmt::format("{} {} {}", error.domain, error.code, error.localized_description);
}

int errno_for(const ProviderError& error) {
  if (is_no_such_item(error)) return ENOENT;
  if (is_excluded_from_sync(error)) return EPERM;
  if (error.domain == kCocoaErrorDomain && error.code == kFeatureUnsupported) return EPERM;
  if (error.domain == kCocoaErrorDomain && error.code == kFileWriteOutOfSpace) return ENOSPC;
  if (error.domain == kCocoaErrorDomain && error.code == kUserCancelled) return EINTR;
  // Anything unmatched, even a known code under another domain, ends here.
  return EIO;
}

}  // namespace kestro::platform::fileprovider::mount
