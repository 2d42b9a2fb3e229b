/*
 * Registers the handlers for event search, activity polling and acknowledgement on the fake
 * server, and gives tests helpers that produce activity. The handlers work on the shared account
 * data inside `read` or `update` callbacks and check the bearer token there before anything else.
 * Activity is one marker per container: `add_fake_activity` replaces it, and a waiting `poll` sees
 * the change on its next pass. `restless_activity` leaves the account alone and builds a scripted
 * answer instead.
 */
#include "support/fake_kestro/routes/event_routes.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <thread>
#include <vector>

#include "core/json/value.h"
#include "core/json/writer.h"
#include "support/fake_kestro/routes/envelope.h"

namespace kestro::testing {
namespace {

FakeResponse unauthorized() {
  return FakeResponse::json(R"({"result":false,"error":{"code":10008,"text":"Unauthorized"}})",
                            401);
}

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

json::Value event_value(const FakeEvent& e) {
  json::Value v = json::Value::object();
  v.add("event_id", e.id);
  v.add("name", e.name);
  v.add("description", text_or_null(e.description));
  v.add("created", e.created);
  v.add("acknowledged", e.acknowledged);
  v.add("category", text_or_null(e.category));
  v.add("subcategory", text_or_null(e.subcategory));
  v.add("object_id", text_or_null(e.object_id));
  v.add("calling_user_id", text_or_null(e.calling_user_id));
  v.add("calling_user_name", text_or_null(e.calling_user_name));
  v.add("org_id", text_or_null(e.org_id));
  v.add("workspace_id", text_or_null(e.workspace_id));
  v.add("share_id", text_or_null(e.share_id));
  v.add("user_id", text_or_null(e.user_id));
  v.add("filename", text_or_null(e.filename));
  v.add("file_size", e.file_size ? json::Value(*e.file_size) : json::Value());
  return v;
}

// Takes the text only if the whole of it is a number that fits: "20" gives 20, while "20x", "-1",
// an empty text or an overflowing one gives `fallback`, so a malformed parameter is treated like
// an absent one.
std::size_t number_or(const std::optional<std::string>& text, std::size_t fallback) {
  if (!text) return fallback;
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  return ec == std::errc() && end == text->data() + text->size() ? value : fallback;
}

FakeResponse search(const FakeAccount& account, const RecordedRequest& r) {
  return account.read([&](const AccountData& d) {
    if (!accepted_bearer(r, d)) return unauthorized();
    const std::string user = r.query_value("user_id").value_or("");
    const std::string created_min = r.query_value("created-min").value_or("");
    std::vector<const FakeEvent*> found;
    for (const FakeEvent& e : d.events) {
      // An event without a `user_id` matches whichever user is asked for. Times are compared as
      // text, so `created-min` must be written in the same sortable form as `created`; an absent
      // one is the empty string, which admits every time.
      if ((!e.user_id || *e.user_id == user) && e.created >= created_min) found.push_back(&e);
    }
    // Stable, so events with equal times keep the account's order and paging by offset follows one
    // sequence.
    std::stable_sort(found.begin(), found.end(), [](const FakeEvent* a, const FakeEvent* b) {
      return a->created < b->created;
    });
    const std::size_t offset = std::min(number_or(r.query_value("offset"), 0), found.size());
    const std::size_t limit = number_or(r.query_value("limit"), found.size());
    json::Value events = json::Value::array();
    // Counting from `offset` avoids the sum offset + limit, which could overflow for a huge limit.
    // With 5 events, offset 3 and limit 10 this sends indices 3 and 4.
    for (std::size_t i = offset; i < found.size() && i - offset < limit; ++i) {
      events.push(event_value(*found[i]));
    }
    json::Value body = json::Value::object();
    body.add("result", true);
    body.add("events", std::move(events));
    return FakeResponse::json(json::write_value(body));
  });
}

FakeResponse poll(const FakeServer& server, const FakeAccount& account, const RecordedRequest& r) {
  const std::string& container = r.params.at("container_id");
  const auto last = r.query_value("lastactivity");
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(number_or(r.query_value("wait"), 0));
  while (true) {
    // Each pass takes the account anew and lets go of it before the pause, so `add_fake_activity`
    // can get in between.
    std::optional<FakeResponse> answer = account.read([&](const AccountData& d) {
      if (!accepted_bearer(r, d)) return std::optional<FakeResponse>(unauthorized());
      auto it = d.activity_markers.find(container);
      // `last` is optional: when the client sent none, it equals no marker, so a container with a
      // marker answers at once. A container without one keeps waiting.
      if (it == d.activity_markers.end() || it->second == last) {
        return std::optional<FakeResponse>();
      }
      json::Value activity = json::Value::object();
      activity.add("storage", it->second);
      json::Value body = json::Value::object();
      body.add("result", true);
      body.add("lastactivity", it->second);
      body.add("activity", std::move(activity));
      return std::optional<FakeResponse>(FakeResponse::json(json::write_value(body)));
    });
    if (answer) return *answer;
    // Tested after the look at the marker, so a wait of 0 still makes one check.
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (!server.pause_unless_stopping(std::chrono::milliseconds(20))) break;
  }
  json::Value body = json::Value::object();
  body.add("result", true);
  body.add("lastactivity", last ? json::Value(*last) : json::Value());
  body.add("activity", json::Value::object());
  return FakeResponse::json(json::write_value(body));
}

FakeResponse acknowledge(FakeAccount& account, const RecordedRequest& r) {
  return account.update([&](AccountData& d) {
    if (!accepted_bearer(r, d)) return unauthorized();
    auto it = std::find_if(d.events.begin(), d.events.end(),
                           [&](const FakeEvent& e) { return e.id == r.params.at("event_id"); });
    if (it == d.events.end()) return FakeResponse::json(R"({"result":false})", 404);
    it->acknowledged = true;
    return FakeResponse::text("", 204);
  });
}

}  // namespace

void install_event_routes(FakeKestro& fake) {
  // The handlers keep this bare pointer, and the poll also keeps `fake` by reference, so both must
  // outlive the registered routes.
  FakeAccount* account = &fake.account();
  fake.on("GET", "/v1.0/events/search/",
          [account](const RecordedRequest& r) { return search(*account, r); });
  fake.on("GET", "/v1.0/activity/poll/{container_id}/",
          [&fake, account](const RecordedRequest& r) { return poll(fake, *account, r); });
  fake.on("GET", "/v1.0/event/{event_id}/ack/",
          [account](const RecordedRequest& r) { return acknowledge(*account, r); });
}

void add_fake_activity(FakeAccount& account, std::string_view container_id, std::string marker) {
  account.update(
      [&](AccountData& d) { d.activity_markers[std::string(container_id)] = std::move(marker); });
}

ScriptedAnswer restless_activity(std::optional<std::string> marker) {
  json::Value body = json::Value::object();
  body.add("result", true);
  json::Value activity = json::Value::object();
  // Without a marker the storage activity reads "now" and `lastactivity` is left out, so the
  // client gets no marker to send back with its next poll.
  activity.add("storage", marker.value_or("now"));
  if (marker) body.add("lastactivity", *marker);
  body.add("activity", std::move(activity));
  return ScriptedAnswer::answer(FakeResponse::json(json::write_value(body))).forever();
}

}  // namespace kestro::testing
