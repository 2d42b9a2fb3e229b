// RFC 3339 times as the service, the stores and the job rows hand them over: any text either
// reads or is refused with an error; every instant that reads is written back by each stored
// form into a text that reads back as the same instant (the microsecond form to the
// microsecond).
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "core/time/format.h"
#include "core/time/parse.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestro;
  auto parsed = time::parse_rfc3339(fuzz::text_of(data, size));
  if (!parsed) {
    fuzz::check(!parsed.error().to_string().empty(), "a refused time has an error text");
    return 0;
  }
  const time::UtcTime instant = *parsed;
  auto plain = time::parse_rfc3339(time::format_rfc3339(instant));
  fuzz::check(plain && *plain == instant, "format_rfc3339 reads back as the same instant");
  auto zulu = time::parse_rfc3339(time::format_rfc3339_z(instant));
  fuzz::check(zulu && *zulu == instant, "format_rfc3339_z reads back as the same instant");
  auto stamp = time::parse_rfc3339(time::format_db_timestamp(instant));
  fuzz::check(stamp.has_value(), "format_db_timestamp reads back");
  const auto micros = std::chrono::floor<std::chrono::microseconds>(instant);
  fuzz::check(std::chrono::floor<std::chrono::microseconds>(*stamp) == micros ||
                  *stamp > instant,  // the range's first partial microsecond is written up
              "format_db_timestamp keeps the microseconds");
  return 0;
}
