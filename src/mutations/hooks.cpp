/*
 * Fills one hook slot with a captureless lambda that builds a processor and blocks in its loop
 * until cancelled.
 */
#include "mutations/hooks.h"

#include <utility>

#include "app/app_handle.h"
#include "mutations/processor.h"

namespace kestro::mutations {

void install_mutation_hooks(app::SessionHooks& hooks) {
  hooks.run_mutation_processor = [](const app::AppHandle& app, app::MutationProcessorStart start) {
    MutationProcessor::from_start(app, std::move(start)).run();
  };
}

}  // namespace kestro::mutations
