// The service's change feeds, read outside the response envelope: the events search, the
// activity long poll of one container, and the acknowledgement of one event.
//
//   GET "v1.0/events/search/?user_id=..&created-min=..&limit=..&offset=.."
//   GET "v1.0/activity/poll/{container_id}/?wait=..&fields=..[&lastactivity=..]"
//       limited to `wait` + 30 s in all
//   GET "v1.0/event/{event_id}/ack/"
//
// Each carries "accept: application/json" and the bearer token, and tests the HTTP status
// itself: 401 is an error carrying `AuthPollError` (after a WARN), any other status outside
// 2xx the error "<Call> failed with status 503 Service Unavailable (url=...)" (URL without the
// query) carrying an `HttpStatusCause`. A 2xx body is parsed as the call's record, keeping
// repeated keys; an error answer that comes with a 2xx status is not an error here (result
// "no" or false). Transport failures (the poll's time limit included) and parse errors come
// back as they are. Identifiers go into the path as one encoded segment; one that cannot be a
// segment is refused before anything is sent.
//
// Blocks until answered or `cancel` is cancelled (the request is then abandoned); any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.h"
#include "core/runtime/cancellation_token.h"
#include "kestro/api/api_client.h"
#include "kestro/api/events/event_records.h"
#include "kestro/api/http/request.h"
#include "kestro/api/http/response.h"

namespace kestro::api {

inline constexpr std::string_view kEventsTarget = "kestro_desktop_lib::kestro::api::events";
inline constexpr std::string_view kActivityPollTarget =
    "kestro_desktop_lib::kestro::api::activity_poll";

// The events of `user_id` created at or after `created_min` (the database's time form with six
// fraction digits and "Z").
Result<EventsSearchResponse> search_events(const ApiClient& client, std::string_view access_token,
                                           std::string_view user_id, std::string_view created_min,
                                           std::uint32_t limit, std::uint32_t offset,
                                           const runtime::CancellationToken& cancel = {});

// Waits up to `wait` seconds at the service for activity in the workspace or share
// `container_id`; `lastactivity` is the marker the previous poll returned.
Result<ActivityPollResponse> poll_activity(const ApiClient& client, std::string_view access_token,
                                           std::string_view container_id, std::uint64_t wait,
                                           std::string_view fields,
                                           std::optional<std::string_view> lastactivity,
                                           const runtime::CancellationToken& cancel = {});

// The request `poll_activity` sends and the URL its log lines name, for a caller that sends
// it itself (through a `RequestSet`), and that answer read as `poll_activity` reads it.
struct ActivityPollRequest {
  http::Request request;
  std::string url;  // without the query
};
Result<ActivityPollRequest> activity_poll_request(const ApiClient& client,
                                                  std::string_view access_token,
                                                  std::string_view container_id, std::uint64_t wait,
                                                  std::string_view fields,
                                                  std::optional<std::string_view> lastactivity);
Result<ActivityPollResponse> read_activity_poll_answer(const ActivityPollRequest& poll,
                                                       Result<http::Response> answer);

// Marks one event as acknowledged; the body of the answer is not read.
Status acknowledge_event(const ApiClient& client, std::string_view access_token,
                         std::string_view event_id, const runtime::CancellationToken& cancel = {});

}  // namespace kestro::api
