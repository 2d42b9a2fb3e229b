/*
 * Fetches the account's workspaces over HTTP and turns each one into a row for the local database.
 * The two functions don't call each other: a caller passes each fetched entry to the row builder
 * together with one shared time stamp. No state is kept between calls, so the token and the
 * cancellation handle come in with every request.
 */
#include "kestro/api/workspace/workspace.h"

#include "core/log/log.h"
#include "kestro/api/request.h"
#include "kestro/api/response.h"

namespace kestro::api {

Result<std::vector<WorkspaceDetails>> all_workspaces(const ApiClient& client,
                                                     std::string_view access_token,
                                                     const runtime::CancellationToken& cancel) {
  log::Span span(log::Level::Info, kWorkspaceTarget, "all_workspaces",
                 {log::field("endpoint", kAllWorkspacesPath)});
  http::Request request =
      with_bearer_auth(get_json_request(client, kAllWorkspacesPath), access_token);
  ApiOutcome<AllWorkspacesResponse> outcome =
      send_api_request<AllWorkspacesResponse>(client, request, cancel);
  // The outcome has three cases: a decoded answer, an error answer of the service, and any other
  // failure. The accessors match the case just tested, so the tests must stay ahead of them.
  if (outcome.is_success()) {
    // Moves the list out instead of copying it; the outcome must not be read again in this branch.
    std::vector<WorkspaceDetails> workspaces = std::move(outcome).value().workspaces;
    KESTRO_LOG_DEBUG(kWorkspaceTarget, "Workspaces retrieved",
                     log::field("workspace_count", workspaces.size()));
    return workspaces;
  }
  if (outcome.is_api_failure()) {
    const ApiError& error = outcome.api_failure().error;
    KESTRO_LOG_WARN(kWorkspaceTarget, "Failed to get workspaces",
                    log::field("error_code", error.code), log::field("error_text", error.text));
    return fail(to_plain_error(outcome.api_failure().to_kestro_api_error()));
  }
  return fail(outcome.failure());
}

// Pure field-by-field copy: optional members that are empty stay empty in the row, and the view is
// copied into an owned string.
db::WorkspaceRecord workspace_record(const WorkspaceDetails& workspace,
                                     std::string_view refreshed) {
  return db::WorkspaceRecord{
      .workspace_id = workspace.id,
      .refreshed = std::string(refreshed),
      .accent_color = workspace.accent_color,
      .closed = workspace.closed,
      .archived = workspace.archived,
      .description = workspace.description,
      .folder_name = workspace.folder_name,
      .locked = workspace.locked,
      .logo = workspace.logo,
      .name = workspace.name,
      .perm_join = workspace.perm_join,
      .perm_member_manage = workspace.perm_member_manage,
      .platform = workspace.platform,
      .storage = workspace.storage,
      .intelligence = workspace.intelligence,
      .suspended = workspace.suspended,
      .user_status = workspace.user_status,
      .owner_defined = workspace.owner_defined,
      .created = workspace.created,
      .updated = workspace.updated,
      .org_domain = workspace.org_domain,
  };
}

}  // namespace kestro::api
