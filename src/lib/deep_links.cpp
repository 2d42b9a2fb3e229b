/*
 * Recognises sign-in callback URLs, whether they arrive as an opened link or as an argument of a
 * second launch, and completes the sign-in on a background task. Both entry points filter their
 * input and pass matches to one spawning helper. The task then runs the completion routine, tells
 * the page the result through an event and, on success, brings the window forward.
 */
#include "lib/deep_links.h"

#include <cctype>

#include "core/json/parse.h"
#include "core/json/value.h"
#include "core/log/log.h"
#include "lib/tray.h"

namespace kestro::lib {
namespace {

// Renders the arguments for a log line: a and b become ["a", "b"], and an empty list becomes [].
// Inner quotes are not escaped, so the text is for reading, not for parsing.
std::string joined(const std::vector<std::string>& argv) {
  std::string out = "[";
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"' + argv[i] + '"';
  }
  return out + "]";
}

// The task may run after the caller has returned, so it owns copies of the application handle, the
// URL and the routine.
void spawn_callback(const shell::App& app, std::string url, const CompleteOAuthLogin& complete) {
  const auto handle = app.state<app::AppHandle>();
  if (!handle) return;  // not set up yet: nothing could complete the sign-in
  Status started = handle->tasks().spawn("oauth-callback", [app, url = std::move(url), complete] {
    handle_oauth_callback(app, url, complete);
  });
  if (!started) {
    KESTRO_LOG_ERROR(kLibTarget, "Failed to start background task",
                     log::field("error", started.error()));
  }
}

}  // namespace

bool is_callback_url(std::string_view text) { return text.starts_with(kCallbackPrefix); }

std::optional<std::string> normalized_absolute_url(std::string_view text) {
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then ":" and the rest.
  const auto colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < colon; ++i) {
    // The character functions are undefined for negative values, which a plain char can hold for
    // non-ASCII bytes.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool allowed =
        std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!allowed) return std::nullopt;
    out += static_cast<char>(std::tolower(c));
  }
  for (std::size_t i = colon; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c == 0x7f) return std::nullopt;  // blanks and control characters
    out += static_cast<char>(c);
  }
  return out;
}

void on_deep_link_urls(const shell::App& app, const std::string& payload_json,
                       const CompleteOAuthLogin& complete) {
  auto payload = json::parse(payload_json);
  if (!payload || !payload->is_array()) return;
  // Collected first and started afterwards, so a bad element at the end of the list also stops the
  // valid ones before it.
  std::vector<std::string> urls;
  for (const json::Value& element : payload->as_array()) {
    if (!element.is_string()) return;
    std::optional<std::string> url = normalized_absolute_url(element.as_string());
    if (!url) return;
    urls.push_back(std::move(*url));
  }
  // Copied, not moved: GCC 12 at -O2 reads the move of a short text as out of bounds.
  for (const std::string& url : urls) {
    if (is_callback_url(url)) spawn_callback(app, url, complete);
  }
}

void on_second_instance(const shell::App& app, const std::vector<std::string>& argv,
                        const std::string& /*cwd*/, const CompleteOAuthLogin& complete) {
  KESTRO_LOG_DEBUG(kLibTarget, "New app instance opened with deep link event",
                   log::field("argv", joined(shell::redact_argv(argv))));
  // The first match wins and ends the call; further callback URLs in the same launch are not
  // started, and the window is not raised here.
  for (const std::string& argument : argv) {
    if (is_callback_url(argument)) {
      spawn_callback(app, argument, complete);
      return;
    }
  }
  show_main_window(app, "Failed to show window", "Failed to focus window");
}

void handle_oauth_callback(const shell::App& app, const std::string& url,
                           const CompleteOAuthLogin& complete) {
  KESTRO_LOG_INFO(kLibTarget, "Handling OAuth callback from deep link");
  const auto handle = app.state<app::AppHandle>();
  // The handle is tested before it is dereferenced, and an empty routine becomes an ordinary error
  // because calling an empty std::function throws.
  Status completed = !handle    ? Status(fail("The application is not set up"))
                     : complete ? complete(*handle, url)
                                : Status(fail("Sign-in is not available"));
  if (completed) {
    KESTRO_LOG_INFO(kLibTarget, "OAuth callback handled successfully");
    (void)handle->emit_event("auth-complete");  // nobody listening is fine
    // Showing and focusing are best effort here.
    app.post([app] {
      if (const std::optional<shell::Window> window = app.window(kMainWindow)) {
        (void)window->show();
        (void)window->set_focus();
      }
    });
    return;
  }
  const std::string text = completed.error().message();
  KESTRO_LOG_ERROR(kLibTarget, "OAuth callback failed", log::field("error", text));
  // Failure can also mean there was no handle, so it is tested here; on the success path it is
  // known to exist.
  if (handle) (void)handle->emit_event("auth-error", json::Value(text));
}

}  // namespace kestro::lib
