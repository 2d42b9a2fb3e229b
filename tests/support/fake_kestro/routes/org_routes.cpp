/*
 * Answers the organisation list and one organisation's credit usage from the account's data, and
 * turns those records into JSON. Both handlers only read the account and check the bearer token
 * first, inside the same `read` callback that gathers the answer. `org_value` and
 * `credit_usage_value` stand outside the unnamed namespace because the header offers them to other
 * code as well.
 */
#include "support/fake_kestro/routes/org_routes.h"

#include <algorithm>

#include "support/fake_kestro/routes/envelope.h"
#include "support/fake_kestro/routes/value_forms.h"

namespace kestro::testing {
namespace {

FakeResponse orgs_list(const FakeAccount& account, const RecordedRequest& request) {
  return account.read([&](const AccountData& data) {
    if (!accepted_bearer(request, data)) return token_rejected();
    json::Value orgs = json::Value::array();
    // An account without organisations answers an empty array, not an error.
    for (const FakeOrg& org : data.orgs) orgs.push(org_value(org));
    json::Value payload = json::Value::object();
    payload.add("orgs", std::move(orgs));
    return envelope_ok(payload);
  });
}

FakeResponse credit_usage(const FakeAccount& account, const RecordedRequest& request) {
  return account.read([&](const AccountData& data) {
    if (!accepted_bearer(request, data)) return token_rejected();
    // `at` throws for an unknown key, so the name must match the `{org_id}` placeholder in the
    // route's pattern.
    const std::string& org_id = request.params.at("org_id");
    auto it = std::find_if(data.orgs.begin(), data.orgs.end(),
                           [&](const FakeOrg& o) { return o.id == org_id; });
    if (it == data.orgs.end()) {
      return envelope_error(kFakeCodeOrgNotFound, "Organization not found", 404);
    }
    // Comes after the search, so an unknown id answers 404 and a known organisation without usage
    // data answers 403.
    if (!it->credit_usage) {
      return envelope_error(kFakeCodeNoBillingPermission,
                            "You do not have permission to view billing", 403);
    }
    return envelope_ok(credit_usage_value(*it->credit_usage));
  });
}

}  // namespace

// Each key is written for every organisation. `id`, `domain` and `name` are passed as they are,
// and the other fields go through `or_null`; a new optional field should take the same way to keep
// its key present.
json::Value org_value(const FakeOrg& org) {
  json::Value v = json::Value::object();
  v.add("id", org.id);
  v.add("domain", org.domain);
  v.add("name", org.name);
  v.add("accent_color", or_null(org.accent_color));
  v.add("background_color", or_null(org.background_color));
  v.add("background_mode", or_null(org.background_mode));
  v.add("background", or_null(org.background));
  v.add("billing_email", or_null(org.billing_email));
  v.add("closed", or_null(org.closed));
  v.add("created", or_null(org.created));
  v.add("description", or_null(org.description));
  v.add("facebook", or_null(org.facebook));
  v.add("homepage", or_null(org.homepage));
  v.add("instagram", or_null(org.instagram));
  v.add("locked", or_null(org.locked));
  v.add("logo", or_null(org.logo));
  v.add("owner_defined", or_null(org.owner_defined));
  v.add("parent", or_null(org.parent));
  v.add("perm_member_manage", or_null(org.perm_member_manage));
  v.add("plan", or_null(org.plan));
  v.add("storage", or_null(org.storage));
  v.add("subscriber_cancel", or_null(org.subscriber_cancel));
  v.add("subscriber", or_null(org.subscriber));
  v.add("subscriber_trial_credits", or_null(org.subscriber_trial_credits));
  v.add("subscriber_trial_until", or_null(org.subscriber_trial_until));
  v.add("suspended", or_null(org.suspended));
  v.add("updated", or_null(org.updated));
  v.add("use_background", or_null(org.use_background));
  v.add("user_permission", or_null(org.user_permission));
  v.add("user_status", or_null(org.user_status));
  return v;
}

// The figures are copied, not computed: `credits_remaining` or `days_remaining` is whatever the
// test stored, so a test that changes `credits_used` must also set the figures that depend on it.
json::Value credit_usage_value(const FakeCreditUsage& usage) {
  json::Value detail = json::Value::object();
  detail.add("credits_used", usage.credits_used);
  detail.add("free_credit_allowance", usage.free_credit_allowance);
  detail.add("credits_remaining", usage.credits_remaining);
  detail.add("usage_percentage", usage.usage_percentage);
  json::Value period = json::Value::object();
  period.add("start", usage.period_start);
  period.add("end", usage.period_end);
  period.add("days_total", usage.days_total);
  period.add("days_elapsed", usage.days_elapsed);
  period.add("days_remaining", usage.days_remaining);
  json::Value renewal = json::Value::object();
  renewal.add("interval_days", usage.interval_days);
  renewal.add("next_renewal", usage.next_renewal);
  json::Value v = json::Value::object();
  v.add("credit_limits_enabled", usage.credit_limits_enabled);
  v.add("over_free_allowance", usage.over_free_allowance);
  v.add("plan", usage.plan);
  // Moved in after they are filled; `detail`, `period` and `renewal` must not be used once they
  // have been handed over.
  v.add("usage", std::move(detail));
  v.add("period", std::move(period));
  v.add("renewal", std::move(renewal));
  return v;
}

void install_org_routes(FakeKestro& fake) {
  // Pointer to const: these routes can read the account but not change it. The handlers keep it,
  // so the account must outlive them.
  const FakeAccount* account = &fake.account();
  fake.on("GET", "/v1.0/orgs/list",
          [account](const RecordedRequest& request) { return orgs_list(*account, request); });
  fake.on("GET", "/v1.0/org/{org_id}/billing/usage/limits/credits/",
          [account](const RecordedRequest& request) { return credit_usage(*account, request); });
}

}  // namespace kestro::testing
