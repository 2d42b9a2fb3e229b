// The organisations page's records: `OrgInfo` (one organisation with its joined-workspace
// count, credit usage, billing error and paused flag) and `OverLimitOrg` (an organisation over
// its free credit allowance; the name comes before the identifier). Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/json.h"
#include "state/billing_error.h"
#include "state/credit_usage.h"

namespace kestro::commands {

// Filled in two steps: `org_info` copies the database columns, then `list_organizations` adds the
// last four data members from other sources.
struct OrgInfo {
  std::string org_id;
  std::string domain;
  std::string name;
  // From here to the colours, an empty optional means the row had no value, which stays distinct
  // from an empty string, zero or false.
  std::optional<std::string> description;
  std::optional<std::string> logo;
  std::optional<std::string> plan;
  std::optional<std::int64_t> storage;
  std::optional<std::string> user_permission;
  std::optional<std::string> user_status;
  std::optional<std::string> billing_email;
  std::optional<std::string> homepage;
  std::optional<std::string> created;
  std::optional<std::string> updated;
  std::optional<bool> subscriber;
  std::optional<bool> subscriber_cancel;
  std::optional<bool> suspended;
  std::optional<bool> locked;
  std::optional<bool> closed;
  std::optional<std::string> accent_color;
  std::optional<std::string> background_color;
  // Zero stands both for an organisation with no joined workspaces and for a count that could not
  // be loaded.
  std::uint64_t workspace_count = 0;
  // Empty when the usage map has no entry for this organisation, which differs from an entry
  // showing zero credits used.
  std::optional<state::CreditUsage> credit_usage;
  std::optional<state::BillingError> billing_error;
  bool paused = false;

  // Compares all members, so a new member takes part without a change here, provided its type can
  // be compared.
  friend bool operator==(const OrgInfo&, const OrgInfo&) = default;

  // Members are listed by hand, unlike in the comparison above: a new one stays out of the JSON
  // description until it gets its own `json::field`. The quoted names are separate from the C++
  // names, so renaming a member does not rename its field.
  static constexpr auto json_description() {
    using O = OrgInfo;
    return json::record<O>(
        "OrgInfo", json::field("org_id", &O::org_id), json::field("domain", &O::domain),
        json::field("name", &O::name), json::field("description", &O::description),
        json::field("logo", &O::logo), json::field("plan", &O::plan),
        json::field("storage", &O::storage), json::field("user_permission", &O::user_permission),
        json::field("user_status", &O::user_status),
        json::field("billing_email", &O::billing_email), json::field("homepage", &O::homepage),
        json::field("created", &O::created), json::field("updated", &O::updated),
        json::field("subscriber", &O::subscriber),
        json::field("subscriber_cancel", &O::subscriber_cancel),
        json::field("suspended", &O::suspended), json::field("locked", &O::locked),
        json::field("closed", &O::closed), json::field("accent_color", &O::accent_color),
        json::field("background_color", &O::background_color),
        json::field("workspace_count", &O::workspace_count),
        json::field("credit_usage", &O::credit_usage),
        json::field("billing_error", &O::billing_error), json::field("paused", &O::paused));
  }
};

// `list_over_limit_orgs` builds this with braces in declaration order, so reordering members
// changes what each value lands in. Braces also refuse narrowing: a 64-bit variable given for the
// 32-bit `days_remaining` would not compile.
struct OverLimitOrg {
  std::string org_name;
  std::string org_id;
  std::int64_t credits_used = 0;
  std::int64_t free_credit_allowance = 0;
  std::int32_t days_remaining = 0;

  friend bool operator==(const OverLimitOrg&, const OverLimitOrg&) = default;

  // The description must be extended together with the members; the field names here are what
  // readers of the JSON depend on.
  static constexpr auto json_description() {
    using O = OverLimitOrg;
    return json::record<O>("OverLimitOrg", json::field("org_name", &O::org_name),
                           json::field("org_id", &O::org_id),
                           json::field("credits_used", &O::credits_used),
                           json::field("free_credit_allowance", &O::free_credit_allowance),
                           json::field("days_remaining", &O::days_remaining));
  }
};

}  // namespace kestro::commands
