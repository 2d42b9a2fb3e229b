// Organisation routes of the fake service, over the account (bearer token required: 401 with
// code 10008 otherwise):
//   GET "v1.0/orgs/list"                                   every `FakeOrg`, in order;
//   GET "v1.0/org/{org_id}/billing/usage/limits/credits/"   the organisation's credit usage;
//       an unknown id is code 1658 (HTTP 404), an organisation without `credit_usage` is
//       code 1670 (HTTP 403, no permission to read the billing data).
#pragma once

#include <cstdint>

#include "core/json/value.h"
#include "support/fake_kestro/fake_kestro.h"

namespace kestro::testing {

inline constexpr std::int64_t kFakeCodeOrgNotFound = 1658;
inline constexpr std::int64_t kFakeCodeNoBillingPermission = 1670;

void install_org_routes(FakeKestro& fake);

// The answer forms of one organisation and of its credit usage.
json::Value org_value(const FakeOrg& org);
json::Value credit_usage_value(const FakeCreditUsage& usage);

}  // namespace kestro::testing
