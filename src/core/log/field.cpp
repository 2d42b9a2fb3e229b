/*
 * Renders field values as plain text, choosing the form by the type the variant holds.
 */
#include "core/log/field.h"

#include <fmt/format.h>

#include "core/error/error.h"

namespace kestro::log {

std::string to_text(const FieldValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<V, bool>) {
          return v ? "true" : "false";
        } else {
          return fmt::format("{}", v);
        }
      },
      value);
}

namespace detail {

// Defined here so that field.h needs only a forward declaration of `Error`.
std::string error_text(const Error& error) { return error.chain(); }

}  // namespace detail
}  // namespace kestro::log
