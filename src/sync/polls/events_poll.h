// The events poll: one task that searches the account's event feed once a minute (from the
// last event timestamp on), stores the events as activity rows, answers lifecycle events of
// workspaces and shares with one container resync and storage events with a targeted sync of
// each container they name (once per container and batch).
//
// One search reads the window page by page (50 events each) until a page is not full, so a busy
// minute loses no events; the next window starts at the time the search began, so events
// created while a batch is handled are found by the next search (an event seen twice is stored
// once). A failed search leaves the window where it was.
//
// `start_events_poll_loop` logs INFO "Starting events poll loop" and spawns
// `run_events_poll_loop` on `app.tasks()`; the sync cycle calls it after it renewed the
// state's events-poll token. The loop ends when `token` (or the application's shutdown token)
// is cancelled, at its next wait (an open search is abandoned); when nobody is signed in;
// and when the service rejects the token refresh after a 401. A failed search or refresh backs
// off 30 s before the regular 60 s; all waits go through the application's clock.
//
// Log target "kestro_desktop_lib::sync::events_poll". Threads: the loop runs on its own task;
// the helpers are pure and usable anywhere. Nothing here fails towards its caller except a
// task that cannot be started.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "core/error/error.h"
#include "core/runtime/cancellation_token.h"
#include "db/helpers/event_entry.h"
#include "sync/nodes/container_kind.h"

namespace kestro::sync {

inline constexpr std::chrono::seconds kEventsPollInterval{60};
inline constexpr std::chrono::seconds kEventsPollErrorBackoff{30};
inline constexpr std::uint32_t kEventsPageSize = 50;
// A window with more events than this many full pages is cut there.
inline constexpr std::uint32_t kEventsMaxPages = 20;

// Whether `name` is one of the workspace and share lifecycle event names.
bool is_lifecycle_event(std::string_view name);

// The containers the storage events of a batch name, each once, in order of first mention (a
// workspace before a share of the same event).
std::vector<ContainerKind> storage_event_containers(std::span<const db::EventEntry> events);

Status start_events_poll_loop(const app::AppHandle& app, runtime::CancellationToken token);

void run_events_poll_loop(const app::AppHandle& app, const runtime::CancellationToken& token);

}  // namespace kestro::sync
