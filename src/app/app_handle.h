// The application handle: what every task of the main application reaches the application
// through (the state record, the API client, the clock, the sign-in stores, the File Provider
// domain's environment, the package version, frontend events, the hooks of later subsystems,
// the detached tasks and the shutdown token).
//
// Placement: `kestro_app` sits above state, api, authorization and vfs and below everything
// that runs the system (timers, session, sync, processors, commands, shell). The shell owns
// the desktop framework; this handle is the part of it the rest of the program needs, so that
// none of that code depends on the shell.
//
// `AppHandle` is cheap to copy: copies share one context, so a detached timer thread keeps a
// clone and with it everything it uses. The context is read-only once built (the state record
// guards its own parts). The clock and the HTTP client's process-wide parts must outlive every
// handle; tests wait for `tasks()` to become idle before they free the clock.
//
// Threads: every member may be called from any thread. Failure: `create` refuses a services
// record without a state record; `emit_event` answers the sink's error (or that there is no
// sink).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/background_tasks.h"
#include "app/event_sink.h"
#include "app/session_hooks.h"
#include "authorization/store.h"
#include "core/error/error.h"
#include "core/json/value.h"
#include "core/runtime/cancellation_token.h"
#include "core/runtime/permits.h"
#include "core/time/clock.h"
#include "kestro/api/api_client.h"
#include "platform/keychain/keychain.h"
#include "platform/shell/store/key_value_store.h"
#include "state/app_state.h"
#include "vfs/file_provider/environment.h"

namespace kestro::app {

// The folder listings the node syncs may have in flight at once for the signed-in account,
// whatever the number of node syncs: the load the mirror puts on the service stays bounded.
inline constexpr std::ptrdiff_t kMaxListingRequestsInFlight = 32;

// What the application assembly hands over to build the handle.
struct AppServices {
  std::shared_ptr<state::AppState> state;            // required
  std::optional<api::ApiClient> api;                 // required
  const time::Clock* clock = &time::system_clock();  // must outlive the handle's tasks
  std::shared_ptr<shell::StoreRegistry> stores;
  std::shared_ptr<keychain::Keychain> keychain;
  vfs::file_provider::DomainEnvironment domain;
  std::string package_version;
  std::shared_ptr<EventSink> events;  // none: events cannot be emitted
  SessionHooks hooks;
  // Shows a system notification (title, text); none: notifications cannot be shown.
  std::function<Status(std::string_view title, std::string_view body)> notify;
};

class AppHandle {
 public:
  static Result<AppHandle> create(AppServices services);

  state::AppState& state() const;
  const api::ApiClient& api() const;
  const time::Clock& clock() const;
  // The key-value stores and the keychain, as the stored sign-in's operations take them.
  authorization::AuthStores auth_stores() const;
  const vfs::file_provider::DomainEnvironment& domain() const;
  const std::string& package_version() const;
  const SessionHooks& hooks() const;

  // Sends a frontend event to every listener.
  Status emit_event(std::string_view name, std::optional<json::Value> payload = std::nullopt) const;
  // Shows a system notification; an error when none can be shown.
  Status notify(std::string_view title, std::string_view body) const;

  // The app-group container, asked for anew on every call (path::app_group_container_path).
  std::optional<std::filesystem::path> app_group_container() const;

  BackgroundTasks& tasks() const;
  // Cancelled when the application ends; the long-lived tasks stop on it.
  const runtime::CancellationToken& shutdown_token() const;

  // The permits of the node syncs' listing requests (kMaxListingRequestsInFlight of them),
  // shared by every node sync of the application.
  runtime::Permits& listing_requests() const;

  // The run-once guard of the background processors: one per application, and the process
  // has one application.
  std::once_flag& background_start_once() const;

 private:
  struct Context;
  explicit AppHandle(std::shared_ptr<Context> context) : context_(std::move(context)) {}

  std::shared_ptr<Context> context_;
};

}  // namespace kestro::app
