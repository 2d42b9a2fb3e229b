// The dashboard's one sync status: "Connected", "Paused", "Offline", or {"Syncing":{
// "processing_count","uploading_count","total_chunks","completed_chunks"}}. Plain values.
#pragma once

#include <cstdint>
#include <variant>

#include "core/json/json.h"

namespace kestro::commands {

// A status of this kind carries no data and becomes the bare string. It is also the first
// alternative of SyncStatusState, so a default-constructed status is Connected; reordering the
// variant would change that.
struct Connected {
  friend bool operator==(const Connected&, const Connected&) = default;
};
struct Syncing {
  std::int64_t processing_count = 0;
  std::int64_t uploading_count = 0;
  std::int64_t total_chunks = 0;
  std::int64_t completed_chunks = 0;
  friend bool operator==(const Syncing&, const Syncing&) = default;
};
struct Paused {
  friend bool operator==(const Paused&, const Paused&) = default;
};
struct Offline {
  friend bool operator==(const Offline&, const Offline&) = default;
};

using SyncStatusState = std::variant<Connected, Syncing, Paused, Offline>;

// An alias of std::variant cannot hold a member json_description as the structs elsewhere do, so
// this is a free function chosen by its tag argument. Syncing{1, 2, 40, 10} gives
// {"Syncing":{"processing_count":1,"uploading_count":2,"total_chunks":40,"completed_chunks":10}}.
constexpr auto json_description(json::Type<SyncStatusState> /*unused*/) {
  return json::external_enum<SyncStatusState>(
      "SyncStatusState", json::unit<Connected>("Connected"),
      json::variant<Syncing>("Syncing", json::field("processing_count", &Syncing::processing_count),
                             json::field("uploading_count", &Syncing::uploading_count),
                             json::field("total_chunks", &Syncing::total_chunks),
                             json::field("completed_chunks", &Syncing::completed_chunks)),
      json::unit<Paused>("Paused"), json::unit<Offline>("Offline"));
}

}  // namespace kestro::commands
