/*
 * Runs the program's windows, web pages, tray and dialogs on one GTK main loop. A page's call
 * arrives as a script message, is checked and handed to the attached host, and the host's reply is
 * posted back to the main loop and evaluated in the page. Work from elsewhere enters through
 * posted idle tasks, which hold weak references so that a late one finds the runtime gone instead
 * of using freed memory. The order is create, attach, create_window, run; page loads wait for the
 * loop. An exit or restart is recorded under a mutex, ends the loop and is read when run()
 * returns.
 */
#include "platform/shell/gtk/gtk_runtime.h"

#include <cairo.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "core/json/parse.h"
#include "core/json/writer.h"
#include "core/log/log.h"
#include "platform/process/process_runner.h"
#include "platform/shell/gtk/bridge_script.h"
#include "platform/shell/gtk/indicator_tray.h"
#include "platform/shell/notify/dbus_notifier.h"
#include "platform/shell/opener.h"
#include "platform/shell/os_info.h"

namespace kestro::shell::gtk {
namespace {

constexpr const char* kTarget = "kestro_desktop_lib::platform::shell::gtk";

// "scheme://host[:port]" of an address, lower-cased; "null" for one without a host.
std::string origin_of(std::string_view uri) {
  const std::size_t sep = uri.find("://");
  if (sep == std::string_view::npos || sep == 0) return "null";
  const std::size_t end = uri.find_first_of("/?#", sep + 3);
  std::string origin(uri.substr(0, end));
  for (char& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (origin.size() == sep + 3) return "null";
  return origin;
}

// Takes ownership of `error`: the message is copied before the error is freed, so the caller must
// not touch it afterwards. Null is allowed and gives a general text.
std::string take_message(GError* error) {
  std::string message = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return message;
}

// How often each web process measures its own memory footprint (WebKit's default is every
// 30 s), to let caches go once it passes a third of its limit. A measurement reads the whole
// of /proc/self/smaps, 10-20 ms of CPU, and was most of what a hidden window cost while the
// program idled. The pages here stay far below that limit, and the system's memory pressure
// still reaches the web process at once, from the monitor in this process.
constexpr double kWebMemoryPollSeconds = 300;

// A web context over `manager` (taken), its web processes measuring their memory as above.
WebKitWebContext* new_web_context(WebKitWebsiteDataManager* manager) {
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory, kWebMemoryPollSeconds);
  // Both properties can be set only at construction, so the context is built with g_object_new
  // instead of being adjusted later.
  auto* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                      "memory-pressure-settings", memory, nullptr));
  // The context holds its own copy of the settings and its own reference to the manager, so the
  // ones held here are given up.
  webkit_memory_pressure_settings_free(memory);
  g_object_unref(manager);
  return context;
}

// Runs the default main context until `done` or the deadline; answers whether `done` held.
template <class Done>
bool pump_until(Done done, int timeout_ms) {
  // The steady clock keeps a change of the system time from stretching or cutting the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The condition is tested before the deadline, so a timeout of 0 still answers true for
  // something already done.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // A short timer keeps a blocking iteration from outliving the deadline.
    bool fired = false;
    // With a timeout of 120 ms and no other events, the iterations end near 50, 100 and 150 ms, so
    // the wait can overrun by about one timer period, plus the time a handler takes.
    const guint wake = g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
          *static_cast<bool*>(data) = true;
          return G_SOURCE_REMOVE;
        },
        &fired);
    // This dispatches whatever is ready, not just the awaited event: signal handlers and posted
    // tasks can run inside the caller's call.
    g_main_context_iteration(nullptr, TRUE);
    // A timer that has fired removed itself, and removing it again would make GLib complain. One
    // that has not fired must go now, because it points to `fired` on this stack frame.
    if (!fired) g_source_remove(wake);
  }
  return true;
}

// Ends the loop from any thread: at once when it runs, and through an idle task when it is just
// about to start (a quit before g_main_loop_run would be lost).
void quit_loop(GMainLoop* loop) {
  g_main_loop_quit(loop);
  // The task owns a reference to the loop, dropped by the destroy callback, so it stays valid if
  // the runtime releases its own first. The high priority puts it ahead of tasks from post().
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      g_main_loop_ref(loop),
      [](gpointer data) { g_main_loop_unref(static_cast<GMainLoop*>(data)); });
}

// The program to start when this process ends. Set once, read by the exit handler.
struct PendingRestart {
  std::string executable;
  // Element 0 is the name the new process sees for itself; the rest are its arguments.
  std::vector<std::string> argv;
};
// A plain pointer to memory that is not freed: it has no destructor that could run before the exit
// handler reads it.
PendingRestart* pending_restart = nullptr;

