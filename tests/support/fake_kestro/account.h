// The in-memory account the fake Kestro service serves: the user, issued tokens and OAuth
// requests, installations, organisations, workspaces, shares, folder trees, uploads and events.
// Plain records, filled in by the tests and routes that need them; only the members those need
// exist.
//
// `FakeAccount` guards the data with a mutex: tests and route handlers (on the server's
// threads) reach it only through `read` and `update`, which run a function under the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.h"

namespace kestro::testing {

struct RecordedRequest;  // recorded_request.h

// What the credit-usage route answers for an organisation, in the service's record order.
struct FakeCreditUsage {
  bool credit_limits_enabled = true;
  bool over_free_allowance = false;
  std::string plan = "free";
  std::int64_t credits_used = 250;
  std::int64_t free_credit_allowance = 1000;
  std::int64_t credits_remaining = 750;
  double usage_percentage = 25.0;
  std::string period_start = "2026-12-01T00:00:00Z";
  std::string period_end = "2026-12-31T23:59:59Z";
  std::int32_t days_total = 31;
  std::int32_t days_elapsed = 14;
  std::int32_t days_remaining = 17;
  std::int32_t interval_days = 30;
  std::string next_renewal = "2027-01-01T00:00:00Z";
};

// An organisation as the organisation list answers it; an absent optional member is sent as
// null. Without `credit_usage` the credit-usage route refuses the organisation (no permission).
struct FakeOrg {
  std::string id{};
  std::string domain{};
  std::string name{};
  std::optional<std::string> accent_color{};
  std::optional<std::string> background_color{};
  std::optional<std::string> background_mode{};
  std::optional<std::string> background{};
  std::optional<std::string> billing_email{};
  std::optional<bool> closed{};
  std::optional<std::string> created{};
  std::optional<std::string> description{};
  std::optional<std::string> facebook{};
  std::optional<std::string> homepage{};
  std::optional<std::string> instagram{};
  std::optional<bool> locked{};
  std::optional<std::string> logo{};
  std::optional<std::string> owner_defined{};
  std::optional<std::string> parent{};
  std::optional<std::string> perm_member_manage{};
  std::optional<std::string> plan{};
  std::optional<std::int64_t> storage{};  // any value: the client refuses one beyond 32 bits
  std::optional<bool> subscriber_cancel{};
  std::optional<bool> subscriber{};
  std::optional<std::int64_t> subscriber_trial_credits{};
  std::optional<std::int64_t> subscriber_trial_until{};
  std::optional<bool> suspended{};
  std::optional<std::string> updated{};
  std::optional<bool> use_background{};
  std::optional<std::string> user_permission{};
  std::optional<std::string> user_status{};
  std::optional<FakeCreditUsage> credit_usage{};
};

// A workspace as the workspace list answers it; an absent optional member is sent as null.
struct FakeWorkspace {
  std::string id{};
  std::string folder_name{};
  std::string name{};
  std::string perm_join = "member";
  std::string perm_member_manage = "admin";
  bool intelligence = false;
  std::optional<std::string> accent_color{};
  std::optional<bool> closed{};
  std::optional<bool> archived{};
  std::optional<std::string> description{};
  std::optional<bool> locked{};
  std::optional<std::string> logo{};
  std::optional<std::int64_t> platform{};
  std::optional<std::int64_t> storage{};
  std::optional<bool> suspended{};
  std::optional<std::string> user_status{};
  std::optional<std::string> owner_defined{};
  std::optional<std::string> created{};
  std::optional<std::string> updated{};
  std::optional<std::string> org_domain{};
};

struct FakeBackgroundColor {
  std::string color{};
  double opacity = 1.0;
};

// A share as the share list answers it; an absent optional member is sent as null. The
// nested settings are JSON objects (or arrays); a null one is sent as the service's default
// settings, so only a test that cares sets one.
struct FakeShare {
  std::string id{};
  std::string title{};
  std::string custom_name{};
  std::string access_options = "members_only";
  std::string storage_mode = "default";
  std::string share_category = "shared_folder";
  std::string display_type = "list";
  std::string share_level = "member";
  std::string share_type = "shared_folder";
  std::string notify = "never";
  bool is_orphaned = false;
  bool closed = false;
  bool archived = false;
  bool download_enabled = true;
  bool intelligence = false;
  bool workspace_style = false;
  bool guest_chat_enabled = false;
  std::int64_t background_image = 0;
  std::optional<std::string> folder_node_id{};
  std::optional<std::string> description{};
  std::optional<std::string> link_1{};
  std::optional<std::string> link_2{};
  std::optional<std::string> link_3{};
  std::optional<bool> locked{};
  std::optional<std::string> logo{};
  std::optional<std::string> background{};
  std::optional<std::string> parent_type{};
  std::optional<std::string> parent_workspace{};
  std::optional<std::string> parent_user{};
  std::optional<std::string> parent_org{};
  std::optional<std::string> creator{};
  std::optional<std::string> share_link{};
  std::optional<std::int64_t> platform{};
  std::optional<std::int64_t> storage{};
  std::optional<bool> suspended{};
  std::optional<std::string> custom_url{};
  std::optional<std::string> user_status{};
  std::optional<std::string> accent_color{};
  std::optional<FakeBackgroundColor> background_color1{};
  std::optional<FakeBackgroundColor> background_color2{};
  std::optional<std::string> password{};
  std::optional<std::string> created{};
  std::optional<std::string> updated{};
  std::optional<std::string> expires{};
  std::optional<std::string> deleted{};
  json::Value capabilities{};
  json::Value activity_tracking{};
  json::Value comments{};
  json::Value event_flow{};
  json::Value filesystem{};
  json::Value invite{};
  json::Value member_visibility{};
  json::Value multiplayer{};
};

// A file, folder or note inside a workspace or share; `parent_id` is empty at the container's
// root (the folder the service calls "root").
struct FakeNode {
  std::string id;
  std::string container_id;
  std::string parent_id;
  std::string name;
  bool is_folder = false;
  bool is_note = false;       // a file kind of its own at the service
  std::string contents;       // of a file or note
  std::uint64_t version = 1;  // raised by every change
  std::string created = "2025-03-04 05:06:07";
  std::string modified = "2025-03-04 05:06:07";
  std::string mimetype = "application/octet-stream";
  bool locked = false;

