// Identifier quoting for statement text.
//
// Every table and column name is written between backticks, with a backtick inside a name
// doubled, so no name can end the quoted form early. The `append_` forms write into a text
// being built, so that a statement's text is one string rather than one per name. Pure
// functions; any thread; never fail.
#pragma once

#include <string>
#include <string_view>

namespace kestro::db {

// `name`, with each backtick inside doubled.
std::string quote_identifier(std::string_view name);

// `table`.`column`: the form of a column in select lists, conditions, expressions and ORDER BY.
std::string qualify(std::string_view table, std::string_view column);

// The same, appended to `out`.
void append_quoted_identifier(std::string& out, std::string_view name);
void append_qualified(std::string& out, std::string_view table, std::string_view column);

}  // namespace kestro::db