// Replaces the process with a new start of the program once `main` has returned and the
// program's own shutdown (tasks stopped, logs flushed, the single-instance socket closed) is
// done: an exit handler registered now runs before the static destructors.
void schedule_restart(const std::filesystem::path& executable,
                      const std::vector<std::string>& argv) {
  // An unknown executable means no restart, and a second request changes nothing, so a single exit
  // handler is registered.
  if (executable.empty() || pending_restart != nullptr) return;
  pending_restart = new PendingRestart{executable.string(), argv};
  // By convention a program gets its own name as argument 0, so an empty list is filled with the
  // path.
  if (pending_restart->argv.empty()) pending_restart->argv.push_back(pending_restart->executable);
  KESTRO_LOG_INFO(kTarget, "Restarting when the program has ended",
                  log::field("executable", executable.string()));
  std::atexit([] {
    // execv takes a null-terminated array of mutable char pointers. These point into the strings
    // of `pending_restart`, which stay unchanged until the process image is replaced.
    std::vector<char*> args;
    for (std::string& arg : pending_restart->argv) args.push_back(arg.data());
    args.push_back(nullptr);
    ::execv(pending_restart->executable.c_str(), args.data());
    // execv returns only when it failed; the process then goes on ending as usual. The message
    // goes to stderr because the program's logs are already closed down by now.
    std::fprintf(stderr, "Restart of %s failed: %s\n", pending_restart->executable.c_str(),
                 std::strerror(errno));
  });
}

}  // namespace

// Everything the runtime owns, shared so that tasks and callbacks can hold weak references to it.
// The widgets and the window map belong to the main loop's thread; the exit fields have their own
// mutex.
struct GtkRuntime::Impl : std::enable_shared_from_this<Impl> {
  // One window with its page. It lives on the heap because its address is the data pointer of the
  // GTK and WebKit signal handlers and must not move.
  struct Window {
    Impl* impl = nullptr;
    std::string label;
    std::string start_url;
    GtkWidget* window = nullptr;  // null once destroyed
    // Borrowed: the window's container keeps the view alive, so it becomes null together with
    // `window`.
    WebKitWebView* view = nullptr;
    // A reference of our own that outlasts the window and is dropped in the destructor.
    WebKitUserContentManager* content = nullptr;
  };

  GtkRuntimeOptions options;
  std::filesystem::path executable;
  // Read once at creation and inserted into the page script of each window.
  std::string os_json;
  // Not owned. Null until attach(), which is why the callbacks test it before use.
  RuntimeHost* host = nullptr;
  GMainLoop* loop = nullptr;
  WebKitWebContext* context = nullptr;
  // An entry stays after its window is destroyed, with its window and view null, so that signal
  // data pointers remain valid; find() treats it as missing. The transparent comparison allows
  // lookups by string_view.
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
  std::unique_ptr<IndicatorTray> tray;
  DbusNotifier notifier;
  Opener opener;

  // Guards the two fields below, as an exit may be requested from a thread other than the loop's.
  std::mutex exit_mutex;
  // Empty means no exit was asked for, which has to differ from an exit with code 0.
  std::optional<int> exit_code;
  bool restart_requested = false;

  // Members are initialised in order of declaration, so `options` must stay declared before the
  // notifier and the opener, which read it. Without a runner in the options the opener starts real
  // system processes.
  explicit Impl(GtkRuntimeOptions o)
      : options(std::move(o)),
        notifier(options.app_name),
        opener(options.opener_runner ? options.opener_runner
                                     : std::make_shared<platform::process::SystemProcessRunner>()) {
  }

  // Handlers are disconnected before their widgets are destroyed, so that no signal calls back
  // into a half-dismantled Impl. The views go before the context they were created in.
  ~Impl() {
    tray.reset();
    for (auto& [label, w] : windows) {
      // The manager can outlive a window closed earlier, so it is released on its own and not
      // along with the widgets.
      if (w->content != nullptr) {
        g_signal_handlers_disconnect_by_data(w->content, w.get());
        g_object_unref(w->content);
      }
      if (w->view != nullptr) g_signal_handlers_disconnect_by_data(w->view, w.get());
      if (w->window != nullptr) {
        g_signal_handlers_disconnect_by_data(w->window, w.get());
        gtk_widget_destroy(w->window);
      }
    }
    windows.clear();
    if (context != nullptr) g_object_unref(context);
    if (loop != nullptr) g_main_loop_unref(loop);
  }

