/*
 * Connects the native runtime with the application's handlers through one shared AppCore.
 * AppBuilder fills the core, and `build` attaches it to the runtime, creates the windows and
 * initialises the plugins. From then on the runtime calls the core's `on_...` functions with page
 * messages, tray and menu events and second launches, while App and Window handles forward
 * requests the other way. Page messages pass an origin check, and plugin commands also the gate,
 * before a handler sees them; answers go back through a Responder.
 */
#include "platform/shell/app.h"

#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "core/json/parse.h"
#include "core/json/writer.h"
#include "core/log/log.h"

namespace kestro::shell {
namespace {
constexpr const char* kTarget = "kestro_desktop_lib::platform::shell";
constexpr std::string_view kMainWindow = "main";
}  // namespace

// Shared by all copies of a Responder, so an answer given through one copy counts for the others.
struct Responder::State {
  std::function<void(bool, const std::string&)> reply;
  std::atomic<bool> answered{false};
};

Responder::Responder(std::function<void(bool ok, const std::string& json)> reply)
    : state_(std::make_shared<State>()) {
  state_->reply = std::move(reply);
}

void Responder::resolve(const json::Value& value) const {
  // `exchange` sets the flag and returns its old value in one step, so when two threads answer at
  // once just one of them sends a reply. A default-constructed Responder has no state and ignores
  // the call.
  if (!state_ || state_->answered.exchange(true)) return;
  if (state_->reply) state_->reply(true, json::write_value(value));
}

void Responder::reject(const json::Value& value) const {
  if (!state_ || state_->answered.exchange(true)) return;
  if (state_->reply) state_->reply(false, json::write_value(value));
}

bool Responder::answered() const { return state_ && state_->answered.load(); }

CommandGate deny_all_gate() {
  return [](std::string_view key, std::string_view, bool) -> Result<CommandScopes> {
    return fail(fmt::format("Command {} not allowed by ACL", key));
  };
}

struct AppCore final : RuntimeHost {
  std::shared_ptr<Runtime> runtime;
  PackageInfo package;
  std::optional<Icon> icon;
  std::vector<std::shared_ptr<Plugin>> plugins;
  InvokeHandler invoke;
  WindowEventHandler window_events;
  SetupHook setup;
  // Until `command_gate` replaces it, plugin commands are refused; application commands do not
  // pass through the gate at all.
  CommandGate gate = deny_all_gate();
  // Lets callbacks make an App from inside the core. It is weak because a shared pointer to itself
  // would keep the core from ever being destroyed.
  std::weak_ptr<AppCore> self;

  // Guards the fields below it, which can change while the application runs. The fields above it
  // are read without the lock, so they must be set before `build` attaches the core.
  mutable std::mutex mutex;
  std::map<std::type_index, std::shared_ptr<void>> states;
  // Ids ascend, so iterating the map calls listeners in the order they were added. The shared
  // pointers let `emit` keep a listener alive after `unlisten` has erased its entry.
  std::map<App::ListenerId, std::pair<std::string, std::shared_ptr<const EventListener>>> listeners;
  App::ListenerId next_listener = 1;
  SecondInstanceHandler second_instance;
  MenuHandler menu_handler;
  TrayIconHandler tray_handler;

  App app() { return App(self.lock()); }

