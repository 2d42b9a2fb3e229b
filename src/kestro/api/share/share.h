// The shares of the signed-in user ("v1.0/user/me/list/shares/"): `ShareDetails` with its nine
// nested settings records.
//
// Reading rules: members in any order, unknown members ignored, types strict (texts as JSON
// strings, flags as JSON booleans, nested records as objects or arrays); `platform` and
// `storage` as a number, a decimal string or null, `background_image` as a required number or
// decimal string, `opacity` as a number or a float literal in a string. Every member of a
// nested settings record is required, and a nested record may not be null (only the two
// background colours are optional). Every record also reads from an array of its values in
// member order. One bad share fails the whole list.
//
// The share's password is a `SecretText`: code may use it, but no debug rendering or log line
// shows it, and nothing stores it.
//
// `user_shares` blocks until the answer is read or `cancel` is cancelled; any thread. An error
// answer of the service becomes a plain error text "API error: ApiError { ... }" that carries no
// `KestroApiError`; every other failure comes back as `send_api_request` gives it.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error/error.h"
#include "core/json/json.h"
#include "core/runtime/cancellation_token.h"
#include "kestro/api/api_client.h"

namespace kestro::api {

inline constexpr std::string_view kShareTarget = "kestro_desktop_lib::kestro::api::share";
inline constexpr std::string_view kUserSharesPath = "v1.0/user/me/list/shares/";

// A text the service sends that must never be shown: its debug form is "[redacted]".
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}

  const std::string& reveal() const { return text_; }

  friend bool operator==(const SecretText&, const SecretText&) = default;

 private:
  std::string text_{};
};

}  // namespace kestro::api

namespace kestro::json {

// Read like a text. Written as null: a secret never leaves the process in a record's text.
template <>
struct Codec<api::SecretText> {
  static Result<api::SecretText> read(const Value& v) {
    Result<std::string> text = Codec<std::string>::read(v);
    if (!text) return fail(std::move(text).error());
    return api::SecretText(std::move(*text));
  }
  static void write(const api::SecretText& /*secret*/, Writer& w) { w.null(); }
};

template <>
struct DebugForm<api::SecretText> {
  static void append(std::string& out, const api::SecretText& /*secret*/) { out += "[redacted]"; }
};

}  // namespace kestro::json

namespace kestro::api {

struct Capabilities {
  bool can_archive = false;
  bool can_set_expiration = false;
  bool can_unarchive = false;
  bool can_update_expiration = false;
  bool can_update_after_expiration = false;
  bool require_expiration = false;
  bool auto_archive_expired = false;

  friend bool operator==(const Capabilities&, const Capabilities&) = default;

  static constexpr auto json_description() {
    using C = Capabilities;
    return json::record<C>(
        "Capabilities", json::field("can_archive", &C::can_archive),
        json::field("can_set_expiration", &C::can_set_expiration),
        json::field("can_unarchive", &C::can_unarchive),
        json::field("can_update_expiration", &C::can_update_expiration),
        json::field("can_update_after_expiration", &C::can_update_after_expiration),
        json::field("require_expiration", &C::require_expiration),
        json::field("auto_archive_expired", &C::auto_archive_expired));
  }
};

struct ActivityTracking {
  bool enabled = false;
  bool owner_activity = false;
  bool guest_activity = false;
  bool own_activity = false;
  bool all_upload_activity = false;

  friend bool operator==(const ActivityTracking&, const ActivityTracking&) = default;

  static constexpr auto json_description() {
    using A = ActivityTracking;
    return json::record<A>("ActivityTracking", json::field("enabled", &A::enabled),
                           json::field("owner_activity", &A::owner_activity),
                           json::field("guest_activity", &A::guest_activity),
                           json::field("own_activity", &A::own_activity),
                           json::field("all_upload_activity", &A::all_upload_activity));
  }
};

struct Comments {
  bool enabled = false;
  bool owner_comments_visible = false;
  bool guest_comments_visible = false;
  bool personal_replies_visible = false;
  bool owner_replies_visible = false;

  friend bool operator==(const Comments&, const Comments&) = default;

  static constexpr auto json_description() {
    using C = Comments;
    return json::record<C>("Comments", json::field("enabled", &C::enabled),
                           json::field("owner_comments_visible", &C::owner_comments_visible),
                           json::field("guest_comments_visible", &C::guest_comments_visible),
                           json::field("personal_replies_visible", &C::personal_replies_visible),
                           json::field("owner_replies_visible", &C::owner_replies_visible));
  }
};

struct EventFlow {
  bool enabled = false;
  bool can_see_own_events = false;
  bool can_see_owner_events = false;
  bool can_see_guest_events = false;

