/*
 * Builds the JavaScript that carries calls and events between a page and the native side. Two
 * fixed scripts are completed by filling in a marker: one gives the page its bridge object, the
 * other relays tagged window messages to the native handler. A call leaves the page with a token
 * and an id, and settle_script brings its answer back under the same pair, which finds the waiting
 * promise. Events come back through dispatch_script without a token, so they reach whichever
 * document is loaded.
 */
#include "platform/shell/gtk/bridge_script.h"

#include <fmt/format.h>

#include "core/json/writer.h"

namespace kestro::shell::gtk {
namespace {

// The page's world. Runs before the page's own scripts; only in the top frame.
constexpr std::string_view kPageScript = R"JS((function () {
  'use strict';
  if (window !== window.top || Object.prototype.hasOwnProperty.call(window, '__KESTRO_BRIDGE__')) {
    return;
  }
  const TAG = 'kestro-ipc:';
  // Names this document's calls, so that an answer meant for an earlier document is ignored.
  const token = Math.random().toString(36).slice(2) + Date.now().toString(36);
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  const invoke = (command, args) => new Promise((resolve, reject) => {
    let argsText = '';
    try {
      if (args !== undefined && args !== null) argsText = JSON.stringify(args);
    } catch (error) {
      reject(error);
      return;
    }
    const id = nextId++;
    pending.set(id, { resolve, reject });
    window.postMessage(TAG + JSON.stringify({ token, id, command: String(command), args: argsText }), '*');
  });
  const plugin = (group, command, args) => invoke('plugin:' + group + '|' + command, args);
  const unlisten = (event, handler) => {
    const set = listeners.get(String(event));
    if (set) set.delete(handler);
  };
  const listen = (event, handler) => {
    if (typeof handler !== 'function') {
      return Promise.reject(new TypeError('listen: the handler must be a function'));
    }
    const name = String(event);
    let set = listeners.get(name);
    if (!set) {
      set = new Set();
      listeners.set(name, set);
    }
    set.add(handler);
    return Promise.resolve(() => unlisten(name, handler));
  };

  const internals = Object.freeze({
    settle(callToken, id, ok, value) {
      if (callToken !== token) return;
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      (ok ? call.resolve : call.reject)(value);
    },
    dispatch(name, payload) {
      const set = listeners.get(name);
      if (!set) return;
      for (const handler of Array.from(set)) {
        try {
          handler({ event: name, payload });
        } catch (error) {
          setTimeout(() => { throw error; });
        }
      }
    },
  });
  Object.defineProperty(window, '__KESTRO_IPC__', { value: internals });
  Object.defineProperty(window, '__KESTRO_BRIDGE__', {
    value: Object.freeze({ invoke, plugin, listen, unlisten, os: Object.freeze(@OS@) }),
    enumerable: true,
  });
})();
)JS";

// The private world: the only script that can reach the native handler.
constexpr std::string_view kRelayScript = R"JS((function () {
  'use strict';
  const TAG = 'kestro-ipc:';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const native = handlers && handlers.@HANDLER@;
  if (!native || window !== window.top) return;
  window.addEventListener('message', (event) => {
    if (typeof event.data !== 'string' || !event.data.startsWith(TAG)) return;
    native.postMessage(JSON.stringify({
      origin: String(event.origin),
      main_frame: event.source === window,
      body: event.data.slice(TAG.length),
    }));
  }, true);
})();
)JS";

// The search resumes behind the inserted text, so a `from` inside `to` is not replaced again: "a"
// to "aa" turns "xa" into "xaa" and ends. `from` must not be empty, because an empty text is found
// at every position.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The result includes its own quotation marks; the format strings below put none around it.
std::string quoted(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

}  // namespace

// The JSON is inserted unquoted as a JavaScript expression, so it must be one valid value: broken
// text would stop the whole script from parsing and leave the page without its bridge.
std::string page_bridge_script(std::string_view os_json) {
  return replace_all(std::string(kPageScript), "@OS@", os_json);
}

// The name lands behind a dot in the script, so it must be a plain identifier, and the same one
// under which the window registers its handler.
std::string relay_script() {
  return replace_all(std::string(kRelayScript), "@HANDLER@", kIpcHandlerName);
}

// For token "k1", id 7, true and the text [1] the call reads
// settle("k1",7,true,JSON.parse("[1]")). `json` must be valid JSON: a parse error throws before
// settle runs, and the promise stays pending.
std::string settle_script(std::string_view token, long long id, bool ok, std::string_view json) {
  // The answer travels as a string literal and is parsed in the page, so no text can break out
  // of the call.
  return fmt::format(
      "window.__KESTRO_IPC__&&window.__KESTRO_IPC__.settle({},{},{},JSON.parse({}));void 0;",
      quoted(token), id, ok ? "true" : "false", quoted(json));
}

// The leading && test makes the script do nothing in a document that has no bridge. The payload
// must be valid JSON here too, or no listener is called.
std::string dispatch_script(std::string_view name, std::string_view payload_json) {
  return fmt::format(
      "window.__KESTRO_IPC__&&window.__KESTRO_IPC__.dispatch({},JSON.parse({}));void 0;",
      quoted(name), quoted(payload_json));
}

}  // namespace kestro::shell::gtk
