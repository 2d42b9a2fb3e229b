// What a command body receives besides its frontend arguments: the shell's application (the
// windows, the opener, the runtime) and the application handle (state, API client, clock,
// stores, domain environment, tasks).
//
// Both are cheap copyable handles; a context is built per call by the dispatcher, on the main
// thread for an inline command and on the command's own task thread for a task command.
#pragma once

#include "app/app_handle.h"
#include "platform/shell/app.h"
#include "state/app_state.h"

namespace kestro::commands {

struct CommandContext {
  shell::App shell;
  app::AppHandle app;

  state::AppState& state() const { return app.state(); }
};

}  // namespace kestro::commands
