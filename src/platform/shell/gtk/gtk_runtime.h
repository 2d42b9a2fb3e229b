// The shell's runtime for the real program: GTK 3, one WebKitGTK 4.1 webview per window, the
// tray through Ayatana AppIndicator, notifications over D-Bus.
//
// Pages come from the embedded asset table through the URI scheme "kestro-app"; the embedded
// origin is "kestro-app://localhost", and a window's url "index.html" opens at
// "kestro-app://localhost/". Every page gets the bridge of bridge_script.h before its own
// scripts. An IPC message reaches the application with the facts the runtime saw: the origin of
// the sending document (the top frame's own document, or a sub-frame's origin as the browser
// reports it), the window's label, and whether the top frame sent it. Answers and events are
// delivered only while the window shows a page of the embedded origin.
//
// Closing a window asks the application (a prevented close keeps it); a close that is not
// prevented destroys it. The tray is created with an AppIndicator: that protocol reports no
// clicks on the icon (any click opens the menu), so the window is reached through the menu (the
// program's "Show" item; a middle click activates the menu's first item). A desktop without a
// tray host shows no icon and the program runs on.
//
// `create` fails when GTK cannot open the display. `restart` ends the loop; `run` returns, and
// when the process then ends normally (after `main` returned and the program's own shutdown),
// the program's executable (as it was resolved at start, so a replaced bundle starts the new
// version) is started with the same arguments in place of this process.
//
// Threads: `post`, `request_exit`, `emit_to_pages` and `notify` from any thread; everything
// else on the thread that created the runtime (the main thread).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/frontend_asset_table.h"
#include "platform/process/process_runner.h"
#include "platform/shell/runtime.h"

namespace kestro::shell::gtk {

struct GtkRuntimeOptions {
  explicit GtkRuntimeOptions(config::FrontendAssetTable table) : assets(table) {}

  config::FrontendAssetTable assets;
  std::string app_id = "kestro.desktop";  // the tray's id and the notifications' sender
  std::string app_name = "Kestro";
  // The program's arguments (restart starts it again with them).
  std::vector<std::string> argv;
  // Where the webview keeps its site data; empty keeps none (an ephemeral context).
  std::filesystem::path website_data_dir;
  // Lets a WebDriver (WebKitWebDriver) drive the window "main": the program sets it when it is
  // started with "--automation", as the driver starts its browser. Off in normal use.
  bool automation = false;
  // What starts the opener ("xdg-open"); none: the system's. It runs off the main loop.
  std::shared_ptr<platform::process::ProcessRunner> opener_runner;
};

// Whether the program's arguments ask for WebDriver automation ("--automation").
bool automation_requested(const std::vector<std::string>& argv);

class GtkRuntime final : public Runtime {
 public:
  static constexpr const char* kScheme = "kestro-app";
  static constexpr const char* kOrigin = "kestro-app://localhost";

  static Result<std::shared_ptr<GtkRuntime>> create(GtkRuntimeOptions options);
  ~GtkRuntime() override;
  GtkRuntime(const GtkRuntime&) = delete;
  GtkRuntime& operator=(const GtkRuntime&) = delete;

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
  void open_url(std::string_view url, OpenDone done) override;
  void reveal_path(const std::filesystem::path& path, OpenDone done) override;
  Result<std::optional<std::filesystem::path>> pick_folder(std::string_view title) override;
  Status message_dialog(std::string_view title, std::string_view text) override;
  Result<bool> confirm_dialog(std::string_view title, std::string_view text) override;
  void restart() override;

  // For tests and tools. `run_script` and `save_snapshot` run the main context until they are
  // done (or `timeout_ms`); `navigate` only starts loading `url` (any URL) in the window.
  Status navigate(std::string_view label, std::string_view url);
  // Runs script in the page's world of the window's top frame; answers the completion value
  // as JSON text ("null" for undefined).
  Result<std::string> run_script(std::string_view label, std::string_view source,
                                 int timeout_ms = 30000);
  // Writes the window's visible content as a PNG file.
  Status save_snapshot(std::string_view label, const std::filesystem::path& png,
                       int timeout_ms = 30000);
  // Asks the window to close, as its close button does.
  Status close_window(std::string_view label);
  // The address the window shows now.
  Result<std::string> current_uri(std::string_view label) const;
  // Whether the tray is shown by a tray host (false without one).
  bool tray_connected() const;
  // Chooses a tray menu item as the user does; false when there is no such item.
  bool choose_tray_item(const std::string& id);

  struct Impl;

 private:
  explicit GtkRuntime(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Runs the main context (on the main thread, outside `run`) until `done` answers true or
// `timeout_ms` passed; answers whether `done` held. For tests and tools that wait for a page.
bool run_until(const std::function<bool()>& done, int timeout_ms);

}  // namespace kestro::shell::gtk
