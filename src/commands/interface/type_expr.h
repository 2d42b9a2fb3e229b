// How a command argument, a command result or a record field is typed, as the frontend's
// contract describes it: text, boolean, the number kinds, nullable X, list of X, nothing, or a
// reference to a named type (by name; the named types themselves are described once, in
// commands/dispatch/type_descriptions.h).
//
// Constant data only: type expressions are constexpr values that point at other constexpr
// values, so the command table is built at compile time. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestro::commands {

struct TypeExpr {
  enum class Kind : std::uint8_t {
    kText,
    kBoolean,
    kI32,
    kI64,
    kU32,
    kUsize,
    kF64,
    kNullable,
    kList,
    kNothing,
    kNamed,
  };
  Kind kind = Kind::kNothing;
  const TypeExpr* inner = nullptr;  // kNullable, kList
  std::string_view name = {};       // kNamed

  // "text", "nullable text", "list of OrgInfo", "nullable CreditUsage".
  std::string describe() const;
};

namespace type {
inline constexpr TypeExpr text{TypeExpr::Kind::kText};
inline constexpr TypeExpr boolean{TypeExpr::Kind::kBoolean};
inline constexpr TypeExpr i32{TypeExpr::Kind::kI32};
inline constexpr TypeExpr i64{TypeExpr::Kind::kI64};
inline constexpr TypeExpr u32{TypeExpr::Kind::kU32};
inline constexpr TypeExpr usize{TypeExpr::Kind::kUsize};
inline constexpr TypeExpr f64{TypeExpr::Kind::kF64};
inline constexpr TypeExpr nothing{TypeExpr::Kind::kNothing};
constexpr TypeExpr nullable(const TypeExpr& inner) {
  return TypeExpr{TypeExpr::Kind::kNullable, &inner};
}
constexpr TypeExpr list(const TypeExpr& inner) { return TypeExpr{TypeExpr::Kind::kList, &inner}; }
constexpr TypeExpr named(std::string_view name) {
  return TypeExpr{TypeExpr::Kind::kNamed, nullptr, name};
}
}  // namespace type

}  // namespace kestro::commands
