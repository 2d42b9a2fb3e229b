// The texts of calls to the extension's host as tests write them: a call's arguments and the
// identifier of the item a creation answers.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "core/json/json.h"

namespace kestro::extension::testing {

// The arguments of a host call: an object of text members.
inline json::Value arguments(std::initializer_list<std::pair<const char*, std::string>> members) {
  json::Value out = json::Value::object();
  for (const auto& [k, v] : members) out.add(k, v);
  return out;
}

// The identifier of the item in a creation's answer; empty when the answer holds none.
inline std::string created_id(const json::Value& answer) {
  const json::Value* item = answer.is_object() ? answer.find("item") : nullptr;
  return item ? item->find("identifier")->as_string() : std::string();
}

}  // namespace kestro::extension::testing
