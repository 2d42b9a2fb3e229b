// State of the FUSE filesystem mount, as the frontend shows it.
//
// JSON form: "Unmounted" and "Mounting" as bare strings; {"Mounted":{"mount_path":...,
// "mounted_at":"...Z"}} and {"Error":{"message":...}}. Plain values; any thread.
#pragma once

#include <string>
#include <variant>

#include "authorization/utc_time_json.h"
#include "core/json/json.h"
#include "core/time/utc_time.h"

namespace kestro::state {

struct Unmounted {
  friend bool operator==(const Unmounted&, const Unmounted&) = default;
};
struct Mounting {
  friend bool operator==(const Mounting&, const Mounting&) = default;
};
struct Mounted {
  std::string mount_path;
  time::UtcTime mounted_at{};
  friend bool operator==(const Mounted&, const Mounted&) = default;
};
struct MountError {
  std::string message;
  friend bool operator==(const MountError&, const MountError&) = default;
};

using MountState = std::variant<Unmounted, Mounting, Mounted, MountError>;

constexpr auto json_description(json::Type<MountState> /*unused*/) {
  return json::external_enum<MountState>(
      "MountState", json::unit<Unmounted>("Unmounted"), json::unit<Mounting>("Mounting"),
      json::variant<Mounted>("Mounted", json::field("mount_path", &Mounted::mount_path),
                             json::field("mounted_at", &Mounted::mounted_at)),
      json::variant<MountError>("Error", json::field("message", &MountError::message)));
}

}  // namespace kestro::state
