/*
 * Decides whether a workspace or share may sync or upload by combining two lookups: the
 * container's organisation, then the status entries of both. Seeding fills the organisation maps
 * and the pause marks from the database, while setters change single status entries at run time.
 * The gates read only memory, so before seeding a workspace or share is judged on its own entry
 * alone. A separate set records containers whose mirror is incomplete and has no influence on the
 * gates.
 */
#include "state/container_state.h"

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "core/log/log.h"
#include "db/records/load.h"
#include "db/records/projections.h"
#include "db/sql/run.h"
#include "db/statements/orgs.h"
#include "db/statements/shares.h"
#include "db/statements/workspaces.h"

namespace kestro::state {

namespace {

constexpr std::string_view kTarget = "kestro_desktop_lib::state::container_state";

}  // namespace

std::size_t ContainerKeyHash::operator()(const ContainerKey& key) const {
  const std::size_t kind = static_cast<std::size_t>(key.kind);
  // Mixing in the kind separates equal ids of different kinds: Org is 0 and leaves the id's hash
  // as it is, while Workspace (1) and Share (2) each flip a different bit pattern.
  return std::hash<std::string>{}(key.id) ^ (kind * 0x9e3779b97f4a7c15ULL);
}

void ContainerState::set_container_paused(const ContainerKey& key, bool paused) {
  std::unique_lock lock(status_mutex_);
  status_[key].paused = paused;
}

void ContainerState::set_container_billing_error(const ContainerKey& key,
                                                 std::optional<BillingError> error) {
  std::unique_lock lock(status_mutex_);
  // The subscript creates a missing entry even when `error` is none, so `get_container_status`
  // then answers a default status instead of none.
  status_[key].billing_error = std::move(error);
}

void ContainerState::clear_billing_errors() {
  std::unique_lock lock(status_mutex_);
  for (auto& [key, status] : status_) status.billing_error.reset();
}

std::optional<BillingError> ContainerState::get_billing_error(const ContainerKey& key) const {
  std::shared_lock lock(status_mutex_);
  const auto it = status_.find(key);
  if (it == status_.end()) return std::nullopt;
  return it->second.billing_error;
}

std::optional<ContainerStatus> ContainerState::get_container_status(const ContainerKey& key) const {
  std::shared_lock lock(status_mutex_);
  const auto it = status_.find(key);
  if (it == status_.end()) return std::nullopt;
  return it->second;
}

// Answers with a copy, so the result stays valid after the hold ends and a reseed replaces the
// map. An Org kind yields none, which makes `blocked` check an organisation on its own entry only.
std::optional<std::string> ContainerState::org_of(ContainerKind kind, std::string_view id) const {
  const auto find_in = [&](std::shared_mutex& mutex,
                           const OrgMap& map) -> std::optional<std::string> {
    std::shared_lock lock(mutex);
    const auto it = map.find(std::string(id));
    if (it == map.end()) return std::nullopt;
    return it->second;
  };
  switch (kind) {
    case ContainerKind::Workspace:
      return find_in(workspace_orgs_mutex_, workspace_orgs_);
    case ContainerKind::Share:
      return find_in(share_orgs_mutex_, share_orgs_);
    case ContainerKind::Org:
      break;
  }
  return std::nullopt;
}

bool ContainerState::blocked(ContainerKind kind, std::string_view id) const {
  // The hierarchy hold is released inside org_of before the status hold is taken.
  const std::optional<std::string> org = org_of(kind, id);
  std::shared_lock lock(status_mutex_);
  const auto own = status_.find(ContainerKey{kind, std::string(id)});
  if (own != status_.end() && own->second.blocks()) return true;
  // Reached when the container itself does not block. Example: workspace "w1" has no entry but
  // maps to "o1", and "o1" is paused, so the answer is true; without the mapping it would be
  // false.
  if (org) {
    const auto parent = status_.find(ContainerKey{ContainerKind::Org, *org});
    if (parent != status_.end() && parent->second.blocks()) return true;
  }
  return false;
}

bool ContainerState::is_container_upload_blocked(ContainerKind kind, std::string_view id) const {
  return blocked(kind, id);
}

bool ContainerState::is_workspace_sync_allowed(std::string_view workspace_id) const {
  return !blocked(ContainerKind::Workspace, workspace_id);
}

bool ContainerState::is_share_sync_allowed(std::string_view share_id) const {
  return !blocked(ContainerKind::Share, share_id);
}

void ContainerState::seed_container_hierarchy(db::Connection& conn) {
  // Workspaces name their organisation by domain, so this index translates the domain to an id;
  // shares carry the id directly and skip it. If the query fails the index stays empty, and every
  // workspace ends up without an organisation.
  OrgMap org_by_domain;
  if (auto orgs = db::load_all_records(conn, db::select_org_domains(), db::decode_text_pair_row)) {
    for (auto& [domain, org_id] : *orgs) org_by_domain[std::move(domain)] = std::move(org_id);
  } else {
    KESTRO_LOG_ERROR(kTarget, "Failed to query orgs for hierarchy seeding",
                     log::field("error", orgs.error()));
  }

  {
    // Taken before the clear and kept through the query and the refill, so a gate waits here
    // rather than reading an emptied map and missing a paused organisation.
    std::unique_lock lock(workspace_orgs_mutex_);
    workspace_orgs_.clear();
    auto rows = db::load_all_records(conn, db::select_workspace_org_domains(),
                                     db::decode_text_and_optional_text_row);
    if (rows) {
      for (auto& [workspace_id, org_domain] : *rows) {
        if (!org_domain) continue;
        const auto org = org_by_domain.find(*org_domain);
        // A domain that matches no known organisation leaves the workspace unmapped, the same
        // result as a NULL domain.
        if (org != org_by_domain.end()) workspace_orgs_[std::move(workspace_id)] = org->second;
      }
    } else {
      // A half-read answer must not leave a partial map.
      workspace_orgs_.clear();
      KESTRO_LOG_ERROR(kTarget, "Failed to query workspaces for hierarchy seeding",
                       log::field("error", rows.error()));
    }
  }

  {
    std::unique_lock lock(share_orgs_mutex_);
    // Clearing ahead of the query means that a failed one leaves the map empty, with no mapping
    // from an earlier seed surviving.
    share_orgs_.clear();
    auto rows = db::load_all_records(conn, db::select_share_parent_orgs(),
                                     db::decode_text_and_optional_text_row);
    if (rows) {
      for (auto& [share_id, parent_org] : *rows) {
        // An empty parent organisation names none: the share has no organisation.
        if (parent_org && !parent_org->empty()) {
          share_orgs_[std::move(share_id)] = std::move(*parent_org);
        }
      }
    } else {
      KESTRO_LOG_ERROR(kTarget, "Failed to query shares for hierarchy seeding",
                       log::field("error", rows.error()));
    }
  }
}

// Only raises marks: an organisation the query does not return keeps the mark it already has. Each
// id takes its own short hold through `set_container_paused`, so readers can see some of the marks
// before the rest.
void ContainerState::seed_paused_orgs(db::Connection& conn) {
  auto ids = db::load_all_records(conn, db::select_paused_org_ids(), db::decode_text_row);
  if (!ids) {
    KESTRO_LOG_ERROR(kTarget, "Failed to seed paused orgs", log::field("error", ids.error()));
    return;
  }
  for (std::string& id : *ids)
    set_container_paused(ContainerKey{ContainerKind::Org, std::move(id)}, true);
}

// Repeating a call is harmless, since inserting a present key or erasing an absent one changes
// nothing.
void ContainerState::set_mirror_incomplete(const ContainerKey& key, bool incomplete) {
  std::unique_lock lock(incomplete_mutex_);
  if (incomplete) {
    incomplete_.insert(key);
  } else {
    incomplete_.erase(key);
  }
}

bool ContainerState::is_mirror_incomplete() const {
  std::shared_lock lock(incomplete_mutex_);
  return !incomplete_.empty();
}

std::vector<ContainerKey> ContainerState::incomplete_mirrors() const {
  std::shared_lock lock(incomplete_mutex_);
  // A snapshot in no particular order; the set may change as soon as the hold ends.
  return {incomplete_.begin(), incomplete_.end()};
}

// The holds follow one another and never overlap, so a concurrent reader may find the statuses
// gone while the organisation maps are still filled.
void ContainerState::clear_container_state() {
  {
    std::unique_lock lock(incomplete_mutex_);
    incomplete_.clear();
  }
  {
    std::unique_lock lock(status_mutex_);
    status_.clear();
  }
  {
    std::unique_lock lock(workspace_orgs_mutex_);
    workspace_orgs_.clear();
  }
  std::unique_lock lock(share_orgs_mutex_);
  share_orgs_.clear();
}

}  // namespace kestro::state
