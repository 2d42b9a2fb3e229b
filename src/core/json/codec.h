// Reading and writing typed values: `Codec<T>` and the functions on top of it.
//
//   json::read<T>(value)       -> Result<T>     from a parsed Value
//   json::read_text<T>(text)   -> Result<T>     parse (keeping repeated keys) and read; pass
//                                               ParseOptions{DuplicateKeys::LastWins} for an
//                                               answer whose repeated keys count once
//   json::write(t)             -> std::string   compact text (see writer.h for the forms)
//   json::write_to(writer, t)                   into a Writer
//   json::to_value(t)          -> Value
//
// Built-in codecs and what they accept (the texts are those of errors.h):
//   bool                 true / false only                       "expected a boolean"
//   integers             a number written without fraction or exponent, in the type's range:
//                        1.0 and 1e3 are "invalid type: floating point `1.0`, expected i32",
//                        out of range "invalid value: integer `2147483648`, expected i32"
//                        (names i8 i16 i32 i64 u8 u16 u32 u64)
//   double, float        any number, integers converted            "expected f64" / "f32"
//   std::string          a string                                   "expected a string"
//   Value                anything
//   std::optional<T>     null -> empty, else T (a missing record field is empty too)
//   std::vector<T>       an array of T                              "expected a sequence"
//   std::map<string, T>  an object of T; a repeated key keeps its last value  "expected a map"
//   std::unique_ptr<T>, std::shared_ptr<T>   T (for recursive records); empty writes null
// A record or enum gets its codec from a description (record.h, variants.h), found as the
// static member `T::json_description()`; for types that cannot have members (a std::variant
// alias), as a free function `json_description(kestro::json::Type<T>)` found by ADL (declare it
// in the namespace of the alternatives) or in a specialisation of `kestro::json::Describe<T>`.
// Any type can also get a hand-written codec by specialising `kestro::json::Codec<T>` with
// `static Result<T> read(const Value&)` and `static void write(const T&, Writer&)`.
//
// Readers never throw; writers never fail. Everything here is stateless and thread-safe.
#pragma once

#include <cassert>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error/error.h"
#include "core/json/errors.h"
#include "core/json/parse.h"
#include "core/json/value.h"
#include "core/json/writer.h"

namespace kestro::json {

// Names a type in the free-function form of a description.
template <class T>
struct Type {
  using type = T;
};

// The third place a description may live: a specialisation of this trait with a static
// `json_description()`, for types whose namespaces ADL does not reach (a std::variant of
// standard types only).
template <class T>
struct Describe {};

template <class T>
concept MemberDescribed = requires {
  T::json_description();
};
template <class T>
concept AdlDescribed = requires {
  json_description(Type<T>{});
};
template <class T>
concept TraitDescribed = requires {
  Describe<T>::json_description();
};
template <class T>
concept Described = MemberDescribed<T> || AdlDescribed<T> || TraitDescribed<T>;

template <class T>
constexpr auto description_of() {
  if constexpr (MemberDescribed<T>) {
    return T::json_description();
  } else if constexpr (AdlDescribed<T>) {
    return json_description(Type<T>{});
  } else {
    return Describe<T>::json_description();
  }
}

// Described records and enums. Other types have specialisations below.
template <class T>
struct Codec {
  static_assert(Described<T>,
                "no JSON codec for this type: give it a json_description() or specialise "
                "kestro::json::Codec");
  static Result<T> read(const Value& v) {
    static constexpr auto kDescription = description_of<T>();
    return kDescription.template read<T>(v);
  }
  static void write(const T& t, Writer& w) {
    static constexpr auto kDescription = description_of<T>();
    kDescription.write(t, w);
  }
};

template <>
struct Codec<bool> {
  static Result<bool> read(const Value& v) {
    if (v.is_bool()) return v.as_bool();
    return fail(invalid_type(v, "a boolean"));
  }
  static void write(bool b, Writer& w) { w.boolean(b); }
};

template <class I>
concept JsonInteger = std::integral<I> && !std::same_as<I, bool> && !std::same_as<I, char> &&
                      !std::same_as<I, wchar_t> && !std::same_as<I, char8_t> &&
                      !std::same_as<I, char16_t> && !std::same_as<I, char32_t>;

// "i32", "u64", ...: how the integer readers name their target type.
template <JsonInteger I>
constexpr std::string_view integer_type_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}

// An integer number in the range of I; see the table above for the errors.
template <JsonInteger I>
Result<I> read_integer(const Value& v) {
  constexpr std::string_view kName = integer_type_name<I>();
  if (!v.is_integer()) return fail(invalid_type(v, kName));
  if constexpr (std::is_signed_v<I>) {
    if (auto x = v.as_i64()) {
      if (*x >= std::numeric_limits<I>::min() && *x <= std::numeric_limits<I>::max()) {
        return static_cast<I>(*x);
      }
    }
  } else {
    if (auto x = v.as_u64()) {
      if (*x <= std::numeric_limits<I>::max()) return static_cast<I>(*x);
    }
  }
  return fail(invalid_integer_value(v.integer_text(), kName));
}

