// The two JSON columns of an upload job ("state_json", "target_json"), written by the extension
// and the main application and read back after any restart: any text either reads or is
// refused; a value that reads is written back into one compact text that reads back as the
// same value, and a state's deep copy equals it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "jobs/upload/state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestro;
  const std::string_view text = fuzz::text_of(data, size);
  if (auto state = upload::parse_upload_state(text)) {
    const std::string written = upload::serialize_upload_state(*state);
    auto again = upload::parse_upload_state(written);
    fuzz::check(again && *again == *state, "an upload state reads back as itself");
    fuzz::check(upload::serialize_upload_state(*again) == written,
                "an upload state has one written form");
    fuzz::check(upload::clone_upload_state(*state) == *state, "a cloned state equals its origin");
    (void)upload::upload_status_category(*state);
    (void)upload::upload_state_log_text(*state);
  }
  if (auto target = upload::parse_upload_target(text)) {
    const std::string written = upload::serialize_upload_target(*target);
    auto again = upload::parse_upload_target(written);
    fuzz::check(again && *again == *target, "an upload target reads back as itself");
    (void)upload::has_unresolved_temp_id(*target);
  }
  return 0;
}
