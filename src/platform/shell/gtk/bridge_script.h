// The page side of the shell's IPC: the scripts the GTK runtime injects into the top frame of
// every page its windows load, before the page's own scripts run.
//
// The page sees one global, `window.__KESTRO_BRIDGE__` (frozen, not writable):
//
//   invoke(command, args?) -> Promise
//       An application command by name ("get_login_state") or a plugin call
//       ("plugin:store|get"); `args` is a JSON-serialisable object (camelCase keys for the
//       application's commands). The promise resolves with the answer's JSON value or rejects
//       with the error's JSON value (a text for most errors).
//   plugin(group, command, args?) -> Promise
//       The same as invoke(`plugin:${group}|${command}`, args).
//   listen(event, handler) -> Promise<() => void>
//       Calls handler({event, payload}) for each event of that name the application pushes;
//       calling the promise's function stops listening.
//   unlisten(event, handler)
//       Stops `handler` listening to `event`.
//   os: {platform, os_type, family, arch, version, exe_extension, locale}
//       The OS information, readable at once without a call ("linux" on this build).
//
// How a call travels: the global lives in the page's own script world; it posts the call to
// its own window, where a relay in a private script world (invisible to the page and to every
// frame) checks the sender (the top window itself, or a sub-frame) and hands the call with its
// sender's origin to the native message handler. Frames never reach the native handler
// directly: it exists only in the private world, whose script runs only in the top frame.
// Answers and events come back as script evaluated in the page's world (see `settle_script`
// and `dispatch_script`).
#pragma once

#include <string>
#include <string_view>

namespace kestro::shell::gtk {

// The name of the native message handler and of the private script world.
inline constexpr const char* kIpcHandlerName = "kestroIpc";
inline constexpr const char* kBridgeWorld = "kestro-bridge";

// The script of the page's world; `os_json` is the JSON object the global's `os` holds.
std::string page_bridge_script(std::string_view os_json);
// The relay of the private world.
std::string relay_script();

// Script that settles call `id` of the document `token` with a JSON text.
std::string settle_script(std::string_view token, long long id, bool ok, std::string_view json);
// Script that hands event `name` with its JSON payload text to the page's listeners.
std::string dispatch_script(std::string_view name, std::string_view payload_json);

}  // namespace kestro::shell::gtk
