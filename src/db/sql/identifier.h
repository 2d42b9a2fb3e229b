// Identifier quoting for statement text.
//
// Every table and column name is written between backticks, with a backtick inside a name
// doubled, so no name can end the quoted form early. Pure functions; any thread; never fail.
#pragma once

#include <string>
#include <string_view>

namespace kestro::db {

// `name`, with each backtick inside doubled.
std::string quote_identifier(std::string_view name);

// `table`.`column`: the form of a column in select lists, conditions, expressions and ORDER BY.
std::string qualify(std::string_view table, std::string_view column);

}  // namespace kestro::db
