// The in-memory account the fake Kestro service serves: organisations, workspaces, shares,
// folder trees, uploads and events. Plain records, filled in by the tests and routes that
// need them; only the members those need exist.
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

struct AccountData {
  std::string access_token;  // the token the routes accept as "Bearer <token>"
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
