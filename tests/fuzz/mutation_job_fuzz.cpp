// The two JSON columns of a mutation job ("state_json", "payload_json"), written by the
// extension and the main application: any text either reads or is refused; a value that reads
// is written back into one compact text that reads back as the same value.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "jobs/mutations/state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestro;
  const std::string_view text = fuzz::text_of(data, size);
  if (auto state = mutations::parse_mutation_state(text)) {
    const std::string written = mutations::serialize_mutation_state(*state);
    auto again = mutations::parse_mutation_state(written);
    fuzz::check(again && *again == *state, "a mutation state reads back as itself");
    fuzz::check(mutations::serialize_mutation_state(*again) == written,
                "a mutation state has one written form");
    (void)mutations::mutation_status_category(*state);
  }
  if (auto payload = mutations::parse_mutation_payload(text)) {
    const std::string written = mutations::serialize_mutation_payload(*payload);
    auto again = mutations::parse_mutation_payload(written);
    fuzz::check(again && *again == *payload, "a mutation payload reads back as itself");
    (void)mutations::mutation_type_of(*payload);
  }
  return 0;
}
