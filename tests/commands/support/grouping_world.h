// The groupings' world as plain rows: organisations, workspaces and shares, and every placed
// entry of a grouped answer as "<where>:<entry>".
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/activity/activity_grouping.h"
#include "commands/sync_activity/transfer_activity.h"

namespace kestro::commands {

using Text = std::optional<std::string>;

// Acme (o1, domain "acme") and beta (o2, domain "beta-org"); workspace w1 "Design" of acme,
// w2 "Orphan" without a domain, w3 "Lost" of an unknown domain; shares s1 "By id" (parent o1),
// s2 "By domain" (parent "beta-org"), s3 "Loose" (no parent), s4 "Nowhere" (parent unknown).
struct World {
  OrgLookup orgs{{org("o1", "acme", "Acme"), org("o2", "beta-org", "beta")}};
  std::vector<db::WorkspaceRow> workspaces{workspace("w1", "Design", "acme"),
                                           workspace("w2", "Orphan", std::nullopt),
                                           workspace("w3", "Lost", "gone")};
  std::vector<db::ShareRow> shares{share("s1", "By id", "o1"), share("s2", "By domain", "beta-org"),
                                   share("s3", "Loose", std::nullopt),
                                   share("s4", "Nowhere", "nobody")};

  static db::OrgRow org(std::string id, std::string domain, std::string name) {
    db::OrgRow row;
    row.org_id = std::move(id);
    row.domain = std::move(domain);
    row.name = std::move(name);
    return row;
  }
  static db::WorkspaceRow workspace(std::string id, std::string name, Text domain) {
    db::WorkspaceRow row;
    row.workspace_id = std::move(id);
    row.name = std::move(name);
    row.org_domain = std::move(domain);
    return row;
  }
  static db::ShareRow share(std::string id, std::string title, Text parent_org) {
    db::ShareRow row;
    row.share_id = std::move(id);
    row.title = std::move(title);
    row.parent_org = std::move(parent_org);
    return row;
  }
};

// Every placed entry as "<where>:<entry>", "<where>" being "Org/workspaces/Name",
// "Org/shares/Name", "shared/Name" or "other".
inline std::vector<std::string> placements(const TransferActivityResponse& r) {
  std::vector<std::string> out;
  for (const OrgTransferGroup& g : r.orgs) {
    for (const auto& c : g.workspaces)
      for (const auto& e : c.entries)
        out.push_back(g.org_name + "/workspaces/" + c.container_name + ":" + e.file_name);
    for (const auto& c : g.shares)
      for (const auto& e : c.entries)
        out.push_back(g.org_name + "/shares/" + c.container_name + ":" + e.file_name);
  }
  for (const auto& c : r.shared_with_me)
    for (const auto& e : c.entries) out.push_back("shared/" + c.container_name + ":" + e.file_name);
  return out;
}

inline std::vector<std::string> placements(const ActivityResponse& r) {
  std::vector<std::string> out;
  for (const OrgActivityGroup& g : r.orgs) {
    for (const auto& c : g.workspaces)
      for (const auto& e : c.entries)
        out.push_back(g.org_name + "/workspaces/" + c.container_name + ":" + *e.event_id);
    for (const auto& c : g.shares)
      for (const auto& e : c.entries)
        out.push_back(g.org_name + "/shares/" + c.container_name + ":" + *e.event_id);
  }
  for (const auto& e : r.other) out.push_back("other:" + *e.event_id);
  return out;
}

}  // namespace kestro::commands