  // A later request replaces the code of an earlier one that run() has not read yet. The code is
  // stored before the loop is told to quit, so run() finds it when the loop ends.
  void request_exit(int code) {
    std::lock_guard lock(exit_mutex);
    exit_code = code;
    quit_loop(loop);
  }

  // Null both for an unknown label and for a window that has been destroyed; a caller that gets a
  // pointer can use its widgets.
  Window* find(std::string_view label) const {
    const auto it = windows.find(label);
    if (it == windows.end() || it->second->window == nullptr) return nullptr;
    return it->second.get();
  }

  // The same lookup for the public methods, with a missing window turned into an error they pass
  // on.
  Result<Window*> need(std::string_view label) const {
    Window* w = find(label);
    if (w == nullptr) return fail(fmt::format("No window labelled \"{}\"", label));
    return w;
  }

  // Tested before answers and events are evaluated, so that they do not end up in a page of
  // another origin. A view that has loaded nothing has no address and counts as not embedded.
  static bool shows_embedded_page(const Window& w) {
    const char* uri = webkit_web_view_get_uri(w.view);
    return uri != nullptr && origin_of(uri) == kOrigin;
  }

  // The null world name selects the page's own script world, where the bridge object lives. No
  // callback is given, so a script error goes unreported here.
  static void evaluate(const Window& w, const std::string& script) {
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // May be called from any thread: GLib's idle queue takes the task over to the main loop. Tasks
  // of this one priority run in the order they were posted.
  void post(std::function<void()> task) {
    auto* heap = new std::function<void()>(std::move(task));
    // The destroy callback deletes the task, so it is freed after its run and also when the source
    // is dropped without having run.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  // The asset table behind the scheme.
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const auto finish_error = [&](int code, const std::string& message) {
      GError* error = g_error_new_literal(G_IO_ERROR, code, message.c_str());
      // WebKit does not take the error over, so it is freed right after.
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
    };
    // The handler is registered for the scheme alone and therefore also gets addresses with a
    // different host; only the program's own origin is served.
    if (origin_of(uri) != kOrigin || path == nullptr) {
      finish_error(G_IO_ERROR_NOT_FOUND, "Unknown host");
      return;
    }
    // The result has two levels: a failed read is logged as a damaged asset, while an empty
    // optional is an ordinary "not found".
    auto served = impl->options.assets.serve(path);
    if (!served) {
      KESTRO_LOG_ERROR(kTarget, "Failed to read an embedded asset", log::field("path", path),
                       log::field("error", served.error().message()));
      finish_error(G_IO_ERROR_FAILED, "Damaged asset");
      return;
    }
    if (!served->has_value()) {
      finish_error(G_IO_ERROR_NOT_FOUND, "Not found");
      return;
    }
    // The bytes move to a heap string that the GBytes refers to without copying. It must outlive
    // this function, because WebKit may read the stream after the return; the free function
    // deletes it with the last reference.
    auto* body = new std::string(std::move((*served)->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    // A string of our own guarantees the terminating null that the C call expects.
    const std::string type((*served)->content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The request now holds what it needs; these are the references created above.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // A message of the relay (bridge_script.h): {origin, main_frame, body}.
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer data) {
    auto* w = static_cast<Window*>(data);
    Impl* impl = w->impl;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Without a host nobody could answer, and the relay sends strings only, so both cases end
    // without a log line.
    if (impl->host == nullptr || value == nullptr || !jsc_value_is_string(value)) return;
    gchar* raw = jsc_value_to_string(value);
    const std::string text = raw != nullptr ? raw : "";
    g_free(raw);

    // The page's origin is taken from the view, not from the message, so a message cannot choose
    // it.
    const char* uri = webkit_web_view_get_uri(w->view);
    const std::string page_origin = origin_of(uri != nullptr ? uri : "");
    auto envelope = json::parse(text);
    // The pointers found from here on refer into `envelope` and `body`, so both must stay alive
    // until the message has been built.
    const json::Value* reported =
        envelope && envelope->is_object() ? envelope->find("origin") : nullptr;
    const json::Value* main_frame =
        envelope && envelope->is_object() ? envelope->find("main_frame") : nullptr;
    const json::Value* body_text =
        envelope && envelope->is_object() ? envelope->find("body") : nullptr;
    // The body is JSON text inside the JSON envelope, hence the second parse. A call of
    // "get_login_state" without arguments has the body
    // {"token":"k1","id":1,"command":"get_login_state","args":""}.
    std::optional<json::Value> body;
    if (body_text != nullptr && body_text->is_string()) {
      if (auto parsed = json::parse(body_text->as_string()); parsed && parsed->is_object())
        body = std::move(*parsed);
    }
    const json::Value* token = body ? body->find("token") : nullptr;
    const json::Value* id = body ? body->find("id") : nullptr;
    const json::Value* command = body ? body->find("command") : nullptr;
    const json::Value* args = body ? body->find("args") : nullptr;
    // Fields are tested for presence before their type, and as_i64() is empty when the id does not
    // fit an integer. Passing this test is what makes the unchecked reads below valid.
    if (reported == nullptr || !reported->is_string() || main_frame == nullptr ||
        !main_frame->is_bool() || token == nullptr || !token->is_string() || id == nullptr ||
        !id->as_i64() || command == nullptr || !command->is_string() || args == nullptr ||
        !args->is_string()) {
      // Only the relay reaches this handler, so a malformed message is a fault of the page.
      KESTRO_LOG_WARN(kTarget, "Malformed IPC message dropped", log::field("window", w->label),
                      log::field("origin", page_origin));
      return;
    }
    // The top frame's document is known here; the relay says who posted to it.
    const std::string origin = page_origin != kOrigin ? page_origin : reported->as_string();
    // The reply callback may be kept for long after this call; a weak reference keeps it from
    // holding the runtime alive.
    std::weak_ptr<Impl> weak = impl->weak_from_this();
    IpcMessage message{origin,
                       w->label,
                       main_frame->as_bool(),
                       command->as_string(),
                       args->as_string(),
                       [weak, label = w->label, token = token->as_string(), call = *id->as_i64()](
                           bool ok, const std::string& json) {
                         // The reply may come from another thread, so this step just posts. The
                         // window is looked up by label inside the posted task, since it may be
                         // closed or show another page by then.
                         auto strong = weak.lock();
                         if (!strong) return;
                         strong->post([weak, label, token, call, ok, json] {
                           auto again = weak.lock();
                           if (!again) return;
                           Window* target = again->find(label);
                           if (target == nullptr || !shows_embedded_page(*target)) return;
                           // If the page was reloaded in between, its token is a new one and the
                           // page itself ignores the answer.
                           evaluate(*target, settle_script(token, call, ok, json));
                         });
                       }};
    impl->host->on_ipc(std::move(message));
  }

  // TRUE stops GTK from destroying the window. The host's answer decides; without a host the
  // window stays open.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (w->impl->host == nullptr) return TRUE;
    return w->impl->host->on_close_requested(w->label) ? TRUE : FALSE;
  }

  // The view is a child of the window and goes with it, so both pointers are cleared and the entry
  // remains as an empty one.
  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->window = nullptr;
    w->view = nullptr;
  }

  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                 gpointer data) {
    auto* w = static_cast<Window*>(data);
    // The address alone: a page of the program has no query worth hiding, and others are not
    // the program's to log in full.
    KESTRO_LOG_ERROR(kTarget, "Page failed to load", log::field("window", w->label),
                     log::field("origin", origin_of(uri != nullptr ? uri : "")),
                     log::field("error", error != nullptr ? error->message : "unknown error"));
    // FALSE leaves the failure to WebKit's default handling.
    return FALSE;
  }

  // A WebDriver session drives the window "main" (the only browsing context it gets).
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    KESTRO_LOG_INFO(kTarget, "WebDriver session started");
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, impl->options.app_name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // The session asks for a view and is given the existing one. WebKit accepts it because
    // create_window marked it as controlled by automation.
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer user) -> WebKitWebView* {
                       Window* main = static_cast<Impl*>(user)->find("main");
                       if (main == nullptr) return nullptr;
                       // The window may have been created hidden, so it is shown for the driver.
                       gtk_widget_show(main->window);
                       return main->view;
                     }),
                     impl);
  }

  // The crashed page's promises and listeners are lost with it: the new document starts with an
  // empty bridge, and replies to earlier calls no longer match its token.
  static gboolean on_web_process_terminated(WebKitWebView* view,
                                            WebKitWebProcessTerminationReason reason,
                                            gpointer data) {
    auto* w = static_cast<Window*>(data);
    KESTRO_LOG_ERROR(kTarget, "Web process ended; reloading the page",
                     log::field("window", w->label),
                     log::field("reason", static_cast<int>(reason)));
    webkit_web_view_reload(view);
    return FALSE;
  }
};

