// The desktop shell's application: the builder the program assembles it with, and the handle
// every part of the program reaches it through.
//
//   auto app = AppBuilder(runtime, package)
//                  .plugin(std::make_shared<StorePlugin>(stores))   // plugins in order
//                  .invoke_handler(dispatch_command)
//                  .on_window_event(on_window_event)
//                  .setup(setup_app)
//                  .build({main_window});
//   return app->run();
//
// `App` is a cheap copyable handle; copies share one application. It holds managed state
// (one shared object per type), runs tasks on the main thread, shows, hides and focuses
// windows, emits events to C++ listeners and to the pages, builds the tray, and carries the
// IPC calls of the page:
//   - a message from another origin than the embedded one, from a window other than "main" or
//     from a sub-frame is dropped and logged at WARN without its payload;
//   - "plugin:<group>|<command>" goes through the command gate (the capability check), then to
//     the plugin registered under that group; a refusal rejects with the gate's text;
//   - any other command goes to the invoke handler as an `Invocation`; when the handler does
//     not know it, the call is rejected with "Command <name> not found".
//
// Threads: `post`, `emit`, `listen`, `request_exit`, `state` and the resolver may be used from
// any thread; windows, tray and dialogs only from the main thread (use `post`). Failure: every
// fallible call answers an error value; nothing here throws across the interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "core/error/error.h"
#include "core/json/value.h"
#include "platform/shell/runtime.h"
#include "platform/shell/types.h"

namespace kestro::shell {

class App;
struct AppCore;

// Answers one page call once: a later answer is ignored. Dropping every copy unanswered
// leaves the page's promise pending.
class Responder {
 public:
  Responder() = default;
  explicit Responder(std::function<void(bool ok, const std::string& json)> reply);
  void resolve(const json::Value& value) const;
  void reject(const json::Value& value) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One call of an application command from the page.
struct Invocation {
  std::string command;
  json::Value args;  // the call's JSON object (an empty object when it sent none)
  std::string window;
  Responder responder;
};

// What a plugin receives of the capability check: the allow and deny lists of its scope.
struct CommandScopes {
  std::vector<json::Value> allow;
  std::vector<json::Value> deny;
};

// The capability check: answers the scopes of an allowed call or the refusal text.
using CommandGate = std::function<Result<CommandScopes>(
    std::string_view key, std::string_view window, bool local_origin)>;

// Refuses every plugin call: "Command <key> not allowed by ACL".
CommandGate deny_all_gate();

class Plugin {
 public:
  virtual ~Plugin() = default;
  // The group of its commands ("store" for "plugin:store|get").
  virtual std::string name() const = 0;
  virtual Status init(App& app) {
    (void)app;
    return {};
  }
  // Carries out one allowed call; an error's message rejects the page's promise.
  virtual Result<json::Value> call(App& app, std::string_view command, const json::Value& args,
                                   const CommandScopes& scopes) = 0;
  // For a call answered later (work off the main thread): takes the call and answers through
  // `responder` from any thread, and answers true. The default takes none, so `call` runs.
  virtual bool call_async(App& app, std::string_view command, const json::Value& args,
                          const CommandScopes& scopes, const Responder& responder) {
    (void)app, (void)command, (void)args, (void)scopes, (void)responder;
    return false;
  }
};

class Window {
 public:
  Window(std::shared_ptr<AppCore> core, std::string label);
  const std::string& label() const { return label_; }
  Status show() const;
  Status hide() const;
  Status set_focus() const;
  Result<bool> is_visible() const;

 private:
  std::shared_ptr<AppCore> core_;
  std::string label_;
};

class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
  WindowEventKind kind() const { return kind_; }
  // For a close request: keep the window.
  void prevent_close() { prevented_ = true; }
  bool close_prevented() const { return prevented_; }

