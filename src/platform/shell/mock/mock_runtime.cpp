/*
 * A single mutex guards both the task queue and the recorded state. Calls from the shell change or
 * record that state under the lock, and several first ask whether a scripted failure is waiting.
 * Simulated events take the other direction: they are wrapped as tasks and reach the attached host
 * when `run` or `drain` takes them off the queue. Tasks and completions are called with the lock
 * released, because they may call back into this object and a std::mutex cannot be locked twice by
 * one thread.
 */
#include "platform/shell/mock/mock_runtime.h"

#include <fmt/format.h>

#include <utility>

namespace kestro::shell {

// The host is kept as a plain pointer and is not owned here, so it must stay alive while queued
// events may still reach it. With a null host, queued events do nothing when they run.
void MockRuntime::attach(RuntimeHost* host) {
  std::lock_guard lock(mutex_);
  host_ = host;
}

// Takes tasks one at a time, in the order they were posted, and sleeps on `wake_` while there is
// neither a task nor an exit code. The code is cleared on entry, so only an exit requested after
// that point ends the loop.
int MockRuntime::run() {
  std::unique_lock lock(mutex_);
  exit_code_.reset();
  while (true) {
    wake_.wait(lock, [&] { return !queue_.empty() || exit_code_.has_value(); });
    // An exit waits for the queue to empty. With two tasks queued behind the one that calls
    // `request_exit(3)`, both still run before 3 is returned, as does anything they post.
    if (exit_code_ && queue_.empty()) return *exit_code_;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    // The task runs unlocked so that it can post, request an exit or use any other member without
    // deadlocking on `mutex_`.
    lock.unlock();
    task();
    lock.lock();
  }
}

void MockRuntime::request_exit(int code) {
  std::lock_guard lock(mutex_);
  exit_code_ = code;
  wake_.notify_all();
}

void MockRuntime::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
  wake_.notify_all();
}

