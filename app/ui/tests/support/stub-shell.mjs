// A stub of the window shell's page interface for page tests: commands answered in Node from
// per-command fixtures (through Playwright's exposeBinding), every call, subscription and window
// operation recorded in order, raw frames passed as number arrays and handed to the page as an
// ArrayBuffer, events emitted from the test.
//
// fixtures: { command: value | (args, calls) => value | Promise }. A missing fixture fails the call
// like a command without a body ("... not found"); a fixture that throws rejects the page's call
// with the thrown value unchanged (texts, objects, numbers); stubFrame(bytes) answers raw bytes.
export function stubFrame(bytes) {
  return { __stubFrame: Array.from(bytes) };
}

export async function installStubShell(context, fixtures = {}) {
  const calls = [];
  await context.exposeBinding("__twStubInvoke", async (_source, command, args) => {
    calls.push({ command, args });
    if (!(command in fixtures)) return { err: `command ${command} not found` };
    const f = fixtures[command];
    try {
      const value = typeof f === "function" ? await f(args, calls) : f;
      if (value && Array.isArray(value.__stubFrame)) return { frame: value.__stubFrame };
      return { ok: value === undefined ? null : value };
    } catch (err) {
      return { err: err instanceof Error ? err.message : err };
    }
  });
  await context.exposeBinding("__twStubRecord", (_source, entry) => {
    calls.push(entry);
  });
  await context.exposeBinding("__twStubBarrier", () => null);
  await context.addInitScript(() => {
    const listeners = new Map();
    window.__twStubEmit = (name, payload) => {
      for (const h of [...(listeners.get(name) || [])]) h(payload);
    };
    window.__twStubListenerCount = (name) => (listeners.get(name) || new Set()).size;
    const op = (name) => async (...args) => {
      await window.__twStubRecord({ window: name, args });
      if (name === "isFullscreen") return !!document.fullscreenElement;
    };
    window.__TARNWICK_SHELL__ = {
      invoke: async (command, args) => {
        const r = await window.__twStubInvoke(command, args);
        if ("frame" in r) return new Uint8Array(r.frame).buffer;
        if ("err" in r) throw r.err;
        return r.ok;
      },
      listen: async (name, handler) => {
        await window.__twStubRecord({ listen: name });
        if (!listeners.has(name)) listeners.set(name, new Set());
        const h = (payload) => handler(payload);
        listeners.get(name).add(h);
        return () => listeners.get(name).delete(h);
      },
      window: {
        minimize: op("minimize"),
        toggleMaximize: op("toggleMaximize"),
        close: op("close"),
        startDragging: op("startDragging"),
        ready: op("ready"),
        isFullscreen: op("isFullscreen"),
        setFullscreen: op("setFullscreen"),
      },
    };
  });
  return {
    calls,
    fixtures,
    // Commands called so far, in order.
    commands: () => calls.filter((c) => c.command).map((c) => c.command),
    // Resolves once every call the page made before it has been recorded (the page's calls reach
    // Node in order): what a test waits for before it asserts that a call did not happen.
    barrier: (page) => page.evaluate(() => window.__twStubBarrier()),
    emit: (page, name, payload) =>
      page.evaluate(([n, p]) => window.__twStubEmit(n, p), [name, payload]),
    listenerCount: (page, name) => page.evaluate((n) => window.__twStubListenerCount(n), name),
  };
}
