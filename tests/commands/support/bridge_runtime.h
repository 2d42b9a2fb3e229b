// The headless runtime with a page bridge for command tests: every runtime call goes to the
// mock runtime (so its recordings, deep links and simulations work as usual), and `call`
// sends a page call the way the frontend does and waits until it is answered, also when the
// command answers later from a task.
//
// Threads: as MockRuntime; `call` drains the mock's queue on the calling thread while it waits.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/json/value.h"
#include "platform/shell/mock/mock_runtime.h"

namespace kestro::testing {

struct CallAnswer {
  bool answered = false;
  bool ok = false;
  std::string json;   // the answer's JSON text
  json::Value value;  // the same, parsed

  // The error text of a rejected call (the JSON string's content), or "" when it was not one.
  std::string error() const;
};

class BridgeRuntime final : public shell::Runtime {
 public:
  shell::MockRuntime& mock() { return mock_; }

  // A page call from the embedded origin in "main"; waits up to `limit` for the answer (long:
  // a sanitizer build on a loaded machine pages through thousands of events slowly, and only a
  // failure waits it out).
  CallAnswer call(const std::string& command, const std::string& args_json = "",
                  std::chrono::milliseconds limit = std::chrono::seconds(90));
  // Several page calls queued at once (the loop dispatches them one after the other, before
  // any of their tasks answers), each with its JSON arguments; their answers in order.
  std::vector<CallAnswer> call_together(
      const std::vector<std::pair<std::string, std::string>>& calls,
      std::chrono::milliseconds limit = std::chrono::seconds(90));

  void attach(shell::RuntimeHost* host) override;
  std::string embedded_origin() const override { return mock_.embedded_origin(); }
  int run() override { return mock_.run(); }
  void request_exit(int code) override { mock_.request_exit(code); }
  void post(std::function<void()> task) override { mock_.post(std::move(task)); }
  Status create_window(const shell::WindowConfig& config) override {
    return mock_.create_window(config);
  }
  bool has_window(std::string_view label) const override { return mock_.has_window(label); }
  Status show_window(std::string_view label) override { return mock_.show_window(label); }
  Status hide_window(std::string_view label) override { return mock_.hide_window(label); }
  Status focus_window(std::string_view label) override { return mock_.focus_window(label); }
  Result<bool> is_window_visible(std::string_view label) const override {
    return mock_.is_window_visible(label);
  }
  Status emit_to_pages(std::string_view name, std::string_view payload_json) override {
    return mock_.emit_to_pages(name, payload_json);
  }
  Status create_tray(const shell::TrayConfig& config) override { return mock_.create_tray(config); }
  Status notify(std::string_view title, std::string_view body) override {
    return mock_.notify(title, body);
  }
  void open_url(std::string_view url, shell::OpenDone done) override {
    mock_.open_url(url, std::move(done));
  }
  void reveal_path(const std::filesystem::path& path, shell::OpenDone done) override {
    mock_.reveal_path(path, std::move(done));
  }
  Result<std::optional<std::filesystem::path>> pick_folder(std::string_view title) override {
    return mock_.pick_folder(title);
  }
  Status message_dialog(std::string_view title, std::string_view text) override {
    return mock_.message_dialog(title, text);
  }
  void restart() override { mock_.restart(); }

 private:
  shell::MockRuntime mock_;
  shell::RuntimeHost* host_ = nullptr;
};

}  // namespace kestro::testing
