// A started page over the stub shell, and the small helpers the screen tests share.
import assert from "node:assert/strict";
import { isDeepStrictEqual } from "node:util";
import { lastShownToast, launchBrowser, openPage } from "./browser.mjs";
import { startDevshell } from "./devshell.mjs";
import { installStubShell } from "./stub-shell.mjs";

// One browser and one assets-only development shell per test file.
export function stubPages() {
  const env = { browser: null, shell: null };
  env.start = async () => {
    [env.browser, env.shell] = await Promise.all([launchBrowser(), startDevshell({ assetsOnly: true })]);
  };
  env.stop = async () => {
    await Promise.all([env.browser?.close(), env.shell?.stop()]);
  };
  // `clock`: Playwright's clock, paused, so page time moves only when the test runs it.
  env.page = async (fx, { clock = false, colorScheme, viewport } = {}) => {
    const p = await openPage(env.browser, env.shell.origin, { colorScheme, viewport });
    await p.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: env.shell.origin });
    const stub = await installStubShell(p.context, fx);
    if (clock) {
      await p.page.clock.install({ time: new Date("2026-01-01T00:00:00Z") });
      // Well ahead of the install: a loaded machine can take more than a second to get here, and
      // pausing in the past fails.
      await p.page.clock.pauseAt(new Date("2026-01-01T00:10:00Z"));
    }
    await p.page.goto(env.shell.url);
    await waitUntil(() => stub.commands().includes("take_pending_deep_link"), "start-up");
    return { ...p, stub };
  };
  return env;
}

// What the page asks for at start-up, answered for a quiet direct-only host with nothing saved.
export const startupFixtures = (platform = { os: "linux", version: "0.9.1", build: 31 }) => ({
  get_platform_info: platform,
  get_status: { device_id: "360706004", p2p_server: { hub_mode: "direct_only" }, active_sessions: [] },
  list_lan_peers: [],
  list_devices: [],
  list_relay_nodes: [],
  get_local_host_capabilities: {},
  updater_get_status: null,
  take_pending_deep_link: null,
});

// The limits only end a wait for something that never comes: on a loaded machine with several
// browsers per core an effect a quiet one shows in milliseconds can take seconds.
export const WAIT_MS = 20000;

// Limits are kept on the monotonic clock: the machine's wall clock can step forward (a wait that
// took 8.5 s by the test runner's own clock once ran out its 20 s by Date.now()).
export const waitUntil = async (fn, what, ms = WAIT_MS) => {
  const end = performance.now() + ms;
  while (!(await fn())) {
    if (performance.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 10));
  }
};

// Polls `fn` until its value deep-equals `want`; on time-out fails with the last value seen. For
// the effect of a key press or click, which may land a task or a round trip after the input.
export const eventually = async (fn, want, what = "the expected value", ms = WAIT_MS) => {
  const end = performance.now() + ms;
  for (;;) {
    const got = await fn();
    if (isDeepStrictEqual(got, want)) return got;
    if (performance.now() > end) assert.deepEqual(got, want, "timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 10));
  }
};

// Keys go where the focus is: a test that types waits until the element it types into holds it
// (the page often moves the focus a frame or a task after the click or open that asks for it).
export const hasFocusIn = (p, selector) =>
  p.page.evaluate((s) => !!(document.activeElement && document.activeElement.closest(s)), selector);
export const waitFocus = (p, selector) => waitUntil(() => hasFocusIn(p, selector), "the focus in " + selector);

export const toasts = (p) =>
  p.page.$$eval(".toast:not(.leaving)", (els) => els.map((e) => (e.classList.contains("toast-error") ? "!" : "") + e.querySelector(".toast-text").textContent));
// The last toast shown, still on screen or not.
export const lastToast = (p) => lastShownToast(p.page);
// On screen, or the last one shown even if its time is over.
export const waitToast = (p, want) =>
  waitUntil(async () => (await toasts(p)).includes(want) || (await lastToast(p)) === want, "toast " + want).catch(async (err) => {
    throw new Error(err.message + "; toasts: " + JSON.stringify(await toasts(p)) + "; commands: " + JSON.stringify(p.stub.calls.filter((c) => c.command).slice(-6)));
  });
export const sent = (p, command) => p.stub.calls.filter((c) => c.command === command).map((c) => c.args);
export const text = (p, sel) => p.page.textContent(sel);
export const openModals = (p) => p.page.$$eval(".modal-backdrop.open", (els) => els.map((e) => e.id));
// The page polls the status every few seconds: the stub answers the status drawn here (unless
// the test answers it itself), and it is drawn once no poll is under way, so that a poll cannot draw another one while the test reads.
export const setStatus = async (p, status) => {
  if (typeof p.stub.fixtures.get_status !== "function") p.stub.fixtures.get_status = status;
  await p.page.waitForFunction((s) => {
    if (TarnwickPage.state.statusRefreshInFlight) return false;
    TarnwickPage.state.status = s;
    TarnwickPage.renderHostStatus();
    return true;
  }, status);
};