 private:
  WindowEventKind kind_;
  bool prevented_ = false;
};

using InvokeHandler = std::function<bool(App&, Invocation)>;
using WindowEventHandler = std::function<void(const Window&, WindowEvent&)>;
using SetupHook = std::function<Status(App&)>;
using EventListener = std::function<void(const std::string& payload_json)>;
using TrayIconHandler = std::function<void(App&, const TrayIconEvent&)>;
using MenuHandler = std::function<void(App&, const MenuEvent&)>;
using SecondInstanceHandler =
    std::function<void(App&, const std::vector<std::string>& argv, const std::string& cwd)>;

struct Tray {
  Icon icon;
  std::vector<MenuEntry> menu;
  bool show_menu_on_left_click = true;
  MenuHandler on_menu_event;
  TrayIconHandler on_tray_icon_event;
};

class App {
 public:
  using ListenerId = std::uint64_t;

  const PackageInfo& package_info() const;
  std::optional<Icon> default_window_icon() const;

  // Managed state: one object per type.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    manage_erased(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_erased(std::type_index(typeid(T))));
  }

  void post(std::function<void()> task) const;
  std::optional<Window> window(std::string_view label) const;

  // Sends an event to the C++ listeners and to the pages (payload none: JSON null).
  Status emit(std::string_view name,
              const std::optional<json::Value>& payload = std::nullopt) const;
  ListenerId listen(std::string name, EventListener listener) const;
  void unlisten(ListenerId id) const;

  Status create_tray(Tray tray) const;
  Status notify(std::string_view title, std::string_view body) const;
  Runtime& runtime() const;

  void request_exit(int code) const;
  // Ends the process at once with `code` (the fallback when the loop cannot be asked to end).
  [[noreturn]] void exit(int code) const;
  void restart() const;
  int run() const;

  // "$HOME/Library/Logs/<identifier>"; an error when HOME is unset or relative.
  Result<std::filesystem::path> app_log_dir() const;

  // The single-instance handler (set by the single-instance plugin's owner).
  void set_second_instance_handler(SecondInstanceHandler handler) const;
  // Hands a second launch's argument vector and working directory to the second-instance
  // handler on the main thread. Any thread (the single-instance listener calls it).
  void deliver_second_launch(std::vector<std::string> argv, std::string cwd) const;
  // The plugins in the order they were registered.
  std::vector<std::string> plugin_names() const;

  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  // A handle that does not keep the application alive (for objects the application itself
  // owns, such as its managed state); `lock` answers the application while it exists.
  class Weak {
   public:
    Weak() = default;
    std::optional<App> lock() const {
      auto core = core_.lock();
      if (!core) return std::nullopt;
      return App(std::move(core));
    }

   private:
    friend class App;
    explicit Weak(std::weak_ptr<AppCore> core) : core_(std::move(core)) {}
    std::weak_ptr<AppCore> core_;
  };
  Weak weak() const { return Weak(core_); }

 private:
  void manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_erased(std::type_index type) const;
  std::shared_ptr<AppCore> core_;
};

class AppBuilder {
 public:
  AppBuilder(std::shared_ptr<Runtime> runtime, PackageInfo package);
  AppBuilder& plugin(std::shared_ptr<Plugin> plugin);
  AppBuilder& invoke_handler(InvokeHandler handler);
  AppBuilder& on_window_event(WindowEventHandler handler);
  AppBuilder& setup(SetupHook hook);
  AppBuilder& command_gate(CommandGate gate);
  AppBuilder& default_window_icon(Icon icon);
  AppBuilder& second_instance(SecondInstanceHandler handler);
  // Creates the windows, runs each plugin's init in order, then the setup hook.
  Result<App> build(std::vector<WindowConfig> windows);

 private:
  std::shared_ptr<AppCore> core_;
};

// An argument vector fit for a log: the query of every "kestro:" URL becomes "<redacted>".
std::vector<std::string> redact_argv(const std::vector<std::string>& argv);

}  // namespace kestro::shell