Result<std::shared_ptr<GtkRuntime>> GtkRuntime::create(GtkRuntimeOptions options) {
  // gtk_init would end the process when there is no display; the checking form lets the caller
  // report it.
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    return fail("Cannot start the window system: no display could be opened");
  }
  auto impl = std::make_shared<Impl>(std::move(options));
  std::error_code ec;
  // Read at the start, while the link still names the program's path; Linux marks it as deleted
  // once the file is replaced. On failure the path is empty, which later turns a restart into a
  // plain exit.
  impl->executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  impl->os_json = json::write_value(os_info_json(read_os_info()));
  impl->loop = g_main_loop_new(nullptr, FALSE);
  // Without a data directory, cookies and page storage live in memory and are gone when the
  // program ends.
  if (impl->options.website_data_dir.empty()) {
    impl->context = new_web_context(webkit_website_data_manager_new_ephemeral());
  } else {
    // The two strings must be named variables, as their c_str() pointers have to last through the
    // call below.
    const std::string data = impl->options.website_data_dir.string();
    const std::string cache = (impl->options.website_data_dir / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    impl->context = new_web_context(manager);
  }
  // Done before any view exists, so that the first page load already finds the handler. The
  // context gets a bare pointer to the Impl, which owns it.
  webkit_web_context_register_uri_scheme(impl->context, kScheme, &Impl::on_scheme_request,
                                         impl.get(), nullptr);
  // Both automation and the "main" view's own flag in create_window depend on this option; a
  // driver needs the two together.
  if (impl->options.automation) {
    webkit_web_context_set_automation_allowed(impl->context, TRUE);
    g_signal_connect(impl->context, "automation-started", G_CALLBACK(&Impl::on_automation_started),
                     impl.get());
  }
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  // The embedded pages are the program's own: a secure context whose module scripts load.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  // Module scripts are fetched under CORS rules, which a custom scheme takes part in only after
  // this.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  return std::shared_ptr<GtkRuntime>(new GtkRuntime(std::move(impl)));
}

