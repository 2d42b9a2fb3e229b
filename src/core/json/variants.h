// Enumerations: std::variant types whose alternatives are named variants, and C++ enums
// written as names.
//
// Externally tagged (`external_enum`): a unit variant is the bare string of its name
// ("Pending"); a data variant is an object with one member, the variant's name, whose value is
// the object of its fields ({"Failed":{"reason":"x"}}).
//
//   struct Pending {};
//   struct Failed { std::string reason; };
//   using State = std::variant<Pending, Failed>;
//   constexpr auto json_description(json::Type<State>) {   // in the namespace of Pending
//     return json::external_enum<State>("State",
//         json::unit<Pending>("Pending"),
//         json::variant<Failed>("Failed", json::field("reason", &Failed::reason)));
//   }
//
// Reading accepts beside the written forms: a unit variant as {"Name":null}; a data variant's
// fields in any order or as an array (record.h rules, named "struct variant State::Failed").
// Refused: "unknown variant `X`, expected one of `Pending`, `Failed`" (names in declared
// order); a data variant as a bare string ("invalid type: unit variant, expected struct variant
// State::Failed"); a unit variant with content other than null ("invalid type: map, expected
// unit"); an object with other than one member ("invalid value: map, expected map with a single
// key"); any other value ("invalid type: integer `5`, expected enum State"). A data variant
// without fields (`json::variant<Delete>("Delete")`) is written {"Delete":{}} and is not a unit
// variant: the bare string "Delete" is refused.
//
// Internally tagged (`tagged_enum`): an object whose member `tag` ("type", "action") names the
// variant and whose other members are the variant's fields; {"type":"file","id":...}. Refused:
// no tag ("missing field `type`"), a tag given twice ("duplicate field `type`"), a tag that is
// not a string ("invalid type: integer `1`, expected variant identifier"), an unknown name, any
// value but an object or array ("... expected internally tagged enum Node"). The array form
// holds the tag first, then the fields in order. `json::record_variant<File>("file")` uses the
// record description of File (or of the record a type derives from) as the variant's fields.
//
// Untagged (`untagged`): each alternative's codec is tried in declared order; the first that
// reads wins; if none does, "data did not match any variant of untagged enum Name".
//
// Names (`string_enum`): a C++ enum written as the string of its name; read like a unit-only
// external enum.
//
// Descriptions are constexpr values; reading and writing are stateless and thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/json/codec.h"
#include "core/json/record.h"

namespace kestro::json {

template <class T>
struct IsRecord : std::false_type {};
template <class C, class... F>
struct IsRecord<Record<C, F...>> : std::true_type {};

template <class A>
struct UnitAlt {
  using Type = A;
  static constexpr bool kUnit = true;
  std::string_view name;

  std::string_view debug_label() const { return name; }
};

template <class A, class... F>
struct FieldsAlt {
  using Type = A;
  static constexpr bool kUnit = false;
  std::string_view name;
  Record<A, F...> fields;

  constexpr const Record<A, F...>& record_description() const { return fields; }
  std::string_view debug_label() const { return name; }
  Expecting expecting(std::string_view enum_name) const {
    return Expecting{"struct variant ", enum_name, name};
  }
};

template <class A>
struct RecordAlt {
  using Type = A;
  static constexpr bool kUnit = false;
  std::string_view name;

  static constexpr auto record_description() {
    constexpr auto kDescription = description_of<A>();
    static_assert(IsRecord<std::remove_cv_t<decltype(kDescription)>>::value,
                  "record_variant needs a type described as a record");
    return kDescription;
  }
  Expecting expecting(std::string_view /*enum_name*/) const {
    return Expecting{"struct ", record_description().name};
  }
  std::string_view debug_label() const { return record_description().name; }
};

template <class A>
constexpr UnitAlt<A> unit(std::string_view name) {
  return UnitAlt<A>{name};
}

template <class A, class... F>
constexpr FieldsAlt<A, F...> variant(std::string_view name, F... fields) {
  return FieldsAlt<A, F...>{name, record<A>(name, fields...)};
}

template <class A>
constexpr RecordAlt<A> record_variant(std::string_view name) {
  return RecordAlt<A>{name};
}

namespace detail {

template <class A, class Tuple, std::size_t I = 0>
constexpr std::size_t alternative_index() {
  if constexpr (I == std::tuple_size_v<Tuple>) {
    static_assert(I != std::tuple_size_v<Tuple>, "a variant alternative has no description");
    return I;
  } else if constexpr (std::is_same_v<typename std::tuple_element_t<I, Tuple>::Type, A>) {
    return I;
  } else {
    return alternative_index<A, Tuple, I + 1>();
  }
}

// The variant names in declared order, for "unknown variant" errors.
template <class... Alts>
std::array<std::string_view, sizeof...(Alts)> variant_names(const std::tuple<Alts...>& alts) {
  return std::apply(
      [](const auto&... a) { return std::array<std::string_view, sizeof...(Alts)>{a.name...}; },
      alts);
}

// fn(alt) for the alternative named `name`, or the unknown-variant error.
template <class V, class... Alts, class Fn>
Result<V> with_variant_named(const std::tuple<Alts...>& alts, std::string_view name, Fn&& fn) {
  std::optional<Result<V>> out;
  std::apply(
      [&](const auto&... a) {
        (void)((a.name == name ? (out.emplace(fn(a)), true) : false) || ...);
      },
      alts);
  if (!out) return fail(unknown_variant(name, variant_names(alts)));
  return std::move(*out);
}

}  // namespace detail

template <class V, class... Alts>
struct ExternalEnum {
  std::string_view name;
  std::tuple<Alts...> alts;

