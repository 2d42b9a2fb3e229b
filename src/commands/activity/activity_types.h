// The activity view's answer: events grouped by organisation and, inside it, by workspace or
// share; events that cannot be given a container are in `other`. Plain values.
#pragma once

#include <string>
#include <vector>

#include "core/json/json.h"
#include "kestro/api/events/event_records.h"

namespace kestro::commands {

// Equality is memberwise and vectors compare element by element, so two groups holding the same
// entries in a different order are unequal. The defaulted operator relies on db::EventEntry having
// its own equality.
struct ContainerActivityGroup {
  std::string container_id;
  std::string container_name;
  std::vector<db::EventEntry> entries;

  friend bool operator==(const ContainerActivityGroup&, const ContainerActivityGroup&) = default;

  // The quoted names are the JSON keys and are written apart from the members, so renaming a
  // member leaves the key as it is, while a new member stays out of the description until it is
  // listed here.
  static constexpr auto json_description() {
    using C = ContainerActivityGroup;
    return json::record<C>("ContainerActivityGroup", json::field("container_id", &C::container_id),
                           json::field("container_name", &C::container_name),
                           json::field("entries", &C::entries));
  }
};

// Both lists use the same group type, so only the list a group sits in tells whether its
// container_id names a workspace or a share.
struct OrgActivityGroup {
  std::string org_id;
  std::string org_name;
  std::vector<ContainerActivityGroup> workspaces;
  std::vector<ContainerActivityGroup> shares;

  friend bool operator==(const OrgActivityGroup&, const OrgActivityGroup&) = default;

  static constexpr auto json_description() {
    using O = OrgActivityGroup;
    return json::record<O>("OrgActivityGroup", json::field("org_id", &O::org_id),
                           json::field("org_name", &O::org_name),
                           json::field("workspaces", &O::workspaces),
                           json::field("shares", &O::shares));
  }
};

// Entries in `other` stand bare, with no container identifier or name around them.
struct ActivityResponse {
  std::vector<OrgActivityGroup> orgs;
  std::vector<db::EventEntry> other;

  friend bool operator==(const ActivityResponse&, const ActivityResponse&) = default;

  static constexpr auto json_description() {
    return json::record<ActivityResponse>("ActivityResponse",
                                          json::field("orgs", &ActivityResponse::orgs),
                                          json::field("other", &ActivityResponse::other));
  }
};

}  // namespace kestro::commands
