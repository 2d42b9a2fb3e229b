/*
 * Renders containers as text for log fields, with the list form built from the single form.
 */
#include "sync/nodes/container_kind.h"

#include "core/json/errors.h"

namespace kestro::sync {

std::string to_string(const ContainerKind& kind) {
  std::string out = kind.is_workspace() ? "Workspace(" : "Share(";
  out += json::debug_quoted(kind.id);
  out += ')';
  return out;
}

std::string to_string(std::span<const ContainerKind> kinds) {
  std::string out = "[";
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    // The separator precedes every element but the first; an empty list gives "[]".
    if (i > 0) out += ", ";
    out += to_string(kinds[i]);
  }
  out += ']';
  return out;
}

}  // namespace kestro::sync
