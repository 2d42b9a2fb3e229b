#include "state/timer_id.h"

#include <functional>

#include "core/json/json.h"

namespace kestro::state {

std::string TimerId::debug_text() const {
  switch (kind_) {
    case Kind::SyncTimer:
      return "SyncTimer";
    case Kind::UpdateCheck:
      return "UpdateCheck";
    case Kind::HeartbeatTimer:
      return "HeartbeatTimer";
    case Kind::Custom:
      break;
  }
  // The name in double quotes with the escapes of a debug string.
  std::string out = "Custom(";
  out += json::debug_quoted(name_);
  out += ")";
  return out;
}

std::size_t TimerIdHash::operator()(const TimerId& id) const {
  const std::size_t kind = static_cast<std::size_t>(id.kind());
  return std::hash<std::string>{}(id.name()) ^ (kind * 0x9e3779b97f4a7c15ULL);
}

}  // namespace kestro::state
