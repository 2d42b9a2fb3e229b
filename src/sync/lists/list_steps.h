// The three list steps of a sync cycle: fetch the organisations, workspaces or shares of the
// signed-in user through the sync's API adapter and mirror each record into its table.
//
// Every step takes one refresh stamp (UTC now in the offset form, see `time::format_rfc3339`)
// after its list arrived and writes it as `refreshed` on every row it writes; the upserts write
// only the values the record carries, so a value the service stops sending is kept, and they
// never touch the local columns (`visible` and `paused` of `orgs`, `last_sync_activity`).
// A row that cannot be written is logged with its id and the error, and skipped.
//
// - `sync_orgs` writes the whole list in one immediate transaction; it fails when the list
//   cannot be fetched or the transaction cannot begin or commit.
// - `sync_workspaces` writes every workspace, whatever its `user_status`, as a statement of
//   its own; it fails only when the list cannot be fetched.
// - `sync_shares` does the same for the shares, except those whose parent workspace is stored
//   as joined: those are written nowhere (the workspace's own tree holds them), so a stored one
//   keeps its old stamp and the share sweep removes it.
//
// The share step also comes in its two halves, for a caller that must let the workspace step
// finish in between: `fetch_shares` fetches the list (logging "Failed to fetch shares" and
// answering the fetch's error when it cannot), and `store_shares` reads the joined-workspace set
// and writes the rows. `sync_shares` is the two in turn.
//
// `ListStepResult::succeeded` is what tells the caller whether to sweep the rows of that kind
// that this step did not write. `failed_ids` names the records whose row could not be written:
// their rows still carry an older stamp although the service listed them, so the caller keeps
// them out of the sweep (`sweep_stale_orgs`, `query_stale_workspace_ids`, ...), where they
// would otherwise lose their local columns and, for containers, everything stored below them.
// `failure` holds why a step did not succeed ("Failed to fetch orgs: " and the error, as the
// step logs it), which the cycle reports as its outcome.
//
// Threads: each step blocks its caller until its list is stored or `cancel` ends the fetch; the
// three may run at the same time on different connections. Nothing here throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"
#include "core/runtime/cancellation_token.h"
#include "core/time/clock.h"
#include "db/sqlite/connection.h"
#include "kestro/api/api_client.h"
#include "kestro/api/share/share.h"

namespace kestro::sync {

struct ListStepResult {
  bool succeeded = false;
  std::vector<std::string> failed_ids{};  // in list order; may repeat an id the list repeated
  std::optional<std::string> failure{};   // set exactly when the step did not succeed
  bool auth_error = false;  // the service refused the access token (codes 10008, 10011)
};

// A failed step's result with its `failure` text: `what` followed by ": " and the error, and
// `auth_error` when the error is the service's refusal of the token.
ListStepResult failed_list_step(std::string_view what, const Error& error);

ListStepResult sync_orgs(const api::ApiClient& api, std::string_view access_token,
                         db::Connection& connection, const time::Clock& clock,
                         const runtime::CancellationToken& cancel = {});

ListStepResult sync_workspaces(const api::ApiClient& api, std::string_view access_token,
                               db::Connection& connection, const time::Clock& clock,
                               const runtime::CancellationToken& cancel = {});

ListStepResult sync_shares(const api::ApiClient& api, std::string_view access_token,
                           db::Connection& connection, const time::Clock& clock,
                           const runtime::CancellationToken& cancel = {});

Result<std::vector<api::ShareDetails>> fetch_shares(const api::ApiClient& api,
                                                    std::string_view access_token,
                                                    const runtime::CancellationToken& cancel = {});
ListStepResult store_shares(const std::vector<api::ShareDetails>& shares,
                            db::Connection& connection, const time::Clock& clock);

}  // namespace kestro::sync