  void on_ipc(IpcMessage message) override;
  // The handler runs synchronously because its decision is the return value: true once it has
  // called `prevent_close`, false otherwise or when there is no handler.
  bool on_close_requested(const std::string& label) override {
    if (!window_events) return false;
    WindowEvent event(WindowEventKind::kCloseRequested);
    window_events(Window(self.lock(), label), event);
    return event.close_prevented();
  }
  void on_tray_icon_event(const TrayIconEvent& event) override {
    // The handler is copied under the lock and called after it is released. It may itself call
    // `state`, `listen` or `create_tray`, which take the same non-recursive mutex and would
    // deadlock.
    TrayIconHandler handler;
    {
      std::lock_guard lock(mutex);
      handler = tray_handler;
    }
    App a = app();
    if (handler) handler(a, event);
  }
  void on_menu_event(const MenuEvent& event) override {
    MenuHandler handler;
    {
      std::lock_guard lock(mutex);
      handler = menu_handler;
    }
    App a = app();
    if (handler) handler(a, event);
  }
  void on_opened_urls(const std::vector<std::string>& urls) override {
    // The payload is an array even for a single URL, so listeners must expect a list.
    json::Value list = json::Value::array();
    for (const std::string& url : urls) list.push(url);
    (void)app().emit("deep-link://new-url", list);
  }
  void on_second_instance(const std::vector<std::string>& argv, const std::string& cwd) override {
    SecondInstanceHandler handler;
    {
      std::lock_guard lock(mutex);
      handler = second_instance;
    }
    App a = app();
    if (handler) handler(a, argv, cwd);
  }
};

void AppCore::on_ipc(IpcMessage message) {
  const bool local = message.origin == runtime->embedded_origin();
  // A refused message returns before its `reply` is wrapped in a Responder, so the sender gets no
  // answer, not even a rejection.
  if (!local || message.window != kMainWindow || !message.main_frame) {
    // The payload may come from a hostile page: log only where it came from.
    KESTRO_LOG_WARN(kTarget, "IPC message refused", log::field("origin", message.origin),
                    log::field("window", message.window),
                    log::field("main_frame", message.main_frame));
    return;
  }
  Responder responder(std::move(message.reply));
  json::Value args = json::Value::object();
  // No arguments at all count as an empty object, but text that parses to something else, such as
  // `[1]`, is rejected.
  if (!message.args_json.empty()) {
    auto parsed = json::parse(message.args_json);
    if (!parsed || !parsed->is_object()) {
      responder.reject(json::Value("invalid IPC arguments: expected a JSON object"));
      return;
    }
    args = std::move(*parsed);
  }
  App a = app();
  constexpr std::string_view kPluginPrefix = "plugin:";
  // A view into `message.command`, so that string must not be moved or changed while the view is
  // in use; the Invocation below gets its own copy.
  const std::string_view command = message.command;
  if (command.starts_with(kPluginPrefix)) {
    const auto bar = command.find('|');
    // The gate runs before the command's form is checked, so a name without "|" is reported as not
    // found only if the gate lets it through.
    auto scopes = gate(command, message.window, local);
    if (!scopes) {
      responder.reject(json::Value(scopes.error().message()));
      return;
    }
    if (bar == std::string_view::npos) {
      responder.reject(json::Value(fmt::format("Command {} not found", command)));
      return;
    }
    // For "plugin:store|get" the prefix is 7 long and the bar is at 12, so the group is the 5
    // characters from 7, "store", and the name starts at 13, "get".
    const std::string_view group = command.substr(kPluginPrefix.size(), bar - kPluginPrefix.size());
    const std::string_view name = command.substr(bar + 1);
    for (const auto& plugin : plugins) {
      // The first plugin with the group's name takes the call; a later one with the same name is
      // not reached.
      if (plugin->name() != group) continue;
      // True means the plugin has taken over the answer and replies through its copy of the
      // responder, so nothing may be sent here. False falls through to the synchronous `call`.
      if (plugin->call_async(a, name, args, *scopes, responder)) return;
      auto answer = plugin->call(a, name, args, *scopes);
      if (answer) {
        responder.resolve(*answer);
      } else {
        responder.reject(json::Value(answer.error().message()));
      }
      return;
    }
    responder.reject(json::Value(fmt::format("Command {} not found", command)));
    return;
  }
  // The invocation gets a copy of the responder, because this one is still needed to reject an
  // unknown command. If the handler has answered and still returns false, that rejection has no
  // effect.
  Invocation invocation{std::string(command), std::move(args), message.window, responder};
  if (!invoke || !invoke(a, std::move(invocation))) {
    responder.reject(json::Value(fmt::format("Command {} not found", command)));
  }
}

Window::Window(std::shared_ptr<AppCore> core, std::string label)
    : core_(std::move(core)), label_(std::move(label)) {}
Status Window::show() const { return core_->runtime->show_window(label_); }
Status Window::hide() const { return core_->runtime->hide_window(label_); }
Status Window::set_focus() const { return core_->runtime->focus_window(label_); }
Result<bool> Window::is_visible() const { return core_->runtime->is_window_visible(label_); }

const PackageInfo& App::package_info() const { return core_->package; }
std::optional<Icon> App::default_window_icon() const { return core_->icon; }

void App::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(core_->mutex);
  // A second object of the same type replaces the first; callers still holding the old one keep it
  // alive.
  core_->states.insert_or_assign(type, std::move(value));
}

std::shared_ptr<void> App::state_erased(std::type_index type) const {
  std::lock_guard lock(core_->mutex);
  const auto it = core_->states.find(type);
  // A type that was never managed gives a null pointer, which callers of `state` must check for.
  return it == core_->states.end() ? nullptr : it->second;
}

void App::post(std::function<void()> task) const { core_->runtime->post(std::move(task)); }

std::optional<Window> App::window(std::string_view label) const {
  if (!core_->runtime->has_window(label)) return std::nullopt;
  return Window(core_, std::string(label));
}

// The payload is serialised once for all receivers. Matching listeners are collected under the
// lock, then run on the calling thread before the pages get the event. A listener removed
// meanwhile may therefore still be called, and one added meanwhile misses this event. The returned
// status covers the pages alone.
Status App::emit(std::string_view name, const std::optional<json::Value>& payload) const {
  const std::string text = payload ? json::write_value(*payload) : std::string("null");
  std::vector<std::shared_ptr<const EventListener>> matching;
  {
    std::lock_guard lock(core_->mutex);
    for (const auto& [id, entry] : core_->listeners) {
      if (entry.first == name) matching.push_back(entry.second);
    }
  }
  for (const auto& listener : matching) (*listener)(text);
  return core_->runtime->emit_to_pages(name, text);
}

App::ListenerId App::listen(std::string name, EventListener listener) const {
  std::lock_guard lock(core_->mutex);
  // Ids count up from 1 and are not reused, so a stale id given to `unlisten` cannot remove
  // someone else's listener.
  const ListenerId id = core_->next_listener++;
  core_->listeners.emplace(
      id,
      std::make_pair(std::move(name), std::make_shared<const EventListener>(std::move(listener))));
  return id;
}

