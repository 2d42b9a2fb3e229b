// The stored sign-in ("auth.json" in the stores and the app-group copy, the keychain entry): any
// text either reads or is refused with an error; a sign-in that reads is written back by both
// writers into texts that read back as the same sign-in.
#include <cstddef>
#include <cstdint>

#include "authorization/stored_auth_json.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestro;
  auto auth = authorization::deserialize_stored_auth_text(fuzz::text_of(data, size));
  if (!auth) return 0;
  auto compact = authorization::deserialize_stored_auth_text(
      authorization::serialize_stored_auth_compact(*auth));
  fuzz::check(compact && *compact == *auth, "the compact form reads back as the same sign-in");
  auto pretty = authorization::deserialize_stored_auth_text(
      authorization::serialize_stored_auth_pretty(*auth));
  fuzz::check(pretty && *pretty == *auth, "the indented form reads back as the same sign-in");
  return 0;
}
