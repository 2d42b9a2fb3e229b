// The statements on `orgs`: one row per organisation the signed-in account can reach.
//
// `upsert_org` mirrors one organisation of the service's list; it never names the local columns
// `visible` and `paused`, which only their own updates write, so they survive every refresh. Each
// function only builds its statement: pure, callable from any thread, never failing; run it with
// run.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sql/select.h"
#include "db/sql/table.h"
#include "db/sql/write.h"

namespace kestro::db {

inline constexpr Table kOrgsTable{"orgs"};

// Every column in table order (the columns of an `OrgRow`).
inline constexpr std::array<std::string_view, 34> kOrgColumns = {
    "id",
    "org_id",
    "refreshed",
    "domain",
    "name",
    "accent_color",
    "background_color",
    "background_mode",
    "background",
    "billing_email",
    "closed",
    "created",
    "description",
    "facebook",
    "homepage",
    "instagram",
    "locked",
    "logo",
    "owner_defined",
    "parent",
    "perm_member_manage",
    "plan",
    "storage",
    "subscriber_cancel",
    "subscriber",
    "subscriber_trial_credits",
    "subscriber_trial_until",
    "suspended",
    "updated",
    "use_background",
    "user_permission",
    "user_status",
    "visible",
    "paused",
};

// The values `upsert_org` writes. An absent optional value leaves its column out, so the
// stored value stays (or a new row gets NULL).
struct OrgRecord {
  std::string org_id{};     // the service's identifier of the organisation
  std::string refreshed{};  // when the list arrived, offset form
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
  std::optional<std::int64_t> storage{};
  std::optional<bool> subscriber_cancel{};
  std::optional<bool> subscriber{};
  std::optional<std::int64_t> subscriber_trial_credits{};
  std::optional<std::int64_t> subscriber_trial_until{};
  std::optional<bool> suspended{};
  std::optional<std::string> updated{};
  std::optional<bool> use_background{};
  std::optional<std::string> user_permission{};
  std::optional<std::string> user_status{};
};

Insert upsert_org(const OrgRecord& org);
// Rows whose `refreshed` sorts before the cycle start (offset form).
Delete delete_stale_orgs(std::string_view cycle_start);
Update update_org_visible(bool visible, std::string_view org_id);
Update update_org_paused(bool paused, std::string_view org_id);
// org_id of the paused organisations (binds paused = 1).
Select select_paused_org_ids();
// domain, org_id of every organisation.
Select select_org_domains();
// Every `OrgRow`, in no particular order.
Select select_all_orgs();
// First `OrgRow` or none.
Select select_org_by_id(std::string_view org_id);
Select select_org_by_domain(std::string_view domain);
// name, first row or none.
Select select_org_name_by_domain(std::string_view domain);
// Every `OrgRow` whose `visible` flag is set (binds true), in no particular order.
Select select_visible_orgs();
// visible (LIMIT 1); for `load_first`.
Select select_org_visible(std::string_view org_id);

}  // namespace kestro::db
