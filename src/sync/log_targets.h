// The log targets of the sync engine, one per module as the log filter directives name them.
#pragma once

#include <string_view>

namespace kestro::sync {

inline constexpr std::string_view kSyncTarget = "kestro_desktop_lib::sync";
inline constexpr std::string_view kOrgSyncTarget = "kestro_desktop_lib::sync::org";
inline constexpr std::string_view kWorkspaceSyncTarget = "kestro_desktop_lib::sync::workspace";
inline constexpr std::string_view kShareSyncTarget = "kestro_desktop_lib::sync::share";
inline constexpr std::string_view kCreditsSyncTarget = "kestro_desktop_lib::sync::credits";
inline constexpr std::string_view kNodeSyncTarget = "kestro_desktop_lib::sync::node_sync";
inline constexpr std::string_view kAuthTarget = "kestro_desktop_lib::sync::auth";
inline constexpr std::string_view kLongPollTarget = "kestro_desktop_lib::sync::long_poll";
inline constexpr std::string_view kEventsPollTarget = "kestro_desktop_lib::sync::events_poll";

}  // namespace kestro::sync
