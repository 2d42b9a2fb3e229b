// The application layer's event sink on the desktop shell: every event the program emits
// through `app::EventSink` goes to `App::emit` (the C++ listeners and the pages).
//
// Threads: any thread, as App::emit. Failure: the shell's error.
#pragma once

#include "app/event_sink.h"
#include "platform/shell/app.h"

namespace kestro::shell {

class AppEventSink final : public app::EventSink {
 public:
  explicit AppEventSink(App app) : app_(std::move(app)) {}
  Status emit(std::string_view name, const std::optional<json::Value>& payload) override {
    return app_.emit(name, payload);
  }

 private:
  App app_;
};

}  // namespace kestro::shell