GtkRuntime::~GtkRuntime() = default;

// To be called before run(): until then messages are dropped and close requests refused.
void GtkRuntime::attach(RuntimeHost* host) { impl_->host = host; }

int GtkRuntime::run() {
  bool quit_early = false;
  {
    // An exit requested during setup skips the loop. One that comes between this check and the
    // start of the loop is caught by the idle task of quit_loop.
    std::lock_guard lock(impl_->exit_mutex);
    quit_early = impl_->exit_code.has_value();
  }
  if (!quit_early) g_main_loop_run(impl_->loop);
  int code = 0;
  bool restart = false;
  // The new process starts only when this one ends normally (see schedule_restart).
  {
    std::lock_guard lock(impl_->exit_mutex);
    code = impl_->exit_code.value_or(0);
    // Cleared so that a further run() does not take this exit for its own and return at once.
    impl_->exit_code.reset();
    restart = impl_->restart_requested;
  }
  // This just registers the exit handler; the new process starts after the caller has let the
  // program end.
  if (restart) schedule_restart(impl_->executable, impl_->options.argv);
  return code;
}

void GtkRuntime::request_exit(int code) { impl_->request_exit(code); }

void GtkRuntime::post(std::function<void()> task) { impl_->post(std::move(task)); }

// Must run on the main loop's thread. The script message handler and both scripts are in place
// before the view is created, so that the first document already has its bridge.
Status GtkRuntime::create_window(const WindowConfig& config) {
  // This asks the map and not find(), so the label of a destroyed window counts as taken; its
  // entry is still the data of signal handlers.
  if (impl_->windows.contains(config.label)) {
    return fail(fmt::format("A window labelled \"{}\" exists already", config.label));
  }
  auto w = std::make_unique<Impl::Window>();
  w->impl = impl_.get();
  w->label = config.label;
  const std::string_view url = config.url;
  // Checked before any widget is created, so this return leaves nothing to clean up.
  if (url.find("://") != std::string_view::npos) {
    return fail(fmt::format("Window \"{}\": only embedded pages can be opened", config.label));
  }
  // "index.html" becomes the bare root, kOrigin + "/", while "settings.html" becomes kOrigin +
  // "/settings.html".
  w->start_url =
      std::string(kOrigin) + "/" + std::string(url == "index.html" ? std::string_view() : url);

  w->content = webkit_user_content_manager_new();
  // Registered in the private world, so the page's own scripts cannot see the handler; the relay
  // script has to run in the same world.
  webkit_user_content_manager_register_script_message_handler_in_world(w->content, kIpcHandlerName,
                                                                       kBridgeWorld);
  // The signal carries the handler's name as its detail, so this callback gets the messages of
  // that one handler.
  g_signal_connect(w->content, (std::string("script-message-received::") + kIpcHandlerName).c_str(),
                   G_CALLBACK(&Impl::on_script_message), w.get());
  const std::string page = page_bridge_script(impl_->os_json);
  // The two null lists mean no restriction by address: the script also enters pages of other
  // origins, which is why the origin is compared on each message and reply.
  WebKitUserScript* page_script =
      webkit_user_script_new(page.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->content, page_script);
  webkit_user_script_unref(page_script);
  const std::string relay = relay_script();
  WebKitUserScript* relay_user_script = webkit_user_script_new_for_world(
      relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->content, relay_user_script);
  webkit_user_script_unref(relay_user_script);

  // The context, the content manager and the automation flag are fixed at construction. The new
  // view has a floating reference, which the container takes over below.
  w->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context, "user-content-manager",
                   w->content, "is-controlled-by-automation",
                   impl_->options.automation && config.label == "main" ? TRUE : FALSE, nullptr));
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated),
                   w.get());
  g_signal_connect(w->view, "load-failed", G_CALLBACK(&Impl::on_load_failed), w.get());
  if (impl_->options.automation && config.label == "main") {
    // The driver ends its session by closing the window it drives: the program ends with it.
    g_signal_connect(w->view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                       static_cast<Impl::Window*>(data)->impl->request_exit(0);
                     }),
                     w.get());
  }
  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window), config.width, config.height);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  // gtk_widget_show acts on one widget and not on its children, so the view is shown here even for
  // a hidden window; otherwise showing the window later would give an empty frame.
  gtk_widget_show(GTK_WIDGET(w->view));
  g_signal_connect(w->window, "delete-event", G_CALLBACK(&Impl::on_delete), w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(&Impl::on_destroy), w.get());
  if (config.visible) gtk_widget_show(w->window);

  // The page loads once the loop runs, after the plugins and the setup have been set up.
  Impl::Window* raw = w.get();
  // `raw` is read before the move empties `w`, and the entry goes into the map first because the
  // posted task looks it up there.
  std::weak_ptr<Impl> weak = impl_;
  impl_->windows.emplace(config.label, std::move(w));
  impl_->post([weak, raw, label = config.label] {
    auto impl = weak.lock();
    // Comparing the pointer as well as the label makes sure `raw` still is the live window before
    // it is used.
    if (!impl || impl->find(label) != raw) return;
    webkit_web_view_load_uri(raw->view, raw->start_url.c_str());
  });
  return {};
}

