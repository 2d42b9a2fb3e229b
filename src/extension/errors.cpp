/*
 * Turns the kinds of failure the extension knows into the error values its callers hand to the
 * system. Small factories each pair a domain with a code, `error_for_kind` picks among them by
 * kind, and `error_for` starts from that choice and adds the message where it is meant to be seen.
 */
#include "extension/errors.h"

#include "platform/fileprovider/provider_errors.h"

namespace kestro::extension {

namespace fp = platform::fileprovider;

fp::ProviderError unsupported_error(std::string_view message) {
  return {std::string(message), std::string(fp::kCocoaErrorDomain), fp::kFeatureUnsupported};
}

fp::ProviderError no_such_item_error() {
  return {{}, std::string(fp::kFileProviderErrorDomain), fp::kNoSuchItem};
}

fp::ProviderError server_unreachable_error() {
  return {{}, std::string(fp::kFileProviderErrorDomain), fp::kServerUnreachable};
}

fp::ProviderError sync_anchor_expired_error() {
  return {{}, std::string(fp::kFileProviderErrorDomain), fp::kSyncAnchorExpired};
}

fp::ProviderError error_for_kind(ExtensionErrorKind kind) {
  switch (kind) {
    case ExtensionErrorKind::Unsupported:
      return unsupported_error(kUnsupportedMessage);
    case ExtensionErrorKind::NoSuchItem:
      return no_such_item_error();
    case ExtensionErrorKind::ServerUnreachable:
      return server_unreachable_error();
    case ExtensionErrorKind::OutOfSpace:
      return {{}, std::string(fp::kCocoaErrorDomain), fp::kFileWriteOutOfSpace};
    case ExtensionErrorKind::Cancelled:
      return {{}, std::string(fp::kCocoaErrorDomain), fp::kUserCancelled};
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return server_unreachable_error();
}

fp::ProviderError error_for(const ExtensionError& error) {
  fp::ProviderError out = error_for_kind(error.kind);
  // Other kinds drop the message here: an `Unsupported` error saying "x" still goes out with
  // `kUnsupportedMessage`.
  if (error.kind == ExtensionErrorKind::OutOfSpace || error.kind == ExtensionErrorKind::Cancelled)
    out.localized_description = error.message;
  return out;
}

}  // namespace kestro::extension
