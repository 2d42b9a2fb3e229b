// HTTP header lists for requests and responses.
//
// `Headers` keeps every field in the order it was added, repeated names included (a response
// may carry several "set-cookie" or "link" fields). Lookups compare names case-insensitively,
// as HTTP does. A field can be marked sensitive (credentials): `to_debug_string()` hides its
// value, and the client never carries it to another origin on a redirect. "authorization",
// "proxy-authorization" and "cookie" count as sensitive whether marked or not.
//
// A plain value type: no locking, one thread at a time per object. Nothing here fails; the
// client validates names and values (no CR, LF or NUL) when a request is sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::api::http {

struct HeaderField {
  std::string name;
  std::string value;
  bool sensitive = false;
};

class Headers {
 public:
  Headers() = default;

  // Appends a field, keeping any earlier field of the same name.
  void add(std::string name, std::string value);
  // Appends a field whose value must never be shown.
  void add_sensitive(std::string name, std::string value);
  // Replaces every field of this name by one field (appended at the end).
  void set(std::string name, std::string value);
  // Removes every field of this name; returns how many were removed.
  std::size_t remove(std::string_view name);

  bool contains(std::string_view name) const;
  // The first value of the name, or nothing.
  std::optional<std::string> get(std::string_view name) const;
  // Every value of the name, in order.
  std::vector<std::string> get_all(std::string_view name) const;

  const std::vector<HeaderField>& fields() const { return fields_; }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

  // "name: value" lines joined by "\n", sensitive values written as "<redacted>".
  std::string to_debug_string() const;

 private:
  std::vector<HeaderField> fields_;
};

// Case-insensitive comparison of header names (ASCII).
bool header_name_equals(std::string_view a, std::string_view b);

// Whether a field must not be shown or carried to another origin.
bool is_sensitive(const HeaderField& field);

}  // namespace kestro::api::http
