// The activity view's commands: the events of the last three days grouped for display (from
// the local cache; when it holds none of the window, first backfilled from the service's
// events search, at most ten pages of 250), and the acknowledgement of one event.
//
// The backfill stores what it fetched (events without an identifier are answered but not
// stored) and prunes the cache; a failed search ends it with that error and stores nothing.
//
// Log target "kestro_desktop_lib::commands::activity". Threads: tasks; the grouped command
// keeps one pooled connection for its whole run.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "commands/interface/command_spec.h"
#include "db/helpers/event_entry.h"
#include "db/sqlite/connection.h"

namespace kestro::commands {

inline constexpr std::chrono::seconds kActivityWindow{259200};
inline constexpr std::uint32_t kBackfillPageSize = 250;
inline constexpr std::uint32_t kBackfillPages = 10;

// Every event fetched, in the order fetched; or the first failing search's error.
Result<std::vector<db::EventEntry>> backfill_activity_events(const app::AppHandle& app,
                                                             db::Connection& connection,
                                                             std::string_view access_token,
                                                             std::string_view user_id,
                                                             std::string_view created_min);

Result<json::Value> get_grouped_activity_events_command(const CommandContext& context,
                                                        const CommandArgs&);
Result<json::Value> acknowledge_activity_event_command(const CommandContext& context,
                                                       const CommandArgs& args);

}  // namespace kestro::commands
