/*
 * Looks up values in a recorded request, builds common answers and scripts, and decodes forms and
 * paths. Lookups scan in stored order and return the first match, with a separate result for a
 * missing name, so an empty value is not mistaken for none. The script builders just set fields on
 * a default ScriptedAnswer; the waiting, closing and cutting happen when the server applies it.
 */
#include "support/fake_kestro/recorded_request.h"

#include <httplib.h>

#include <cctype>

namespace kestro::testing {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // A plain char may be negative, and std::tolower is undefined for negative values other than
    // EOF, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Compares names exactly, unlike header(). For "a=&a=2", looking up "a" gives the empty string,
// neither "2" nor nullopt.
std::optional<std::string> first(const Pairs& pairs, std::string_view name) {
  for (const auto& [key, value] : pairs) {
    if (key == name) return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> RecordedRequest::query_value(std::string_view name) const {
  return first(query, name);
}

std::optional<std::string> RecordedRequest::form_value(std::string_view name) const {
  return first(form, name);
}

// The pointer refers into `parts`, so it lasts no longer than this request object. Keep the copy
// returned by the server in a variable before calling this.
const RecordedPart* RecordedRequest::part(std::string_view name) const {
  for (const auto& p : parts) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// The body is stored as given, so callers pass text that is already JSON.
FakeResponse FakeResponse::json(std::string body, int status) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

FakeResponse FakeResponse::text(std::string body, int status) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = "text/plain";
  return r;
}

FakeResponse FakeResponse::redirect(std::string location, int status) {
  FakeResponse r;
  r.status = status;
  r.content_type = "text/plain";
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

ScriptedAnswer ScriptedAnswer::answer(FakeResponse response) {
  ScriptedAnswer a;
  a.response = std::move(response);
  return a;
}

ScriptedAnswer ScriptedAnswer::status(int status, std::string body) {
  return answer(FakeResponse::json(std::move(body), status));
}

ScriptedAnswer ScriptedAnswer::close() {
  ScriptedAnswer a;
  a.close_connection = true;
  return a;
}

// The response keeps its defaults, so a released request gets status 200 with an empty body.
ScriptedAnswer ScriptedAnswer::hold() {
  ScriptedAnswer a;
  a.hang = true;
  return a;
}

ScriptedAnswer ScriptedAnswer::hold_then_route() {
  ScriptedAnswer a = hold();
  a.then_route = true;
  return a;
}

ScriptedAnswer ScriptedAnswer::route_then_close() {
  ScriptedAnswer a;
  a.then_route = true;
  a.close_connection = true;
  return a;
}

ScriptedAnswer ScriptedAnswer::route_then_cut() {
  ScriptedAnswer a;
  a.then_route = true;
  a.cut_body = true;
  return a;
}

Pairs decode_form(std::string_view text) {
  Pairs pairs;
  std::size_t start = 0;
  // For "a=1&&b" the pieces start at 0, 4 and 5: "a" with "1", an empty piece that is skipped, and
  // "b" with an empty value. The start then becomes 7, past the size of 6, which ends the loop.
  while (start <= text.size()) {
    auto end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view pair = text.substr(start, end - start);
    if (!pair.empty()) {
      // Splitting comes before decoding, so an escaped "%26" or "%3D" stays part of its name or
      // value. Only the first "=" separates: "a=b=c" gives "b=c".
      auto equals = pair.find('=');
      std::string name(pair.substr(0, equals));
      std::string value(equals == std::string_view::npos ? std::string_view()
                                                         : pair.substr(equals + 1));
      pairs.emplace_back(httplib::detail::decode_url(name, true),
                         httplib::detail::decode_url(value, true));
    }
    start = end + 1;
  }
  return pairs;
}

std::string decode_path(std::string_view text) {
  return httplib::detail::decode_url(std::string(text), false);
}

}  // namespace kestro::testing
