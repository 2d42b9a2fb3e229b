/*
 * Sorts a flat list of events into organisations, and within them into workspaces and shares. One
 * overload loads the lookup tables from the database and passes them to the other, which works on
 * the tables alone. Events are first collected in per-organisation accumulators, which are then
 * sorted and moved into the response. Whatever cannot be placed under both an organisation and a
 * container goes to `other`, so no event is dropped.
 */
#include "commands/activity/activity_grouping.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "commands/orgs/container_groups.h"

namespace kestro::commands {
namespace {

// Newest first; events without `created` after every event that has one.
void sort_newest_first(std::vector<db::EventEntry>& events) {
  std::stable_sort(events.begin(), events.end(),
                   [](const db::EventEntry& a, const db::EventEntry& b) {
                     // Two events without a date compare as equal, which the sort's strict
                     // ordering requires; being stable, it leaves them in their incoming order.
                     if (!a.created || !b.created) return a.created.has_value() && !b.created;
                     return *a.created > *b.created;
                   });
}

void sort_entries_newest_first(ContainerTable<db::EventEntry>& table) {
  for (auto& [id, acc] : table) sort_newest_first(acc.entries);
}

// One organisation's accumulation as its group: each container's events newest first, the
// workspaces and the shares each by name.
OrgActivityGroup build_org_activity_groups(const std::string& org_id,
                                           OrgEntries<db::EventEntry>& acc) {
  // Entries are sorted before the containers are turned into groups, because the accumulator is
  // handed over below and not used again.
  sort_entries_newest_first(acc.workspaces);
  sort_entries_newest_first(acc.shares);
  return OrgActivityGroup{org_id, std::move(acc.name),
                          sorted_container_groups<ContainerActivityGroup>(acc.workspaces),
                          sorted_container_groups<ContainerActivityGroup>(acc.shares)};
}

}  // namespace

ActivityResponse group_activity_events(std::vector<db::EventEntry> events,
                                       db::Connection& connection) {
  // Kept in a local because the other overload receives references and spans into these tables and
  // needs them until it returns.
  const GroupingTables tables = load_grouping_tables(connection);
  return group_activity_events(std::move(events), tables.orgs, tables.workspaces, tables.shares);
}

ActivityResponse group_activity_events(std::vector<db::EventEntry> events, const OrgLookup& orgs,
                                       std::span<const db::WorkspaceRow> workspaces,
                                       std::span<const db::ShareRow> shares) {
  const ContainerIndex index(workspaces, shares);
  OrgTable<db::EventEntry> groups;
  ActivityResponse response;
  for (db::EventEntry& event : events) {
    const db::OrgRow* org = nullptr;
    // The first identifier present decides: an event whose org_id is unknown is not looked up
    // again through its workspace or share. Without an org_id the workspace leads by its domain,
    // or else the share by its parent organisation.
    if (event.org_id) {
      org = orgs.by_id(*event.org_id);
    } else if (event.workspace_id) {
      const db::WorkspaceRow* w = index.workspace(*event.workspace_id);
      if (w != nullptr && w->org_domain) org = orgs.by_domain(*w->org_domain);
    } else if (event.share_id) {
      const db::ShareRow* s = index.share(*event.share_id);
      if (s != nullptr && s->parent_org) org = orgs.by_parent_org(*s->parent_org);
    }
    if (org == nullptr) {
      response.other.push_back(std::move(event));
      continue;
    }
    OrgEntries<db::EventEntry>& group = org_entries(groups, *org);
    // A workspace takes precedence over a share when the event names both, so an event lands in
    // one container only.
    if (event.workspace_id) {
      const std::string id = *event.workspace_id;
      container_entries(group.workspaces, id, [&] {
        const db::WorkspaceRow* w = index.workspace(id);
        // An unknown workspace still gets a container, with its identifier standing in for the
        // name; the share branch does the same with the title.
        return w != nullptr ? w->name : id;
      }).entries.push_back(std::move(event));
    } else if (event.share_id) {
      const std::string id = *event.share_id;
      container_entries(group.shares, id, [&] {
        const db::ShareRow* s = index.share(id);
        return s != nullptr ? s->title : id;
      }).entries.push_back(std::move(event));
    } else {
      // The organisation is known here, but the event names neither a workspace nor a share, so
      // there is no container to hold it.
      response.other.push_back(std::move(event));
    }
  }

  response.orgs.reserve(groups.size());
  for (auto& [org_id, acc] : groups) {
    response.orgs.push_back(build_org_activity_groups(org_id, acc));
  }
  // Organisations whose names compare as equal keep the order in which the table listed them.
  std::stable_sort(response.orgs.begin(), response.orgs.end(),
                   [](const OrgActivityGroup& a, const OrgActivityGroup& b) {
                     return name_less(a.org_name, b.org_name);
                   });
  // Events reach `other` from two places in the loop, so it is sorted once at the end.
  sort_newest_first(response.other);
  return response;
}

}  // namespace kestro::commands
