#include "db/sql/identifier.h"

namespace kestro::db {

std::string quote_identifier(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '`';
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

std::string qualify(std::string_view table, std::string_view column) {
  return quote_identifier(table) + '.' + quote_identifier(column);
}

}  // namespace kestro::db