  friend bool operator==(const EventFlow&, const EventFlow&) = default;

  static constexpr auto json_description() {
    using E = EventFlow;
    return json::record<E>("EventFlow", json::field("enabled", &E::enabled),
                           json::field("can_see_own_events", &E::can_see_own_events),
                           json::field("can_see_owner_events", &E::can_see_owner_events),
                           json::field("can_see_guest_events", &E::can_see_guest_events));
  }
};

struct Filesystem {
  bool file_creation = false;
  std::string file_modification{};
  std::string file_download{};
  std::string file_view{};
  bool folder_creation = false;
  std::string folder_modification{};

  friend bool operator==(const Filesystem&, const Filesystem&) = default;

  static constexpr auto json_description() {
    using F = Filesystem;
    return json::record<F>("Filesystem", json::field("file_creation", &F::file_creation),
                           json::field("file_modification", &F::file_modification),
                           json::field("file_download", &F::file_download),
                           json::field("file_view", &F::file_view),
                           json::field("folder_creation", &F::folder_creation),
                           json::field("folder_modification", &F::folder_modification));
  }
};

struct Invite {
  std::string setting{};
  bool can_invite = false;

  friend bool operator==(const Invite&, const Invite&) = default;

  static constexpr auto json_description() {
    return json::record<Invite>("Invite", json::field("setting", &Invite::setting),
                                json::field("can_invite", &Invite::can_invite));
  }
};

struct MemberVisibility {
  bool user_can_see_members = false;
  bool owners_can_see_members = false;
  bool guests_can_see_members = false;

  friend bool operator==(const MemberVisibility&, const MemberVisibility&) = default;

  static constexpr auto json_description() {
    using M = MemberVisibility;
    return json::record<M>("MemberVisibility",
                           json::field("user_can_see_members", &M::user_can_see_members),
                           json::field("owners_can_see_members", &M::owners_can_see_members),
                           json::field("guests_can_see_members", &M::guests_can_see_members));
  }
};

struct Multiplayer {
  bool enabled_for_user = false;
  bool enabled_for_owners = false;
  bool enabled_for_guests = false;
  bool owners_can_see_guests = false;
  bool guests_can_see_owners = false;

  friend bool operator==(const Multiplayer&, const Multiplayer&) = default;

  static constexpr auto json_description() {
    using M = Multiplayer;
    return json::record<M>("Multiplayer", json::field("enabled_for_user", &M::enabled_for_user),
                           json::field("enabled_for_owners", &M::enabled_for_owners),
                           json::field("enabled_for_guests", &M::enabled_for_guests),
                           json::field("owners_can_see_guests", &M::owners_can_see_guests),
                           json::field("guests_can_see_owners", &M::guests_can_see_owners));
  }
};

struct BackgroundColor {
  std::string color{};
  double opacity = 0.0;

  // A NaN opacity (the service may send "NaN") equals itself, so equal answers compare equal.
  friend bool operator==(const BackgroundColor& a, const BackgroundColor& b) {
    const bool same_opacity =
        a.opacity == b.opacity || (std::isnan(a.opacity) && std::isnan(b.opacity));
    return a.color == b.color && same_opacity;
  }