  template <class T>
  Result<T> read(const Value& v) const {
    static_assert(std::is_same_v<T, V>);
    if (v.is_string()) {
      return detail::with_variant_named<V>(alts, v.as_string(), [&](const auto& alt) -> Result<V> {
        using Alt = std::decay_t<decltype(alt)>;
        if constexpr (Alt::kUnit) {
          return V(std::in_place_type<typename Alt::Type>);
        } else {
          return fail(invalid_type_text("unit variant", alt.expecting(name).text()));
        }
      });
    }
    if (v.is_object()) {
      const Object& members = v.as_object();
      if (members.size() != 1) return fail(not_single_key_map());
      const Value& content = members[0].value;
      return detail::with_variant_named<V>(alts, members[0].key, [&](const auto& alt) -> Result<V> {
        using Alt = std::decay_t<decltype(alt)>;
        using A = typename Alt::Type;
        if constexpr (Alt::kUnit) {
          if (content.is_null()) return V(std::in_place_type<A>);
          return fail(invalid_type(content, "unit"));
        } else {
          Result<A> a = alt.record_description().template read_as<A>(content, alt.expecting(name));
          if (!a) return fail(std::move(a).error());
          return V(std::in_place_type<A>, std::move(*a));
        }
      });
    }
    return fail(invalid_type(v, "enum " + std::string(name)));
  }

  void write(const V& v, Writer& w) const {
    std::visit(
        [&](const auto& a) {
          using A = std::decay_t<decltype(a)>;
          const auto& alt = std::get<detail::alternative_index<A, std::tuple<Alts...>>()>(alts);
          using Alt = std::decay_t<decltype(alt)>;
          if constexpr (Alt::kUnit) {
            w.string(alt.name);
          } else {
            w.begin_object();
            w.key(alt.name);
            alt.record_description().write(a, w);
            w.end_object();
          }
        },
        v);
  }

  // The variant's name, then its fields in braces (debug.h).
  void debug(const V& v, std::string& out) const {
    std::visit(
        [&](const auto& a) {
          using A = std::decay_t<decltype(a)>;
          const auto& alt = std::get<detail::alternative_index<A, std::tuple<Alts...>>()>(alts);
          using Alt = std::decay_t<decltype(alt)>;
          if constexpr (Alt::kUnit) {
            out += alt.debug_label();
          } else {
            alt.record_description().debug_named(alt.debug_label(), a, out);
          }
        },
        v);
  }
};

template <class V, class... Alts>
constexpr ExternalEnum<V, Alts...> external_enum(std::string_view name, Alts... alts) {
  return ExternalEnum<V, Alts...>{name, std::tuple<Alts...>(alts...)};
}

template <class V, class... Alts>
struct TaggedEnum {
  std::string_view name;
  std::string_view tag;
  std::tuple<Alts...> alts;

  template <class T>
  Result<T> read(const Value& v) const {
    static_assert(std::is_same_v<T, V>);
    if (v.is_object()) {
      const Object& members = v.as_object();
      const Value* tag_value = nullptr;
      for (const Member& m : members) {
        if (m.key != tag) continue;
        if (tag_value != nullptr) return fail(duplicate_field(tag));
        tag_value = &m.value;
      }
      if (tag_value == nullptr) return fail(missing_field(tag));
      if (!tag_value->is_string()) return fail(invalid_type(*tag_value, "variant identifier"));
      return detail::with_variant_named<V>(
          alts, tag_value->as_string(), [&](const auto& alt) -> Result<V> {
            using Alt = std::decay_t<decltype(alt)>;
            using A = typename Alt::Type;
            if constexpr (Alt::kUnit) {
              return V(std::in_place_type<A>);
            } else {
              A out{};
              KESTRO_TRY(alt.record_description().read_object(std::span<const Member>(members), tag,
                                                              out, alt.expecting(name)));
              return V(std::in_place_type<A>, std::move(out));
            }
          });
    }
    if (v.is_array()) {
      const Array& elements = v.as_array();
      if (elements.empty()) return fail(invalid_length(0, expecting_text()));
      if (!elements[0].is_string()) return fail(invalid_type(elements[0], "variant identifier"));
      return detail::with_variant_named<V>(
          alts, elements[0].as_string(), [&](const auto& alt) -> Result<V> {
            using Alt = std::decay_t<decltype(alt)>;
            using A = typename Alt::Type;
            if constexpr (Alt::kUnit) {
              return V(std::in_place_type<A>);
            } else {
              A out{};
              KESTRO_TRY(alt.record_description().read_array(
                  std::span<const Value>(elements).subspan(1), out, alt.expecting(name)));
              return V(std::in_place_type<A>, std::move(out));
            }
          });
    }
    return fail(invalid_type(v, expecting_text()));
  }

