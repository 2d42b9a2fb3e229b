#include "sync/lists/list_steps.h"

#include <fmt/format.h>

namespace kestro::sync {

ListStepResult failed_list_step(std::string_view what, const Error& error) {
  return ListStepResult{.failure = fmt::format("{}: {}", what, error.chain())};
}

}  // namespace kestro::sync
