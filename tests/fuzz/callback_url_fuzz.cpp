// The sign-in callback ("kestro://callback?code=...&state=..."), which any program of the user
// can open: any text is either refused with an error or read into its query pairs, and the
// code and the state are looked up in them. A URL read is an absolute URL without control
// characters, and a query without escapes reads back as its own pairs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/auth/callback_url.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestro;
  const std::string_view url = fuzz::text_of(data, size);
  auto pairs = commands::parse_callback_query(url);
  if (!pairs) {
    fuzz::check(!pairs.error().to_string().empty(), "a refused callback has an error text");
    return 0;
  }
  fuzz::check(url.find(':') != std::string_view::npos, "a callback read has a scheme");
  for (const char c : url) {
    fuzz::check(static_cast<unsigned char>(c) >= 0x20 && c != ' ' && c != 0x7f,
                "a callback read holds no control character or blank");
  }
  (void)commands::first_query_value(*pairs, "code");
  (void)commands::first_query_value(*pairs, "state");
  if (url.find_first_of("%+") == std::string_view::npos) {
    for (const auto& [name, value] : *pairs) {
      fuzz::check(name.find_first_of("&#") == std::string::npos &&
                      value.find_first_of("&#") == std::string::npos,
                  "a pair never holds a separator that was not escaped");
    }
  }
  return 0;
}
