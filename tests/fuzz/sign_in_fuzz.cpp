// The texts of a browser sign-in that come from outside: the URL the sign-in comes back with
// (its "state" and "code" query members are what must never reach a log) and the token answers
// of the code exchange and the refresh. A URL's logged form is stable and leaves a URL without
// a query as it is; a token answer either reads or is refused.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json/json.h"
#include "fuzz_support.h"
#include "kestro/api/oauth.h"
#include "kestro/api/response.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestro;
  const std::string_view text = fuzz::text_of(data, size);
  const std::string logged = api::loggable_url(text);
  fuzz::check(api::loggable_url(logged) == logged, "a redacted URL stays as it is");
  if (text.find('?') == std::string_view::npos)
    fuzz::check(logged == text, "a URL without a query is logged unchanged");
  // The token answers come through the envelope, parsed as every answer is.
  if (auto value = json::parse(text, json::ParseOptions{json::DuplicateKeys::LastWins, 128})) {
    (void)json::read<api::OAuthAuthorizeApiResponse>(*value);
    if (auto token = json::read<api::OAuthTokenApiResponse>(*value))
      fuzz::check(
          json::read<api::OAuthTokenApiResponse>(*json::parse(json::write(*token))).has_value(),
          "a token answer written back reads again");
  }
  return 0;
}
