// The organisations of the signed-in user ("v1.0/orgs/list").
//
// `Organization` is read from the service's answer: members in any order, unknown members
// ignored, texts as JSON strings and flags as JSON booleans; `storage`,
// `subscriber_trial_credits` and `subscriber_trial_until` as a number or a decimal string in
// the unsigned 32-bit range. One unreadable member of one organisation fails the whole list,
// so a caller gets every organisation or a failure.
//
// `get_orgs_list` blocks until the answer is read or `cancel` is cancelled; any thread. An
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
#include "db/statements/orgs.h"
#include "kestro/api/api_client.h"

namespace kestro::api {

inline constexpr std::string_view kOrgTarget = "kestro_desktop_lib::kestro::api::org";
inline constexpr std::string_view kOrgsListPath = "v1.0/orgs/list";

struct Organization {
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
  std::optional<std::uint32_t> storage{};
  std::optional<bool> subscriber_cancel{};
  std::optional<bool> subscriber{};
  std::optional<std::uint32_t> subscriber_trial_credits{};
  std::optional<std::uint32_t> subscriber_trial_until{};
  std::optional<bool> suspended{};
  std::optional<std::string> updated{};
  std::optional<bool> use_background{};
  std::optional<std::string> user_permission{};
  std::optional<std::string> user_status{};

  friend bool operator==(const Organization&, const Organization&) = default;

  static constexpr auto json_description() {
    using O = Organization;
    return json::record<O>(
        "Organization", json::field("id", &O::id), json::field("domain", &O::domain),
        json::field("name", &O::name), json::field("accent_color", &O::accent_color),
        json::field("background_color", &O::background_color),
        json::field("background_mode", &O::background_mode),
        json::field("background", &O::background), json::field("billing_email", &O::billing_email),
        json::field("closed", &O::closed), json::field("created", &O::created),
        json::field("description", &O::description), json::field("facebook", &O::facebook),
        json::field("homepage", &O::homepage), json::field("instagram", &O::instagram),
        json::field("locked", &O::locked), json::field("logo", &O::logo),
        json::field("owner_defined", &O::owner_defined), json::field("parent", &O::parent),
        json::field("perm_member_manage", &O::perm_member_manage), json::field("plan", &O::plan),
        json::field("storage", &O::storage).read_with(json::number_string_or_null_u32),
        json::field("subscriber_cancel", &O::subscriber_cancel),
        json::field("subscriber", &O::subscriber),
        json::field("subscriber_trial_credits", &O::subscriber_trial_credits)
            .read_with(json::number_string_or_null_u32),
        json::field("subscriber_trial_until", &O::subscriber_trial_until)
            .read_with(json::number_string_or_null_u32),
        json::field("suspended", &O::suspended), json::field("updated", &O::updated),
        json::field("use_background", &O::use_background),
        json::field("user_permission", &O::user_permission),
        json::field("user_status", &O::user_status));
  }
};

struct ApiResponseOrgsList {
  std::vector<Organization> orgs{};

  static constexpr auto json_description() {
    return json::record<ApiResponseOrgsList>("ApiResponseOrgsList",
                                             json::field("orgs", &ApiResponseOrgsList::orgs));
  }
};

// Every organisation of the token's owner, in the service's order.
Result<std::vector<Organization>> get_orgs_list(const ApiClient& client,
                                                std::string_view access_token,
                                                const runtime::CancellationToken& cancel = {});

// The values the organisation step writes for `org` (`upsert_org`), stamped `refreshed`
// (offset form, the same for every organisation of one list).
db::OrgRecord org_record(const Organization& org, std::string_view refreshed);

}  // namespace kestro::api
