// The one report format: the error-reporting service's event payload (version 5, restricted to
// the members below), used for the pending crash report file and for every report sent.
//
// Member names are the service's camelCase keys, written in the declared order, compactly.
// Optional members without a value ("user", "context", "groupingHash", "hostname") are left
// out with their key, never written as null; `meta_data` is written with the members of every
// object in it in ascending byte order of their keys. Reading ignores unknown keys and refuses
// a missing required key, a key given twice, a value of the wrong type and a "lineNumber"
// outside 0..2^32-1; an optional key that is missing or null gives no value.
//
// Plain values; the functions are pure and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"
#include "core/json/record.h"
#include "core/json/value.h"

namespace kestro::bugsnag {

inline constexpr std::string_view kPayloadVersion = "5";
inline constexpr std::string_view kNotifierName = "Kestro Desktop";
inline constexpr std::string_view kReleaseStage = "production";
inline constexpr std::string_view kOsName = "macos";

struct Notifier {
  std::string name;
  std::string version;
  std::string url;
  friend bool operator==(const Notifier&, const Notifier&) = default;
  static constexpr auto json_description() {
    return json::record<Notifier>("Notifier", json::field("name", &Notifier::name),
                                  json::field("version", &Notifier::version),
                                  json::field("url", &Notifier::url))
        .without_array_form();
  }
};

struct StackFrame {
  std::string file;
  std::string method;
  std::uint32_t line_number = 0;
  friend bool operator==(const StackFrame&, const StackFrame&) = default;
  static constexpr auto json_description() {
    return json::record<StackFrame>("StackFrame", json::field("file", &StackFrame::file),
                                    json::field("method", &StackFrame::method),
                                    json::field("lineNumber", &StackFrame::line_number))
        .without_array_form();
  }
};

struct Exception {
  std::string error_class;
  std::string message;
  std::vector<StackFrame> stacktrace;
  friend bool operator==(const Exception&, const Exception&) = default;
  static constexpr auto json_description() {
    return json::record<Exception>("Exception", json::field("errorClass", &Exception::error_class),
                                   json::field("message", &Exception::message),
                                   json::field("stacktrace", &Exception::stacktrace))
        .without_array_form();
  }
};

struct SeverityReason {
  std::string type;
  friend bool operator==(const SeverityReason&, const SeverityReason&) = default;
  static constexpr auto json_description() {
    return json::record<SeverityReason>("SeverityReason",
                                        json::field("type", &SeverityReason::type))
        .without_array_form();
  }
};

struct User {
  std::string id;
  std::string email;
  friend bool operator==(const User&, const User&) = default;
  static constexpr auto json_description() {
    return json::record<User>("User", json::field("id", &User::id),
                              json::field("email", &User::email))
        .without_array_form();
  }
};

struct App {
  std::string version;
  std::string release_stage;
  friend bool operator==(const App&, const App&) = default;
  static constexpr auto json_description() {
    return json::record<App>("App", json::field("version", &App::version),
                             json::field("releaseStage", &App::release_stage))
        .without_array_form();
  }
};

struct Device {
  std::string os_name;
  std::string os_version;
  std::optional<std::string> hostname;
  friend bool operator==(const Device&, const Device&) = default;
  static constexpr auto json_description() {
    return json::record<Device>("Device", json::field("osName", &Device::os_name),
                                json::field("osVersion", &Device::os_version),
                                json::field("hostname", &Device::hostname).omit_if_absent())
        .without_array_form();
  }
};

struct Breadcrumb {
  std::string timestamp;
  std::string name;
  std::string type;
  json::Value meta_data;
  friend bool operator==(const Breadcrumb&, const Breadcrumb&) = default;
  static constexpr auto json_description() {
    return json::record<Breadcrumb>("Breadcrumb", json::field("timestamp", &Breadcrumb::timestamp),
                                    json::field("name", &Breadcrumb::name),
                                    json::field("type", &Breadcrumb::type),
                                    json::field("metaData", &Breadcrumb::meta_data))
        .without_array_form();
  }
};

void write_sorted_value(const json::Value& value, json::Writer& writer);

struct Event {
  std::vector<Exception> exceptions;
  std::string severity;
  SeverityReason severity_reason;
  std::optional<User> user;
  App app;
  Device device;
  json::Value meta_data;  // an object of tab objects
  std::vector<Breadcrumb> breadcrumbs;
  bool unhandled = false;
  std::optional<std::string> context;
  std::optional<std::string> grouping_hash;
  friend bool operator==(const Event&, const Event&) = default;
  static constexpr auto json_description() {
    return json::record<Event>(
               "Event", json::field("exceptions", &Event::exceptions),
               json::field("severity", &Event::severity),
               json::field("severityReason", &Event::severity_reason),
               json::field("user", &Event::user).omit_if_absent(), json::field("app", &Event::app),
               json::field("device", &Event::device),
               json::field("metaData", &Event::meta_data).write_with(&write_sorted_value),
               json::field("breadcrumbs", &Event::breadcrumbs),
               json::field("unhandled", &Event::unhandled),
               json::field("context", &Event::context).omit_if_absent(),
               json::field("groupingHash", &Event::grouping_hash).omit_if_absent())
        .without_array_form();
  }
};

struct Payload {
  std::string api_key;
  std::string payload_version;
  Notifier notifier;
  std::vector<Event> events;
  friend bool operator==(const Payload&, const Payload&) = default;
  static constexpr auto json_description() {
    return json::record<Payload>("Payload", json::field("apiKey", &Payload::api_key),
                                 json::field("payloadVersion", &Payload::payload_version),
                                 json::field("notifier", &Payload::notifier),
                                 json::field("events", &Payload::events))
        .without_array_form();
  }
};

// The payload's compact JSON text.
Result<std::string> serialize_bugsnag_payload(const Payload& payload);

// Reads the text of a pending crash report.
Result<Payload> parse_bugsnag_payload(std::string_view text);

}  // namespace kestro::bugsnag
