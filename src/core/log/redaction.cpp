/*
 * Replaces secret values in JSON trees, URLs and free text. A log line that parses as a JSON
 * object is walked member by member and written out again, with its strings going through the text
 * rules; other lines get the text rules directly. The text rules run two passes, first over
 * "name=value" pairs and then over bearer credentials. All of them rely on the same two name
 * lists.
 */
#include "core/log/redaction.h"

#include <array>
#include <cctype>

#include "core/json/parse.h"
#include "core/json/writer.h"
#include "core/log/field.h"

namespace kestro::log {
namespace {

// Names are compared exactly, including letter case.
constexpr std::array<std::string_view, 3> kSecretMembers = {"password", "access_token",
                                                            "refresh_token"};
constexpr std::array<std::string_view, 2> kSecretQueryMembers = {"state", "code"};

bool ends_value(char c) {
  return c == '&' || c == '#' || c == '"' || c == '\'' ||
         std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Decides how far back a name reaches from its "=", so "my_state=" is read as one name and does
// not match "state".
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Replaces the value after every "<name>=" where name is a secret query or member name and
// stands on its own (not the tail of a longer name).
std::string redact_assignments(std::string_view text) {
  // For "state=ab&x=1" the first round copies "state=", adds the replacement and moves i to the
  // "&"; the next round finds "x", which is not secret, and its value is copied with the remaining
  // text.
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t equals = text.find('=', i);
    if (equals == std::string_view::npos) break;
    // Walks back from the "=" to find the name, but never before i, so text already handled is not
    // read as part of it.
    std::size_t start = equals;
    while (start > i && is_name_char(text[start - 1])) --start;
    const std::string_view name = text.substr(start, equals - start);
    out.append(text.substr(i, equals + 1 - i));
    i = equals + 1;
    if (!name.empty() && (is_secret_query_name(name) || is_secret_member_name(name))) {
      std::size_t end = i;
      while (end < text.size() && !ends_value(text[end])) ++end;
      // An empty value stays empty instead of gaining a replacement.
      if (end > i) out.append(kRedactedText);
      i = end;
    }
  }
  out.append(text.substr(i));
  return out;
}

// Matches "Bearer " with exactly this letter case and one space. The credential also ends at a
// comma, unlike the values of assignments.
std::string redact_bearer(std::string_view text) {
  constexpr std::string_view kBearer = "Bearer ";
  std::string out;
  std::size_t i = 0;
  while (true) {
    const std::size_t at = text.find(kBearer, i);
    if (at == std::string_view::npos) break;
    out.append(text.substr(i, at + kBearer.size() - i));
    std::size_t end = at + kBearer.size();
    while (end < text.size() && !ends_value(text[end]) && text[end] != ',') ++end;
    if (end > at + kBearer.size()) out.append(kRedactedText);
    i = end;
  }
  out.append(text.substr(i));
  return out;
}

// Numbers, booleans and nulls are left alone unless their member name is secret; then the whole
// value, even an object or array, becomes the replacement string.
void redact_values(json::Value& value) {
  if (value.is_object()) {
    for (json::Member& member : value.as_object()) {
      if (is_secret_member_name(member.key)) {
        member.value = json::Value(kRedactedText);
      } else {
        redact_values(member.value);
      }
    }
  } else if (value.is_array()) {
    for (json::Value& element : value.as_array()) redact_values(element);
  } else if (value.is_string()) {
    // This refers to the string inside value, so it must not be used once value is assigned; the
    // early return below ensures that.
    const std::string& text = value.as_string();
    // A logged answer or request body: a JSON document inside the text.
    if (!text.empty() && (text.front() == '{' || text.front() == '[')) {
      // Text that only looks like JSON fails to parse and falls through to the plain text rules.
      if (auto inner = json::parse(text); inner && (inner->is_object() || inner->is_array())) {
        redact_values(*inner);
        value = json::Value(json::write_value(*inner));
        return;
      }
    }
    value = json::Value(redact_text(text));
  }
}

}  // namespace

bool is_secret_member_name(std::string_view key) {
  for (std::string_view secret : kSecretMembers) {
    if (key == secret) return true;
  }
  return false;
}

bool is_secret_query_name(std::string_view name) {
  for (std::string_view secret : kSecretQueryMembers) {
    if (name == secret) return true;
  }
  return false;
}

bool redact_secret_members(json::Value& value) {
  bool found = false;
  if (value.is_object()) {
    for (json::Member& member : value.as_object()) {
      if (is_secret_member_name(member.key)) {
        member.value = json::Value(kRedactedText);
        found = true;
      } else {
        // The recursive call stands first: with found on the left, || would skip the remaining
        // members after the first hit and leave their secrets in place.
        found = redact_secret_members(member.value) || found;
      }
    }
  } else if (value.is_array()) {
    for (json::Value& element : value.as_array()) found = redact_secret_members(element) || found;
  }
  return found;
}

// "/cb?code=abc&x=1#top" becomes "/cb?code=[redacted]&x=1#top": only the part between "?" and "#"
// is examined, and the rest is copied unchanged.
std::string redact_url_query(std::string_view url) {
  const std::size_t query = url.find('?');
  if (query == std::string_view::npos) return std::string(url);
  const std::size_t fragment = url.find('#', query);
  const std::size_t end = fragment == std::string_view::npos ? url.size() : fragment;
  std::string out(url.substr(0, query + 1));
  std::size_t start = query + 1;
  // start may equal end, which handles an empty query or one ending in "&" as a final empty
  // member.
  while (start <= end) {
    std::size_t next = url.find('&', start);
    // An "&" inside the fragment lies beyond end and must not split a member.
    if (next == std::string_view::npos || next > end) next = end;
    const std::string_view member = url.substr(start, next - start);
    const std::size_t equals = member.find('=');
    if (equals != std::string_view::npos && is_secret_query_name(member.substr(0, equals))) {
      out += member.substr(0, equals + 1);
      out += kRedactedText;
    } else {
      out += member;
    }
    if (next == end) break;
    out += '&';
    start = next + 1;
  }
  out += url.substr(end);
  return out;
}

std::string redact_text(std::string_view text) { return redact_bearer(redact_assignments(text)); }

std::string redact_log_line(std::string_view line) {
  if (!line.empty() && line.front() == '{') {
    // A line that starts with "{" but does not parse, such as one cut short, still gets the text
    // rules.
    if (auto value = json::parse(line); value && value->is_object()) {
      redact_values(*value);
      return json::write_value(*value);
    }
  }
  return redact_text(line);
}

}  // namespace kestro::log
