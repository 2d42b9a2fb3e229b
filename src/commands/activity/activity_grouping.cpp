#include "commands/activity/activity_grouping.h"

#include <algorithm>
#include <string>
#include <unordered_map>

namespace kestro::commands {
namespace {

struct ContainerAcc {
  std::string name;
  std::vector<db::EventEntry> entries;
};
struct OrgAcc {
  std::string name;
  std::unordered_map<std::string, ContainerAcc> workspaces;
  std::unordered_map<std::string, ContainerAcc> shares;
};

// Newest first; events without `created` after every event that has one.
void sort_newest_first(std::vector<db::EventEntry>& events) {
  std::stable_sort(events.begin(), events.end(),
                   [](const db::EventEntry& a, const db::EventEntry& b) {
                     if (!a.created || !b.created) return a.created.has_value() && !b.created;
                     return *a.created > *b.created;
                   });
}

std::vector<ContainerActivityGroup> sorted_groups(
    std::unordered_map<std::string, ContainerAcc>& table) {
  std::vector<ContainerActivityGroup> out;
  out.reserve(table.size());
  for (auto& [id, acc] : table) {
    sort_newest_first(acc.entries);
    out.push_back(ContainerActivityGroup{id, std::move(acc.name), std::move(acc.entries)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ContainerActivityGroup& a, const ContainerActivityGroup& b) {
                     return name_less(a.container_name, b.container_name);
                   });
  return out;
}

}  // namespace

ActivityResponse group_activity_events(std::vector<db::EventEntry> events,
                                       db::Connection& connection) {
  OrgLookup orgs(load_all_orgs(connection).value_or(std::vector<db::OrgRow>{}));
  const std::vector<db::WorkspaceRow> workspaces =
      load_all_workspaces(connection).value_or(std::vector<db::WorkspaceRow>{});
  const std::vector<db::ShareRow> shares =
      load_all_shares(connection).value_or(std::vector<db::ShareRow>{});
  return group_activity_events(std::move(events), orgs, workspaces, shares);
}

ActivityResponse group_activity_events(std::vector<db::EventEntry> events, const OrgLookup& orgs,
                                       std::span<const db::WorkspaceRow> workspaces,
                                       std::span<const db::ShareRow> shares) {
  std::unordered_map<std::string, const db::WorkspaceRow*> workspace_by_id;
  for (const db::WorkspaceRow& w : workspaces) workspace_by_id[w.workspace_id] = &w;
  std::unordered_map<std::string, const db::ShareRow*> share_by_id;
  for (const db::ShareRow& s : shares) share_by_id[s.share_id] = &s;

  std::unordered_map<std::string, OrgAcc> groups;
  ActivityResponse response;
  for (db::EventEntry& event : events) {
    const db::OrgRow* org = nullptr;
    if (event.org_id) {
      org = orgs.by_id(*event.org_id);
    } else if (event.workspace_id) {
      const auto w = workspace_by_id.find(*event.workspace_id);
      if (w != workspace_by_id.end() && w->second->org_domain) {
        org = orgs.by_domain(*w->second->org_domain);
      }
    } else if (event.share_id) {
      const auto s = share_by_id.find(*event.share_id);
      if (s != share_by_id.end() && s->second->parent_org) {
        org = orgs.by_parent_org(*s->second->parent_org);
      }
    }
    if (org == nullptr) {
      response.other.push_back(std::move(event));
      continue;
    }
    auto [it, created] = groups.try_emplace(org->org_id);
    if (created) it->second.name = org->name;
    OrgAcc& group = it->second;
    if (event.workspace_id) {
      const std::string id = *event.workspace_id;
      auto [c, made] = group.workspaces.try_emplace(id);
      if (made) {
        const auto w = workspace_by_id.find(id);
        c->second.name = w != workspace_by_id.end() ? w->second->name : id;
      }
      c->second.entries.push_back(std::move(event));
    } else if (event.share_id) {
      const std::string id = *event.share_id;
      auto [c, made] = group.shares.try_emplace(id);
      if (made) {
        const auto s = share_by_id.find(id);
        c->second.name = s != share_by_id.end() ? s->second->title : id;
      }
      c->second.entries.push_back(std::move(event));
    } else {
      response.other.push_back(std::move(event));
    }
  }

  for (auto& [org_id, acc] : groups) {
    response.orgs.push_back(OrgActivityGroup{
        org_id, std::move(acc.name), sorted_groups(acc.workspaces), sorted_groups(acc.shares)});
  }
  std::stable_sort(response.orgs.begin(), response.orgs.end(),
                   [](const OrgActivityGroup& a, const OrgActivityGroup& b) {
                     return name_less(a.org_name, b.org_name);
                   });
  sort_newest_first(response.other);
  return response;
}

}  // namespace kestro::commands
