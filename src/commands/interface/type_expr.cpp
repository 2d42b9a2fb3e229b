/*
 * Renders a type expression as text, recursing through `inner`, so a nullable list of text reads
 * "nullable list of text". Nullable and list kinds must have a non-null `inner`, because it is
 * dereferenced without a check.
 */
#include "commands/interface/type_expr.h"

namespace kestro::commands {

std::string TypeExpr::describe() const {
  switch (kind) {
    case Kind::kText:
      return "text";
    case Kind::kBoolean:
      return "boolean";
    case Kind::kI32:
      return "i32";
    case Kind::kI64:
      return "i64";
    case Kind::kU32:
      return "u32";
    case Kind::kUsize:
      return "usize";
    case Kind::kF64:
      return "f64";
    case Kind::kNullable:
      return "nullable " + inner->describe();
    case Kind::kList:
      return "list of " + inner->describe();
    case Kind::kNothing:
      return "nothing";
    case Kind::kNamed:
      return std::string(name);
  }
  return "nothing";
}

}  // namespace kestro::commands
