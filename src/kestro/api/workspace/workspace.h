// The workspaces of the signed-in user's account ("v1.0/workspaces/all").
//
// `WorkspaceDetails` is read from the service's answer: members in any order, unknown members
// ignored, texts as JSON strings and flags as JSON booleans; `platform` and `storage` as a
// number, a decimal string or null (signed 64-bit). Six members are required (`id`,
// `folder_name`, `name`, `perm_join`, `perm_member_manage`, `intelligence`). One unreadable
// member of one workspace fails the whole list, so a caller gets every workspace or a failure.
//
// `all_workspaces` blocks until the answer is read or `cancel` is cancelled; any thread. An
// error answer of the service becomes a plain error text "API error: ApiError { ... }" that
// carries no `KestroApiError`; every other failure comes back as `send_api_request` gives it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"
#include "core/json/json.h"
#include "core/runtime/cancellation_token.h"
#include "db/statements/workspaces.h"
#include "kestro/api/api_client.h"

namespace kestro::api {

inline constexpr std::string_view kWorkspaceTarget = "kestro_desktop_lib::kestro::api::workspace";
inline constexpr std::string_view kAllWorkspacesPath = "v1.0/workspaces/all";

struct WorkspaceDetails {
  std::string id{};
  std::optional<std::string> accent_color{};
  std::optional<bool> closed{};
  std::optional<bool> archived{};
  std::optional<std::string> description{};
  std::string folder_name{};
  std::optional<bool> locked{};
  std::optional<std::string> logo{};
  std::string name{};
  std::string perm_join{};
  std::string perm_member_manage{};
  std::optional<std::int64_t> platform{};
  std::optional<std::int64_t> storage{};
  bool intelligence = false;
  std::optional<bool> suspended{};
  std::optional<std::string> user_status{};
  std::optional<std::string> owner_defined{};
  std::optional<std::string> created{};
  std::optional<std::string> updated{};
  std::optional<std::string> org_domain{};  // the `domain` of the owning organisation

  friend bool operator==(const WorkspaceDetails&, const WorkspaceDetails&) = default;

  static constexpr auto json_description() {
    using W = WorkspaceDetails;
    return json::record<W>(
        "WorkspaceDetails", json::field("id", &W::id),
        json::field("accent_color", &W::accent_color), json::field("closed", &W::closed),
        json::field("archived", &W::archived), json::field("description", &W::description),
        json::field("folder_name", &W::folder_name), json::field("locked", &W::locked),
        json::field("logo", &W::logo), json::field("name", &W::name),
        json::field("perm_join", &W::perm_join),
        json::field("perm_member_manage", &W::perm_member_manage),
        json::field("platform", &W::platform).read_with(json::number_string_or_null_i64),
        json::field("storage", &W::storage).read_with(json::number_string_or_null_i64),
        json::field("intelligence", &W::intelligence), json::field("suspended", &W::suspended),
        json::field("user_status", &W::user_status),
        json::field("owner_defined", &W::owner_defined), json::field("created", &W::created),
        json::field("updated", &W::updated), json::field("org_domain", &W::org_domain));
  }
};

struct AllWorkspacesResponse {
  std::vector<WorkspaceDetails> workspaces{};

  static constexpr auto json_description() {
    return json::record<AllWorkspacesResponse>(
        "AllWorkspacesResponse", json::field("workspaces", &AllWorkspacesResponse::workspaces));
  }
};

// Every workspace of the token owner's account, in the service's order.
Result<std::vector<WorkspaceDetails>> all_workspaces(const ApiClient& client,
                                                     std::string_view access_token,
                                                     const runtime::CancellationToken& cancel = {});

// The values the workspace step writes for `workspace` (`upsert_workspace`), stamped
// `refreshed` (offset form, the same for every workspace of one list).
db::WorkspaceRecord workspace_record(const WorkspaceDetails& workspace, std::string_view refreshed);

}  // namespace kestro::api
