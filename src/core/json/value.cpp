/*
 * Reads, grows, compares and sorts trees of JSON values, each node holding its content in the
 * variant data_. Integers are spread over three alternatives: negative ones as int64_t,
 * non-negative ones as uint64_t, longer ones as their digits; the accessors rely on that split.
 * Trees grow through add and push, which return a reference into the parent's vector, while sorted
 * builds a separate tree and leaves its source unchanged.
 */
#include "core/json/value.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>

namespace kestro::json {

// Callers must pass only integers beyond 64 bits: "5" would stay a BigInteger here and compare
// unequal to the 5 held as uint64_t.
Value Value::big_integer(std::string digits) {
  Value v;
  v.data_ = BigInteger{std::move(digits)};
  return v;
}

Value::Kind Value::kind() const {
  // The case numbers are positions in the declaration of data_, so inserting or reordering an
  // alternative there means renumbering them here.
  switch (data_.index()) {
    case 0:
      return Kind::kNull;
    case 1:
      return Kind::kBool;
    case 2:
    case 3:
    case 5:
      return Kind::kInteger;
    case 4:
      return Kind::kFloat;
    case 6:
      return Kind::kString;
    case 7:
      return Kind::kArray;
    default:
      return Kind::kObject;
  }
}

bool Value::as_bool() const {
  assert(is_bool());
  return std::get<bool>(data_);
}

const std::string& Value::as_string() const {
  assert(is_string());
  return std::get<std::string>(data_);
}

const Array& Value::as_array() const {
  assert(is_array());
  return std::get<Array>(data_);
}

Array& Value::as_array() {
  assert(is_array());
  return std::get<Array>(data_);
}

const Object& Value::as_object() const {
  assert(is_object());
  return std::get<Object>(data_);
}

Object& Value::as_object() {
  assert(is_object());
  return std::get<Object>(data_);
}

std::optional<std::int64_t> Value::as_i64() const {
  if (const auto* i = std::get_if<std::int64_t>(&data_)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&data_)) {
    // 9223372036854775807 still passes; one more does not fit and falls through to none.
    if (*u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*u);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const {
  if (const auto* u = std::get_if<std::uint64_t>(&data_)) return *u;
  return std::nullopt;
}

std::string Value::integer_text() const {
  if (const auto* i = std::get_if<std::int64_t>(&data_)) return std::to_string(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&data_)) return std::to_string(*u);
  if (const auto* b = std::get_if<BigInteger>(&data_)) return b->digits;
  return {};
}

bool Value::is_negative_integer() const {
  // The integer constructor puts only values below zero in int64_t, so holding that alternative
  // already means negative.
  if (std::holds_alternative<std::int64_t>(data_)) return true;
  if (const auto* b = std::get_if<BigInteger>(&data_))
    return !b->digits.empty() && b->digits[0] == '-';
  return false;
}

double Value::as_double() const {
  if (const auto* d = std::get_if<double>(&data_)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&data_)) return static_cast<double>(*u);
  if (const auto* b = std::get_if<BigInteger>(&data_)) {
    // from_chars is locale-independent (strtod is not once a GUI toolkit sets the locale).
    double d = 0;
    const char* first = b->digits.data();
    const char* last = first + b->digits.size();
    auto [ptr, ec] = std::from_chars(first, last, d);
    (void)ptr;
    // On overflow from_chars leaves d at 0, so without this branch an integer of 400 digits would
    // read as zero instead of infinity.
    if (ec == std::errc::result_out_of_range) {
      return b->digits[0] == '-' ? -HUGE_VAL : HUGE_VAL;
    }
    return d;
  }
  return 0;
}

const Value* Value::find(std::string_view key) const {
  const auto* members = std::get_if<Object>(&data_);
  if (members == nullptr) return nullptr;
  // Scans in stored order, so in {"a":1,"a":2} the key "a" finds 1.
  for (const Member& m : *members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value& Value::add(std::string key, Value value) {
  if (is_null()) data_ = Object{};
  Object& members = as_object();
  // Existing keys are not compared, so a repeated key adds a second member. The returned reference
  // is invalidated when a later append reallocates the vector.
  members.push_back(Member{std::move(key), std::move(value)});
  return members.back().value;
}

Value& Value::push(Value value) {
  if (is_null()) data_ = Array{};
  Array& elements = as_array();
  elements.push_back(std::move(value));
  return elements.back();
}

Value Value::sorted() const {
  if (const auto* elements = std::get_if<Array>(&data_)) {
    Array out;
    out.reserve(elements->size());
    for (const Value& e : *elements) out.push_back(e.sorted());
    return Value(std::move(out));
  }
  if (const auto* members = std::get_if<Object>(&data_)) {
    Object out;
    out.reserve(members->size());
    // Children are sorted before their parent's members are ordered. {"b":1,"a":2,"b":3} becomes
    // a:2, b:1, b:3; an unstable sort could swap the two b's and change what find returns.
    for (const Member& m : *members) out.push_back(Member{m.key, m.value.sorted()});
    // std::string compares through char_traits<char>, which orders bytes as unsigned char:
    // that is byte order, so non-ASCII keys sort after ASCII ones.
    std::stable_sort(out.begin(), out.end(),
                     [](const Member& a, const Member& b) { return a.key < b.key; });
    return Value(std::move(out));
  }
  return *this;
}

// The alternatives must match before contents are compared, so integer 1 differs from 1.0. Member
// order counts too.
bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

const char* to_string(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "boolean";
    case Value::Kind::kInteger:
      return "integer";
    case Value::Kind::kFloat:
      return "floating point";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kArray:
      return "sequence";
    case Value::Kind::kObject:
      return "map";
  }
  return "value";
}

}  // namespace kestro::json
