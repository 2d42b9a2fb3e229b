// Whole-table loads of the local organisations, workspaces and shares, and the one rule by
// which both activity groupings find the organisation a share belongs to.
//
// Loads answer the rows in the database's order or the database's error. `OrgLookup` indexes
// organisations by identifier and by domain (a later row wins a repeated key); a share's
// `parent_org` names an organisation by its identifier first, else by its domain.
// `ContainerIndex` finds workspaces and shares by identifier (a later row wins); it points into
// the rows it was built from, which must outlive it. `load_grouping_tables` loads all three
// tables for a grouping, a table that cannot be loaded counting as empty.
//
// Threads: the thread that holds the connection; the lookup is a plain value.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error/error.h"
#include "db/records/org_row.h"
#include "db/records/share_row.h"
#include "db/records/workspace_row.h"
#include "db/sqlite/connection.h"

namespace kestro::commands {

Result<std::vector<db::OrgRow>> load_all_orgs(db::Connection& connection);
// The joined workspaces of one organisation (its domain).
Result<std::vector<db::WorkspaceRow>> load_joined_workspaces(const db::OrgRow& org,
                                                             db::Connection& connection);
Result<std::vector<db::WorkspaceRow>> load_all_workspaces(db::Connection& connection);
Result<std::vector<db::ShareRow>> load_all_shares(db::Connection& connection);

class OrgLookup {
 public:
  explicit OrgLookup(std::vector<db::OrgRow> orgs);

  const db::OrgRow* by_id(std::string_view org_id) const;
  const db::OrgRow* by_domain(std::string_view domain) const;
  // The organisation a share's `parent_org` names: by identifier, then by domain.
  const db::OrgRow* by_parent_org(std::string_view parent_org) const;

 private:
  std::vector<db::OrgRow> orgs_;
  std::unordered_map<std::string, std::size_t> by_id_;
  std::unordered_map<std::string, std::size_t> by_domain_;
};

class ContainerIndex {
 public:
  ContainerIndex(std::span<const db::WorkspaceRow> workspaces,
                 std::span<const db::ShareRow> shares);

  const db::WorkspaceRow* workspace(const std::string& workspace_id) const;
  const db::ShareRow* share(const std::string& share_id) const;

 private:
  std::unordered_map<std::string, const db::WorkspaceRow*> workspaces_;
  std::unordered_map<std::string, const db::ShareRow*> shares_;
};

struct GroupingTables {
  OrgLookup orgs;
  std::vector<db::WorkspaceRow> workspaces;
  std::vector<db::ShareRow> shares;
};
GroupingTables load_grouping_tables(db::Connection& connection);

// Ascending by the UTF-8 bytes (upper-case before lower-case, a prefix before longer names).
bool name_less(std::string_view a, std::string_view b);

}  // namespace kestro::commands