bool GtkRuntime::has_window(std::string_view label) const { return impl_->find(label) != nullptr; }

Status GtkRuntime::show_window(std::string_view label) {
  KESTRO_ASSIGN_OR_RETURN(Impl::Window * w, impl_->need(label));
  gtk_widget_show(w->window);
  return {};
}

Status GtkRuntime::hide_window(std::string_view label) {
  KESTRO_ASSIGN_OR_RETURN(Impl::Window * w, impl_->need(label));
  gtk_widget_hide(w->window);
  return {};
}

// Presenting also shows a hidden window and restores a minimised one, so show_window is not needed
// first.
Status GtkRuntime::focus_window(std::string_view label) {
  KESTRO_ASSIGN_OR_RETURN(Impl::Window * w, impl_->need(label));
  gtk_window_present(GTK_WINDOW(w->window));
  return {};
}

// Reports the widget's own visible flag: a window that is minimised or covered by others still
// counts as visible.
Result<bool> GtkRuntime::is_window_visible(std::string_view label) const {
  KESTRO_ASSIGN_OR_RETURN(Impl::Window * w, impl_->need(label));
  return gtk_widget_get_visible(w->window) != FALSE;
}

// May be called from any thread: the script is built once here, and the window map is walked in
// the posted task on the main loop. Success means the event was queued, not that a page received
// it.
Status GtkRuntime::emit_to_pages(std::string_view name, std::string_view payload_json) {
  std::weak_ptr<Impl> weak = impl_;
  impl_->post([weak, script = dispatch_script(name, payload_json)] {
    auto impl = weak.lock();
    if (!impl) return;
    for (const auto& [label, w] : impl->windows) {
      // Destroyed windows must be ruled out first, since their view is null.
      if (w->window != nullptr && Impl::shows_embedded_page(*w)) Impl::evaluate(*w, script);
    }
  });
  return {};
}

// The tray belongs to the Impl, so a strong reference in its callback would form a cycle and
// neither would be freed.
Status GtkRuntime::create_tray(const TrayConfig& config) {
  std::weak_ptr<Impl> weak = impl_;
  KESTRO_ASSIGN_OR_RETURN(
      auto tray, IndicatorTray::create(impl_->options.app_id, impl_->options.app_name, config,
                                       [weak](const std::string& id) {
                                         auto impl = weak.lock();
                                         if (impl && impl->host != nullptr) {
                                           impl->host->on_menu_event(MenuEvent{id});
                                         }
                                       }));
  // Reached only when the new tray was created; a failure leaves an existing one in place.
  impl_->tray = std::move(tray);
  return {};
}

