// The transfer screen: the last seven days of `transfer_history` (older rows are pruned first),
// grouped by organisation and by workspace or share, with the shares that belong to no
// organisation under "shared with me".
//
// A workspace transfer is placed when its workspace and that workspace's organisation are
// known, else left out. A share transfer goes under its share's organisation (the share's
// `parent_org`, matched as an organisation identifier, then as a domain), under "shared with
// me" when the share is unknown or names no organisation, and is left out when the named
// organisation is unknown. Groups and containers are sorted by name (bytes); entries stay
// newest first.
//
// Log target "kestro_desktop_lib::commands::sync_activity". Threads: runs as a task on one
// pooled connection, without a transaction.
#pragma once

#include <chrono>
#include <span>
#include <vector>

#include "commands/interface/command_spec.h"
#include "commands/orgs/org_tables.h"
#include "commands/sync_activity/transfer_types.h"
#include "db/records/transfer_history_row.h"

namespace kestro::commands {

inline constexpr std::chrono::seconds kTransferHistoryWindow{604800};

TransferActivityResponse group_transfers(std::span<const db::TransferHistoryRow> rows,
                                         const OrgLookup& orgs,
                                         std::span<const db::WorkspaceRow> workspaces,
                                         std::span<const db::ShareRow> shares);

Result<json::Value> get_transfer_activity_command(const CommandContext& context,
                                                  const CommandArgs&);

}  // namespace kestro::commands
