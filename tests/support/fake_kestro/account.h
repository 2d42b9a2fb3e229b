// The in-memory account the fake Kestro service serves: the user, issued tokens and OAuth
// requests, installations, organisations, workspaces, shares, folder trees, uploads and events.
// Plain records, filled in by the tests and routes that need them; only the members those need
// exist.
//
// `FakeAccount` guards the data with a mutex: tests and route handlers (on the server's
// threads) reach it only through `read` and `update`, which run a function under the lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestro::testing {

struct FakeOrg {
  std::string id;
  std::string domain;
  std::string name;
};

struct FakeWorkspace {
  std::string id;
  std::string name;
  std::string org_domain;
};

struct FakeShare {
  std::string id;
  std::string name;
  std::optional<std::string> parent_org;
};

// A folder or file inside a workspace or share; `parent_id` is empty at the container's root.
struct FakeNode {
  std::string id;
  std::string container_id;
  std::string parent_id;
  std::string name;
  bool is_folder = false;
  std::string contents;
};

struct FakeUpload {
  std::string session_id;
  std::string parent_id;
  std::string name;
  std::map<std::int64_t, std::string> chunks;  // by chunk order
  bool completed = false;
};

struct FakeEvent {
  std::string id;
  std::string container_id;
  std::string kind;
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
  std::vector<FakeNode> nodes;
  std::vector<FakeUpload> uploads;
  std::vector<FakeEvent> events;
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
