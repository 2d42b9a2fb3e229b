// What the fake service saw of one request, and the answers it can give.
//
// Plain values: the server hands out copies, so a test may keep and read them on any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fake_kestro/streamed_body.h"

namespace kestro::testing {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart/form-data body.
struct RecordedPart {
  std::string name;
  std::string file_name;     // empty when the part had none
  std::string content_type;  // empty when the part had none
  std::string data;
};

struct RecordedRequest {
  std::size_t index = 0;            // 0 for the first request the server received, then 1, 2, ...
  std::string method;               // "GET", "POST", ...
  std::string path;                 // decoded path ("/v1.0/workspaces/all")
  std::string raw_path;             // the path as sent, escapes kept
  std::string raw_query;            // the query as sent, without "?"
  Pairs query;                      // decoded query pairs, in order
  Pairs headers;                    // as received (names as sent; grouped by name)
  std::string body;                 // raw body after transfer decoding; empty for multipart bodies
  Pairs form;                       // decoded pairs of an application/x-www-form-urlencoded body
  std::vector<RecordedPart> parts;  // multipart parts, in order
  std::map<std::string, std::string> params;  // "{name}" captures of the matched route
  int remote_port = -1;                       // the client's port: tells connections apart

  // First value of a header (name compared case-insensitively), query pair or form pair.
  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> query_value(std::string_view name) const;
  std::optional<std::string> form_value(std::string_view name) const;
  const RecordedPart* part(std::string_view name) const;
};

// An answer of the fake service.
struct FakeResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  Pairs headers;
  // Sends the body gzip-compressed with "content-encoding: gzip".
  bool gzip = false;
  // Sends this body, made while it is sent, in place of `body` (streamed_body.h).
  std::optional<StreamedBody> streamed;

  static FakeResponse json(std::string body, int status = 200);
  static FakeResponse text(std::string body, int status = 200);
  static FakeResponse redirect(std::string location, int status = 302);
};

// A scripted answer or fault for a route, used before the route's handler. Each applies to
// `times` requests (kForever: every request), in the order they were scripted; one made with
// `only_for` applies only to the requests it accepts (others go on to the next answer or the
// route, and do not count).
struct ScriptedAnswer {
  static constexpr int kForever = -1;

  FakeResponse response;
  std::chrono::milliseconds delay{0};  // waited before answering (or before the fault)
  // Close the connection without any answer (with `then_route`: after the route's handler
  // carried the request out, so that it arrived and only its answer is lost).
  bool close_connection = false;
  bool hang = false;  // hold the request until release_hangs() or the server stops, then go on
  bool then_route = false;  // after the delay or hold, the route's handler answers, not `response`
  // Send the body `slow_bytes` at a time, one piece every `slow_every`, as a slow link does
  // (0: at once). An answer whose client goes away before its end is counted
  // (`FakeServer::abandoned_answers`).
  std::size_t slow_bytes = 0;
  std::chrono::milliseconds slow_every{0};
  // The answer (scripted, or the route's with `then_route`) announces its whole body in its
  // Content-Length, sends only its first half and closes the connection.
  bool cut_body = false;
  int times = 1;
  // Called on the server's thread under its lock, with the request as recorded (without the
  // route's captures).
  std::function<bool(const RecordedRequest&)> accepts{};

  static ScriptedAnswer answer(FakeResponse response);
  static ScriptedAnswer status(int status, std::string body = {});
  static ScriptedAnswer close();
  static ScriptedAnswer hold();
  // A hold after which the route answers as usual (a slow answer with the real contents).
  static ScriptedAnswer hold_then_route();
  // The route carries the request out, then the connection closes without its answer.
  static ScriptedAnswer route_then_close();
  // The route's answer, its body sent slowly (see `slow_bytes`).
  static ScriptedAnswer slow_route(std::size_t bytes, std::chrono::milliseconds every);
  // The route answers, but its body is cut in half under the full Content-Length.
  static ScriptedAnswer route_then_cut();
  ScriptedAnswer& after(std::chrono::milliseconds wait) {
    delay = wait;
    return *this;
  }
  ScriptedAnswer& repeat(int count) {
    times = count;
    return *this;
  }
  ScriptedAnswer& forever() { return repeat(kForever); }
  ScriptedAnswer& only_for(std::function<bool(const RecordedRequest&)> which) {
    accepts = std::move(which);
    return *this;
  }
};

// application/x-www-form-urlencoded decoding ("+" is a blank, "%XX" a byte), pairs in order.
Pairs decode_form(std::string_view text);
// Percent-decoding of a path ("+" stays a plus sign).
std::string decode_path(std::string_view text);

}  // namespace kestro::testing
