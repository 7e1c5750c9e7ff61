/*
 * Supplies the JavaScript that links the page to the shell. Commands go out as POST requests with
 * JSON bodies, under /ipc/ for invoke and /window/ for window operations. Events come back when
 * __TARNWICK_SHELL_DELIVER__ is called with a batch of name and payload pairs, which it hands to
 * the handlers that listen registered in a map private to the closure.
 */
#include "app/shell/shell.hpp"

namespace tarnwick::app::shell {

// Added by the shell at document start, outside the page's content-security policy (which only
// governs the page's own scripts). It defines the one global the page's bridge looks up; the
// global cannot be replaced by the page afterwards.
std::string_view bridge_user_script() {
  // The early return keeps a second run from redefining the fixed globals, which would throw. A
  // failed response rejects with its parsed JSON, or its plain text if that does not parse.
  // Delivery walks a copy of the set, so handlers may subscribe or unsubscribe meanwhile: one
  // removed is skipped, one added waits for the next event of that name. A handler that throws is
  // logged and the rest still run.
  static constexpr std::string_view kScript = R"JS((function () {
  "use strict";
  if (window.__TARNWICK_SHELL__) return;
  const ORIGIN = "tarnwick-app://local";
  const listeners = new Map();

  async function post(path, body) {
    const response = await fetch(ORIGIN + path, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body === undefined ? {} : body),
      cache: "no-store",
    });
    const type = response.headers.get("Content-Type") || "";
    if (!response.ok) {
      const text = await response.text();
      let value = text;
      try {
        value = JSON.parse(text);
      } catch (_) {
        // not JSON: the text itself is the error
      }
      throw value;
    }
    if (type.startsWith("application/octet-stream")) return response.arrayBuffer();
    return response.json();
  }

  function invoke(command, args) {
    return post("/ipc/" + encodeURIComponent(String(command)), args);
  }

  function listen(name, handler) {
    const key = String(name);
    let set = listeners.get(key);
    if (!set) {
      set = new Set();
      listeners.set(key, set);
    }
    const entry = { handler };
    set.add(entry);
    return Promise.resolve(function () {
      set.delete(entry);
    });
  }

  function deliver(batch) {
    for (const [name, payload] of batch) {
      const set = listeners.get(name);
      if (!set) continue;
      for (const entry of Array.from(set)) {
        if (!set.has(entry)) continue;
        try {
          entry.handler(payload);
        } catch (err) {
          console.error("[shell] listener of " + name + " failed", err);
        }
      }
    }
  }

  const win = (op, body) => post("/window/" + op, body);
  const shell = Object.freeze({
    invoke,
    listen,
    window: Object.freeze({
      minimize: () => win("minimize"),
      toggleMaximize: () => win("toggle_maximize"),
      close: () => win("close"),
      startDragging: () => win("start_dragging"),
      ready: () => win("ready"),
      isFullscreen: () => win("is_fullscreen"),
      setFullscreen: (on) => win("set_fullscreen", { on: !!on }),
    }),
  });
  Object.defineProperty(window, "__TARNWICK_SHELL__", { value: shell, enumerable: false });
  Object.defineProperty(window, "__TARNWICK_SHELL_DELIVER__", { value: deliver, enumerable: false });
})();
)JS";
  return kScript;
}

}  // namespace tarnwick::app::shell