bool GtkRuntime::tray_connected() const { return impl_->tray && impl_->tray->connected(); }

// False when there is no tray; otherwise the tray's own answer.
bool GtkRuntime::choose_tray_item(const std::string& id) {
  return impl_->tray && impl_->tray->activate(id);
}

Status GtkRuntime::notify(std::string_view title, std::string_view body) {
  KESTRO_TRY(impl_->notifier.notify(title, body));
  return {};
}

void GtkRuntime::open_url(std::string_view url, OpenDone done) {
  impl_->opener.open_url_in_background(url, {"*"}, {}, std::move(done));
}

void GtkRuntime::reveal_path(const std::filesystem::path& path, OpenDone done) {
  impl_->opener.reveal_in_background(path, std::move(done));
}

// Runs on the main loop's thread and blocks its caller, while the dialog's nested loop keeps
// handling other events and posted tasks. Without a "main" window the dialog has no parent.
Result<std::optional<std::filesystem::path>> GtkRuntime::pick_folder(std::string_view title) {
  Impl::Window* main = impl_->find("main");
  const std::string title_text(title);
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      title_text.c_str(), main != nullptr ? GTK_WINDOW(main->window) : nullptr,
      GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel", GTK_RESPONSE_CANCEL, "_Select",
      GTK_RESPONSE_ACCEPT, nullptr);
  std::optional<std::filesystem::path> picked;
  // Cancel, Escape and closing the dialog all give another response, so the result is an empty
  // optional and not an error.
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    // The name is null when the choice has no local path, which also leaves the result empty. The
    // returned text belongs to the caller and is freed after the copy.
    if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)); file != nullptr) {
      picked = std::filesystem::path(file);
      g_free(file);
    }
  }
  gtk_widget_destroy(dialog);
  return picked;
}

namespace {

// Shared by the two dialogs below. It blocks until the user answers, with a nested loop running,
// and gives back GTK's response code.
int run_message(GtkWindow* parent, GtkMessageType type, GtkButtonsType buttons,
                std::string_view title, std::string_view text) {
  const std::string title_text(title), body(text);
  // The text goes through "%s" so that a percent sign in it, as in "50% done", is not read as a
  // format directive.
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, buttons, "%s", title_text.c_str());
  if (!body.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", body.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title_text.c_str());
  const int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return response;
}

}  // namespace

Status GtkRuntime::message_dialog(std::string_view title, std::string_view text) {
  Impl::Window* main = impl_->find("main");
  run_message(main != nullptr ? GTK_WINDOW(main->window) : nullptr, GTK_MESSAGE_INFO,
              GTK_BUTTONS_OK, title, text);
  return {};
}

Result<bool> GtkRuntime::confirm_dialog(std::string_view title, std::string_view text) {
  Impl::Window* main = impl_->find("main");
  // Closing the dialog or pressing Escape is not GTK_RESPONSE_OK, so it counts as a refusal.
  return run_message(main != nullptr ? GTK_WINDOW(main->window) : nullptr, GTK_MESSAGE_QUESTION,
                     GTK_BUTTONS_OK_CANCEL, title, text) == GTK_RESPONSE_OK;
}

// The flag and the code are set under one lock, so run() sees both or neither. The process is not
// replaced here but after run() has returned and the program has ended.
void GtkRuntime::restart() {
  std::lock_guard lock(impl_->exit_mutex);
  impl_->restart_requested = true;
  impl_->exit_code = 0;
  quit_loop(impl_->loop);
}

// Success means the load was started. A page that cannot be loaded is reported later, by the log
// line in on_load_failed.
Status GtkRuntime::navigate(std::string_view label, std::string_view url) {
  KESTRO_ASSIGN_OR_RETURN(Impl::Window * w, impl_->need(label));
  const std::string text(url);
  webkit_web_view_load_uri(w->view, text.c_str());
  return {};
}

namespace {

// Shared by the waiting caller and the WebKit callback. `done` is the caller's signal to stop
// waiting, and then `json` is set on success or `error` on failure.
struct ScriptResult {
  bool done = false;
  std::optional<std::string> json;
  std::string error;
};

}  // namespace

