// The shell interface over the development shell's WebSocket, injected into the page by the tests
// (the window shell provides the same global natively). The socket's URL, with its token, is in
// window.__TW_DEVSHELL_WS__.
(function () {
  "use strict";
  const url = window.__TW_DEVSHELL_WS__;
  const pending = new Map();
  const handlers = new Map();
  let socket = null;
  let opened = null;
  let nextId = 1;

  function connect() {
    if (opened) return opened;
    socket = new WebSocket(url);
    socket.binaryType = "arraybuffer";
    opened = new Promise((resolve, reject) => {
      socket.onopen = () => resolve();
      socket.onerror = () => reject("development shell socket refused");
    });
    socket.onmessage = (m) => {
      if (typeof m.data !== "string") {
        const id = Number(new DataView(m.data).getBigUint64(0, true));
        const p = pending.get(id);
        if (p) {
          pending.delete(id);
          p.resolve(m.data.slice(8));
        }
        return;
      }
      const msg = JSON.parse(m.data);
      if (typeof msg.event === "string") {
        for (const h of [...(handlers.get(msg.event) || [])]) h(msg.payload);
        return;
      }
      const p = pending.get(msg.id);
      if (!p) return;
      pending.delete(msg.id);
      if ("err" in msg) p.reject(msg.err);
      else p.resolve(msg.ok);
    };
    socket.onclose = () => {
      for (const p of pending.values()) p.reject("development shell socket closed");
      pending.clear();
    };
    return opened;
  }

  async function send(message) {
    await connect();
    const id = nextId++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      socket.send(JSON.stringify(Object.assign({ id }, message)));
    });
  }

  // Names of the commands sent, for tests that count them (the last 1000).
  const sent = (window.__TW_DEVSHELL_CALLS__ = []);
  const nothing = async () => {};
  window.__TARNWICK_SHELL__ = {
    invoke: (cmd, args) => {
      sent.push(cmd);
      if (sent.length > 1000) sent.shift();
      return send({ cmd, args });
    },
    listen: async (name, handler) => {
      const h = (payload) => handler(payload);
      if (!handlers.has(name)) handlers.set(name, new Set());
      handlers.get(name).add(h);
      await send({ listen: name });
      return () => {
        if (handlers.get(name).delete(h)) send({ unlisten: name }).catch(() => {});
      };
    },
    window: {
      minimize: nothing,
      toggleMaximize: nothing,
      close: nothing,
      startDragging: nothing,
      isFullscreen: async () => !!document.fullscreenElement,
      // No window: the bridge falls back to the document's full screen.
      setFullscreen: async () => {
        throw new Error("the development shell has no window");
      },
    },
  };
})();
