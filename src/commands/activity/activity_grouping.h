// The activity view's grouping: each event under its organisation and, inside it, under its
// workspace or share; events that cannot be given a container go to `other`.
//
// The organisation comes from the event's org_id; else from its workspace's org_domain; else
// from its share's parent_org (matched as an organisation identifier, then as a domain, as the
// transfer grouping does). The rules do not fall back to one another. The organisation's group
// is created before the container is looked at, so an event without a container leaves its
// organisation listed with empty lists. A container is named after the local workspace or
// share, else its identifier. Entries and `other` are newest first (created compared as text;
// events without one last, stable); groups and containers by name, byte-wise.
//
// Never fails: a table that cannot be loaded counts as empty. Writes nothing.
#pragma once

#include <span>
#include <vector>

#include "commands/activity/activity_types.h"
#include "commands/orgs/org_tables.h"
#include "db/sqlite/connection.h"

namespace kestro::commands {

ActivityResponse group_activity_events(std::vector<db::EventEntry> events,
                                       db::Connection& connection);

ActivityResponse group_activity_events(std::vector<db::EventEntry> events, const OrgLookup& orgs,
                                       std::span<const db::WorkspaceRow> workspaces,
                                       std::span<const db::ShareRow> shares);

}  // namespace kestro::commands