  void write(const V& v, Writer& w) const {
    std::visit(
        [&](const auto& a) {
          using A = std::decay_t<decltype(a)>;
          const auto& alt = std::get<detail::alternative_index<A, std::tuple<Alts...>>()>(alts);
          using Alt = std::decay_t<decltype(alt)>;
          w.begin_object();
          w.key(tag);
          w.string(alt.name);
          if constexpr (!Alt::kUnit) alt.record_description().write_fields(a, w);
          w.end_object();
        },
        v);
  }

  void debug(const V& v, std::string& out) const {
    ExternalEnum<V, Alts...>{name, alts}.debug(v, out);
  }

 private:
  std::string expecting_text() const { return "internally tagged enum " + std::string(name); }
};

template <class V, class... Alts>
constexpr TaggedEnum<V, Alts...> tagged_enum(std::string_view name, std::string_view tag,
                                             Alts... alts) {
  return TaggedEnum<V, Alts...>{name, tag, std::tuple<Alts...>(alts...)};
}

template <class V>
struct Untagged {
  std::string_view name;

  template <class T>
  Result<T> read(const Value& v) const {
    static_assert(std::is_same_v<T, V>);
    return try_from<0>(v);
  }

  void write(const V& v, Writer& w) const {
    std::visit([&](const auto& a) { Codec<std::decay_t<decltype(a)>>::write(a, w); }, v);
  }

  void debug(const V& v, std::string& out) const {
    std::visit([&](const auto& a) { append_debug(out, a); }, v);
  }

 private:
  template <std::size_t I>
  Result<V> try_from(const Value& v) const {
    if constexpr (I == std::variant_size_v<V>) {
      return fail(untagged_mismatch(name));
    } else {
      using A = std::variant_alternative_t<I, V>;
      Result<A> a = Codec<A>::read(v);
      // Built in place: moving a temporary variant here trips a false maybe-uninitialized
      // warning in g++ 12.
      if (a) return Result<V>(tl::in_place, std::in_place_index<I>, std::move(*a));
      return try_from<I + 1>(v);
    }
  }
};

template <class V>
constexpr Untagged<V> untagged(std::string_view name) {
  return Untagged<V>{name};
}

template <class E, std::size_t N>
struct StringEnum {
  std::string_view name;
  std::array<std::pair<E, std::string_view>, N> names;

  template <class T>
  Result<T> read(const Value& v) const {
    static_assert(std::is_same_v<T, E>);
    if (v.is_string()) return by_name(v.as_string());
    if (v.is_object()) {
      const Object& members = v.as_object();
      if (members.size() != 1) return fail(not_single_key_map());
      if (!members[0].value.is_null()) {
        // An unknown name is reported before the content, as for the other enums.
        KESTRO_TRY(by_name(members[0].key));
        return fail(invalid_type(members[0].value, "unit"));
      }
      return by_name(members[0].key);
    }
    return fail(invalid_type(v, "enum " + std::string(name)));
  }

  void write(E e, Writer& w) const {
    if (auto n = name_of(e)) {
      w.string(*n);
    } else {
      w.null();  // a value outside the declared enumerators
    }
  }

  void debug(E e, std::string& out) const {
    if (auto n = name_of(e)) {
      out += *n;
    } else {
      out += "?";
    }
  }

  constexpr std::optional<std::string_view> name_of(E e) const {
    for (const auto& [value, text] : names) {
      if (value == e) return text;
    }
    return std::nullopt;
  }

 private:
  Result<E> by_name(std::string_view n) const {
    for (const auto& [value, text] : names) {
      if (text == n) return value;
    }
    std::array<std::string_view, N> list{};
    for (std::size_t i = 0; i < N; ++i) list[i] = names[i].second;
    return fail(unknown_variant(n, list));
  }
};

template <class E, std::size_t N>
constexpr StringEnum<E, N> string_enum(std::string_view name,
                                       const std::pair<E, std::string_view> (&names)[N]) {
  StringEnum<E, N> out{name, {}};
  for (std::size_t i = 0; i < N; ++i) out.names[i] = names[i];
  return out;
}

}  // namespace kestro::json
