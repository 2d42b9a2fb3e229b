/*
 * Makes the basic conditions on a table's columns. Column names are qualified and quoted into the
 * text, while values travel beside it as binds, one for each placeholder. Comparisons share
 * compare and the two list forms share list, and each maker also decides whether its text may be
 * reused. Lists come in two styles: one placeholder per element, or a single JSON array whose text
 * does not depend on the length.
 */
#include "db/sql/table.h"

#include <utility>

#include "core/json/writer.h"
#include "db/sql/identifier.h"

namespace kestro::db {

// The operator goes into the text unquoted, and the makers below pass only literals. For table t,
// column c and the operator <, the result reads as t.c < ? in parentheses, with both names quoted.
Condition Table::compare(std::string_view column, std::string_view op, BindValue value) const {
  std::string text;
  text.reserve(name_.size() + column.size() + op.size() + 12);
  text += '(';
  append_qualified(text, name_, column);
  text += ' ';
  text += op;
  text += " ?)";
  std::vector<BindValue> binds;
  binds.push_back(std::move(value));  // moved: a list of one would copy the text
  return Condition(std::move(text), std::move(binds), true);
}

// Binding NULL matches no row, because in SQL a comparison with NULL is never true.
Condition Table::eq(std::string_view column, BindValue value) const {
  return compare(column, "=", std::move(value));
}
Condition Table::lt(std::string_view column, BindValue value) const {
  return compare(column, "<", std::move(value));
}
Condition Table::ge(std::string_view column, BindValue value) const {
  return compare(column, ">=", std::move(value));
}
// The pattern is bound as given, so % and _ in it act as wildcards.
Condition Table::like(std::string_view column, BindValue pattern) const {
  return compare(column, "LIKE", std::move(pattern));
}

Condition Table::is_not_null(std::string_view column) const {
  return Condition("(" + qualify(name_, column) + " IS NOT NULL)", {}, true);
}

Condition Table::not_like(std::string_view column, BindValue pattern) const {
  return Condition(qualify(name_, column) + " NOT LIKE (?)", {std::move(pattern)}, true);
}

Condition Table::list(std::string_view column, std::string_view op, std::vector<BindValue> elements,
                      std::string_view when_empty) const {
  // An empty list has a fixed text, so it stays reusable; a non-empty one writes one "?" per
  // element and so has a text per length.
  if (elements.empty()) return Condition("(" + std::string(when_empty) + ")", {}, true);
  std::string text = "(" + qualify(name_, column) + " ";
  text += op;
  text += " (";
  // The separator precedes every element but the first, so three elements give ?, ?, ? and the
  // count equals the number of binds.
  for (std::size_t i = 0; i < elements.size(); ++i) text += i == 0 ? "?" : ", ?";
  text += "))";
  return Condition(std::move(text), std::move(elements), false);
}

Condition Table::in(std::string_view column, std::vector<BindValue> elements) const {
  return list(column, "IN", std::move(elements), "1=0");
}
// A row whose column is NULL is dropped by a non-empty list, since NULL NOT IN (...) is not true,
// but kept by an empty one, whose condition is 1=1.
Condition Table::not_in(std::string_view column, std::vector<BindValue> elements) const {
  return list(column, "NOT IN", std::move(elements), "1=1");
}

// The whole list is one bound text: elements a and b become ["a","b"], which json_each unpacks
// into rows. The statement therefore has one placeholder for any length and stays reusable, unlike
// in(). An empty list binds [], which yields no rows and so matches nothing.
Condition Table::in_text_array(std::string_view column,
                               std::span<const std::string> elements) const {
  std::string array = "[";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) array += ',';
    json::append_quoted(array, elements[i]);
  }
  array += ']';
  return Condition("(" + qualify(name_, column) + " IN (SELECT value FROM json_each(?)))",
                   {BindValue(std::move(array))}, true);
}

}  // namespace kestro::db
