/*
 * Turns the JSON arguments of a call into a list of strings and booleans that command bodies read
 * by position. decode_args derives each key with argument_key and stores exactly one value per
 * spec in declaration order, so index n in CommandArgs belongs to spec n. The accessors depend on
 * that order and on the type check made while decoding.
 */
#include "commands/interface/command_args.h"

#include <fmt/format.h>

#include <cassert>
#include <cctype>

#include "core/json/errors.h"

namespace kestro::commands {

// Underscores are dropped and the next character is upper-cased, except at the start: "_set_org"
// gives "setOrg". Repeated underscores count as one, and a trailing one vanishes.
std::string argument_key(std::string_view snake_name) {
  std::string key;
  key.reserve(snake_name.size());
  bool upper_next = false;
  for (const char c : snake_name) {
    if (c == '_') {
      upper_next = !key.empty();
      continue;
    }
    // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned
    // char.
    key.push_back(upper_next ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    upper_next = false;
  }
  return key;
}

// The index must be below size(); with NDEBUG only the type is still checked, by std::get.
const std::string& CommandArgs::text(std::size_t index) const {
  assert(index < values_.size() && std::holds_alternative<std::string>(values_[index]));
  return std::get<std::string>(values_[index]);
}

bool CommandArgs::boolean(std::size_t index) const {
  assert(index < values_.size() && std::holds_alternative<bool>(values_[index]));
  return std::get<bool>(values_[index]);
}

Result<CommandArgs> decode_args(std::string_view command, std::span<const ArgSpec> specs,
                                const json::Value& args) {
  std::vector<std::variant<std::string, bool>> values;
  values.reserve(specs.size());
  for (const ArgSpec& entry : specs) {
    const std::string key = argument_key(entry.name);
    const json::Value* value = args.is_object() ? args.find(key) : nullptr;
    if (value == nullptr) {
      return fail(
          fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                      command, command, key));
    }
    const bool fits = entry.type == ArgType::kText ? value->is_string() : value->is_bool();
    if (!fits) {
      const Error reason =
          json::invalid_type(*value, entry.type == ArgType::kText ? "a string" : "a boolean");
      return fail(
          fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason.message()));
    }
    if (entry.type == ArgType::kText) {
      values.emplace_back(value->as_string());
    } else {
      values.emplace_back(value->as_bool());
    }
  }
  return CommandArgs(std::move(values));
}

}  // namespace kestro::commands
