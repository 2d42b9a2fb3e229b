// Which container a node sync ran for: a workspace or a share, with the service's identifier.
//
// The text form is what log fields that carry containers show: the variant name and the
// identifier quoted with backslash escapes between parentheses (`Workspace("ws-1")`); a list
// is written between square brackets, separated by ", " (`[Workspace("a"), Share("b")]`).
//
// Plain values and pure functions; any thread.
#pragma once

#include <span>
#include <string>

namespace kestro::sync {

struct ContainerKind {
  enum class Type { Workspace, Share };

  Type type = Type::Workspace;
  std::string id;

  static ContainerKind workspace(std::string id) { return {Type::Workspace, std::move(id)}; }
  static ContainerKind share(std::string id) { return {Type::Share, std::move(id)}; }

  bool is_workspace() const { return type == Type::Workspace; }

  friend bool operator==(const ContainerKind&, const ContainerKind&) = default;
};

std::string to_string(const ContainerKind& kind);
std::string to_string(std::span<const ContainerKind> kinds);

}  // namespace kestro::sync
