// Plain-SQL access to a test's database: statements that must succeed, and rows read back as
// texts so that expectations compare strings.
//
// Free functions over a connection the caller holds; use them from the thread that holds it.
// A statement that fails is a gtest failure naming the statement: `sql` fails fatally (the
// calling helper returns), the readers add a failure and answer no rows.
//
// Texts: a TEXT value as it is, an INTEGER in decimal, a REAL as std::to_string writes it, a
// BLOB as x'hex', and "NULL" for a null.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "db/sqlite/connection.h"
#include "db/sqlite/value.h"

namespace kestro::testing {

// A text bind value (spares the caller the variant's in-place construction).
db::BindValue text(const std::string& s);

// One value as text (see the file comment).
std::string as_text(const db::SqlValue& value);

// Runs one statement that must succeed.
void sql(db::Connection& db, const std::string& statement, std::vector<db::BindValue> binds = {});

// Every row of a select as texts, in the select's order.
std::vector<std::vector<std::string>> rows(db::Connection& db, const std::string& select,
                                           std::vector<db::BindValue> binds = {});

// The values of the first row as texts, or none when the select returns no row.
std::optional<std::vector<std::string>> row(db::Connection& db, const std::string& select,
                                            std::vector<db::BindValue> binds = {});

// The first column of every row, as text.
std::vector<std::string> column(db::Connection& db, const std::string& select,
                                std::vector<db::BindValue> binds = {});

// The first value of the first row as text, or "<no row>".
std::string value(db::Connection& db, const std::string& select,
                  std::vector<db::BindValue> binds = {});

}  // namespace kestro::testing
