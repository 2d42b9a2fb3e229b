/*
 * Writes and reads payloads through the record descriptions in the header, where the Event
 * description names write_sorted_value as the writer of "metaData".
 */
#include "bugsnag/payload.h"

#include "core/json/json.h"

namespace kestro::bugsnag {

void write_sorted_value(const json::Value& value, json::Writer& writer) {
  writer.value(value.sorted());
}

Result<std::string> serialize_bugsnag_payload(const Payload& payload) {
  return json::write(payload);
}

Result<Payload> parse_bugsnag_payload(std::string_view text) {
  return json::read_text<Payload>(text);
}

}  // namespace kestro::bugsnag
