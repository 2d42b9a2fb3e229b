// A WHERE condition: its text, its bound values in placeholder order, and whether its text is
// fixed for the statement's shape.
//
// Conditions are made by `Table` (which qualifies the column with its table) and combined with
// `all_of` / `any_of`. Every comparison is enclosed in parentheses, and so is every AND or OR
// of two conditions; longer chains nest to the left: (((a AND b) AND c) AND d). NOT LIKE is
// written t.c NOT LIKE (?). An empty IN list is written (1=0) and an empty NOT IN list (1=1),
// so they match nothing and exclude nothing. A non-empty IN or NOT IN list makes the text
// depend on the list's length, so such a condition reports itself as not reusable.
//
// Plain values: any thread may use one; building never fails.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/sqlite/value.h"

namespace kestro::db {

class Condition {
 public:
  const std::string& text() const { return text_; }
  const std::vector<BindValue>& binds() const { return binds_; }
  bool reusable() const { return reusable_; }

 private:
  // Only the table's condition makers and the combinators write condition text, so no text
  // from outside can reach a statement.
  friend class Table;
  friend Condition and_of(Condition a, Condition b);
  friend Condition or_of(Condition a, Condition b);

  Condition(std::string text, std::vector<BindValue> binds, bool reusable)
      : text_(std::move(text)), binds_(std::move(binds)), reusable_(reusable) {}
  static Condition join(Condition a, std::string_view op, Condition b);

  std::string text_;
  std::vector<BindValue> binds_;
  bool reusable_;
};

// (a AND b)
Condition and_of(Condition a, Condition b);
// (a OR b)
Condition or_of(Condition a, Condition b);

// Left-nested chains: all_of(a, b, c) is ((a AND b) AND c).
template <class... Rest>
Condition all_of(Condition first, Condition second, Rest... rest) {
  Condition out = and_of(std::move(first), std::move(second));
  ((out = and_of(std::move(out), std::move(rest))), ...);
  return out;
}

// any_of(a, b, c) is ((a OR b) OR c).
template <class... Rest>
Condition any_of(Condition first, Condition second, Rest... rest) {
  Condition out = or_of(std::move(first), std::move(second));
  ((out = or_of(std::move(out), std::move(rest))), ...);
  return out;
}

}  // namespace kestro::db
