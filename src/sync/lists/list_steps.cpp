/*
 * Turns an error into the result of a failed list step.
 */
#include "sync/lists/list_steps.h"

#include <fmt/format.h>

#include "kestro/api/error.h"

namespace kestro::sync {

ListStepResult failed_list_step(std::string_view what, const Error& error) {
  // An error without a service answer in it leaves auth_error false.
  const std::optional<api::KestroApiError> api_error = api::find_kestro_api_error(error);
  return ListStepResult{
      .failure = fmt::format("{}: {}", what, error.chain()),
      .auth_error = api_error && api::is_auth_failure_code(api_error->api_error.code)};
}

}  // namespace kestro::sync
