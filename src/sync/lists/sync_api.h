// The sync's adapter over the service's three list calls (organisations, workspaces, shares).
//
// It hands back the list unchanged. An error answer of the service becomes a plain error whose
// text is "API error: " followed by the service's error record with its four fields
// ("API error: ApiError { code: 10008, text: \"...\", documentation_url: None, resource: None }");
// every other failure (transport, unreadable answer, HTTP status without an envelope) passes
// unchanged. The record stays the plain error's cause: a list step that meets a rejected token
// asks for a new one (the cycle runs the lists again with it), since on a database that holds
// no container yet there is no node sync to do it. The adapter logs nothing; the calls have
// logged.
//
// Each call blocks until the answer is read or `cancel` is cancelled; any thread.
#pragma once

#include <string_view>
#include <vector>

#include "core/error/error.h"
#include "core/runtime/cancellation_token.h"
#include "kestro/api/api_client.h"
#include "kestro/api/org/org.h"
#include "kestro/api/share/share.h"
#include "kestro/api/workspace/workspace.h"

namespace kestro::sync {

// An error carrying the service's error record becomes the plain "API error: " text; anything
// else is returned as it is.
Error sync_api_error(const Error& error);

template <class T>
Result<T> through_sync_api(Result<T> result) {
  if (result) return result;
  return tl::unexpected<Error>(sync_api_error(result.error()));
}

Result<std::vector<api::Organization>> fetch_org_list(const api::ApiClient& client,
                                                      std::string_view access_token,
                                                      const runtime::CancellationToken& cancel);
Result<std::vector<api::WorkspaceDetails>> fetch_workspace_list(
    const api::ApiClient& client, std::string_view access_token,
    const runtime::CancellationToken& cancel);
Result<std::vector<api::ShareDetails>> fetch_share_list(const api::ApiClient& client,
                                                        std::string_view access_token,
                                                        const runtime::CancellationToken& cancel);

}  // namespace kestro::sync
