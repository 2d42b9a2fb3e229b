/*
 * Combines two conditions into one, keeping text, bound values and the reusable flag in step;
 * longer chains come from repeated calls.
 */
#include "db/sql/condition.h"

#include <iterator>
#include <utility>

namespace kestro::db {

Condition Condition::join(Condition a, std::string_view op, Condition b) {
  std::string text;
  text.reserve(a.text().size() + b.text().size() + op.size() + 4);
  text += '(';
  text += a.text();
  text += ' ';
  text += op;
  text += ' ';
  text += b.text();
  text += ')';
  // A list of varying length on either side makes the joined text vary too.
  const bool reusable = a.reusable_ && b.reusable_;
  // The values of a go first because its placeholders are written first: binds {1} and {2, 3}
  // become {1, 2, 3}.
  std::vector<BindValue> binds = std::move(a.binds_);
  binds.insert(binds.end(), std::make_move_iterator(b.binds_.begin()),
               std::make_move_iterator(b.binds_.end()));
  return Condition(std::move(text), std::move(binds), reusable);
}

Condition and_of(Condition a, Condition b) {
  return Condition::join(std::move(a), "AND", std::move(b));
}

Condition or_of(Condition a, Condition b) {
  return Condition::join(std::move(a), "OR", std::move(b));
}

}  // namespace kestro::db
