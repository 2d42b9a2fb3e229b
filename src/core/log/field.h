// Named values attached to log events and spans.
//
// A `Field` owns its name and its value: text, a signed or unsigned integer, a bool or a
// double. `field(name, value)` picks the kind from the C++ type:
//   - bool -> bool; signed integers -> int64; unsigned integers -> uint64; float/double -> double;
//   - anything that converts to text (literals, std::string, std::string_view,
//     std::filesystem::path) -> text; a single char -> one-character text;
//   - `kestro::Error` -> text in its chained form ("outer: inner: cause"), because a log line is
//     read without the code around it and the inner causes are what explains a failure. To log
//     the outermost message only, pass `error.message()`;
//   - `redacted()` / `redacted(secret)` -> the text "[redacted]".
// Other types do not compile: convert them to text or a number first.
//
// Secrets: access and refresh tokens, passwords, authorization and callback codes and other
// credentials are never passed as field values (nor put into messages or span fields), because
// every sink writes what it is given. Where a line should show that a secret was present, log
// `redacted(secret)`, which never reads the secret.
//
// Plain values; usable from any thread. Building a field allocates; nothing here throws except
// on allocation failure.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace kestro {
class Error;
}

namespace kestro::log {

using FieldValue = std::variant<std::string, std::int64_t, std::uint64_t, bool, double>;

struct Field {
  std::string name;
  FieldValue value;
};

// The text a redacted value is written as.
inline constexpr std::string_view kRedactedText = "[redacted]";

// Stands for a secret in a field; carries nothing of it.
struct Redacted {};
constexpr Redacted redacted() { return {}; }
template <class Secret>
constexpr Redacted redacted(const Secret& /*secret*/) {
  return {};
}

// The value as text: integers in decimal, bools as "true"/"false", doubles in their shortest
// round-trip form, text as it is.
std::string to_text(const FieldValue& value);

namespace detail {

std::string error_text(const Error& error);

template <class>
inline constexpr bool kUnsupportedFieldType = false;

template <class T>
FieldValue to_field_value(T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, bool>) {
    return FieldValue(std::in_place_type<bool>, value);
  } else if constexpr (std::is_same_v<V, char>) {
    return FieldValue(std::in_place_type<std::string>, 1, value);
  } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
    return FieldValue(std::in_place_type<std::int64_t>, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_integral_v<V>) {
    return FieldValue(std::in_place_type<std::uint64_t>, static_cast<std::uint64_t>(value));
  } else if constexpr (std::is_floating_point_v<V>) {
    return FieldValue(std::in_place_type<double>, static_cast<double>(value));
  } else if constexpr (std::is_same_v<V, Error>) {
    return FieldValue(std::in_place_type<std::string>, error_text(value));
  } else if constexpr (std::is_same_v<V, Redacted>) {
    return FieldValue(std::in_place_type<std::string>, kRedactedText);
  } else if constexpr (std::is_same_v<V, std::string>) {
    return FieldValue(std::in_place_type<std::string>, std::forward<T>(value));
  } else if constexpr (std::is_same_v<V, const char*> || std::is_same_v<V, char*>) {
    return FieldValue(std::in_place_type<std::string>, value != nullptr ? value : "");
  } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    return FieldValue(std::in_place_type<std::string>, std::string_view(value));
  } else if constexpr (std::is_convertible_v<const V&, std::string>) {
    return FieldValue(std::in_place_type<std::string>, static_cast<std::string>(value));
  } else {
    static_assert(kUnsupportedFieldType<T>,
                  "kestro::log::field: unsupported value type; convert it to text or a number");
  }
}

}  // namespace detail

template <class T>
Field field(std::string name, T&& value) {
  return Field{std::move(name), detail::to_field_value(std::forward<T>(value))};
}

}  // namespace kestro::log
