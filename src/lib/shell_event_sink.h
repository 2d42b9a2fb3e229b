// Frontend events of the application handle, delivered through the shell: to the C++
// listeners and to the pages. The sink keeps the shell's application only until `detach`
// (called when the application ends), so the two do not keep each other alive.
// Any thread; after `detach` an event fails with "The application has ended".
#pragma once

#include <mutex>
#include <optional>

#include "app/event_sink.h"
#include "platform/shell/app.h"

namespace kestro::lib {

class ShellEventSink final : public app::EventSink {
 public:
  explicit ShellEventSink(shell::App app) : app_(std::move(app)) {}
  Status emit(std::string_view name, const std::optional<json::Value>& payload) override;
  void detach();

 private:
  std::mutex mutex_;
  std::optional<shell::App> app_;
};

}  // namespace kestro::lib
