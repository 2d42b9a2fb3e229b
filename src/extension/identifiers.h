// The item identifiers of the domain: how each kind of item is written and how a text the
// system hands back is read (`parse_item_identifier`). Matching is exact and case-sensitive;
// the payload is the rest of the text after its prefix, unchanged (possibly empty, possibly
// holding colons). Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "db/records/node_rows.h"
#include "db/records/org_row.h"
#include "db/records/share_row.h"
#include "db/records/workspace_row.h"

namespace kestro::extension {

struct ParsedIdentifier {
  enum class Kind {
    Root,
    WorkingSet,
    Org,
    Workspace,
    WorkspaceFolder,
    WorkspaceFile,
    Shares,
    Share,
    ShareFolder,
    ShareFile,
    Ignored,
    Unknown,
  };
  Kind kind = Kind::Unknown;
  std::string id;  // the payload of Org to ShareFile; empty otherwise

  friend bool operator==(const ParsedIdentifier&, const ParsedIdentifier&) = default;
};
using Kind = ParsedIdentifier::Kind;

inline constexpr std::string_view kSharesIdentifier = "shares";

ParsedIdentifier parse_item_identifier(std::string_view identifier);

std::string org_identifier(std::string_view org_id);
std::string workspace_identifier(std::string_view workspace_id);
std::string share_identifier(std::string_view share_id);
// A node's identifier and its parent's: the container's identifier when the row's parent is
// the container itself (the top level), else the parent folder's.
std::string workspace_folder_identifier(std::string_view folder_id);
std::string workspace_file_identifier(std::string_view file_id);
std::string share_folder_identifier(std::string_view folder_id);
std::string share_file_identifier(std::string_view file_id);
std::string workspace_node_parent_identifier(std::string_view workspace_id,
                                             std::string_view parent);
std::string share_node_parent_identifier(std::string_view share_id, std::string_view parent);

}  // namespace kestro::extension
