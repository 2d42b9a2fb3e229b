// The backend behind the shell's application: the part that differs between the GTK runtime of
// the real program and the headless mock runtime of the tests.
//
// The application (app.h) owns one runtime and gives it a `RuntimeHost` to report to: IPC
// messages from the page, close requests, tray and menu clicks, opened URLs and second
// launches. The runtime calls the host only on the main thread (the thread that runs `run`,
// or, for the mock, the thread that drains its queue).
//
// Threads: `post`, `request_exit`, `open_url` and `reveal_path` may be called from any
// thread; everything else only on the main thread (post to get there). Failure: calls answer an
// error value with context.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"
#include "platform/shell/types.h"

namespace kestro::shell {

// One message from the page's IPC bridge, with where it came from as the runtime saw it.
struct IpcMessage {
  std::string origin;      // the origin of the sending document, e.g. "kestro-app://localhost"
  std::string window;      // the label of the window whose page sent it
  bool main_frame = true;  // false for a message from a sub-frame
  std::string command;     // an application command name, or "plugin:<group>|<command>"
  std::string args_json;   // a JSON object (or empty for none)
  // Answers the page's promise: resolved with a JSON text, or rejected with one.
  std::function<void(bool ok, const std::string& json)> reply;
};

class RuntimeHost {
 public:
  virtual ~RuntimeHost() = default;
  virtual void on_ipc(IpcMessage message) = 0;
  // Answers whether the close was prevented.
  virtual bool on_close_requested(const std::string& label) = 0;
  virtual void on_tray_icon_event(const TrayIconEvent& event) = 0;
  virtual void on_menu_event(const MenuEvent& event) = 0;
  virtual void on_opened_urls(const std::vector<std::string>& urls) = 0;
  virtual void on_second_instance(const std::vector<std::string>& argv, const std::string& cwd) = 0;
};

// The outcome of handing something to the desktop's handler.
using OpenDone = std::function<void(Status)>;

struct TrayConfig {
  Icon icon;
  std::vector<MenuEntry> menu;
  bool show_menu_on_left_click = true;
};

class Runtime {
 public:
  virtual ~Runtime() = default;

  virtual void attach(RuntimeHost* host) = 0;
  // The origin of the embedded frontend; IPC from any other origin is refused.
  virtual std::string embedded_origin() const = 0;

  // Runs the main loop until `request_exit`; answers the exit code.
  virtual int run() = 0;
  virtual void request_exit(int code) = 0;
  virtual void post(std::function<void()> task) = 0;

  virtual Status create_window(const WindowConfig& config) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual Status show_window(std::string_view label) = 0;
  virtual Status hide_window(std::string_view label) = 0;
  virtual Status focus_window(std::string_view label) = 0;
  virtual Result<bool> is_window_visible(std::string_view label) const = 0;

  // Pushes a named event with its JSON payload text to every page.
  virtual Status emit_to_pages(std::string_view name, std::string_view payload_json) = 0;

  virtual Status create_tray(const TrayConfig& config) = 0;
  virtual Status notify(std::string_view title, std::string_view body) = 0;
  // Hand a URL, or the folder that holds a path, to the desktop's handler without waiting for
  // it: the handler runs off the main loop, and `done` gets the outcome once it ended, on a
  // thread of the runtime's choosing (at once, on the calling thread, for a refusal). Any
  // thread. Nothing the window draws or handles waits for the handler.
  virtual void open_url(std::string_view url, OpenDone done) = 0;
  virtual void reveal_path(const std::filesystem::path& path, OpenDone done) = 0;
  // A folder picker; none when the user cancels.
  virtual Result<std::optional<std::filesystem::path>> pick_folder(std::string_view title) = 0;
  virtual Status message_dialog(std::string_view title, std::string_view text) = 0;
  // A question with OK and Cancel; answers whether the user chose OK.
  virtual Result<bool> confirm_dialog(std::string_view title, std::string_view text) {
    (void)title;
    (void)text;
    return fail("Dialogs with a choice are not available");
  }

  // Ends the loop and starts the program again with the same arguments.
  virtual void restart() = 0;
};

}  // namespace kestro::shell
