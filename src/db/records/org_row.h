// `OrgRow`: one row of `orgs`, every column in table order.
//
// Records are plain values holding copies of the texts; they may outlive the connection and
// move between threads. Decoding fails as row_reader.h says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error/error.h"
#include "db/sqlite/value.h"

namespace kestro::db {

struct OrgRow {
  std::int32_t id = 0;
  std::string org_id;     // the service's identifier; unique
  std::string refreshed;  // RFC 3339 form
  std::string domain;     // referred to by a workspace's `org_domain`
  std::string name;
  std::optional<std::string> accent_color;
  std::optional<std::string> background_color;
  std::optional<std::string> background_mode;
  std::optional<std::string> background;
  std::optional<std::string> billing_email;
  std::optional<bool> closed;
  std::optional<std::string> created;
  std::optional<std::string> description;
  std::optional<std::string> facebook;
  std::optional<std::string> homepage;
  std::optional<std::string> instagram;
  std::optional<bool> locked;
  std::optional<std::string> logo;
  std::optional<std::string> owner_defined;
  std::optional<std::string> parent;
  std::optional<std::string> perm_member_manage;
  std::optional<std::string> plan;
  std::optional<std::int64_t> storage;
  std::optional<bool> subscriber_cancel;
  std::optional<bool> subscriber;
  std::optional<std::int64_t> subscriber_trial_credits;
  std::optional<std::int64_t> subscriber_trial_until;
  std::optional<bool> suspended;
  std::optional<std::string> updated;
  std::optional<bool> use_background;
  std::optional<std::string> user_permission;
  std::optional<std::string> user_status;
  bool visible = true;  // local: shown at the extension's root
  bool paused = false;  // local: sync paused by the user

  friend bool operator==(const OrgRow&, const OrgRow&) = default;
};

Result<OrgRow> decode_org_row(const Row& row);

}  // namespace kestro::db
