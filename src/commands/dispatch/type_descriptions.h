// The frontend's contract as data: the description of every command (name, published
// arguments, result, whether it runs as a task) and of the seventeen named types its answers
// are made of (name, documentation, fields or variants in declaration order).
//
// `collect_command_types` builds them from the command table, so every dispatched command is
// described, and enters each named type once in the type map, however often it is referenced.
// The running application does not read them; they state what crosses the webview boundary
// and the tests hold the wire forms to them. Documentation texts are kept as written in the
// source comments, each beginning with one blank; an empty text stays empty.
//
// Plain values; any thread. Nothing fails.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/interface/type_expr.h"

namespace kestro::commands {

struct FieldDescription {
  std::string_view name;
  TypeExpr type;
  std::string_view doc;
  bool optional = false;  // a consumer must accept the key's absence
};

struct VariantDescription {
  std::string_view name;
  std::string_view doc;
  std::vector<FieldDescription> fields;  // empty: a unit variant
};

struct NamedTypeDescription {
  enum class Shape { kRecord, kEnum };
  std::string_view name;
  std::string_view doc;
  Shape shape = Shape::kRecord;
  std::vector<FieldDescription> fields;      // records
  std::vector<VariantDescription> variants;  // enumerations, externally tagged
};

struct ArgumentDescription {
  std::string_view name;  // snake_case
  TypeExpr type;
};

struct CommandDescription {
  std::string_view name;
  std::vector<ArgumentDescription> arguments;
  bool value_or_error = true;  // false: a plain value
  TypeExpr value;              // the error type is text for every command
  bool asynchronous = false;
  std::string_view doc;  // empty for every command
};

struct CommandTypes {
  std::vector<CommandDescription> commands;    // registry order
  std::vector<NamedTypeDescription> type_map;  // each named type once, first use first
  const NamedTypeDescription* find_type(std::string_view name) const;
};

CommandTypes collect_command_types();

// The seventeen named types in the order the contract lists them.
const std::vector<NamedTypeDescription>& named_type_descriptions();

}  // namespace kestro::commands
