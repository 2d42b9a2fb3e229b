// Deep links and the second launch: the OAuth callback "kestro://callback?..." reaches the
// running application as an opened URL (the event "deep-link://new-url" with a JSON list of
// URL texts) or as an argument of a second launch, and completes the browser sign-in.
//
// A text is a callback URL when its first 17 bytes are exactly "kestro://callback". In an
// event payload every string must be an absolute URL (else the whole event is ignored, without
// a log line); its scheme is compared in lower case, as the URL's normal form writes it. A
// second launch's arguments are compared as they are. Each callback URL starts one
// `handle_oauth_callback` task; a second launch without one shows and focuses "main".
//
// The handler logs INFO "Handling OAuth callback from deep link", completes the sign-in and
// then either logs INFO "OAuth callback handled successfully", emits "auth-complete" and shows
// the window, or logs ERROR "OAuth callback failed" (field `error`) and emits "auth-error" with
// the error text. Codes and states never reach a log line (arguments are logged redacted).
//
// Log target "kestro_desktop_lib". Threads: the listener and the second-instance callback run
// on the main thread and only start tasks; the handler runs on a task of the application.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "core/error/error.h"
#include "platform/shell/app.h"

namespace kestro::lib {

inline constexpr std::string_view kCallbackPrefix = "kestro://callback";

// Completes a browser sign-in from its callback URL (the sign-in commands' routine).
using CompleteOAuthLogin = std::function<Status(const app::AppHandle&, std::string_view url)>;

bool is_callback_url(std::string_view text);

// The URL's normal text form (scheme in lower case), or none when it is no absolute URL.
std::optional<std::string> normalized_absolute_url(std::string_view text);

void on_deep_link_urls(const shell::App& app, const std::string& payload_json,
                       const CompleteOAuthLogin& complete);
void on_second_instance(const shell::App& app, const std::vector<std::string>& argv,
                        const std::string& cwd, const CompleteOAuthLogin& complete);
void handle_oauth_callback(const shell::App& app, const std::string& url,
                           const CompleteOAuthLogin& complete);

}  // namespace kestro::lib
