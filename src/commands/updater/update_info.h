// An available update as the frontend shows it; also the payload of "update-available".
// Plain value; any thread.
#pragma once

#include <optional>
#include <string>

#include "core/json/json.h"

namespace kestro::commands {

struct UpdateInfo {
  std::string version;
  std::optional<std::string> body;
  std::optional<std::string> date;

  friend bool operator==(const UpdateInfo&, const UpdateInfo&) = default;

  static constexpr auto json_description() {
    return json::record<UpdateInfo>("UpdateInfo", json::field("version", &UpdateInfo::version),
                                    json::field("body", &UpdateInfo::body),
                                    json::field("date", &UpdateInfo::date));
  }
};

}  // namespace kestro::commands
