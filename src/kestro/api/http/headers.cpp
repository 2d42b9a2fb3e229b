/*
 * Keeps header fields in a plain list, searched from the front, so order and repeated names
 * survive. Every lookup and removal goes through header_name_equals(), and the debug text relies
 * on is_sensitive() to decide which values to hide.
 */
#include "kestro/api/http/headers.h"

#include <algorithm>

namespace kestro::api::http {

namespace {

// Folds ASCII only and ignores the process locale, so names compare the same everywhere.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool header_name_equals(std::string_view a, std::string_view b) {
  // The sizes must be compared first: std::equal gets no end for b and would read past a shorter
  // one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

// The names are checked besides the mark, so an authorization field put in with plain add() is
// still hidden.
bool is_sensitive(const HeaderField& field) {
  return field.sensitive || header_name_equals(field.name, "authorization") ||
         header_name_equals(field.name, "proxy-authorization") ||
         header_name_equals(field.name, "cookie");
}

void Headers::add(std::string name, std::string value) {
  fields_.push_back(HeaderField{std::move(name), std::move(value), false});
}

void Headers::add_sensitive(std::string name, std::string value) {
  fields_.push_back(HeaderField{std::move(name), std::move(value), true});
}

void Headers::set(std::string name, std::string value) {
  // Removal has to come first: later it would delete the new field as well, and name would already
  // be moved from. The replacement is unmarked, whatever the old field was.
  remove(name);
  add(std::move(name), std::move(value));
}

std::size_t Headers::remove(std::string_view name) {
  auto before = fields_.size();
  std::erase_if(fields_, [&](const HeaderField& f) { return header_name_equals(f.name, name); });
  return before - fields_.size();
}

bool Headers::contains(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const HeaderField& f) { return header_name_equals(f.name, name); });
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& f : fields_) {
    // Returns a copy, which stays valid when the list changes later.
    if (header_name_equals(f.name, name)) return f.value;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (header_name_equals(f.name, name)) out.push_back(f.value);
  }
  return out;
}

std::string Headers::to_debug_string() const {
  std::string out;
  for (const auto& f : fields_) {
    if (!out.empty()) out += '\n';
    out += f.name;
    out += ": ";
    out += is_sensitive(f) ? std::string("<redacted>") : f.value;
  }
  return out;
}

}  // namespace kestro::api::http
