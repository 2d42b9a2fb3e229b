// The transfer screen's answer: the last seven days of `transfer_history`, grouped by
// organisation and by workspace or share, and the shares shared with the user that belong to
// no known organisation. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"

namespace kestro::commands {

// One history row as the frontend receives it. entry_of in transfer_activity.cpp fills it by
// position, so a field added or moved here needs the same change there, and a new one also needs
// an entry in json_description.
struct TransferHistoryEntry {
  std::int32_t id = 0;
  std::string direction;
  std::string status;
  std::string file_name;
  std::int64_t file_size = 0;
  // When both ids are set, group_transfers goes by this one; a row with neither id appears in no
  // group.
  std::optional<std::string> workspace_id;
  std::optional<std::string> share_id;
  std::optional<std::string> error_message;
  std::string created_at;
  std::optional<std::string> operation_type;
  std::optional<std::string> old_file_name;

  friend bool operator==(const TransferHistoryEntry&, const TransferHistoryEntry&) = default;

  // The quoted names are the JSON keys, separate from the C++ member names: renaming a member
  // leaves the output as it is, while changing a string changes what the frontend has to read.
  static constexpr auto json_description() {
    using T = TransferHistoryEntry;
    return json::record<T>(
        "TransferHistoryEntry", json::field("id", &T::id), json::field("direction", &T::direction),
        json::field("status", &T::status), json::field("file_name", &T::file_name),
        json::field("file_size", &T::file_size), json::field("workspace_id", &T::workspace_id),
        json::field("share_id", &T::share_id), json::field("error_message", &T::error_message),
        json::field("created_at", &T::created_at),
        json::field("operation_type", &T::operation_type),
        json::field("old_file_name", &T::old_file_name));
  }
};

// Serves workspaces and shares alike; the list that holds the group tells which kind of id
// container_id is.
struct ContainerTransferGroup {
  std::string container_id;
  std::string container_name;
  // group_transfers opens a container only to append an entry to it, so a workspace or share
  // without recent transfers has no group.
  std::vector<TransferHistoryEntry> entries;

  friend bool operator==(const ContainerTransferGroup&, const ContainerTransferGroup&) = default;

  static constexpr auto json_description() {
    using C = ContainerTransferGroup;
    return json::record<C>("ContainerTransferGroup", json::field("container_id", &C::container_id),
                           json::field("container_name", &C::container_name),
                           json::field("entries", &C::entries));
  }
};

// An organisation is entered only while a row is being filed under it, so one of the two lists may
// be empty while the other holds that row's container.
struct OrgTransferGroup {
  std::string org_id;
  std::string org_name;
  std::vector<ContainerTransferGroup> workspaces;
  std::vector<ContainerTransferGroup> shares;

  friend bool operator==(const OrgTransferGroup&, const OrgTransferGroup&) = default;

  static constexpr auto json_description() {
    using O = OrgTransferGroup;
    return json::record<O>("OrgTransferGroup", json::field("org_id", &O::org_id),
                           json::field("org_name", &O::org_name),
                           json::field("workspaces", &O::workspaces),
                           json::field("shares", &O::shares));
  }
};

struct TransferActivityResponse {
  std::vector<OrgTransferGroup> orgs;
  // Holds shares that have no record or name no parent organisation. A share whose parent_org
  // matches no organisation is dropped and does not appear here.
  std::vector<ContainerTransferGroup> shared_with_me;

  friend bool operator==(const TransferActivityResponse&,
                         const TransferActivityResponse&) = default;

  static constexpr auto json_description() {
    using T = TransferActivityResponse;
    return json::record<T>("TransferActivityResponse", json::field("orgs", &T::orgs),
                           json::field("shared_with_me", &T::shared_with_me));
  }
};

}  // namespace kestro::commands
