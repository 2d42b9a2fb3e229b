// Listing the direct children of one folder of a workspace or share (`storage_folder_list`).
//
// GET "v1.0/{workspace|share}/{container_id}/storage/{folder_id}/list" with the query
// sort_by=name&sort_dir=asc&page_size=100, then page by page with `cursor` (the previous
// page's `next_cursor`) added at the end, until a page says `has_more` false. `folder_id` may
// be "root", the container's top folder. The result holds every child, split by kind, each list
// in the order the service sent it; nothing partial is ever returned.
//
// Failures (general errors):
//   - an error answer: a `KestroApiError` with the service's error and HTTP status (after a
//     WARN "Failed to list workspace storage folder" / "Failed to list share storage folder");
//     code 175408 (the cursor is no longer valid) on a request that carried a cursor restarts
//     the listing from its first page once per call, a second one is returned like any other;
//   - a page that says `has_more` without a `next_cursor`, or that hands back the cursor it was
//     asked with, ends the call with an error rather than fetching forever;
//   - anything else comes back as `send_api_request` reported it (a page that fails to read
//     fails the whole listing).
//
// Blocks until the listing is read or `cancel` is cancelled; any thread, any number of calls
// at once (they share only the client).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"
#include "core/runtime/cancellation_token.h"
#include "kestro/api/api_client.h"
#include "kestro/api/http/form_encoding.h"
#include "kestro/api/storage/container.h"
#include "kestro/api/storage/node.h"

namespace kestro::api {

inline constexpr std::string_view kWorkspaceNodeTarget =
    "kestro_desktop_lib::kestro::api::workspace::node";
inline constexpr std::string_view kShareNodeTarget = "kestro_desktop_lib::kestro::api::share::node";

// The page size every listing request asks for.
inline constexpr std::int32_t kListingPageSize = 100;

// The query of one listing request; absent members write no pair.
struct NodeListQuery {
  std::optional<std::string> sort_by;
  std::optional<std::string> sort_dir;
  std::optional<std::int32_t> page_size;
  std::optional<std::string> cursor;

  // The pairs in member order, `page_size` in decimal.
  http::FormFields pairs() const;
};

struct FolderListing {
  std::vector<File> files;
  std::vector<Folder> folders;
  std::vector<File> notes;
};

Result<FolderListing> storage_folder_list(const ApiClient& client, std::string_view access_token,
                                          ContainerType type, std::string_view container_id,
                                          std::string_view folder_id,
                                          const runtime::CancellationToken& cancel = {});

}  // namespace kestro::api
