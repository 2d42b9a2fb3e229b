// A record of each list with every member set, as the fake service serves it: the start of the
// list tests' cases.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "support/fake_kestro/routes/org_routes.h"
#include "support/fake_kestro/routes/share_routes.h"
#include "support/fake_kestro/routes/workspace_routes.h"

namespace kestro::api {

// The password of the full share: it must never reach a log or a result.
inline constexpr std::string_view kSharePassword = "pw-7Qx!never-shown";

// The thirty members set here are the thirty that list_answers_test.cpp expects in the object and
// in its array form. A member added to the record has to be set here and counted there.
inline testing::FakeOrg full_org() {
  testing::FakeOrg o;
  o.id = "o1";
  o.domain = "acme";
  o.name = "Acme";
  o.accent_color = "#ff0000";
  o.background_color = "#000000";
  o.background_mode = "cover";
  o.background = "bg-1";
  o.billing_email = "billing@acme.test";
  o.closed = false;
  o.created = "2024-01-02 03:04:05";
  o.description = "Rockets";
  o.facebook = "fb";
  o.homepage = "https://acme.test";
  o.instagram = "ig";
  o.locked = true;
  o.logo = "logo-1";
  o.owner_defined = "od";
  o.parent = "p";
  o.perm_member_manage = "admin";
  o.plan = "business";
  // The largest u32, which is the type the organisation list reads storage as; one more would make
  // the whole list fail.
  o.storage = 4294967295;
  o.subscriber_cancel = false;
  o.subscriber = true;
  // Zero rather than unset, so that a test can tell a 0 that was read from an absent member.
  o.subscriber_trial_credits = 0;
  o.subscriber_trial_until = 1700000000;
  o.suspended = false;
  o.updated = "2025-01-02 03:04:05";
  o.use_background = true;
  o.user_permission = "owner";
  o.user_status = "joined";
  return o;
}

// Sets all twenty members that the list tests count for a workspace.
inline testing::FakeWorkspace full_workspace() {
  testing::FakeWorkspace w;
  w.id = "w1";
  w.folder_name = "design";
  w.name = "Design";
  w.perm_join = "member";
  w.perm_member_manage = "admin";
  w.intelligence = true;
  w.accent_color = "#00ff00";
  w.closed = false;
  w.archived = false;
  w.description = "Drawings";
  w.locked = false;
  w.logo = "logo";
  w.platform = 2;
  // This is 2^53 + 1, the first whole number a double cannot hold. Read by way of a double it
  // would come back as 9007199254740992.
  w.storage = 9007199254740993;
  w.suspended = false;
  w.user_status = "joined";
  w.owner_defined = "od";
  w.created = "2024-01-01 00:00:00";
  w.updated = "2024-02-01 00:00:00";
  w.org_domain = "acme";
  return w;
}

// The id is a parameter so that a test can build several shares that differ only in it.
inline testing::FakeShare full_share(std::string id = "s1") {
  testing::FakeShare s;
  s.id = std::move(id);
  s.title = "Quarterly";
  s.custom_name = "q";
  s.is_orphaned = true;
  s.closed = false;
  s.archived = true;
  s.download_enabled = false;
  s.intelligence = true;
  s.workspace_style = true;
  s.guest_chat_enabled = true;
  // Negative, so the reader has to take a signed number here.
  s.background_image = -3;
  s.folder_node_id = "node-1";
  s.description = "Numbers";
  s.link_1 = "l1";
  s.locked = true;
  s.parent_type = "workspace";
  s.parent_workspace = "w1";
  s.parent_org = "o1";
  s.creator = "user-1";
  s.platform = 7;
  // This is 2^40, beyond the range of any 32-bit type.
  s.storage = 1099511627776;
  s.user_status = "joined";
  s.accent_color = "#123456";
  s.background_color1 = testing::FakeBackgroundColor{"red", 0.5};
  s.password = std::string(kSharePassword);
  s.created = "2024-03-04 05:06:07";
  s.expires = "2027-01-01 00:00:00";
  return s;
}

}  // namespace kestro::api
