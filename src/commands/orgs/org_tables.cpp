/*
 * Runs the whole-table queries and builds in-memory indexes over their rows, so that a grouping
 * can resolve identifiers without a query per entry. The loaders pair a statement with its row
 * decoder and pass on the result unchanged. `load_grouping_tables` combines them and hands the
 * organisations to `OrgLookup`, which owns its rows, whereas `ContainerIndex` only borrows the
 * ones it is given.
 */
#include "commands/orgs/org_tables.h"

#include "db/records/load.h"
#include "db/statements/orgs.h"
#include "db/statements/shares.h"
#include "db/statements/workspaces.h"

namespace kestro::commands {

Result<std::vector<db::OrgRow>> load_all_orgs(db::Connection& connection) {
  return db::load_all_records(connection, db::select_all_orgs(), db::decode_org_row);
}

Result<std::vector<db::WorkspaceRow>> load_joined_workspaces(const db::OrgRow& org,
                                                             db::Connection& connection) {
  return db::load_all_records(connection, db::select_org_workspaces_with_status(org.domain),
                              db::decode_workspace_row);
}

Result<std::vector<db::WorkspaceRow>> load_all_workspaces(db::Connection& connection) {
  return db::load_all_records(connection, db::select_all_workspaces(), db::decode_workspace_row);
}

Result<std::vector<db::ShareRow>> load_all_shares(db::Connection& connection) {
  return db::load_all_records(connection, db::select_all_shares(), db::decode_share_row);
}

// The maps hold positions in `orgs_` rather than pointers, so they stay valid when the lookup is
// moved or copied, as happens on its way into `GroupingTables`. The loop reads `orgs_` because the
// parameter has been moved from.
OrgLookup::OrgLookup(std::vector<db::OrgRow> orgs) : orgs_(std::move(orgs)) {
  for (std::size_t i = 0; i < orgs_.size(); ++i) {
    by_id_.insert_or_assign(orgs_[i].org_id, i);
    by_domain_.insert_or_assign(orgs_[i].domain, i);
  }
}

const db::OrgRow* OrgLookup::by_id(std::string_view org_id) const {
  // The map is keyed by `std::string`, so the view is copied into a temporary key. The returned
  // pointer refers into `orgs_` and must not outlive the lookup.
  const auto it = by_id_.find(std::string(org_id));
  return it == by_id_.end() ? nullptr : &orgs_[it->second];
}

const db::OrgRow* OrgLookup::by_domain(std::string_view domain) const {
  const auto it = by_domain_.find(std::string(domain));
  return it == by_domain_.end() ? nullptr : &orgs_[it->second];
}

const db::OrgRow* OrgLookup::by_parent_org(std::string_view parent_org) const {
  if (const db::OrgRow* org = by_id(parent_org)) return org;
  return by_domain(parent_org);
}

ContainerIndex::ContainerIndex(std::span<const db::WorkspaceRow> workspaces,
                               std::span<const db::ShareRow> shares) {
  // Stores the address of each element, so growing the caller's vector afterwards can leave these
  // pointers dangling, just as destroying it would.
  for (const db::WorkspaceRow& w : workspaces) workspaces_[w.workspace_id] = &w;
  for (const db::ShareRow& s : shares) shares_[s.share_id] = &s;
}

const db::WorkspaceRow* ContainerIndex::workspace(const std::string& workspace_id) const {
  const auto it = workspaces_.find(workspace_id);
  return it == workspaces_.end() ? nullptr : it->second;
}

const db::ShareRow* ContainerIndex::share(const std::string& share_id) const {
  const auto it = shares_.find(share_id);
  return it == shares_.end() ? nullptr : it->second;
}

GroupingTables load_grouping_tables(db::Connection& connection) {
  // Each load falls back separately: if only the shares fail, organisations and workspaces are
  // still filled. The caller cannot tell a failed load from an empty table.
  return GroupingTables{OrgLookup(load_all_orgs(connection).value_or(std::vector<db::OrgRow>{})),
                        load_all_workspaces(connection).value_or(std::vector<db::WorkspaceRow>{}),
                        load_all_shares(connection).value_or(std::vector<db::ShareRow>{})};
}

// Bytes compare as unsigned values, so "Zeta" (90) precedes "alpha" (97), and a name starting with
// "é" (195 in UTF-8) follows both.
bool name_less(std::string_view a, std::string_view b) { return a < b; }

}  // namespace kestro::commands
