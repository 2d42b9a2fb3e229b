/*
 * Reads a UTC time from a JSON string and writes it back as one. Reading fails in two ways: a
 * value that is not a string is a type error, and a string that does not parse is an invalid value
 * quoted against kExpected.
 */
#include "authorization/utc_time_json.h"

#include "core/time/format.h"
#include "core/time/parse.h"

namespace kestro::authorization {

namespace {

constexpr std::string_view kExpected = "an RFC 3339 formatted date and time string";

}  // namespace

Result<time::UtcTime> read_utc_time(const json::Value& value) {
  if (!value.is_string()) return fail(json::invalid_type(value, kExpected));
  auto parsed = time::parse_rfc3339(value.as_string());
  if (!parsed) {
    return fail(json::data_error("invalid value: " + json::describe_unexpected(value) +
                                 ", expected " + std::string(kExpected)));
  }
  return *parsed;
}

void write_utc_time(const time::UtcTime& time, json::Writer& writer) {
  writer.string(time::format_rfc3339_z(time));
}

}  // namespace kestro::authorization
