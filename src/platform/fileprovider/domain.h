// The File Provider domain and the values the system's calls carry.
//
// A `Domain` names one domain by its identifier; two instances with the same identifier name
// the same domain. `ProviderError` is what the system answers on failure (its description, its
// error domain and its code). Plain values, usable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestro::platform::fileprovider {

struct Domain {
  std::string identifier;
  std::string display_name;

  friend bool operator==(const Domain&, const Domain&) = default;
};

// The item identifiers of the root container and of the working set.
inline constexpr std::string_view kRootContainerItemIdentifier =
    "NSFileProviderRootContainerItemIdentifier";
inline constexpr std::string_view kWorkingSetContainerItemIdentifier =
    "NSFileProviderWorkingSetContainerItemIdentifier";
inline constexpr std::string_view kTrashContainerItemIdentifier =
    "NSFileProviderTrashContainerItemIdentifier";

struct ProviderError {
  std::string localized_description;
  std::string domain;
  std::int64_t code = 0;

  friend bool operator==(const ProviderError&, const ProviderError&) = default;
};

}  // namespace kestro::platform::fileprovider
