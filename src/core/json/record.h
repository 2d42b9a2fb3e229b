// Records: plain structs read from and written as JSON objects, described by a field list.
//
//   struct Invite {
//     std::string setting;
//     bool can_invite = false;
//     std::optional<std::int64_t> storage;
//     static constexpr auto json_description() {
//       return json::record<Invite>("Invite",
//           json::field("setting", &Invite::setting),
//           json::field("can_invite", &Invite::can_invite),
//           json::field("storage", &Invite::storage).read_with(number_string_or_null_i64));
//     }
//   };
//
// Reading an object: members may come in any order and are matched by exact key (or alias);
// each value is read as it is met, so the first bad member in the text decides the error.
//   - a field met twice (also under two of its keys) is "duplicate field `key`";
//   - other keys are skipped whatever their value, or, with `.deny_unknown_fields()`,
//     "unknown field `x`, expected one of `a`, `b`";
//   - a missing field is "missing field `key`" (the main key, in declared order), except that
//     a std::optional field is then empty and a field marked `.default_if_missing()` keeps the
//     value that the struct's default construction gives it.
// Reading an array (the array form, unless `.without_array_form()`): one element per field in
// declared order. More elements than fields, or fewer while a field without
// `.default_if_missing()` is left, is "invalid length N, expected struct Name with K elements".
// Anything else is "invalid type: <found>, expected struct Name".
//
// Writing: an object of every field in declared order; an empty std::optional is written as
// null, or left out with its key when the field is marked `.omit_if_absent()`.
//
// Field options: `.alias("other_key")` (up to three), `.read_with(fn)` (a
// `Result<M>(const Value&)` called for a present key, null included, e.g. the lenient readers
// of lenient.h), `.write_with(fn)` (a `void(const M&, Writer&)`), `.default_if_missing()`,
// `.omit_if_absent()`.
//
// A record may be read into a type derived from the described one (a "note" that is a
// "file" with another name). Descriptions are constexpr values; reading and writing are
// stateless and thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/json/codec.h"
#include "core/json/debug.h"

namespace kestro::json {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// How a record is named in errors: "struct Name" or "struct variant Enum::Name".
struct Expecting {
  std::string_view prefix;
  std::string_view name;
  std::string_view variant = {};
  std::string text() const {
    std::string out(prefix);
    out += name;
    if (!variant.empty()) {
      out += "::";
      out += variant;
    }
    return out;
  }
};

template <class C, class M>
struct Field {
  using Owner = C;
  using Type = M;
  using Reader = Result<M> (*)(const Value&);
  using WriterFn = void (*)(const M&, Writer&);

  std::string_view key;
  M C::*member = nullptr;
  std::array<std::string_view, 3> aliases{};
  std::size_t alias_count = 0;
  Reader reader = nullptr;
  WriterFn writer = nullptr;
  bool use_default = false;
  bool omit_absent = false;

  constexpr Field alias(std::string_view other) const {
    Field f = *this;
    if (f.alias_count == f.aliases.size()) std::abort();  // not a constant: too many aliases
    f.aliases[f.alias_count++] = other;
    return f;
  }
  constexpr Field read_with(Reader r) const {
    Field f = *this;
    f.reader = r;
    return f;
  }
  constexpr Field write_with(WriterFn w) const {
    Field f = *this;
    f.writer = w;
    return f;
  }
  constexpr Field default_if_missing() const {
    Field f = *this;
    f.use_default = true;
    return f;
  }
  constexpr Field omit_if_absent() const {
    static_assert(IsOptional<M>::value, "only an optional field can be left out");
    Field f = *this;
    f.omit_absent = true;
    return f;
  }

  template <class T>
  void debug_member(const T& t, std::string& out) const {
    out += key;
    out += ": ";
    append_debug(out, t.*member);
  }

  constexpr bool matches(std::string_view k) const {
    if (k == key) return true;
    for (std::size_t i = 0; i < alias_count; ++i) {
      if (k == aliases[i]) return true;
    }
    return false;
  }

  // Reads `v` into the field of `out`.
  template <class T>
  Status read_into(const Value& v, T& out) const {
    Result<M> r = reader != nullptr ? reader(v) : Codec<M>::read(v);
    if (!r) return fail(std::move(r).error());
    out.*member = std::move(*r);
    return ok();
  }

  // The field's member when the key is missing; an error unless that is allowed.
  template <class T>
  Status missing_into(T& out) const {
    if constexpr (IsOptional<M>::value) {
      out.*member = std::nullopt;
      return ok();
    } else {
      (void)out;
      if (use_default) return ok();
      return fail(missing_field(key));
    }
  }