Result<std::string> GtkRuntime::run_script(std::string_view label, std::string_view source,
                                           int timeout_ms) {
  KESTRO_ASSIGN_OR_RETURN(Impl::Window * w, impl_->need(label));
  // Two shared owners: the heap pointer goes to the callback, `result` stays here. If the wait
  // times out, the callback still writes into a live object and then frees its share.
  auto* state = new std::shared_ptr<ScriptResult>(std::make_shared<ScriptResult>());
  std::shared_ptr<ScriptResult> result = *state;
  const std::string text(source);
  webkit_web_view_evaluate_javascript(
      w->view, text.c_str(), static_cast<gssize>(text.size()), nullptr, nullptr, nullptr,
      [](GObject* object, GAsyncResult* async, gpointer data) {
        auto* holder = static_cast<std::shared_ptr<ScriptResult>*>(data);
        ScriptResult& out = **holder;
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), async, &error);
        if (value == nullptr) {
          out.error = take_message(error);
        } else {
          // undefined has no JSON form and is given as "null". A script ending in 1 + 1 yields
          // "2", one ending in void 0 yields "null".
          if (jsc_value_is_undefined(value)) {
            out.json = "null";
          } else if (gchar* json = jsc_value_to_json(value, 0); json != nullptr) {
            out.json = json;
            g_free(json);
          } else {
            // Other values without a JSON form, such as a function, end here.
            out.json = "null";
          }
          g_object_unref(value);
        }
        // Set last, once the result is in place.
        out.done = true;
        delete holder;
      },
      state);
  // The wait runs the main loop, without which the callback could not arrive; hence the call must
  // be made on the loop's thread.
  if (!pump_until([&] { return result->done; }, timeout_ms)) {
    return fail(fmt::format("Script in window \"{}\" did not finish in {} ms", label, timeout_ms));
  }
  if (!result->json)
    return fail(fmt::format("Script in window \"{}\" failed: {}", label, result->error));
  return *result->json;
}

Status GtkRuntime::save_snapshot(std::string_view label, const std::filesystem::path& png,
                                 int timeout_ms) {
  KESTRO_ASSIGN_OR_RETURN(Impl::Window * w, impl_->need(label));
  // The surface is null until the callback delivers it, and stays null when the snapshot failed.
  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
    std::string error;
  };
  // The same two-owner scheme as in run_script, so the callback does not depend on this stack
  // frame.
  auto* holder = new std::shared_ptr<Shot>(std::make_shared<Shot>());
  std::shared_ptr<Shot> shot = *holder;
  webkit_web_view_get_snapshot(
      w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* object, GAsyncResult* async, gpointer data) {
        auto* h = static_cast<std::shared_ptr<Shot>*>(data);
        GError* error = nullptr;
        (*h)->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(object), async, &error);
        if ((*h)->surface == nullptr) (*h)->error = take_message(error);
        (*h)->done = true;
        delete h;
      },
      holder);
  if (!pump_until([&] { return shot->done; }, timeout_ms)) {
    return fail(
        fmt::format("Snapshot of window \"{}\" did not finish in {} ms", label, timeout_ms));
  }
  if (shot->surface == nullptr)
    return fail(fmt::format("Snapshot of window \"{}\" failed: {}", label, shot->error));
  const cairo_status_t status = cairo_surface_write_to_png(shot->surface, png.c_str());
  // The status is already saved, so the surface is released here for both the written and the
  // failed case.
  cairo_surface_destroy(shot->surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    return fail(
        fmt::format("Failed to write {}: {}", png.string(), cairo_status_to_string(status)));
  }
  return {};
}

// Acts like the user's close button: the request goes through on_delete, where the host may keep
// the window. GTK delivers it from the loop, so the window still exists when this returns.
Status GtkRuntime::close_window(std::string_view label) {
  KESTRO_ASSIGN_OR_RETURN(Impl::Window * w, impl_->need(label));
  gtk_window_close(GTK_WINDOW(w->window));
  return {};
}

bool automation_requested(const std::vector<std::string>& argv) {
  // Starts at 1 because element 0 is the program's name. Only the exact word counts:
  // "--automation=1" does not.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == "--automation") return true;
  }
  return false;
}

// Makes the wait above usable from outside; the same rule holds that handlers may run during it.
bool run_until(const std::function<bool()>& done, int timeout_ms) {
  return pump_until(done, timeout_ms);
}

Result<std::string> GtkRuntime::current_uri(std::string_view label) const {
  KESTRO_ASSIGN_OR_RETURN(Impl::Window * w, impl_->need(label));
  // Null before the first load, which is given as an empty text.
  const char* uri = webkit_web_view_get_uri(w->view);
  return std::string(uri != nullptr ? uri : "");
}

}  // namespace kestro::shell::gtk