// Pays no attention to the exit code: it stops only when it finds the queue empty, so a task that
// keeps posting another keeps it going.
void MockRuntime::drain() {
  while (true) {
    // Declared outside the locked block, so the task is both run and destroyed after the lock is
    // released.
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

// The caller must hold `mutex_`; this method does not lock. A scripted failure is used up by the
// call that meets it: after `fail_next("show", "x")` the next show of a known window fails with
// "x" and the one after succeeds.
Status MockRuntime::failure(const std::string& operation) {
  const auto it = failures_.find(operation);
  if (it == failures_.end()) return {};
  // The message is moved out before the erase, which destroys the map entry that holds it.
  std::string message = std::move(it->second);
  failures_.erase(it);
  return fail(std::move(message));
}

// A second window with the same label is refused and the first stays as it was. A new window takes
// its visibility from the configuration and starts without focus. No scripted failure is looked up
// here.
Status MockRuntime::create_window(const WindowConfig& config) {
  std::lock_guard lock(mutex_);
  if (windows_.contains(config.label)) {
    return fail(fmt::format("A window labelled \"{}\" exists already", config.label));
  }
  windows_.emplace(config.label, MockWindow{config, config.visible, false});
  return {};
}

bool MockRuntime::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

// Shared body of show, hide and focus; the action text serves as the recorded prefix, the key for
// scripted failures and the choice of state change. An unknown label is refused before anything is
// recorded or a scripted failure is used up.
Status MockRuntime::window_action(std::string_view action, std::string_view label) {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return fail(fmt::format("No window labelled \"{}\"", label));
  // Recorded before the failure check, so an attempt that was told to fail still appears in the
  // history while the window's state stays unchanged.
  window_actions_.push_back(fmt::format("{}:{}", action, label));
  KESTRO_TRY(failure(std::string(action)));
  if (action == "show") it->second.visible = true;
  if (action == "hide") {
    it->second.visible = false;
    it->second.focused = false;
  }
  if (action == "focus") {
    // Focus is cleared everywhere first, which keeps at most one window focused. Focusing does not
    // make a hidden window visible.
    for (auto& [name, window] : windows_) window.focused = false;
    it->second.focused = true;
  }
  return {};
}

Status MockRuntime::show_window(std::string_view label) { return window_action("show", label); }
Status MockRuntime::hide_window(std::string_view label) { return window_action("hide", label); }
Status MockRuntime::focus_window(std::string_view label) { return window_action("focus", label); }

Result<bool> MockRuntime::is_window_visible(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return fail(fmt::format("No window labelled \"{}\"", label));
  return it->second.visible;
}

Status MockRuntime::emit_to_pages(std::string_view name, std::string_view payload_json) {
  std::lock_guard lock(mutex_);
  // Checked before recording, unlike the window actions: an event that was told to fail leaves no
  // trace in `page_events_`. The tray and notifications follow the same order.
  KESTRO_TRY(failure("emit"));
  page_events_.push_back(PageEvent{std::string(name), std::string(payload_json)});
  return {};
}

Status MockRuntime::create_tray(const TrayConfig& config) {
  std::lock_guard lock(mutex_);
  KESTRO_TRY(failure("tray"));
  tray_ = config;
  return {};
}

Status MockRuntime::notify(std::string_view title, std::string_view body) {
  std::lock_guard lock(mutex_);
  KESTRO_TRY(failure("notify"));
  notifications_.push_back(Notification{std::string(title), std::string(body)});
  return {};
}

// `record` runs with `mutex_` held and must not call a member that locks it.
void MockRuntime::finish_opening(const std::string& operation, const std::function<void()>& record,
                                 OpenDone done) {
  // The lambda limits the lock to the check and the recording, so `done` below is free to call the
  // runtime again.
  Status status = [&]() -> Status {
    std::lock_guard lock(mutex_);
    KESTRO_TRY(failure(operation));
    record();
    return {};
  }();
  done(std::move(status));
}

void MockRuntime::open_url(std::string_view url, OpenDone done) {
  finish_opening(
      "open", [&] { opened_urls_.emplace_back(url); }, std::move(done));
}

void MockRuntime::reveal_path(const std::filesystem::path& path, OpenDone done) {
  finish_opening(
      "reveal", [&] { revealed_.push_back(path); }, std::move(done));
}

Result<std::optional<std::filesystem::path>> MockRuntime::pick_folder(std::string_view title) {
  std::lock_guard lock(mutex_);
  // Dialogs are recorded before the failure check, so a dialog that fails is still listed. All
  // three kinds share the failure key "dialog", so one scripted failure hits whichever is asked
  // next.
  dialogs_.push_back(fmt::format("pick_folder:{}", title));
  KESTRO_TRY(failure("dialog"));
  return folder_pick_;
}

Status MockRuntime::message_dialog(std::string_view title, std::string_view text) {
  std::lock_guard lock(mutex_);
  dialogs_.push_back(fmt::format("message:{}:{}", title, text));
  return failure("dialog");
}

Result<bool> MockRuntime::confirm_dialog(std::string_view title, std::string_view text) {
  std::lock_guard lock(mutex_);
  dialogs_.push_back(fmt::format("confirm:{}:{}", title, text));
  KESTRO_TRY(failure("dialog"));
  return confirm_answer_;
}

// Nothing is relaunched: the call is counted and exit code 0 is set, so a running `run` returns 0
// once its queue is empty.
void MockRuntime::restart() {
  std::lock_guard lock(mutex_);
  ++restarts_;
  exit_code_ = 0;
  wake_.notify_all();
}

void MockRuntime::simulate_tray_icon_event(const TrayIconEvent& event) {
  // The event is copied into the task, but the host is looked up when the task runs, so a host
  // attached between the simulation and the drain still receives it.
  post([this, event] {
    if (host_ != nullptr) host_->on_tray_icon_event(event);
  });
}

void MockRuntime::simulate_menu_event(std::string id) {
  post([this, id = std::move(id)] {
    if (host_ != nullptr) host_->on_menu_event(MenuEvent{id});
  });
}

void MockRuntime::simulate_second_launch(std::vector<std::string> argv, std::string cwd) {
  post([this, argv = std::move(argv), cwd = std::move(cwd)] {
    if (host_ != nullptr) host_->on_second_instance(argv, cwd);
  });
}

void MockRuntime::simulate_opened_urls(std::vector<std::string> urls) {
  post([this, urls = std::move(urls)] {
    if (host_ != nullptr) host_->on_opened_urls(urls);
  });
}

// Without a host nothing can prevent the close, so the window is erased and the answer is false.
bool MockRuntime::simulate_close_request_now(const std::string& label) {
  bool prevented = false;
  post([&] {
    if (host_ != nullptr) prevented = host_->on_close_requested(label);
    if (!prevented) {
      // The lock is taken only after the host has answered, since `on_close_requested` may itself
      // call into the runtime.
      std::lock_guard lock(mutex_);
      windows_.erase(label);
    }
  });
  drain();
  return prevented;
}

IpcAnswer MockRuntime::invoke(std::string command, std::string args_json, std::string window,
                              std::string origin, bool main_frame) {
  // The reply callback shares ownership of the answer and its mutex, so a host that replies after
  // this method has returned still writes to live memory. The caller then already holds a copy
  // with `answered` false.
  auto answer = std::make_shared<IpcAnswer>();
  auto done = std::make_shared<std::mutex>();
  IpcMessage message{std::move(origin),
                     std::move(window),
                     main_frame,
                     std::move(command),
                     std::move(args_json),
                     [answer, done](bool ok, const std::string& json) {
                       std::lock_guard lock(*done);
                       *answer = IpcAnswer{true, ok, json};
                     }};
  post([this, message = std::move(message)]() mutable {
    if (host_ != nullptr) host_->on_ipc(std::move(message));
  });
  drain();
  std::lock_guard lock(*done);
  return *answer;
}

IpcAnswer MockRuntime::invoke_and_wait(std::string command, std::string args_json,
                                       std::chrono::milliseconds timeout) {
  struct Waiting {
    std::mutex mutex;
    std::condition_variable answered;
    IpcAnswer answer;
  };
  // Shared with the reply callback, which may outlive this call when the timeout passes first.
  auto waiting = std::make_shared<Waiting>();
  IpcMessage message{kOrigin,
                     "main",
                     true,
                     std::move(command),
                     std::move(args_json),
                     [waiting](bool ok, const std::string& json) {
                       std::lock_guard lock(waiting->mutex);
                       waiting->answer = IpcAnswer{true, ok, json};
                       waiting->answered.notify_all();
                     }};
  post([this, message = std::move(message)]() mutable {
    if (host_ != nullptr) host_->on_ipc(std::move(message));
  });
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Alternates between draining and waiting, because the host may need further queued tasks to run
  // before it can answer, and posting a task does not signal `answered`. Each wait is therefore
  // cut to 20 ms. The deadline is tested after a drain, so even a zero timeout runs the queue
  // once; with 50 ms and no answer, the tests fall at about 0, 20, 40 and 60 ms and the last one
  // returns.
  while (true) {
    drain();
    // Locked only after the drain, since the reply callback may run inside it on this same thread
    // and takes this mutex.
    std::unique_lock lock(waiting->mutex);
    if (waiting->answer.answered || std::chrono::steady_clock::now() >= deadline)
      return waiting->answer;
    waiting->answered.wait_for(lock, std::chrono::milliseconds(20));
  }
}

void MockRuntime::set_folder_pick(std::optional<std::filesystem::path> answer) {
  std::lock_guard lock(mutex_);
  folder_pick_ = std::move(answer);
}

void MockRuntime::set_confirm_answer(bool answer) {
  std::lock_guard lock(mutex_);
  confirm_answer_ = answer;
}

// Holds one pending failure per operation: a second call before the first is used replaces its
// message and does not make two calls fail.
void MockRuntime::fail_next(std::string operation, std::string message) {
  std::lock_guard lock(mutex_);
  failures_.insert_or_assign(std::move(operation), std::move(message));
}

// Answers a copy taken under the lock, as the other recordings do, so later calls do not alter
// what the caller holds.
std::optional<MockWindow> MockRuntime::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> MockRuntime::window_actions() const {
  std::lock_guard lock(mutex_);
  return window_actions_;
}
std::vector<PageEvent> MockRuntime::page_events() const {
  std::lock_guard lock(mutex_);
  return page_events_;
}
std::optional<TrayConfig> MockRuntime::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}
std::vector<Notification> MockRuntime::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}
std::vector<std::string> MockRuntime::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_urls_;
}
std::vector<std::filesystem::path> MockRuntime::revealed_paths() const {
  std::lock_guard lock(mutex_);
  return revealed_;
}
std::vector<std::string> MockRuntime::dialogs() const {
  std::lock_guard lock(mutex_);
  return dialogs_;
}
int MockRuntime::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}
std::optional<int> MockRuntime::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

}  // namespace kestro::shell
