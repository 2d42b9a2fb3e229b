/*
 * Fetches credit usage for one organisation or for all stored ones and puts the result in the
 * application state. Both entry points need a sign-in, then ask the state's throttle about each
 * organisation before they send its request. The shared fetch stores the snapshot and reports
 * whether it did, and that answer alone decides whether the frontend is told. The event carries no
 * data, so the snapshot must be in the state before it is emitted.
 */
#include "sync/lists/credits.h"

#include <string>
#include <utility>
#include <vector>

#include "core/log/log.h"
#include "db/records/load.h"
#include "db/records/org_row.h"
#include "db/statements/orgs.h"
#include "kestro/api/outcome.h"
#include "sync/log_targets.h"

namespace kestro::sync {
namespace {

// The organisations' identifiers in row order; none when there is no database or the rows
// cannot be read (deliberately not logged: the next tick tries again).
std::vector<std::string> stored_org_ids(state::AppState& state) {
  // The pooled connection lives only as long as this function, so none is held while the requests
  // run.
  std::optional<db::PooledConnection> connection = state.get_pooled_connection();
  if (!connection) return {};
  Result<std::vector<db::OrgRow>> orgs =
      db::load_all_records(connection->get(), db::select_all_orgs(), db::decode_org_row);
  if (!orgs) return {};
  std::vector<std::string> ids;
  ids.reserve(orgs->size());
  for (db::OrgRow& org : *orgs) ids.push_back(std::move(org.org_id));
  return ids;
}

void announce_change(const app::AppHandle& app) {
  // Deliberately ignored: a frontend that is not listening reads the map when it asks.
  (void)app.emit_event(kCreditUsageChangedEvent);
}

}  // namespace

// The identifier comes from the caller's request, not from the answer, so the snapshot carries the
// same one it is stored under.
state::CreditUsage credit_usage_from(std::string_view org_id,
                                     const api::CreditUsageResponse& response) {
  return state::CreditUsage{
      .org_id = std::string(org_id),
      .credit_limits_enabled = response.credit_limits_enabled,
      .over_free_allowance = response.over_free_allowance,
      .plan = response.plan,
      .credits_used = response.usage.credits_used,
      .free_credit_allowance = response.usage.free_credit_allowance,
      .credits_remaining = response.usage.credits_remaining,
      .usage_percentage = response.usage.usage_percentage,
      .period_end = response.period.end,
      .days_remaining = response.period.days_remaining,
  };
}

bool fetch_org_credit_usage(state::AppState& state, const api::ApiClient& api,
                            std::string_view access_token, std::string_view org_id,
                            const runtime::CancellationToken& cancel) {
  api::ApiOutcome<api::CreditUsageResponse> outcome =
      api::get_credit_usage(api, access_token, org_id, cancel);
  if (outcome.is_success()) {
    state.set_org_credit_usage(std::string(org_id), credit_usage_from(org_id, outcome.value()));
    state.mark_credits_fetched(std::string(org_id));
    return true;
  }
  // An answer from the service counts as a fetch even when it is a refusal, which starts the
  // throttle. The failure further down leaves the fetch time alone, so a network error does not
  // delay the next attempt.
  if (outcome.is_api_failure()) {
    KESTRO_LOG_DEBUG(kCreditsSyncTarget, "Could not fetch credits (may lack admin permission)",
                     log::field("org_id", org_id),
                     log::field("error_code", outcome.api_failure().error.code));
    state.mark_credits_fetched(std::string(org_id));
    return false;
  }
  KESTRO_LOG_WARN(kCreditsSyncTarget, "Failed to fetch credit usage", log::field("org_id", org_id),
                  log::field("error", outcome.failure()));
  return false;
}

void refresh_org_credit_usage(const app::AppHandle& app, std::string_view org_id) {
  state::AppState& state = app.state();
  const std::optional<authorization::StoredAuth> auth = state.get_current_auth();
  if (!auth) return;
  if (!state.should_refresh_credits(org_id)) return;
  if (fetch_org_credit_usage(state, app.api(), auth->auth_token, org_id, app.shutdown_token())) {
    announce_change(app);
  }
}

void sync_credit_usage(const app::AppHandle& app) {
  state::AppState& state = app.state();
  // The sign-in is read once, so every request of this run uses the same token.
  const std::optional<authorization::StoredAuth> auth = state.get_current_auth();
  if (!auth) return;
  bool changed = false;
  for (const std::string& org_id : stored_org_ids(state)) {
    if (!state.should_refresh_credits(org_id)) continue;
    // The compound assignment evaluates the fetch on each pass, whereas a short-circuiting
    // "changed || fetch" would skip the remaining organisations after the first success. Results
    // of false, true and false give one event after the loop.
    changed |=
        fetch_org_credit_usage(state, app.api(), auth->auth_token, org_id, app.shutdown_token());
  }
  if (changed) announce_change(app);
}

std::optional<state::CreditUsage> clone_credit_usage(
    const std::optional<state::CreditUsage>& snapshot) {
  // The parameter is a const reference, so this returns an independent copy, and none stays none.
  return snapshot;
}

}  // namespace kestro::sync