  static constexpr auto json_description() {
    return json::record<BackgroundColor>(
        "BackgroundColor", json::field("color", &BackgroundColor::color),
        json::field("opacity", &BackgroundColor::opacity).read_with(json::number_or_string_f64));
  }
};

struct ShareDetails {
  std::string id{};
  std::string access_options{};
  std::string storage_mode{};
  std::string share_category{};
  bool is_orphaned = false;
  std::optional<std::string> folder_node_id{};
  Capabilities capabilities{};
  ActivityTracking activity_tracking{};
  bool closed = false;
  bool archived = false;
  Comments comments{};
  std::string custom_name{};
  std::optional<std::string> description{};
  std::string display_type{};
  bool download_enabled = false;
  EventFlow event_flow{};
  Filesystem filesystem{};
  Invite invite{};
  std::optional<std::string> link_1{};
  std::optional<std::string> link_2{};
  std::optional<std::string> link_3{};
  std::optional<bool> locked{};
  std::optional<std::string> logo{};
  std::optional<std::string> background{};
  MemberVisibility member_visibility{};
  Multiplayer multiplayer{};
  std::optional<std::string> parent_type{};
  std::optional<std::string> parent_workspace{};  // the workspace the share belongs to
  std::optional<std::string> parent_user{};
  std::optional<std::string> parent_org{};  // the organisation the share belongs to
  std::optional<std::string> creator{};
  std::optional<std::string> share_link{};
  std::optional<std::int64_t> platform{};
  std::string share_level{};
  std::optional<std::int64_t> storage{};
  bool intelligence = false;
  std::optional<bool> suspended{};
  std::string title{};
  std::optional<std::string> custom_url{};
  std::optional<std::string> user_status{};  // the user's membership state in the share
  bool workspace_style = false;
  std::string share_type{};
  std::string notify{};
  bool guest_chat_enabled = false;
  std::optional<std::string> accent_color{};
  std::optional<BackgroundColor> background_color1{};
  std::optional<BackgroundColor> background_color2{};
  std::int64_t background_image = 0;
  std::optional<SecretText> password{};  // never stored, never shown
  std::optional<std::string> created{};  // the service's texts, unchecked
  std::optional<std::string> updated{};
  std::optional<std::string> expires{};
  std::optional<std::string> deleted{};

  friend bool operator==(const ShareDetails&, const ShareDetails&) = default;

  static constexpr auto json_description() {
    using S = ShareDetails;
    return json::record<S>(
        "ShareDetails", json::field("id", &S::id),
        json::field("access_options", &S::access_options),
        json::field("storage_mode", &S::storage_mode),
        json::field("share_category", &S::share_category),
        json::field("is_orphaned", &S::is_orphaned),
        json::field("folder_node_id", &S::folder_node_id),
        json::field("capabilities", &S::capabilities),
        json::field("activity_tracking", &S::activity_tracking), json::field("closed", &S::closed),
        json::field("archived", &S::archived), json::field("comments", &S::comments),
        json::field("custom_name", &S::custom_name), json::field("description", &S::description),
        json::field("display_type", &S::display_type),
        json::field("download_enabled", &S::download_enabled),
        json::field("event_flow", &S::event_flow), json::field("filesystem", &S::filesystem),
        json::field("invite", &S::invite), json::field("link_1", &S::link_1),
        json::field("link_2", &S::link_2), json::field("link_3", &S::link_3),
        json::field("locked", &S::locked), json::field("logo", &S::logo),
        json::field("background", &S::background),
        json::field("member_visibility", &S::member_visibility),
        json::field("multiplayer", &S::multiplayer), json::field("parent_type", &S::parent_type),
        json::field("parent_workspace", &S::parent_workspace),
        json::field("parent_user", &S::parent_user), json::field("parent_org", &S::parent_org),
        json::field("creator", &S::creator), json::field("share_link", &S::share_link),
        json::field("platform", &S::platform).read_with(json::number_string_or_null_i64),
        json::field("share_level", &S::share_level),
        json::field("storage", &S::storage).read_with(json::number_string_or_null_i64),
        json::field("intelligence", &S::intelligence), json::field("suspended", &S::suspended),
        json::field("title", &S::title), json::field("custom_url", &S::custom_url),
        json::field("user_status", &S::user_status),
        json::field("workspace_style", &S::workspace_style),
        json::field("share_type", &S::share_type), json::field("notify", &S::notify),
        json::field("guest_chat_enabled", &S::guest_chat_enabled),
        json::field("accent_color", &S::accent_color),
        json::field("background_color1", &S::background_color1),
        json::field("background_color2", &S::background_color2),
        json::field("background_image", &S::background_image).read_with(json::number_or_string_i64),
        json::field("password", &S::password), json::field("created", &S::created),
        json::field("updated", &S::updated), json::field("expires", &S::expires),
        json::field("deleted", &S::deleted));
  }
};

struct UserSharesResponse {
  std::vector<ShareDetails> shares{};

  static constexpr auto json_description() {
    return json::record<UserSharesResponse>("UserSharesResponse",
                                            json::field("shares", &UserSharesResponse::shares));
  }
};

// Every share the token's owner belongs to, in the service's order (duplicates kept).
Result<UserSharesResponse> user_shares(const ApiClient& client, std::string_view access_token,
                                       const runtime::CancellationToken& cancel = {});

}  // namespace kestro::api
