// Event routes of the fake service, answered outside the envelope's error form: the events
// search "v1.0/events/search/" (the account's events of `user_id` created at or after
// "created-min", by creation time, `offset` and `limit` applied), the activity long poll
// "v1.0/activity/poll/{container_id}/" (answers at once when the container's activity marker
// differs from `lastactivity`, else after up to `wait` seconds, or as soon as the server stops,
// with no activity) and the acknowledgement "v1.0/event/{event_id}/ack/" (204; 404 for an
// unknown event). Without an accepted bearer token each answers 401.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/fake_kestro/fake_kestro.h"

namespace kestro::testing {

void install_event_routes(FakeKestro& fake);

// Records new activity in a container: the next poll reports `marker`.
void add_fake_activity(FakeAccount& account, std::string_view container_id, std::string marker);

// An activity poll of a restless service, to script on the poll's route: every answer comes at
// once and reports storage activity under the same `marker` (or under none).
ScriptedAnswer restless_activity(std::optional<std::string> marker);

}  // namespace kestro::testing
