// How the application assembly plugs the mutation processor into the session:
// `install_mutation_hooks` fills `SessionHooks::run_mutation_processor` (before the handle is
// built from the hooks), so that `start_background_processors` runs the processor's loop on a
// task of its own, after the connectivity monitor and before the upload processor. The other
// slots are left as they are.
//
// Plain function; the installed hook runs on the processor's task until the application's
// shutdown token is cancelled.
#pragma once

#include "app/session_hooks.h"

namespace kestro::mutations {

void install_mutation_hooks(app::SessionHooks& hooks);

}  // namespace kestro::mutations
