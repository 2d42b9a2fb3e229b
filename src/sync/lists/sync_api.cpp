/*
 * Runs the three list calls of the service and gives their failures one common form. Each fetch
 * function hands its call's result to through_sync_api, which returns a success as it is and
 * passes an error to sync_api_error.
 */
#include "sync/lists/sync_api.h"

#include <optional>
#include <utility>

#include "kestro/api/error.h"

namespace kestro::sync {

Error sync_api_error(const Error& error) {
  // The list calls already answer the plain text; this keeps the rule when one of them starts
  // handing back the typed record instead.
  if (std::optional<api::KestroApiError> api_error = api::find_kestro_api_error(error)) {
    // The record sits in a local optional, so moving it out leaves the caller's const error
    // untouched.
    return api::to_plain_error(std::move(*api_error));
  }
  return error;
}

Result<std::vector<api::Organization>> fetch_org_list(const api::ApiClient& client,
                                                      std::string_view access_token,
                                                      const runtime::CancellationToken& cancel) {
  return through_sync_api(api::get_orgs_list(client, access_token, cancel));
}

Result<std::vector<api::WorkspaceDetails>> fetch_workspace_list(
    const api::ApiClient& client, std::string_view access_token,
    const runtime::CancellationToken& cancel) {
  return through_sync_api(api::all_workspaces(client, access_token, cancel));
}

Result<std::vector<api::ShareDetails>> fetch_share_list(const api::ApiClient& client,
                                                        std::string_view access_token,
                                                        const runtime::CancellationToken& cancel) {
  Result<api::UserSharesResponse> shares =
      through_sync_api(api::user_shares(client, access_token, cancel));
  // The response type differs from the returned vector type, so the error has to be wrapped anew
  // for this Result.
  if (!shares) return tl::unexpected<Error>(std::move(shares).error());
  return std::move(shares->shares);
}

}  // namespace kestro::sync
