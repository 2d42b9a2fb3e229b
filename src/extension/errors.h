// The extension's error value and the system errors it maps to.
//
// `ExtensionError` carries a kind and a message; the message goes to the log, the kind picks
// the error handed to the system: `Unsupported` → NSCocoaErrorDomain 3328 "This operation is
// not supported.", `NoSuchItem` → NSFileProviderErrorDomain −1005, `ServerUnreachable` →
// NSFileProviderErrorDomain −1004 (both without a description), `OutOfSpace` (a download that
// would not fit the free space) → NSCocoaErrorDomain 640 and `Cancelled` (a download whose
// progress was cancelled) → NSCocoaErrorDomain 3072, both with the message as description.
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "platform/fileprovider/domain.h"

namespace kestro::extension {

enum class ExtensionErrorKind {
  Unsupported = 0,
  NoSuchItem = 1,
  ServerUnreachable = 2,
  OutOfSpace = 3,
  Cancelled = 4,
};

struct ExtensionError {
  ExtensionErrorKind kind;
  std::string message;
};

// The value of an extension operation, or its error.
template <class T>
using ExtensionResult = tl::expected<T, ExtensionError>;

inline constexpr std::string_view kUnsupportedMessage = "This operation is not supported.";

platform::fileprovider::ProviderError unsupported_error(std::string_view message);
platform::fileprovider::ProviderError no_such_item_error();
platform::fileprovider::ProviderError server_unreachable_error();
platform::fileprovider::ProviderError sync_anchor_expired_error();
platform::fileprovider::ProviderError error_for_kind(ExtensionErrorKind kind);
// The system error of `error`: its kind's, with the message where the kind carries one.
platform::fileprovider::ProviderError error_for(const ExtensionError& error);

}  // namespace kestro::extension
