/*
 * Answers the signed-in user's share list and builds the JSON form of a share. `user_shares`
 * checks the token and walks the account's shares, `share_value` writes each one, and the
 * `default_` functions supply a settings object wherever the share has null for it. The defaults
 * are built afresh on each call, so callers can change what they get without touching another
 * share.
 */
#include "support/fake_kestro/routes/share_routes.h"

#include <initializer_list>
#include <string_view>
#include <utility>

#include "support/fake_kestro/routes/envelope.h"
#include "support/fake_kestro/routes/value_forms.h"

namespace kestro::testing {
namespace {

// Members are added in the order given. The elements of an initializer list are const, so each
// value is copied into the object rather than moved.
json::Value object_of(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Value v = json::Value::object();
  for (const auto& [key, value] : members) v.add(std::string(key), value);
  return v;
}

// Takes the default as a function so that it is built only when needed. The choice is whole or
// nothing, with no merging: a share whose `comments` hold just "enabled" sends that one member,
// and an empty object counts as set.
json::Value or_default(const json::Value& settings, json::Value (*fallback)()) {
  return settings.is_null() ? fallback() : settings;
}

// An absent colour becomes null, not an object with null members; a present one carries its colour
// and opacity together.
json::Value color_value(const std::optional<FakeBackgroundColor>& color) {
  if (!color) return json::Value();
  return object_of({{"color", color->color}, {"opacity", color->opacity}});
}

FakeResponse user_shares(const FakeAccount& account, const RecordedRequest& request) {
  return account.read([&](const AccountData& data) {
    if (!accepted_bearer(request, data)) return token_rejected();
    json::Value shares = json::Value::array();
    // The account's order is kept, and archived, closed or deleted shares are sent too, since
    // nothing is filtered here.
    for (const FakeShare& s : data.shares) shares.push(share_value(s));
    json::Value payload = json::Value::object();
    payload.add("shares", std::move(shares));
    return envelope_ok(payload);
  });
}

}  // namespace

json::Value default_capabilities() {
  // The names here and in the defaults below are part of the answer's form, so a changed key
  // changes what every share with null settings sends.
  return object_of({{"can_archive", true},
                    {"can_set_expiration", true},
                    {"can_unarchive", true},
                    {"can_update_expiration", false},
                    {"can_update_after_expiration", false},
                    {"require_expiration", false},
                    {"auto_archive_expired", false}});
}

json::Value default_activity_tracking() {
  return object_of({{"enabled", true},
                    {"owner_activity", true},
                    {"guest_activity", false},
                    {"own_activity", true},
                    {"all_upload_activity", false}});
}

json::Value default_comments() {
  return object_of({{"enabled", true},
                    {"owner_comments_visible", true},
                    {"guest_comments_visible", true},
                    {"personal_replies_visible", false},
                    {"owner_replies_visible", true}});
}

json::Value default_event_flow() {
  return object_of({{"enabled", true},
                    {"can_see_own_events", true},
                    {"can_see_owner_events", true},
                    {"can_see_guest_events", false}});
}

json::Value default_filesystem() {
  // The creation members are booleans, while modification, download and view take a word such as
  // "all" or "owner"; keep each member's type when changing a value.
  return object_of({{"file_creation", true},
                    {"file_modification", "all"},
                    {"file_download", "all"},
                    {"file_view", "all"},
                    {"folder_creation", true},
                    {"folder_modification", "owner"}});
}

json::Value default_invite() { return object_of({{"setting", "owners"}, {"can_invite", false}}); }

json::Value default_member_visibility() {
  return object_of({{"user_can_see_members", true},
                    {"owners_can_see_members", true},
                    {"guests_can_see_members", false}});
}

json::Value default_multiplayer() {
  return object_of({{"enabled_for_user", true},
                    {"enabled_for_owners", true},
                    {"enabled_for_guests", false},
                    {"owners_can_see_guests", true},
                    {"guests_can_see_owners", true}});
}

// Writes each key for every share, so the set of keys does not depend on what the share holds.
// Three kinds of fields meet here: plain ones copied as they are, optional ones through `or_null`,
// and settings through `or_default`, where null is replaced by a full object.
json::Value share_value(const FakeShare& s) {
  json::Value v = json::Value::object();
  v.add("id", s.id);
  v.add("access_options", s.access_options);
  v.add("storage_mode", s.storage_mode);
  v.add("share_category", s.share_category);
  v.add("is_orphaned", s.is_orphaned);
  v.add("folder_node_id", or_null(s.folder_node_id));
  // The function itself is passed, without parentheses, so no default is built for a share that
  // has its own settings.
  v.add("capabilities", or_default(s.capabilities, default_capabilities));
  v.add("activity_tracking", or_default(s.activity_tracking, default_activity_tracking));
  v.add("closed", s.closed);
  v.add("archived", s.archived);
  v.add("comments", or_default(s.comments, default_comments));
  v.add("custom_name", s.custom_name);
  v.add("description", or_null(s.description));
  v.add("display_type", s.display_type);
  v.add("download_enabled", s.download_enabled);
  v.add("event_flow", or_default(s.event_flow, default_event_flow));
  v.add("filesystem", or_default(s.filesystem, default_filesystem));
  v.add("invite", or_default(s.invite, default_invite));
  v.add("link_1", or_null(s.link_1));
  v.add("link_2", or_null(s.link_2));
  v.add("link_3", or_null(s.link_3));
  v.add("locked", or_null(s.locked));
  v.add("logo", or_null(s.logo));
  v.add("background", or_null(s.background));
  v.add("member_visibility", or_default(s.member_visibility, default_member_visibility));
  v.add("multiplayer", or_default(s.multiplayer, default_multiplayer));
  v.add("parent_type", or_null(s.parent_type));
  v.add("parent_workspace", or_null(s.parent_workspace));
  v.add("parent_user", or_null(s.parent_user));
  v.add("parent_org", or_null(s.parent_org));
  v.add("creator", or_null(s.creator));
  v.add("share_link", or_null(s.share_link));
  v.add("platform", or_null(s.platform));
  v.add("share_level", s.share_level);
  v.add("storage", or_null(s.storage));
  v.add("intelligence", s.intelligence);
  v.add("suspended", or_null(s.suspended));
  v.add("title", s.title);
  v.add("custom_url", or_null(s.custom_url));
  v.add("user_status", or_null(s.user_status));
  v.add("workspace_style", s.workspace_style);
  v.add("share_type", s.share_type);
  v.add("notify", s.notify);
  v.add("guest_chat_enabled", s.guest_chat_enabled);
  v.add("accent_color", or_null(s.accent_color));
  v.add("background_color1", color_value(s.background_color1));
  v.add("background_color2", color_value(s.background_color2));
  v.add("background_image", s.background_image);
  v.add("password", or_null(s.password));
  v.add("created", or_null(s.created));
  v.add("updated", or_null(s.updated));
  v.add("expires", or_null(s.expires));
  v.add("deleted", or_null(s.deleted));
  return v;
}

void install_share_routes(FakeKestro& fake) {
  // The route's handler keeps this pointer, so the account must outlive the server's use of the
  // route; const limits it to reading.
  const FakeAccount* account = &fake.account();
  fake.on("GET", "/v1.0/user/me/list/shares/",
          [account](const RecordedRequest& request) { return user_shares(*account, request); });
}

}  // namespace kestro::testing
