/*
 * Answers questions about logged events from a single sink, which the installed layer fills. Most
 * lookups walk the sink's events and compare level, target and message through `matches`;
 * `contains` rests on `find`, and `count` on `all`. Only `wait_for` blocks, by handing the same
 * comparison to the sink.
 */
#include "support/log_capture/log_capture.h"

#include <algorithm>
#include <memory>
#include <ostream>

#include "core/log/level_filter.h"
#include "core/log/reloadable_filter.h"

namespace kestro::testing {
namespace {

// All three must be equal in full: a part of a message or a parent of a target does not match.
bool matches(const log::CapturedEvent& event, log::Level level, std::string_view target,
             std::string_view message) {
  return event.level == level && event.target == target && event.message == message;
}

}  // namespace

// `sink_` is declared before `layer_`, so it exists when the layer is built from it, and the layer
// is destroyed first.
LogCapture::LogCapture()
    : sink_(std::make_shared<log::CaptureSink>()), layer_(log::Layer{sink_, nullptr}) {}

LogCapture::~LogCapture() = default;

std::vector<log::CapturedEvent> LogCapture::events() const { return sink_->events(); }

void LogCapture::clear() { sink_->clear(); }

// The new layer feeds the same sink, so the lookups read one store before and after the switch.
// The assignment replaces the earlier layer, whose unfiltered capture would otherwise go on.
void LogCapture::capture_only(std::string_view filter) {
  layer_ = log::ScopedLayer(
      log::Layer{sink_, std::make_shared<log::ReloadableFilter>(log::LevelFilter::parse(filter))});
}

std::vector<log::CapturedEvent> LogCapture::all(log::Level level, std::string_view target,
                                                std::string_view message) const {
  std::vector<log::CapturedEvent> found;
  for (auto& event : sink_->events()) {
    if (matches(event, level, target, message)) found.push_back(std::move(event));
  }
  return found;
}

std::optional<log::CapturedEvent> LogCapture::find(log::Level level, std::string_view target,
                                                   std::string_view message) const {
  for (auto& event : sink_->events()) {
    if (matches(event, level, target, message)) return std::move(event);
  }
  return std::nullopt;
}

// Looks once at what has been logged so far. For an event another thread has yet to log, use
// `wait_for`.
bool LogCapture::contains(log::Level level, std::string_view target,
                          std::string_view message) const {
  return find(level, target, message).has_value();
}

// Repeated events count one by one: the same message logged three times gives 3.
std::size_t LogCapture::count(log::Level level, std::string_view target,
                              std::string_view message) const {
  return all(level, target, message).size();
}

bool LogCapture::contains_message(std::string_view message) const {
  const auto events = sink_->events();
  return std::any_of(events.begin(), events.end(),
                     [&](const log::CapturedEvent& e) { return e.message == message; });
}

bool LogCapture::wait_for(log::Level level, std::string_view target, std::string_view message,
                          std::chrono::milliseconds timeout) const {
  // The predicate holds references to this call's arguments, so it must not be used after the call
  // returns.
  return sink_->wait_for(
      [&](const log::CapturedEvent& e) { return matches(e, level, target, message); }, timeout);
}

std::optional<std::string> LogCapture::field(const log::CapturedEvent& event,
                                             std::string_view name) {
  const log::FieldValue* value = event.field(name);
  // Nothing is returned only for a missing field, so a caller can tell it from a field whose text
  // is empty.
  if (value == nullptr) return std::nullopt;
  return log::to_text(*value);
}

std::string LogCapture::dump() const {
  std::string text;
  for (const auto& event : sink_->events()) {
    text += log::describe(event);
    text += '\n';
  }
  // The placeholder shows in a failure message that the capture was empty, where an empty text
  // would look like a missing dump.
  return text.empty() ? std::string("(no events captured)\n") : text;
}

}  // namespace kestro::testing

namespace kestro::log {

// Defined in the event's own namespace because GoogleTest finds `PrintTo` by argument-dependent
// lookup.
void PrintTo(const CapturedEvent& event, std::ostream* os) { *os << describe(event); }

}  // namespace kestro::log
