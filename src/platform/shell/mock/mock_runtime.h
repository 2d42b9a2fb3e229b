// The headless runtime: the shell's interface without a display, for tests.
//
// Every call is recorded (windows and their show/hide/focus history, events pushed to the
// pages, the tray and its menu, notifications, opened URLs and revealed paths, dialogs,
// restarts and the exit request), and tests play the user and the system: tray icon clicks,
// menu choices, close requests, second launches, opened deep links and page invocations.
//
// The main thread is whichever thread drains the queue: `run` (until `request_exit`) or
// `drain` (until the queue is empty). `simulate_*` calls post to that queue, the way the real
// runtime hands events to its loop; `invoke` and the `*_now` forms drain for the caller.
//
// Threads: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/runtime.h"

namespace kestro::shell {

struct MockWindow {
  WindowConfig config;
  bool visible = false;
  bool focused = false;
};

struct PageEvent {
  std::string name;
  std::string payload_json;
};

struct Notification {
  std::string title;
  std::string body;
};

// The answer of a simulated page call.
struct IpcAnswer {
  bool answered = false;
  bool ok = false;
  std::string json;
};

class MockRuntime final : public Runtime {
 public:
  static constexpr const char* kOrigin = "kestro-app://localhost";

  void attach(RuntimeHost* host) override;
  std::string embedded_origin() const override { return kOrigin; }
  int run() override;
  void request_exit(int code) override;
  void post(std::function<void()> task) override;
  Status create_window(const WindowConfig& config) override;
  bool has_window(std::string_view label) const override;
  Status show_window(std::string_view label) override;
  Status hide_window(std::string_view label) override;
  Status focus_window(std::string_view label) override;
  Result<bool> is_window_visible(std::string_view label) const override;
  Status emit_to_pages(std::string_view name, std::string_view payload_json) override;
  Status create_tray(const TrayConfig& config) override;
  Status notify(std::string_view title, std::string_view body) override;
  // Record the call and answer at once, on the calling thread.
  void open_url(std::string_view url, OpenDone done) override;
  void reveal_path(const std::filesystem::path& path, OpenDone done) override;
  Result<std::optional<std::filesystem::path>> pick_folder(std::string_view title) override;
  Status message_dialog(std::string_view title, std::string_view text) override;
  Result<bool> confirm_dialog(std::string_view title, std::string_view text) override;
  void restart() override;

  // Runs every queued task (and those they queue) on the calling thread.
  void drain();

  // Simulations: each posts to the loop; the `*_now` forms drain afterwards.
  void simulate_tray_icon_event(const TrayIconEvent& event);
  void simulate_menu_event(std::string id);
  void simulate_second_launch(std::vector<std::string> argv, std::string cwd);
  void simulate_opened_urls(std::vector<std::string> urls);
  // Answers whether the close was prevented (the window stays); otherwise the window is gone.
  bool simulate_close_request_now(const std::string& label);
  // A page call from `origin` in `window` (defaults: the embedded origin, "main"); drains.
  IpcAnswer invoke(std::string command, std::string args_json = "", std::string window = "main",
                   std::string origin = kOrigin, bool main_frame = true);

  // The same, for a call answered later from another thread: drains and waits until it is
  // answered or `timeout` passed (then `answered` is false).
  IpcAnswer invoke_and_wait(std::string command, std::string args_json = "",
                            std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Scripted answers.
  void set_folder_pick(std::optional<std::filesystem::path> answer);
  void set_confirm_answer(bool answer);
  void fail_next(std::string operation, std::string message);  // e.g. "show", "focus", "notify"

  // Recordings.
  std::optional<MockWindow> window(const std::string& label) const;
  std::vector<std::string> window_actions() const;  // "show:main", "hide:main", "focus:main"
  std::vector<PageEvent> page_events() const;
  std::optional<TrayConfig> tray() const;
  std::vector<Notification> notifications() const;
  std::vector<std::string> opened_urls() const;
  std::vector<std::filesystem::path> revealed_paths() const;
  std::vector<std::string> dialogs()
      const;  // "message:<title>:<text>", "confirm:…", "pick_folder:<title>"
  int restarts() const;
  std::optional<int> exit_code() const;

 private:
  Status failure(const std::string& operation);
  // An opening (`operation` "open" or "reveal"): `record` under the lock unless the operation
  // was told to fail, then `done` with the outcome, outside the lock.
  void finish_opening(const std::string& operation, const std::function<void()>& record,
                      OpenDone done);
  Status window_action(std::string_view action, std::string_view label);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  RuntimeHost* host_ = nullptr;
  std::deque<std::function<void()>> queue_;
  std::map<std::string, MockWindow, std::less<>> windows_;
  std::vector<std::string> window_actions_;
  std::vector<PageEvent> page_events_;
  std::optional<TrayConfig> tray_;
  std::vector<Notification> notifications_;
  std::vector<std::string> opened_urls_;
  std::vector<std::filesystem::path> revealed_;
  std::vector<std::string> dialogs_;
  std::optional<std::filesystem::path> folder_pick_;
  bool confirm_answer_ = true;
  std::map<std::string, std::string> failures_;
  int restarts_ = 0;
  std::optional<int> exit_code_;
};

}  // namespace kestro::shell