template <JsonInteger I>
struct Codec<I> {
  static Result<I> read(const Value& v) { return read_integer<I>(v); }
  static void write(I i, Writer& w) {
    if constexpr (std::is_signed_v<I>) {
      w.integer(i);
    } else {
      w.unsigned_integer(i);
    }
  }
};

template <std::floating_point F>
struct Codec<F> {
  static Result<F> read(const Value& v) {
    if (v.is_number()) return static_cast<F>(v.as_double());
    return fail(invalid_type(v, sizeof(F) == 4 ? "f32" : "f64"));
  }
  static void write(F f, Writer& w) { w.number(static_cast<double>(f)); }
};

template <>
struct Codec<std::string> {
  static Result<std::string> read(const Value& v) {
    if (v.is_string()) return v.as_string();
    return fail(invalid_type(v, "a string"));
  }
  static void write(const std::string& s, Writer& w) { w.string(s); }
};

template <>
struct Codec<Value> {
  static Result<Value> read(const Value& v) { return v; }
  static void write(const Value& v, Writer& w) { w.value(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static Result<std::optional<T>> read(const Value& v) {
    if (v.is_null()) return std::optional<T>();
    Result<T> r = Codec<T>::read(v);
    if (!r) return fail(std::move(r).error());
    return std::optional<T>(std::move(*r));
  }
  static void write(const std::optional<T>& o, Writer& w) {
    if (o) {
      Codec<T>::write(*o, w);
    } else {
      w.null();
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Result<std::vector<T>> read(const Value& v) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.as_array().size());
    for (const Value& e : v.as_array()) {
      Result<T> r = Codec<T>::read(e);
      if (!r) return fail(std::move(r).error());
      out.push_back(std::move(*r));
    }
    return out;
  }
  static void write(const std::vector<T>& items, Writer& w) {
    w.begin_array();
    for (const T& e : items) Codec<T>::write(e, w);
    w.end_array();
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> read(const Value& v) {
    if (!v.is_object()) return fail(invalid_type(v, "a map"));
    std::map<std::string, T> out;
    for (const Member& m : v.as_object()) {
      Result<T> r = Codec<T>::read(m.value);
      if (!r) return fail(std::move(r).error());
      out.insert_or_assign(m.key, std::move(*r));
    }
    return out;
  }
  static void write(const std::map<std::string, T>& items, Writer& w) {
    w.begin_object();
    for (const auto& [k, e] : items) {
      w.key(k);
      Codec<T>::write(e, w);
    }
    w.end_object();
  }
};

template <class T>
struct Codec<std::unique_ptr<T>> {
  static Result<std::unique_ptr<T>> read(const Value& v) {
    Result<T> r = Codec<T>::read(v);
    if (!r) return fail(std::move(r).error());
    return std::make_unique<T>(std::move(*r));
  }
  static void write(const std::unique_ptr<T>& p, Writer& w) {
    if (p) {
      Codec<T>::write(*p, w);
    } else {
      w.null();
    }
  }
};

template <class T>
struct Codec<std::shared_ptr<T>> {
  static Result<std::shared_ptr<T>> read(const Value& v) {
    Result<std::remove_const_t<T>> r = Codec<std::remove_const_t<T>>::read(v);
    if (!r) return fail(std::move(r).error());
    return std::shared_ptr<T>(std::make_shared<std::remove_const_t<T>>(std::move(*r)));
  }
  static void write(const std::shared_ptr<T>& p, Writer& w) {
    if (p) {
      Codec<std::remove_const_t<T>>::write(*p, w);
    } else {
      w.null();
    }
  }
};

template <class T>
Result<T> read(const Value& v) {
  return Codec<T>::read(v);
}

// Parses `text` keeping repeated keys (so a record refuses a field given twice) and reads it.
template <class T>
Result<T> read_text(std::string_view text, const ParseOptions& options = {}) {
  KESTRO_ASSIGN_OR_RETURN(Value v, parse(text, options));
  return Codec<T>::read(v);
}

template <class T>
void write_to(Writer& w, const T& t) {
  Codec<T>::write(t, w);
}

template <class T>
std::string write(const T& t) {
  Writer w;
  Codec<T>::write(t, w);
  return w.take();
}

// The value as a generic JSON value (for example to nest it in a hand-built one). Our own text
// always parses, so this cannot fail; the depth limit does not apply to it.
template <class T>
Value to_value(const T& t) {
  Result<Value> v = parse(write(t), ParseOptions{DuplicateKeys::Keep, SIZE_MAX});
  assert(v.has_value());
  return v ? std::move(*v) : Value();
}

}  // namespace kestro::json