void App::unlisten(ListenerId id) const {
  std::lock_guard lock(core_->mutex);
  core_->listeners.erase(id);
}

Status App::create_tray(Tray tray) const {
  {
    // The handlers are stored before the tray is created, so its first event already finds them.
    std::lock_guard lock(core_->mutex);
    core_->menu_handler = std::move(tray.on_menu_event);
    core_->tray_handler = std::move(tray.on_tray_icon_event);
  }
  return core_->runtime->create_tray(
      TrayConfig{std::move(tray.icon), std::move(tray.menu), tray.show_menu_on_left_click});
}

Status App::notify(std::string_view title, std::string_view body) const {
  return core_->runtime->notify(title, body);
}

Runtime& App::runtime() const { return *core_->runtime; }
void App::request_exit(int code) const { core_->runtime->request_exit(code); }
// `_Exit` runs no destructors or atexit handlers, so whatever must survive has to be written out
// beforehand.
void App::exit(int code) const { std::_Exit(code); }
void App::restart() const { core_->runtime->restart(); }
int App::run() const { return core_->runtime->run(); }

Result<std::filesystem::path> App::app_log_dir() const {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0' || !std::filesystem::path(home).is_absolute()) {
    return fail("Cannot resolve the log directory: HOME is not set to an absolute path");
  }
  return std::filesystem::path(home) / "Library" / "Logs" / core_->package.identifier;
}

void App::set_second_instance_handler(SecondInstanceHandler handler) const {
  std::lock_guard lock(core_->mutex);
  core_->second_instance = std::move(handler);
}

void App::deliver_second_launch(std::vector<std::string> argv, std::string cwd) const {
  // The queued task holds a weak pointer, so it does not prolong the application's life; if the
  // core is gone when the task runs, the launch is dropped.
  std::weak_ptr<AppCore> weak = core_;
  core_->runtime->post([weak, argv = std::move(argv), cwd = std::move(cwd)] {
    if (auto core = weak.lock()) core->on_second_instance(argv, cwd);
  });
}

std::vector<std::string> App::plugin_names() const {
  std::vector<std::string> names;
  for (const auto& plugin : core_->plugins) names.push_back(plugin->name());
  return names;
}

AppBuilder::AppBuilder(std::shared_ptr<Runtime> runtime, PackageInfo package)
    : core_(std::make_shared<AppCore>()) {
  core_->runtime = std::move(runtime);
  core_->package = std::move(package);
  // Must follow `make_shared`, as no shared pointer to the core exists yet inside its constructor.
  // Without it `app()` would wrap a null core.
  core_->self = core_;
}

AppBuilder& AppBuilder::plugin(std::shared_ptr<Plugin> plugin) {
  core_->plugins.push_back(std::move(plugin));
  return *this;
}
AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
  core_->invoke = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler) {
  core_->window_events = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::setup(SetupHook hook) {
  core_->setup = std::move(hook);
  return *this;
}
AppBuilder& AppBuilder::command_gate(CommandGate gate) {
  core_->gate = std::move(gate);
  return *this;
}
AppBuilder& AppBuilder::default_window_icon(Icon icon) {
  core_->icon = std::move(icon);
  return *this;
}
AppBuilder& AppBuilder::second_instance(SecondInstanceHandler handler) {
  core_->second_instance = std::move(handler);
  return *this;
}

Result<App> AppBuilder::build(std::vector<WindowConfig> windows) {
  // Attached first so that callbacks can reach the core while windows and plugins are being set
  // up. The runtime gets a raw pointer that does not keep the core alive. The steps after it stop
  // at the first failure, and the setup hook comes last, when every plugin is initialised.
  core_->runtime->attach(core_.get());
  App app(core_);
  for (const WindowConfig& config : windows) {
    KESTRO_TRY(with_context(core_->runtime->create_window(config), [&] {
      return fmt::format("Failed to create window \"{}\"", config.label);
    }));
  }
  for (const auto& plugin : core_->plugins) {
    KESTRO_TRY(with_context(plugin->init(app), [&] {
      return fmt::format("Failed to initialise plugin \"{}\"", plugin->name());
    }));
  }
  if (core_->setup)
    KESTRO_TRY(with_context(core_->setup(app), [] { return std::string("Setup failed"); }));
  return app;
}

std::vector<std::string> redact_argv(const std::vector<std::string>& argv) {
  std::vector<std::string> out;
  out.reserve(argv.size());
  for (const std::string& arg : argv) {
    const bool kestro_url =
        arg.size() >= 7 && std::equal(arg.begin(), arg.begin() + 7, "kestro:", [](char a, char b) {
          return (a | 0x20) == b || a == b;
        });
    const auto query = arg.find('?');
    if (kestro_url && query != std::string::npos) {
      out.push_back(arg.substr(0, query + 1) + "<redacted>");
    } else {
      out.push_back(arg);
    }
  }
  return out;
}

}  // namespace kestro::shell