  template <class T>
  void write_member(const T& t, Writer& w) const {
    const M& m = t.*member;
    if constexpr (IsOptional<M>::value) {
      if (omit_absent && !m.has_value()) return;
    }
    w.key(key);
    if (writer != nullptr) {
      writer(m, w);
    } else {
      Codec<M>::write(m, w);
    }
  }
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member) {
  return Field<C, M>{key, member};
}

namespace detail {

// Calls fn(field) for the field at run-time index `i`.
template <class Tuple, class Fn, std::size_t... Is>
void with_field_at(const Tuple& fields, std::size_t i, Fn&& fn, std::index_sequence<Is...>) {
  (void)((i == Is ? (fn(std::get<Is>(fields)), true) : false) || ...);
}

}  // namespace detail

template <class C, class... F>
struct Record {
  static constexpr std::size_t kSize = sizeof...(F);
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  using Owner = C;

  std::string_view name;
  std::tuple<F...> fields;
  bool deny_unknown = false;
  bool array_form = true;

  constexpr Record deny_unknown_fields() const {
    Record r = *this;
    r.deny_unknown = true;
    return r;
  }
  constexpr Record without_array_form() const {
    Record r = *this;
    r.array_form = false;
    return r;
  }

  template <class T>
  Result<T> read(const Value& v) const {
    return read_as<T>(v, Expecting{"struct ", name});
  }

  template <class T>
  void write(const T& t, Writer& w) const {
    w.begin_object();
    write_fields(t, w);
    w.end_object();
  }

  // "Name { field: value, ... }" (debug.h).
  template <class T>
  void debug(const T& t, std::string& out) const {
    debug_named(name, t, out);
  }

  // --- the parts the enum descriptions build on ---

  template <class T>
  void debug_named(std::string_view label, const T& t, std::string& out) const {
    out += label;
    if constexpr (kSize > 0) {
      out += " { ";
      bool first = true;
      std::apply(
          [&](const auto&... f) {
            ((out += first ? "" : ", ", first = false, f.debug_member(t, out)), ...);
          },
          fields);
      out += " }";
    }
  }

  template <class T>
  Result<T> read_as(const Value& v, const Expecting& expecting) const {
    static_assert(std::is_base_of_v<C, T>, "the record is read into another type");
    T out{};
    if (v.is_object()) {
      KESTRO_TRY(read_object(std::span<const Member>(v.as_object()), {}, out, expecting));
      return out;
    }
    if (v.is_array() && array_form) {
      KESTRO_TRY(read_array(std::span<const Value>(v.as_array()), out, expecting));
      return out;
    }
    return fail(invalid_type(v, expecting.text()));
  }

  // Reads the members into `out`; a member named `skip_key` (an enum's tag) is passed over.
  template <class T>
  Status read_object(std::span<const Member> members, std::string_view skip_key, T& out,
                     const Expecting& /*unused*/) const {
    std::array<bool, kSize> seen{};
    for (const Member& m : members) {
      const std::size_t i = index_of(m.key);
      if (i == npos) {
        if (!skip_key.empty() && m.key == skip_key) continue;
        if (deny_unknown) {
          const auto names = field_names();
          return fail(unknown_field(m.key, names));
        }
        continue;
      }
      Status status = ok();
      detail::with_field_at(
          fields, i,
          [&](const auto& f) {
            if (seen[i]) {
              status = fail(duplicate_field(f.key));
            } else {
              seen[i] = true;
              status = f.read_into(m.value, out);
            }
          },
          std::index_sequence_for<F...>{});
      KESTRO_TRY(status);
    }
    Status status = ok();
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          (void)((status = seen[i++] ? ok() : f.missing_into(out), status.has_value()) && ...);
        },
        fields);
    return status;
  }

  template <class T>
  Status read_array(std::span<const Value> elements, T& out, const Expecting& expecting) const {
    if (elements.size() > kSize) return fail(length_error(elements.size(), expecting));
    Status status = ok();
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          (void)((status = read_element(f, elements, i++, out, expecting), status.has_value()) &&
                 ...);
        },
        fields);
    return status;
  }

  template <class T>
  void write_fields(const T& t, Writer& w) const {
    std::apply([&](const auto&... f) { (f.write_member(t, w), ...); }, fields);
  }

  std::size_t index_of(std::string_view key) const {
    std::size_t found = npos;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          (void)((f.matches(key) ? (found = i, true) : (++i, false)) || ...);
        },
        fields);
    return found;
  }

  std::array<std::string_view, kSize> field_names() const {
    return std::apply(
        [](const auto&... f) { return std::array<std::string_view, kSize>{f.key...}; }, fields);
  }

 private:
  Error length_error(std::size_t length, const Expecting& expecting) const {
    return invalid_length(length, expecting.text() + " with " + std::to_string(kSize) +
                                      (kSize == 1 ? " element" : " elements"));
  }

  template <class Fd, class T>
  Status read_element(const Fd& f, std::span<const Value> elements, std::size_t i, T& out,
                      const Expecting& expecting) const {
    if (i < elements.size()) return f.read_into(elements[i], out);
    if (f.use_default) return ok();
    return fail(length_error(elements.size(), expecting));
  }
};

template <class C, class... F>
constexpr Record<C, F...> record(std::string_view name, F... fields) {
  static_assert((std::is_base_of_v<typename F::Owner, C> && ...),
                "every field must be a member of the record");
  return Record<C, F...>{name, std::tuple<F...>(fields...)};
}

}  // namespace kestro::json
