// Edits of one record of an answer, so a table of cases can start from a good record and change
// one member at a time.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "core/json/parse.h"
#include "core/json/value.h"
#include "core/json/writer.h"

namespace kestro::api {

// The JSON value of `text` (a test's own literal: a parse failure fails the test).
inline json::Value json_of(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << "bad test literal: " << text;
  return parsed ? std::move(*parsed) : json::Value();
}

// `record` with `key` set to the value of `json_text` (replaced in place, or added at the end).
inline json::Value with_member(json::Value record, std::string_view key,
                               std::string_view json_text) {
  for (json::Member& m : record.as_object()) {
    if (m.key == key) {
      m.value = json_of(json_text);
      return record;
    }
  }
  record.add(std::string(key), json_of(json_text));
  return record;
}

inline json::Value without_member(json::Value record, std::string_view key) {
  auto& members = record.as_object();
  std::erase_if(members, [&](const json::Member& m) { return m.key == key; });
  return record;
}

// {"result":true,"<list_key>":[records...]} as text.
template <class... Records>
std::string list_answer(std::string_view list_key, const Records&... records) {
  json::Value list = json::Value::array();
  (list.push(records), ...);
  json::Value body = json::Value::object();
  body.add("result", true);
  body.add(std::string(list_key), std::move(list));
  return json::write_value(body);
}

// One member edit and what reading the edited record must give: `error` empty for a success.
struct MemberCase {
  std::string key;
  std::string json_text;  // empty: the member is left out
  std::string error;
};

inline json::Value edited(json::Value record, const MemberCase& c) {
  return c.json_text.empty() ? without_member(std::move(record), c.key)
                             : with_member(std::move(record), c.key, c.json_text);
}

}  // namespace kestro::api
