/*
 * Forwards events until `detach` drops the application; `emit` copies the handle under the lock
 * and calls the shell after releasing it.
 */
#include "lib/shell_event_sink.h"

namespace kestro::lib {

Status ShellEventSink::emit(std::string_view name, const std::optional<json::Value>& payload) {
  std::optional<shell::App> app;
  {
    std::lock_guard lock(mutex_);
    app = app_;
  }
  if (!app) return fail("The application has ended");
  return app->emit(name, payload);
}

void ShellEventSink::detach() {
  std::lock_guard lock(mutex_);
  app_.reset();
}

}  // namespace kestro::lib