  // "folder", "note" or "file", as the service tags the node.
  const char* type() const { return is_folder ? "folder" : is_note ? "note" : "file"; }
};

// An upload session: what its opening declared and the chunks received, by order.
struct FakeUpload {
  std::string session_id;
  std::string action;  // "create" or "update"
  std::uint64_t size = 0;
  std::string name;
  std::string hash;
  std::string hash_algo;
  std::string instance_id;
  std::string folder_id;  // "create": the destination folder
  std::string file_id;    // "update": the file replaced
  std::map<std::int64_t, std::string> chunks;
  bool completed = false;
  bool expired = false;  // refused with code 10507 from then on
};

// An activity event as the events search answers it (absent members are sent as null).
struct FakeEvent {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string created;  // compared as text with "created-min"
  bool acknowledged = false;
  std::optional<std::string> category;
  std::optional<std::string> subcategory;
  std::optional<std::string> object_id;
  std::optional<std::string> calling_user_id;
  std::optional<std::string> calling_user_name;
  std::optional<std::string> org_id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> share_id;
  std::optional<std::string> user_id;
  std::optional<std::string> filename;
  std::optional<std::int64_t> file_size;
};

// The signed-in user of the account, as the user-details route answers it.
struct FakeUser {
  std::string id = "user-1";
  std::string created = "2025-01-02 03:04:05";
  std::string email_address = "ada@example.com";
  std::string first_name = "Ada";
  std::string last_name = "Lovelace";
  std::optional<std::string> profile_pic;
  bool sync_profile = true;
  bool tos_agree = true;
  std::string updated = "2025-06-07 08:09:10";
  bool valid_email = true;
  bool valid_phone = false;
  std::optional<std::string> owner_defined;
};

// An authorization request of the OAuth flow; `code` is set once the user approved it.
struct FakeAuthRequest {
  std::string id;
  std::string code_challenge;
  std::string state;
  std::string redirect_uri;
  std::optional<std::string> code;
  bool code_used = false;
};

// A registration of the application ("v1.0/user/apps/install") and its heartbeats.
struct FakeInstall {
  std::string app_id;
  std::string app_version;
  std::string platform;
  int heartbeats = 0;
};

struct AccountData {
  std::string access_token;  // the token the routes accept as "Bearer <token>"
  FakeUser user;
  // Tokens issued by the token route: accepted as bearer tokens (access) or for a refresh,
  // until revoked or used.
  std::vector<std::string> issued_access_tokens;
  std::vector<std::string> refresh_tokens;
  std::vector<std::string> revoked_tokens;
  std::uint64_t token_lifetime_seconds = 3600;
  std::uint64_t next_serial = 1;  // makes issued tokens, codes and request ids unique
  std::vector<FakeAuthRequest> auth_requests;
  std::vector<FakeInstall> installs;  // by app_id, one each
  std::vector<FakeOrg> orgs;
  std::vector<FakeWorkspace> workspaces;
  std::vector<FakeShare> shares;
  // Storage, uploads and events (routes/storage_routes.h, upload_routes.h, event_routes.h).
  std::vector<FakeNode> nodes;
  // Listing cursors name the generation they were issued in; one of an older generation is
  // refused with code 175408. Every change of a tree starts a new generation.
  std::uint64_t listing_generation = 1;
  // Listing requests with a cursor: the next `cursor_requests_to_pass` are served, then the
  // following `cursor_requests_to_refuse` are refused as invalid cursors.
  int cursor_requests_to_pass = 0;
  int cursor_requests_to_refuse = 0;
  std::vector<FakeUpload> uploads;
  // The HTTP status of the answer to opening a session for a new file whose name is taken in
  // its folder (code 1658, "A file with this name already exists"); 0: the name is checked only
  // at completion.
  int upload_name_taken_status = 0;
  std::vector<FakeEvent> events;
  // The codes the storage routes answer an unknown node and a name already taken with: this
  // fake's own, or another service's (recovery must never depend on either).
  std::int64_t node_not_found_code = 1650;
  std::int64_t name_conflict_code = 1658;
  // A service that lets two nodes of one folder share a name never answers a conflict.
  bool duplicate_names_allowed = false;
  // A service that gives a transferred node (and everything below it) new identifiers in the
  // destination, as its answer shows.
  bool transfer_gives_new_ids = false;
  // The latest activity marker of each container, as the activity poll reports it.
  std::map<std::string, std::string> activity_markers;
  // Called under the account's lock by every listing request before its page is made (with
  // the request: its container, folder and cursor), so that a test can change the tree while
  // a client walks it, as other users of the service do.
  std::function<void(AccountData& data, const RecordedRequest& request)> before_listing;
};

class FakeAccount {
 public:
  template <class F>
  auto read(F&& f) const {
    std::lock_guard lock(mutex_);
    return f(static_cast<const AccountData&>(data_));
  }
  template <class F>
  auto update(F&& f) {
    std::lock_guard lock(mutex_);
    return f(data_);
  }

 private:
  mutable std::mutex mutex_;
  AccountData data_;
};

}  // namespace kestro::testing
