// The error domains and codes that the File Provider system understands in an extension's
// answers. Constants; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestro::platform::fileprovider {

inline constexpr std::string_view kFileProviderErrorDomain = "NSFileProviderErrorDomain";
inline constexpr std::string_view kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr std::string_view kLocalizedDescriptionKey = "NSLocalizedDescription";

// NSFileProviderErrorDomain
inline constexpr std::int64_t kSyncAnchorExpired = -1002;
inline constexpr std::int64_t kServerUnreachable = -1004;
inline constexpr std::int64_t kNoSuchItem = -1005;
inline constexpr std::int64_t kExcludedFromSync = -2010;
// NSCocoaErrorDomain
inline constexpr std::int64_t kFileWriteOutOfSpace = 640;  // NSFileWriteOutOfSpaceError
inline constexpr std::int64_t kUserCancelled = 3072;       // NSUserCancelledError
inline constexpr std::int64_t kFeatureUnsupported = 3328;

}  // namespace kestro::platform::fileprovider
