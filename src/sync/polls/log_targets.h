// The log targets of the long polls, the targeted sync and the events poll with its container
// resync.
#pragma once

#include <string_view>

namespace kestro::sync {

inline constexpr std::string_view kLongPollTarget = "kestro_desktop_lib::sync::long_poll";
inline constexpr std::string_view kEventsPollTarget = "kestro_desktop_lib::sync::events_poll";

}  // namespace kestro::sync
