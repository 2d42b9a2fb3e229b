/*
 * Builds quoted names by appending to a caller's text; the forms that return a string reserve
 * space and call the appending ones.
 */
#include "db/sql/identifier.h"

namespace kestro::db {

void append_quoted_identifier(std::string& out, std::string_view name) {
  out += '`';
  for (char c : name) {
    // The three characters a, backtick, b come out as six: the inner backtick doubled, plus the
    // enclosing pair.
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
}

// Table and column are quoted separately, so a dot inside either name stays part of that name.
void append_qualified(std::string& out, std::string_view table, std::string_view column) {
  append_quoted_identifier(out, table);
  out += '.';
  append_quoted_identifier(out, column);
}

std::string quote_identifier(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  append_quoted_identifier(out, name);
  return out;
}

std::string qualify(std::string_view table, std::string_view column) {
  std::string out;
  // Four backticks and the dot; names that contain backticks need more, and the string then grows.
  out.reserve(table.size() + column.size() + 5);
  append_qualified(out, table, column);
  return out;
}

}  // namespace kestro::db
