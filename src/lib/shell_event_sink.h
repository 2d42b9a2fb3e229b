// The application layer's event sink on the desktop shell: every event the program emits
// through `app::EventSink` goes to `App::emit` (the C++ listeners and the pages).
//
// The sink holds the application weakly, so it may live in the application's own managed
// state; once the application has ended, `emit` answers an error.
//
// Threads: any thread, as App::emit. Failure: the shell's error.
#pragma once

#include "app/event_sink.h"
#include "platform/shell/app.h"

namespace kestro::lib {

class ShellEventSink final : public app::EventSink {
 public:
  explicit ShellEventSink(const shell::App& app) : app_(app.weak()) {}
  Status emit(std::string_view name, const std::optional<json::Value>& payload) override {
    const std::optional<shell::App> app = app_.lock();
    if (!app) return fail("The application has ended");
    return app->emit(name, payload);
  }

 private:
  shell::App::Weak app_;
};

}  // namespace kestro::lib
