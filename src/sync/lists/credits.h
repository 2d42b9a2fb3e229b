// The credit usage of the signed-in user's organisations, kept in the application state for
// the frontend (one snapshot per organisation, a new one replacing the old).
//
// - `fetch_org_credit_usage` asks the service for one organisation. A snapshot is stored and
//   the fetch time recorded on success; an error answer of the service (typically: the user
//   may not see the organisation's billing) records the fetch time too, so that organisation
//   is not asked again for 120 s; any other failure (network, unreadable answer) records
//   nothing, so the next entry may ask again at once. An earlier snapshot stays on failure.
// - `refresh_org_credit_usage` asks for one organisation unless it was fetched less than 120 s
//   ago (`AppState::should_refresh_credits`), and emits "credit-usage-changed" when it stored
//   a snapshot. The organisation need not be stored in `orgs`.
// - `sync_credit_usage` does the same for every stored organisation, one request at a time
//   (the database connection is given back first), and emits "credit-usage-changed" once when
//   any snapshot was stored.
// Without a sign-in (or, for `sync_credit_usage`, without a database or readable `orgs`)
// nothing is asked and nothing is emitted.
//
// The throttle check and the fetch-time record are separate steps around the request, so two
// entries that overlap may both ask; the later answer is the snapshot kept.
//
// Threads: any; each call blocks its caller for its requests (ended early by the
// application's shutdown token). Nothing fails towards the caller: outcomes are logged
// (target "kestro_desktop_lib::sync::credits") and a failure to emit the event is dropped.
#pragma once

#include <optional>
#include <string_view>

#include "app/app_handle.h"
#include "core/runtime/cancellation_token.h"
#include "kestro/api/api_client.h"
#include "kestro/api/org/credits.h"
#include "state/app_state.h"
#include "state/credit_usage.h"

namespace kestro::sync {

inline constexpr std::string_view kCreditUsageChangedEvent = "credit-usage-changed";

// The snapshot of `org_id` from the service's answer; the period's start, lengths and the
// renewal are not kept.
state::CreditUsage credit_usage_from(std::string_view org_id,
                                     const api::CreditUsageResponse& response);

// True when a new snapshot was stored.
bool fetch_org_credit_usage(state::AppState& state, const api::ApiClient& api,
                            std::string_view access_token, std::string_view org_id,
                            const runtime::CancellationToken& cancel = {});

void refresh_org_credit_usage(const app::AppHandle& app, std::string_view org_id);

void sync_credit_usage(const app::AppHandle& app);

// A copy of a snapshot of the credit-usage map, for the commands that hand it out.
std::optional<state::CreditUsage> clone_credit_usage(
    const std::optional<state::CreditUsage>& snapshot);

}  // namespace kestro::sync
