// The node sync of one container: mirrors the whole folder tree of a workspace or a share into
// the shared database.
//
// The walk is breadth first from the container's root folder ("root"): each folder is listed
// page by page (api::storage_folder_list), its files and notes go to the file listing writer
// and its subfolders to the folder writer, all under one `refreshed` stamp per listing, through
// a `ListingWriter` (listing_writer.h), and once that listing is committed its subfolders join
// the queue. A fetching thread hands each listing over and goes on with the next queued folder
// without waiting for the commit; only the listing's subfolders wait for it. Several folders
// of the container are listed at once, so the order of the listings follows the answers: the
// walk starts with a window of `kParallelListings` listings in flight and widens it, up to
// `kMaxParallelListings`, while every answer shows a link between here and the service and the
// writer keeps up (listing_window.h: a service next door gains nothing from more threads; one
// behind a link of some milliseconds needs them to hide its latency). Every listing request also
// holds one of the application's listing permits (AppHandle::listing_requests), so that all node
// syncs together never have more than `app::kMaxListingRequestsInFlight` requests in flight. While
// more than a few transactions' worth of rows wait for their write, no further folder is listed,
// which bounds the listings held in memory. The children of the root are stored with the container
// id as their parent. A folder that reaches the queue twice is listed once.
//
// How the walk ends is the `NodeSyncOutcome`:
//   - a billing code (1688, 1695, 1696) stops the walk with `billing_error` set;
//   - an authentication code (10008, 10011) stops it with `auth_error` set;
//   - any other failed listing costs that folder's subtree and clears `listing_complete`, and so
//     does a listing that the writer could not write (the rows were never written, so no sweep
//     may treat them as gone, and its subfolders are not walked);
//   - a subfolder whose id cannot be one path segment ("", ".", "..") is never listed: it is
//     skipped with a WARN naming it and costs nothing else;
//   - otherwise the listing is complete.
// The outcome always carries the container's pending set, loaded at the start and marked
// during the walk, for the caller's confirmation of pushed mutations. The caller also decides
// everything else that follows (billing state, token refresh, sweep, stamp, signals).
//
// A walk stops early, incomplete, when the application shuts down.
//
// Log targets "kestro_desktop_lib::sync::node_sync" and the container's own
// ("...::sync::workspace" / "...::sync::share"). Threads: the calling thread and helper threads
// of the walk that fetch listings beside it (started as the window widens), and the writer's
// thread, which uses the connection; the call returns once all listings are answered and the
// helpers have ended.
// Never fails.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "app/app_handle.h"
#include "db/sqlite/connection.h"
#include "jobs/mutations/pending_set.h"
#include "state/billing_error.h"
#include "sync/nodes/node_container.h"
#include "sync/writers/listing_writer.h"

namespace kestro::sync {

struct NodeSyncOutcome {
  std::optional<state::BillingError> billing_error;
  bool listing_complete = false;
  bool auth_error = false;
  // Never null. Owned by the outcome because a pending set can be neither copied nor moved.
  std::unique_ptr<mutations::PendingSet> pending_set = std::make_unique<mutations::PendingSet>();
};

// Folders of one container listed at once: the window a walk starts with, and the widest it
// grows to.
inline constexpr std::size_t kParallelListings = 4;
inline constexpr std::size_t kMaxParallelListings = 32;

// Writes through a writer of its own over `connection`.
NodeSyncOutcome sync_container_nodes(const NodeContainer& container, const app::AppHandle& app,
                                     std::string_view access_token, db::Connection& connection,
                                     std::string_view container_id);
// Writes through `writer`, which other node syncs may share; `connection` only loads the
// pending set before the walk starts.
NodeSyncOutcome sync_container_nodes(const NodeContainer& container, const app::AppHandle& app,
                                     std::string_view access_token, db::Connection& connection,
                                     std::string_view container_id, ListingWriter& writer);

NodeSyncOutcome sync_workspace_nodes(const app::AppHandle& app, std::string_view access_token,
                                     db::Connection& connection, std::string_view workspace_id);
NodeSyncOutcome sync_share_nodes(const app::AppHandle& app, std::string_view access_token,
                                 db::Connection& connection, std::string_view share_id);

}  // namespace kestro::sync
