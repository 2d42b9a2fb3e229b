// The accumulation both activity groupings share: entries collected per organisation and, in
// it, per workspace or share, then handed out as groups sorted by name (byte-wise, stable).
// A container or organisation takes the name it was first added with.
//
// Plain values; the thread that builds them.
#pragma once

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "commands/orgs/org_tables.h"

namespace kestro::commands {

template <class Entry>
struct ContainerEntries {
  std::string name;
  std::vector<Entry> entries;
};
template <class Entry>
using ContainerTable = std::unordered_map<std::string, ContainerEntries<Entry>>;

template <class Entry>
struct OrgEntries {
  std::string name;
  ContainerTable<Entry> workspaces;
  ContainerTable<Entry> shares;
};
template <class Entry>
using OrgTable = std::unordered_map<std::string, OrgEntries<Entry>>;

// The organisation's accumulation, made (named after it) on first use.
template <class Entry>
OrgEntries<Entry>& org_entries(OrgTable<Entry>& table, const db::OrgRow& org) {
  auto [it, created] = table.try_emplace(org.org_id);
  if (created) it->second.name = org.name;
  return it->second;
}

// The container's accumulation, made on first use with the name `name_of()` gives then.
template <class Entry, class NameOf>
ContainerEntries<Entry>& container_entries(ContainerTable<Entry>& table, const std::string& id,
                                           NameOf name_of) {
  auto [it, created] = table.try_emplace(id);
  if (created) it->second.name = name_of();
  return it->second;
}

// `Group` is built from {identifier, name, entries}; the entries keep their order.
template <class Group, class Entry>
std::vector<Group> sorted_container_groups(ContainerTable<Entry>& table) {
  std::vector<Group> out;
  out.reserve(table.size());
  for (auto& [id, acc] : table)
    out.push_back(Group{id, std::move(acc.name), std::move(acc.entries)});
  std::stable_sort(out.begin(), out.end(), [](const Group& a, const Group& b) {
    return name_less(a.container_name, b.container_name);
  });
  return out;
}

// `OrgGroup` is built from {identifier, name, workspace groups, share groups}.
template <class OrgGroup, class Group, class Entry>
std::vector<OrgGroup> sorted_org_groups(OrgTable<Entry>& table) {
  std::vector<OrgGroup> out;
  for (auto& [org_id, acc] : table) {
    out.push_back(OrgGroup{org_id, std::move(acc.name),
                           sorted_container_groups<Group>(acc.workspaces),
                           sorted_container_groups<Group>(acc.shares)});
  }
  std::stable_sort(out.begin(), out.end(), [](const OrgGroup& a, const OrgGroup& b) {
    return name_less(a.org_name, b.org_name);
  });
  return out;
}

}  // namespace kestro::commands
