// The log targets of the list steps, the sweeps and the credit-usage sync.
#pragma once

#include <string_view>

namespace kestro::sync {

inline constexpr std::string_view kSyncTarget = "kestro_desktop_lib::sync";
inline constexpr std::string_view kOrgSyncTarget = "kestro_desktop_lib::sync::org";
inline constexpr std::string_view kWorkspaceSyncTarget = "kestro_desktop_lib::sync::workspace";
inline constexpr std::string_view kShareSyncTarget = "kestro_desktop_lib::sync::share";
inline constexpr std::string_view kCreditsSyncTarget = "kestro_desktop_lib::sync::credits";

}  // namespace kestro::sync
