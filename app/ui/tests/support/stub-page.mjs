// A started page over the stub shell, and the small helpers the screen tests share.
import { launchBrowser, openPage } from "./browser.mjs";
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
      await p.page.clock.pauseAt(new Date("2026-01-01T00:00:01Z"));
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

export const waitUntil = async (fn, what, ms = 5000) => {
  const end = Date.now() + ms;
  while (!(await fn())) {
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 10));
  }
};

export const toasts = (p) =>
  p.page.$$eval(".toast:not(.leaving)", (els) => els.map((e) => (e.classList.contains("toast-error") ? "!" : "") + e.querySelector(".toast-text").textContent));
export const lastToast = async (p) => {
  const all = await toasts(p);
  return all.length ? all[all.length - 1] : null;
};
export const waitToast = (p, want) =>
  waitUntil(async () => (await toasts(p)).includes(want), "toast " + want).catch(async (err) => {
    throw new Error(err.message + "; toasts: " + JSON.stringify(await toasts(p)) + "; commands: " + JSON.stringify(p.stub.calls.filter((c) => c.command).slice(-6)));
  });
export const sent = (p, command) => p.stub.calls.filter((c) => c.command === command).map((c) => c.args);
export const text = (p, sel) => p.page.textContent(sel);
export const openModals = (p) => p.page.$$eval(".modal-backdrop.open", (els) => els.map((e) => e.id));
export const setStatus = (p, status) =>
  p.page.evaluate((s) => {
    TarnwickPage.state.status = s;
    TarnwickPage.renderHostStatus();
  }, status);
