/*
 * Converts between the item identifiers exchanged with the system and a kind plus an id. The
 * builders put a fixed prefix before an id and the parser strips it again through a prefix table,
 * so a prefix is written in two places that must agree, or an item can no longer be looked up from
 * its own identifier. The code keeps no state.
 */
#include "extension/identifiers.h"

#include <array>
#include <utility>

#include "platform/fileprovider/domain.h"

namespace kestro::extension {

namespace {

// Each prefix ends in its colon, so none is the start of another ("ws:" does not match "wsf:9")
// and the order of the rows has no effect.
constexpr std::array<std::pair<std::string_view, Kind>, 8> kPrefixes = {{
    {"org:", Kind::Org},
    {"ws:", Kind::Workspace},
    {"wsf:", Kind::WorkspaceFolder},
    {"wsfile:", Kind::WorkspaceFile},
    {"share:", Kind::Share},
    {"shf:", Kind::ShareFolder},
    {"shfile:", Kind::ShareFile},
    {"ignored:", Kind::Ignored},
}};

std::string joined(std::string_view prefix, std::string_view id) {
  std::string out;
  out.reserve(prefix.size() + id.size());
  out.append(prefix);
  out.append(id);
  return out;
}

}  // namespace

ParsedIdentifier parse_item_identifier(std::string_view identifier) {
  if (identifier == platform::fileprovider::kRootContainerItemIdentifier) return {Kind::Root, {}};
  if (identifier == platform::fileprovider::kWorkingSetContainerItemIdentifier)
    return {Kind::WorkingSet, {}};
  if (identifier == kSharesIdentifier) return {Kind::Shares, {}};
  for (const auto& [prefix, kind] : kPrefixes) {
    if (identifier.starts_with(prefix)) {
      // The payload is dropped here, so all ignored identifiers parse to equal values.
      if (kind == Kind::Ignored) return {Kind::Ignored, {}};
      return {kind, std::string(identifier.substr(prefix.size()))};
    }
  }
  return {Kind::Unknown, {}};
}

std::string org_identifier(std::string_view org_id) { return joined("org:", org_id); }
std::string workspace_identifier(std::string_view workspace_id) {
  return joined("ws:", workspace_id);
}
std::string share_identifier(std::string_view share_id) { return joined("share:", share_id); }
std::string workspace_folder_identifier(std::string_view folder_id) {
  return joined("wsf:", folder_id);
}
std::string workspace_file_identifier(std::string_view file_id) {
  return joined("wsfile:", file_id);
}
std::string share_folder_identifier(std::string_view folder_id) {
  return joined("shf:", folder_id);
}
std::string share_file_identifier(std::string_view file_id) { return joined("shfile:", file_id); }

// A top-level row names its container as parent: workspace "7" with parent "7" gives "ws:7", with
// parent "9" it gives "wsf:9".
std::string workspace_node_parent_identifier(std::string_view workspace_id,
                                             std::string_view parent) {
  return parent == workspace_id ? workspace_identifier(workspace_id)
                                : workspace_folder_identifier(parent);
}

std::string share_node_parent_identifier(std::string_view share_id, std::string_view parent) {
  return parent == share_id ? share_identifier(share_id) : share_folder_identifier(parent);
}

}  // namespace kestro::extension
