// A parsed JSON value.
//
// `Value` owns its whole tree. Objects keep their members in the order they were given and,
// when parsed with `DuplicateKeys::Keep`, every occurrence of a repeated key, so that record
// readers can refuse duplicates; `sorted()` gives the form with members in ascending byte order
// of their keys.
//
// Numbers keep the form they were written in: integers (without fraction or exponent) are
// exact within the signed and unsigned 64-bit ranges and kept as their decimal digits beyond
// them; everything else is a double. So a reader can refuse 1.0 or 1e3 for an integer field and
// name an out-of-range integer exactly.
//
// A Value is a plain value: copyable, movable, no shared state; use from one thread at a time
// (or share it read-only). Accessors of the wrong kind are programming errors (checked by
// assertion); use the `is_*` tests or the codecs in codec.h for outside data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kestro::json {

class Value;
struct Member;

using Array = std::vector<Value>;
using Object = std::vector<Member>;

class Value {
 public:
  enum class Kind : std::uint8_t { kNull, kBool, kInteger, kFloat, kString, kArray, kObject };

  // The constructors and the factories below are defined after `Member`: their bodies
  // instantiate the variant's and the vectors' constexpr members, which need `Member` complete,
  // and clang instantiates them where the body stands.
  Value();
  Value(std::nullptr_t);  // NOLINT: null converts implicitly, like the other scalars
  Value(bool b);          // NOLINT
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
      Value(I i);             // NOLINT
  Value(double d);            // NOLINT
  Value(std::string s);       // NOLINT
  Value(std::string_view s);  // NOLINT
  Value(const char* s);       // NOLINT
  Value(Array a);             // NOLINT
  Value(Object o);            // NOLINT

  // An integer written with more digits than 64 bits hold; `digits` is its decimal text with
  // an optional leading minus sign.
  static Value big_integer(std::string digits);
  static Value array();
  static Value object();

  Kind kind() const;
  bool is_null() const { return std::holds_alternative<std::monostate>(data_); }
  bool is_bool() const { return std::holds_alternative<bool>(data_); }
  bool is_integer() const { return kind() == Kind::kInteger; }
  bool is_float() const { return std::holds_alternative<double>(data_); }
  bool is_number() const { return is_integer() || is_float(); }
  bool is_string() const { return std::holds_alternative<std::string>(data_); }
  bool is_array() const { return std::holds_alternative<Array>(data_); }
  bool is_object() const { return std::holds_alternative<Object>(data_); }

  bool as_bool() const;
  const std::string& as_string() const;
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // Integers: the value when it fits the type, none otherwise (also for non-integers).
  std::optional<std::int64_t> as_i64() const;
  std::optional<std::uint64_t> as_u64() const;
  // The decimal text of an integer ("-12", "18446744073709551616").
  std::string integer_text() const;
  bool is_negative_integer() const;
  // Any number as a double (integers converted, big ones rounded); 0 for non-numbers.
  double as_double() const;

  // The first member named `key` of an object, or null (also when this is not an object).
  const Value* find(std::string_view key) const;
  // Appends a member to an object (this must be an object or null, which becomes one).
  Value& add(std::string key, Value value);
  // Appends an element to an array (this must be an array or null, which becomes one).
  Value& push(Value value);

  // The same value with every object's members in ascending byte order of their keys,
  // recursively; members with equal keys keep their relative order.
  Value sorted() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  struct BigInteger {
    std::string digits;
    friend bool operator==(const BigInteger&, const BigInteger&) = default;
  };
  // Non-negative integers are always held as uint64_t, negative ones as int64_t, so equal
  // integers compare equal whatever their origin.
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, BigInteger, std::string,
               Array, Object>
      data_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : data_(b) {}
template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool> &&
         !std::is_same_v<I, char>) Value::Value(I i) {
  if constexpr (std::is_signed_v<I>) {
    if (i < 0) {
      data_ = static_cast<std::int64_t>(i);
      return;
    }
  }
  data_ = static_cast<std::uint64_t>(i);
}
inline Value::Value(double d) : data_(d) {}
inline Value::Value(std::string s) : data_(std::move(s)) {}
inline Value::Value(std::string_view s) : data_(std::string(s)) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}
inline Value::Value(Array a) : data_(std::move(a)) {}
inline Value::Value(Object o) : data_(std::move(o)) {}
inline Value Value::array() { return Value(Array{}); }
inline Value Value::object() { return Value(Object{}); }

const char* to_string(Value::Kind kind);

}  // namespace kestro::json
