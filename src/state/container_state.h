// Per-container pause and billing state, and the container -> organisation maps that let a
// workspace or share inherit its organisation's state. In memory only.
//
// `ContainerState` owns three maps, each behind its own reader-writer lock: the status map
// (`ContainerKey` -> `ContainerStatus`), workspace -> organisation and share -> organisation.
// No operation ever holds two of these locks at once: the gates read the hierarchy map,
// release it, then read the status map. Seeding replaces one hierarchy map under one write
// hold, so readers see the old or the new complete map.
//
// Threads: every member may be called from any thread. Nothing fails: the seeders log a failed
// query at ERROR (target "kestro_desktop_lib::state::container_state") and go on.
#pragma once

#include <cstddef>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/sqlite/connection.h"
#include "state/billing_error.h"

namespace kestro::state {

enum class ContainerKind { Org, Workspace, Share };

struct ContainerKey {
  ContainerKind kind = ContainerKind::Org;
  std::string id;

  friend bool operator==(const ContainerKey&, const ContainerKey&) = default;
};

struct ContainerKeyHash {
  std::size_t operator()(const ContainerKey& key) const;
};

// A container without an entry has the default status: no billing error, not paused.
struct ContainerStatus {
  std::optional<BillingError> billing_error;
  bool paused = false;

  // Paused or carrying a billing error.
  bool blocks() const { return paused || billing_error.has_value(); }

  friend bool operator==(const ContainerStatus&, const ContainerStatus&) = default;
};

class ContainerState {
 public:
  ContainerState() = default;
  ContainerState(const ContainerState&) = delete;
  ContainerState& operator=(const ContainerState&) = delete;

  // Create the default entry when missing, then set the one field.
  void set_container_paused(const ContainerKey& key, bool paused);
  // `error` none clears the container's billing error (a listing that completed).
  void set_container_billing_error(const ContainerKey& key, std::optional<BillingError> error);
  // Forgets every billing error; pause marks stay.
  void clear_billing_errors();

  std::optional<BillingError> get_billing_error(const ContainerKey& key) const;
  // The entry, when one exists.
  std::optional<ContainerStatus> get_container_status(const ContainerKey& key) const;

  // Whether the container's own entry or its organisation's entry is paused or carries a
  // billing error. An organisation is checked on its own entry only.
  bool is_container_upload_blocked(ContainerKind kind, std::string_view id) const;
  // The sync gates: refused on the same rule as the upload check (own entry, then the
  // organisation's through the hierarchy map).
  bool is_workspace_sync_allowed(std::string_view workspace_id) const;
  bool is_share_sync_allowed(std::string_view share_id) const;

  // The organisation a workspace or share belongs to, as last seeded.
  std::optional<std::string> org_of(ContainerKind kind, std::string_view id) const;

  // Rebuilds both hierarchy maps from `orgs`, `workspaces` and `shares`.
  void seed_container_hierarchy(db::Connection& conn);
  // Marks every organisation whose `paused` column is true as paused here.
  void seed_paused_orgs(db::Connection& conn);
  // Empties all three maps (logout).
  void clear_container_state();

  // Whether the local mirror is known to lack part of what the service holds: a container
  // whose last node sync could not list its whole tree (a listing failed), or the account's
  // lists (`kAccountLists`) when the last cycle could not read one of them. Set and cleared by
  // the sync after each node sync and cycle; cleared whole by `clear_container_state`.
  static inline const ContainerKey kAccountLists{ContainerKind::Org, ""};
  void set_mirror_incomplete(const ContainerKey& key, bool incomplete);
  bool is_mirror_incomplete() const;
  std::vector<ContainerKey> incomplete_mirrors() const;

 private:
  using OrgMap = std::unordered_map<std::string, std::string>;

  bool blocked(ContainerKind kind, std::string_view id) const;

  mutable std::shared_mutex incomplete_mutex_;
  std::unordered_set<ContainerKey, ContainerKeyHash> incomplete_;
  mutable std::shared_mutex status_mutex_;
  std::unordered_map<ContainerKey, ContainerStatus, ContainerKeyHash> status_;
  mutable std::shared_mutex workspace_orgs_mutex_;
  OrgMap workspace_orgs_;
  mutable std::shared_mutex share_orgs_mutex_;
  OrgMap share_orgs_;
};

}  // namespace kestro::state
