/*
 * Checks the services handed in by the assembly and puts them, with the task set, the shutdown
 * token and the shared limits, into one context that copies of a handle share. The accessors read
 * straight through that context without checks of their own, so they rely on `create` having
 * refused a missing state, client, clock, store registry or keychain. The event sink and the
 * notifier may be absent; the calls that need them then answer an error.
 */
#include "app/app_handle.h"

#include "path/app_group.h"

namespace kestro::app {

struct AppHandle::Context {
  AppServices services;
  // A shared pointer because `spawn` calls shared_from_this; running threads hold the set too, so
  // it can outlive this context.
  std::shared_ptr<BackgroundTasks> tasks = BackgroundTasks::create();
  runtime::CancellationToken shutdown;
  std::once_flag background_start;
  runtime::Permits listing_requests{kMaxListingRequestsInFlight};
};

Result<AppHandle> AppHandle::create(AppServices services) {
  if (!services.state) return fail("Application handle needs the application state");
  if (!services.api) return fail("Application handle needs the API client");
  if (services.clock == nullptr) return fail("Application handle needs a clock");
  if (!services.stores || !services.keychain) {
    return fail("Application handle needs the key-value stores and the keychain");
  }
  // A lookup set by the assembly is kept; an empty slot gets the default before the services move
  // into the context.
  if (!services.domain.app_group_container) {
    services.domain.app_group_container = [] { return path::app_group_container_path(); };
  }
  auto context = std::make_shared<Context>();
  context->services = std::move(services);
  return AppHandle(std::move(context));
}

state::AppState& AppHandle::state() const { return *context_->services.state; }
const api::ApiClient& AppHandle::api() const { return *context_->services.api; }
const time::Clock& AppHandle::clock() const { return *context_->services.clock; }

authorization::AuthStores AppHandle::auth_stores() const {
  return authorization::AuthStores{*context_->services.stores, *context_->services.keychain};
}

const vfs::file_provider::DomainEnvironment& AppHandle::domain() const {
  return context_->services.domain;
}
const std::string& AppHandle::package_version() const { return context_->services.package_version; }
const SessionHooks& AppHandle::hooks() const { return context_->services.hooks; }

Status AppHandle::emit_event(std::string_view name, std::optional<json::Value> payload) const {
  if (!context_->services.events) return fail("No frontend to emit events to");
  return context_->services.events->emit(name, payload);
}

Status AppHandle::notify(std::string_view title, std::string_view body) const {
  if (!context_->services.notify) return fail("No notifications can be shown");
  return context_->services.notify(title, body);
}

std::optional<std::filesystem::path> AppHandle::app_group_container() const {
  return path::app_group_container_path();
}

BackgroundTasks& AppHandle::tasks() const { return *context_->tasks; }
const runtime::CancellationToken& AppHandle::shutdown_token() const { return context_->shutdown; }
// A once_flag cannot be copied, so it sits in the shared context, where every copy of the handle
// meets the same flag.
std::once_flag& AppHandle::background_start_once() const { return context_->background_start; }
runtime::Permits& AppHandle::listing_requests() const { return context_->listing_requests; }

}  // namespace kestro::app
