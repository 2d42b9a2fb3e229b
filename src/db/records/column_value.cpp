#include "db/records/column_value.h"

#include <sqlite3.h>

#include <cmath>
#include <limits>
#include <string_view>
#include <variant>

namespace kestro::db {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// SQLite's blanks (sqlite3Isspace): space, \t, \n, \v, \f, \r.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The leading decimal integer of a text, as SQLite's sqlite3Atoi64 reads it for
// sqlite3_column_int64.
std::int64_t leading_integer(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  while (i < text.size() && text[i] == '0') ++i;
  // Past 19 significant digits the value no longer fits; the count decides, as in SQLite.
  std::uint64_t magnitude = 0;
  std::size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    if (digits < 20) magnitude = magnitude * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  const std::uint64_t limit = static_cast<std::uint64_t>(kMax) + 1;  // 2^63
  if (digits > 19 || magnitude > limit) return negative ? kMin : kMax;
  if (magnitude == limit) return negative ? kMin : kMax;
  const auto value = static_cast<std::int64_t>(magnitude);
  return negative ? -value : value;
}

std::int64_t real_to_int64(double r) {
  if (std::isnan(r)) return 0;
  if (r <= static_cast<double>(kMin)) return kMin;
  if (r >= static_cast<double>(kMax)) return kMax;
  return static_cast<std::int64_t>(r);
}

std::string real_to_text(double r) {
  // SQLite's own printf, so the form is exactly the one SQLite gives the column as text.
  char buffer[64];
  sqlite3_snprintf(sizeof buffer, buffer, "%!.15g", r);
  return buffer;
}

struct TextOf {
  std::string operator()(std::nullptr_t) const { return {}; }
  std::string operator()(std::int64_t i) const { return std::to_string(i); }
  std::string operator()(double r) const { return real_to_text(r); }
  std::string operator()(const std::string& s) const { return s; }
  std::string operator()(const Blob& b) const {
    return std::string(b.bytes.begin(), b.bytes.end());
  }
};

struct Int64Of {
  std::int64_t operator()(std::nullptr_t) const { return 0; }
  std::int64_t operator()(std::int64_t i) const { return i; }
  std::int64_t operator()(double r) const { return real_to_int64(r); }
  std::int64_t operator()(const std::string& s) const { return leading_integer(s); }
  std::int64_t operator()(const Blob& b) const {
    return leading_integer(
        std::string_view(reinterpret_cast<const char*>(b.bytes.data()), b.bytes.size()));
  }
};

}  // namespace

std::string column_text(const SqlValue& value) { return std::visit(TextOf{}, value); }

std::int64_t column_int64(const SqlValue& value) { return std::visit(Int64Of{}, value); }

// The conversion to the narrower type keeps the low 32 bits (defined since C++20), as the C
// cast in sqlite3_column_int does.
std::int32_t column_int32(const SqlValue& value) {
  return static_cast<std::int32_t>(column_int64(value));
}

bool column_bool(const SqlValue& value) { return column_int32(value) != 0; }

}  // namespace kestro::db
