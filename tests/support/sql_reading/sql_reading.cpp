/*
 * Runs a test's SQL and turns the answers into strings. The four readers share one path: `query`
 * runs the select and reports a failure, then `as_text` converts the values each reader keeps.
 * After a failure `query` hands back an empty list, so a reader gives the same answer for a failed
 * select as for one without rows, and the recorded gtest failure is what tells them apart.
 */
#include "support/sql_reading/sql_reading.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace kestro::testing {
namespace {

// The rows of a select that must succeed; none after a failure.
std::vector<db::Row> query(db::Connection& db, const std::string& select,
                           const std::vector<db::BindValue>& binds) {
  auto result = db.query(select, binds, false);
  // Not an ASSERT, because gtest's fatal assertions work only in functions that return void. The
  // error is read only when the check fails.
  EXPECT_TRUE(result) << select << ": " << result.error().chain();
  return result ? std::move(*result) : std::vector<db::Row>();
}

std::vector<std::string> texts(const db::Row& row) {
  std::vector<std::string> out;
  out.reserve(row.size());
  for (const db::SqlValue& v : row) out.push_back(as_text(v));
  return out;
}

}  // namespace

db::BindValue text(const std::string& s) {
  return db::BindValue(std::in_place_type<std::string>, s);
}

std::string as_text(const db::SqlValue& value) {
  // The alternatives are tried one by one, and whatever matches none of them reads as "NULL". A
  // stored text 'NULL' therefore looks the same as a real null.
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  // Six decimals: 1.5 gives "1.500000", and 0.0000001 gives "0.000000", so tiny differences are
  // lost.
  if (const auto* d = std::get_if<double>(&value)) return std::to_string(*d);
  if (std::holds_alternative<db::Blob>(value)) return db::to_debug_string(value);
  return "NULL";
}

void sql(db::Connection& db, const std::string& statement, std::vector<db::BindValue> binds) {
  auto done = db.execute(statement, binds, false);
  ASSERT_TRUE(done) << statement << ": " << done.error().chain();
}

std::vector<std::vector<std::string>> rows(db::Connection& db, const std::string& select,
                                           std::vector<db::BindValue> binds) {
  std::vector<std::vector<std::string>> out;
  for (const db::Row& r : query(db, select, binds)) out.push_back(texts(r));
  return out;
}

std::optional<std::vector<std::string>> row(db::Connection& db, const std::string& select,
                                            std::vector<db::BindValue> binds) {
  std::vector<db::Row> all = query(db, select, binds);
  // No row is kept apart from a row of nulls, which comes back as a list of "NULL" texts.
  if (all.empty()) return std::nullopt;
  return texts(all.front());
}

std::vector<std::string> column(db::Connection& db, const std::string& select,
                                std::vector<db::BindValue> binds) {
  std::vector<std::string> out;
  for (const db::Row& r : query(db, select, binds)) out.push_back(as_text(r.at(0)));
  return out;
}

std::string value(db::Connection& db, const std::string& select, std::vector<db::BindValue> binds) {
  std::vector<db::Row> all = query(db, select, binds);
  // Further rows and columns are ignored, so a select that may match several rows needs an ORDER
  // BY for a stable answer.
  return all.empty() ? "<no row>" : as_text(all.front().at(0));
}

}  // namespace kestro::testing
