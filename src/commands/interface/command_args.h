// The frontend arguments of one command call, decoded by the dispatcher before the body runs.
//
// An argument is declared with its snake_case name and its type (text or boolean); the key
// the frontend sends is the camelCase form of the name ("callback_url" is read under
// "callbackUrl"). No argument is optional, none has a default, and nothing is converted: a
// number is not text and the string "true" is not a boolean. Decoding stops at the first
// argument that cannot be read, in declaration order, and answers the dispatcher's texts:
//
//   invalid args `callbackUrl` for command `complete_login`: command complete_login missing
//     required key callbackUrl
//   invalid args `paused` for command `set_org_paused`: invalid type: string "true", expected
//     a boolean
//
// Plain values; any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error/error.h"
#include "core/json/value.h"

namespace kestro::commands {

enum class ArgType { kText, kBoolean };

struct ArgSpec {
  std::string_view name;  // snake_case, as the type descriptions publish it
  ArgType type = ArgType::kText;
};

// "callback_url" -> "callbackUrl"; one-word names stay as they are.
std::string argument_key(std::string_view snake_name);

class CommandArgs {
 public:
  CommandArgs() = default;
  explicit CommandArgs(std::vector<std::variant<std::string, bool>> values)
      : values_(std::move(values)) {}

  // The argument at `index` in declaration order; the type was checked when decoding.
  const std::string& text(std::size_t index) const;
  bool boolean(std::size_t index) const;
  std::size_t size() const { return values_.size(); }

 private:
  std::vector<std::variant<std::string, bool>> values_;
};

// Reads the declared arguments of `command` from the call's JSON arguments (anything but an
// object counts as an object without keys); the error's message is the text to reject with.
Result<CommandArgs> decode_args(std::string_view command, std::span<const ArgSpec> specs,
                                const json::Value& args);

}  // namespace kestro::commands
