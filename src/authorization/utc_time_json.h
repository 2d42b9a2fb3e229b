// JSON form of a UTC date-time as the sign-in and the mount state store it: an RFC 3339 text
// ending in "Z" with the fewest of 0, 3, 6 or 9 fraction digits; read from any RFC 3339 text
// with an offset, converted to UTC. Also the JSON codec of `time::UtcTime`. Pure functions;
// any thread.
#pragma once

#include "core/json/json.h"
#include "core/time/utc_time.h"

namespace kestro::authorization {

// Refuses anything but a string holding an RFC 3339 date-time, "expected an RFC 3339
// formatted date and time string".
Result<time::UtcTime> read_utc_time(const json::Value& value);
void write_utc_time(const time::UtcTime& time, json::Writer& writer);

}  // namespace kestro::authorization

// UtcTime fields of described records use this form unless they name another reader.
template <>
struct kestro::json::Codec<kestro::time::UtcTime> {
  static Result<time::UtcTime> read(const Value& v) { return authorization::read_utc_time(v); }
  static void write(const time::UtcTime& t, Writer& w) { authorization::write_utc_time(t, w); }
};
