// The page shell in Chromium: the real page from the development shell (assets alone) with the
// stub shell and Playwright's clock; one part against the development shell's real command layer.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { launchBrowser, openPage, screenshot } from "./support/browser.mjs";
import { startDevshell } from "./support/devshell.mjs";
import { installStubShell } from "./support/stub-shell.mjs";
import { waitUntil } from "./support/stub-page.mjs";

const SHIM = readFileSync(new URL("./support/devshell-shim.js", import.meta.url), "utf8");

const PLATFORM = {
  os: "linux", arch: "x86_64", version: "0.9.1", build: 31, privilege_mode: "portable_user",
  is_portable: false, service_installed: false, uac_ready: false, backdrop: "none",
  default_shell: "/bin/bash", gpu_backend: "WebKitGTK / Canvas2D",
  credential_vault: "Linux Local 0600 Vault (encrypted file)", default_downloads_dir: "/home/u/Downloads",
  default_desktop_dir: "/home/u/Desktop", default_documents_dir: "/home/u/Documents", default_home_dir: "/home/u",
};
const STATUS = {
  version: "0.9.1", device_id: "360 706 004", device_name: "dev-box", os: "linux", listen_port: 28418,
  direct_addr: "192.0.2.10:28418", lan_discovery_enabled: true, inbound_tunnel_scope: "loopback_only",
  active_sessions: [
    { session_id: "a1", direction: "outbound", peer_name: "设计部 iMac", peer_os: "macos", mode: "control",
      path: "lan_direct", fps: 59.6, headless_host: false },
    { session_id: "b2", direction: "outbound", peer_name: "build-runner", peer_os: "linux", mode: "terminal",
      path: "relay_quic", headless_host: true },
    { session_id: "c3", direction: "inbound", peer_addr: "10.0.0.7:5000", mode: "view", path: "p2p_direct" },
  ],
};
const DEVICES = [
  { id: "d1", name: "财务笔记本", device_id: "111 222 333", last_seen_at: "2026-03-01T08:05:00Z" },
  { id: "d2", name: "NAS", direct_addr: "192.0.2.20:28418", last_seen_at: null },
];
const LAN = [{ device_id: "444 555 666", hostname: "meeting-room", os: "windows", direct_addr: "192.0.2.30:28418" }];

function fixtures(extra = {}) {
  return {
    get_platform_info: PLATFORM,
    get_status: STATUS,
    list_lan_peers: LAN,
    list_devices: DEVICES,
    list_relay_nodes: [{ id: "builtin", hub_kind: "built_in" }, { id: "n1", name: "自建", hub_kind: "self_hosted" }],
    get_local_host_capabilities: { os: "linux", available_shells: ["bash"] },
    updater_get_status: { state: "idle", show_badge: true, latest_version: "0.9.2", message_zh: "已是最新", message_en: "Up to date" },
    take_pending_deep_link: null,
    get_session_snapshot: (args) => ({ session_id: args.sessionId }),
    ...extra,
  };
}

let browser;
let shell;
before(async () => {
  [browser, shell] = await Promise.all([launchBrowser(), startDevshell({ assetsOnly: true })]);
});
after(async () => {
  await Promise.all([browser?.close(), shell?.stop()]);
});

// A page with the stub shell; `clock` installs Playwright's clock before the page loads.
async function stubbedPage(fx, { clock = false, colorScheme, init } = {}) {
  const p = await openPage(browser, shell.origin, { colorScheme });
  const stub = await installStubShell(p.context, fx);
  if (init) await p.context.addInitScript(init);
  if (clock) {
    // Paused: page time moves only when the test runs it.
    await p.page.clock.install({ time: new Date("2026-01-01T00:00:00Z") });
    // The clock runs from the install on, and a loaded machine can take more than a second
    // to the next call: pausing in the past would fail.
    await p.page.clock.pauseAt(new Date("2026-01-01T00:10:00Z"));
  }
  await p.page.goto(shell.url);
  return { ...p, stub };
}

const count = (stub, name) => stub.commands().filter((c) => c === name).length;
const startedUp = (p) => waitUntil(() => p.stub.commands().includes("take_pending_deep_link"), "start-up");

describe("start-up", () => {
  test("subscriptions, platform, parallel refreshes, then the pending link once", async () => {
    let releaseDevices;
    const devicesGate = new Promise((r) => (releaseDevices = r));
    const link = { kind: "connect", code: "12345678" };
    const p = await stubbedPage(fixtures({
      list_devices: async (_args, calls) => {
        await devicesGate;
        calls.push({ done: "list_devices" });
        return DEVICES;
      },
      take_pending_deep_link: link,
    }));
    await waitUntil(() => count(p.stub, "list_devices") === 1, "list_devices");
    await new Promise((r) => setTimeout(r, 150));
    assert.equal(count(p.stub, "take_pending_deep_link"), 0, "the link waits for the data");
    releaseDevices();
    await startedUp(p);

    const calls = p.stub.calls;
    const at = (pred) => calls.findIndex(pred);
    const platformAt = at((c) => c.command === "get_platform_info");
    const listens = calls.filter((c) => c.listen).map((c) => c.listen).sort();
    assert.deepEqual(listens, [
      "tarnwick://cursor-update", "tarnwick://deep-link", "tarnwick://file-transfer-event", "tarnwick://frame-ready",
      "tarnwick://os-drag", "tarnwick://pty-data", "tarnwick://update-progress", "tarnwick://update-status",
    ]);
    assert.ok(calls.slice(0, platformAt).every((c) => c.listen || c.window), "every subscription before get_platform_info");
    assert.equal(calls.filter((c) => c.listen).length, calls.slice(0, platformAt).filter((c) => c.listen).length);
    const parallel = ["get_status", "list_lan_peers", "list_devices", "list_relay_nodes",
                      "get_local_host_capabilities", "updater_get_status"];
    assert.deepEqual(calls.slice(platformAt + 1, platformAt + 7).map((c) => c.command).sort(), [...parallel].sort());
    assert.ok(at((c) => c.command === "take_pending_deep_link") > at((c) => c.done === "list_devices"));
    // The window shows once the first render is done: one ready, after the data and the link.
    await waitUntil(() => calls.some((c) => c.window === "ready"), "the ready message");
    assert.equal(calls.filter((c) => c.window === "ready").length, 1);
    assert.ok(at((c) => c.window === "ready") > at((c) => c.command === "take_pending_deep_link"));

    const handled = await p.page.evaluate(() => ({
      n: TarnwickPage.state.deepLinksHandled, last: TarnwickPage.state.lastDeepLink,
      relay: TarnwickPage.state.relayNodes.map((r) => r.id),
    }));
    assert.deepEqual(handled, { n: 1, last: { link, devicesKnown: 2, statusKnown: true }, relay: ["n1"] });

    // What a person sees: version, counts, the remote-control group, the update dot.
    assert.equal(await p.page.textContent("#sidebarVersion"), "v0.9.1 · Grellin");
    assert.equal(await p.page.textContent("#aboutTitle"), "Tarnwick v0.9.1 (build 31)");
    assert.deepEqual(await p.page.$$eval(".count-pill", (els) => els.map((e) => e.textContent)),
      ["1", "2", "3", "60fps", "远程终端"]);
    assert.equal(await p.page.isVisible("#remoteGroup"), true);
    assert.equal(await p.page.isVisible("#settingsUpdateDot"), true);
    assert.equal(await p.page.getAttribute("html", "data-os"), "macos");
    assert.equal(await p.page.evaluate(() => document.documentElement.classList.contains("is-desktop-shell")), true);
    assert.equal(await p.page.isVisible("#trafficLights"), false);
    // No room kept in the viewport's toolbar for window buttons the application does not show.
    assert.equal(await p.page.$eval(".vp-toolbar", (e) => getComputedStyle(e).paddingLeft), "10px");
    await screenshot(p.page, "shell-light");
    p.assertClean();
    await p.close();
  });

  test("a failing get_platform_info: its toast, no refreshes, the pending link still asked", async () => {
    for (const [rejection, shown] of [["engine exploded", "初始化引擎失败: engine exploded"],
                                      [42, "初始化引擎失败: 42"],
                                      [{ code: "x" }, '初始化引擎失败: {"code":"x"}']]) {
      const p = await stubbedPage(fixtures({ get_platform_info: () => { throw rejection; } }));
      await startedUp(p);
      assert.equal(await p.page.textContent(".toast-error .toast-text"), shown);
      assert.equal(await p.page.getAttribute(".toast-error", "role"), "alert");
      assert.equal(count(p.stub, "get_status"), 0);
      assert.equal(count(p.stub, "list_devices"), 0);
      // A failed start is a finished first render too: the window shows it.
      await waitUntil(() => p.stub.calls.some((c) => c.window === "ready"), "the ready message");
      p.assertClean();
      await p.close();
    }
  });

  test("malformed records and markup render as text, never as a page error", async () => {
    const evil = '<img src=x onerror="window.__pwned=1">';
    const p = await stubbedPage(fixtures({
      get_platform_info: { version: { nested: true }, build: "abc", os: 5 },
      get_status: {
        listen_port: "abc", device_id: ["x"], inbound_tunnel_scope: null, lan_discovery_enabled: true,
        active_sessions: [null, 5, "s", { direction: "outbound", peer_name: evil, peer_os: {}, mode: 7, fps: "x" }],
      },
      list_devices: "not a list",
      list_lan_peers: [{ hostname: evil, device_id: 12, os: null }, null],
      list_relay_nodes: { not: "a list" },
      get_local_host_capabilities: () => { throw { weird: [1, 2] }; },
      updater_get_status: 7,
      take_pending_deep_link: "not an object",
    }));
    await startedUp(p);
    await p.page.click(".nav-item[data-view=lan]");
    await p.page.click(".nav-item[data-view=sessions]");
    await p.page.click(".nav-item[data-view=devices]");
    assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
    assert.equal(await p.page.textContent("#remoteSessionList .nav-label"), evil);
    assert.equal(await p.page.textContent("#sidebarVersion"), "v-- · Grellin");
    assert.equal(await p.page.textContent("#aboutTitle"), "Tarnwick v--");
    await p.page.click(".nav-item[data-view=lan]");
    assert.equal(await p.page.textContent("#lanList .list-title"), evil);
    assert.equal(await p.page.evaluate(() => TarnwickPage.state.deepLinksHandled), 0);
    await screenshot(p.page, "shell-malformed");
    p.assertClean();
    await p.close();
  });
});

test("status poll: 3 s, 10 s with the viewport open, none while hidden, one refresh in flight", async () => {
  let hold = null;
  const p = await stubbedPage(fixtures({
    get_status: async () => {
      if (hold) await hold;
      return STATUS;
    },
  }), { clock: true });
  await startedUp(p);
  const polls = () => count(p.stub, "get_status");
  const settle = () => p.stub.barrier(p.page);
  assert.equal(polls(), 1);
  await p.page.clock.runFor(2999);
  await settle();
  assert.equal(polls(), 1);
  await p.page.clock.runFor(1);
  await waitUntil(() => polls() === 2, "the 3 s poll");
  await p.page.clock.runFor(3000);
  await waitUntil(() => polls() === 3, "the next 3 s poll");

  await p.page.evaluate(() => {
    TarnwickPage.state.vp.open = true;
    TarnwickPage.scheduleStatusPoll();
  });
  await p.page.clock.runFor(9999);
  await settle();
  assert.equal(polls(), 3);
  await p.page.clock.runFor(1);
  await waitUntil(() => polls() === 4, "the 10 s poll");

  const setVisibility = (v) => p.page.evaluate((v) => {
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => v });
    document.dispatchEvent(new Event("visibilitychange"));
  }, v);
  await setVisibility("hidden");
  await p.page.clock.runFor(60000);
  await settle();
  assert.equal(polls(), 4);
  await setVisibility("visible");
  await waitUntil(() => polls() === 5, "the refresh on becoming visible");
  await p.page.clock.runFor(10000);
  await waitUntil(() => polls() === 6, "the poll resumed");

  let release;
  hold = new Promise((r) => (release = r));
  await p.page.evaluate(() => {
    TarnwickPage.refreshStatus();
    TarnwickPage.refreshStatus();
    TarnwickPage.refreshStatus();
  });
  await waitUntil(() => polls() === 7, "the refresh");
  release();
  hold = null;
  // One more refresh once the first is done: it is the next poll, so the two held back were none.
  await waitUntil(() => p.page.evaluate(() => !TarnwickPage.state.statusRefreshInFlight), "the refresh done");
  await p.page.evaluate(() => TarnwickPage.refreshStatus());
  await waitUntil(() => polls() >= 8, "the next refresh");
  await settle();
  assert.equal(polls(), 8);
  p.assertClean();
  await p.close();
});

test("stored preferences: defaults, clamps and values that are no numbers", async () => {
  const p = await stubbedPage(fixtures());
  const cases = [
    [{}, { drawer: 580, font: 13, theme: "system", lang: "zh" }],
    [{ tw_drawer_width: "5000", tw_term_font_size: "25", tw_theme_pref: "dark", tw_updater_lang: "en" },
     { drawer: 1100, font: 20, theme: "dark", lang: "en" }],
    [{ tw_drawer_width: "0", tw_term_font_size: "3", tw_theme_pref: "light", tw_updater_lang: "fr" },
     { drawer: 380, font: 11, theme: "light", lang: "zh" }],
    [{ tw_drawer_width: "abc", tw_term_font_size: "", tw_theme_pref: "sepia" },
     { drawer: 580, font: 13, theme: "system", lang: "zh" }],
    [{ tw_drawer_width: " 700 ", tw_term_font_size: "14.4", tw_theme_pref: "" },
     { drawer: 700, font: 14, theme: "system", lang: "zh" }],
  ];
  for (const [stored, want] of cases) {
    await p.page.evaluate((s) => {
      localStorage.clear();
      for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
    }, stored);
    await p.page.reload();
    const got = await p.page.evaluate(() => {
      const s = TarnwickPage.state;
      return { drawer: s.vp.drawerWidth, font: s.vp.termFontSize, theme: s.themePref, lang: s.updaterLang };
    });
    assert.deepEqual(got, want, JSON.stringify(stored));
  }
  p.assertClean();
  await p.close();
});

test("theme: the quick toggle, a system change under system, the settings select", async () => {
  const p = await stubbedPage(fixtures(), { colorScheme: "light" });
  await startedUp(p);
  const theme = () => p.page.evaluate(() => ({
    attr: document.documentElement.dataset.theme,
    icon: document.getElementById("themeIcon").dataset.icon,
    stored: localStorage.getItem("tw_theme_pref"),
    label: document.getElementById("themeToggle").getAttribute("aria-label"),
  }));
  assert.deepEqual(await theme(), { attr: "light", icon: "sun", stored: null, label: "切换到深色主题" });
  await p.page.emulateMedia({ colorScheme: "dark" });
  await waitUntil(async () => (await theme()).attr === "dark", "the system's dark appearance");
  assert.equal((await theme()).icon, "moon");
  await screenshot(p.page, "shell-dark");
  await p.page.click("#themeToggle");
  assert.deepEqual(await theme(), { attr: "light", icon: "sun", stored: "light", label: "切换到深色主题" });
  await p.page.emulateMedia({ colorScheme: "light" });
  await p.page.emulateMedia({ colorScheme: "dark" });
  assert.equal((await theme()).attr, "light", "a stored preference ignores the system");
  await p.page.click("#themeToggle");
  assert.deepEqual(await theme(), { attr: "dark", icon: "moon", stored: "dark", label: "切换到浅色主题" });
  await p.page.click("#openSettings");
  assert.equal(await p.page.inputValue("#settingsThemeSelect"), "dark");
  await p.page.selectOption("#settingsThemeSelect", "system");
  await p.page.emulateMedia({ colorScheme: "light" });
  await waitUntil(async () => (await theme()).attr === "light", "system again");
  assert.equal((await theme()).stored, "system");
  p.assertClean();
  await p.close();
});

test("modals: Escape order, backdrop presses, close buttons, focus, the settings guard", async () => {
  const p = await stubbedPage(fixtures());
  await startedUp(p);
  const open = () => p.page.$$eval(".modal-backdrop.open", (els) => els.map((e) => e.id));
  await p.page.click("#openSettings");
  assert.equal(await p.page.evaluate(() => document.activeElement.getAttribute("aria-labelledby")), "settingsTitle");
  await p.page.evaluate(() => TarnwickPage.openModal("modal-p2p-server"));
  assert.deepEqual(await open(), ["modal-settings", "modal-p2p-server"]);
  await p.page.keyboard.press("Escape");
  assert.deepEqual(await open(), ["modal-settings"]);
  await p.page.keyboard.press("Escape");
  assert.deepEqual(await open(), []);
  assert.equal(await p.page.evaluate(() => document.activeElement.id), "openSettings", "focus goes back");

  // Pressed inside, released on the backdrop: stays open. Pressed and released on it: closes.
  await p.page.evaluate(() => TarnwickPage.openModal("modal-add-device"));
  const dialog = await p.page.locator("#modal-add-device .modal").boundingBox();
  await p.page.mouse.move(dialog.x + 20, dialog.y + 20);
  await p.page.mouse.down();
  await p.page.mouse.move(5, 5);
  await p.page.mouse.up();
  assert.deepEqual(await open(), ["modal-add-device"]);
  await p.page.mouse.click(5, 5);
  assert.deepEqual(await open(), []);

  await p.page.evaluate(() => TarnwickPage.openModal("modal-p2p-server"));
  await p.page.click("#modal-p2p-server [data-close-modal]");
  assert.deepEqual(await open(), []);

  await p.page.evaluate(() => {
    window.__cleanups = 0;
    TarnwickPage.setSettingsGuard(() => window.__mayClose === true, () => window.__cleanups++);
    TarnwickPage.openModal("modal-settings");
  });
  await p.page.keyboard.press("Escape");
  await p.page.click("#modal-settings [data-close-modal]");
  assert.equal(await p.page.evaluate(() => TarnwickPage.closeAllModals()), false);
  assert.deepEqual(await open(), ["modal-settings"]);
  assert.equal(await p.page.evaluate(() => TarnwickPage.closeAllModals(true)), true);
  assert.deepEqual(await open(), []);
  assert.equal(await p.page.evaluate(() => window.__cleanups), 1);
  p.assertClean();
  await p.close();
});

test("toasts: lengths, click and action dismissal", async () => {
  const p = await stubbedPage(fixtures(), { clock: true });
  await startedUp(p);
  const present = () => p.page.$$eval(".toast", (els) => els.map((e) => e.textContent + (e.classList.contains("leaving") ? "~" : "")));
  await p.page.evaluate(() => {
    TarnwickPage.showToast("普通", false);
    TarnwickPage.showToast("出错", true);
    window.__acted = 0;
    TarnwickPage.showToast("可撤销", false, { actionLabel: "撤销", onAction: () => window.__acted++ });
    TarnwickPage.showToast("短", false, { durationMs: 1000 });
  });
  assert.equal(await p.page.getAttribute(".toast >> nth=0", "title"), "点击关闭提示");
  assert.deepEqual(await p.page.$$eval(".toast", (els) => els.map((e) => e.getAttribute("role"))),
    ["status", "alert", "status", "status"]);
  await p.page.clock.runFor(1000);
  assert.deepEqual(await present(), ["普通", "出错", "可撤销撤销", "短~"]);
  await p.page.clock.runFor(220);
  await p.page.clock.runFor(2179);
  assert.deepEqual(await present(), ["普通", "出错", "可撤销撤销"]);
  await p.page.clock.runFor(1);
  assert.deepEqual(await present(), ["普通~", "出错", "可撤销撤销"]);
  await p.page.clock.runFor(3099);
  assert.deepEqual(await present(), ["出错", "可撤销撤销"]);
  await p.page.clock.runFor(1);
  assert.deepEqual(await present(), ["出错~", "可撤销撤销~"]);

  await p.page.evaluate(() => {
    TarnwickPage.showToast("点我", false);
    TarnwickPage.showToast("带操作", false, { actionLabel: "打开", onAction: () => window.__acted++ });
  });
  await p.page.click(".toast:not(.leaving) >> text=点我");
  await p.page.click(".toast-action >> text=打开");
  assert.equal(await p.page.evaluate(() => window.__acted), 1);
  await p.page.clock.runFor(220);
  assert.deepEqual(await present(), []);
  p.assertClean();
  await p.close();
});

test("clipboard: the copy command when the asynchronous clipboard refuses", async () => {
  const p = await stubbedPage(fixtures());
  await startedUp(p);
  const result = await p.page.evaluate(async () => {
    navigator.clipboard.writeText = () => Promise.reject(new DOMException("denied", "NotAllowedError"));
    const copied = [];
    document.execCommand = (cmd) => {
      const area = document.activeElement;
      copied.push([cmd, area.tagName, area.readOnly, area.value.slice(area.selectionStart, area.selectionEnd)]);
      return true;
    };
    const ok = await TarnwickPage.copyText("123 456 789", "设备 ID 已复制");
    document.execCommand = () => false;
    const failed = await TarnwickPage.copyText("x");
    return { ok, failed, copied, leftovers: document.querySelectorAll("body > textarea").length,
             toasts: Array.from(document.querySelectorAll(".toast"), (t) => [t.textContent, t.getAttribute("role")]) };
  });
  assert.deepEqual(result, {
    ok: true, failed: false, copied: [["copy", "TEXTAREA", true, "123 456 789"]], leftovers: 0,
    toasts: [["设备 ID 已复制", "status"], ["复制失败，请手动选中复制", "alert"]],
  });
  p.assertClean();
  await p.close();
});

test("shared functions", async () => {
  const p = await stubbedPage(fixtures());
  const got = await p.page.evaluate(() => {
    const f = TarnwickPage;
    return {
      bytes: [0, 1023, 1024, 1536, 1048575, 1048576, 1073741824, 5.5 * 1073741824, -1, "x"].map(f.formatBytes),
      countdown: [-5, 0, 61, 600, 3599.9, "x"].map(f.formatCountdown),
      deviceId: ["12345", "123456", "12a3456789012", "", null].map(f.formatDeviceIdInput),
      mode: ["control", "view", "terminal", "file", "forward", "other", "", null].map(f.modeLabel),
      path: ["lan_direct", "p2p_direct", "ipv6_direct", "direct_url", "relay_quic", "relay_tcp443",
             "via_kelo_proxy", "offline", undefined].map((x) => { const i = f.shortPathInfo(x); return [i.short, i.full, i.tone]; }),
      pathLabel: f.pathLabel("relay_tcp443"),
      os: ["windows", "macos", "linux", "beos", null].map((o) => f.osLabel(o) + f.osGlyph(o)),
      escape: f.escapeHtml(`<a href="x">'&'</a>`),
      timestamps: [null, "", "not a date"].map(f.formatPeerTimestamp),
      drawerTabs: [["view", "terminal"], ["terminal", "files"], ["forward", "forward"], ["file", "forward"], ["control", "other"]]
        .map(([m, t]) => f.sessionAllowsDrawerTab(m, t)),
      video: [{ mode: "view", headless_host: false }, { mode: "control", headless_host: true }, { mode: "terminal" }, null]
        .map(f.isVideoSession),
      uuid: /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(f.makeUuid()),
      base64: Array.from(f.decodeBase64ToBytes("AP8Q")),
    };
  });
  assert.deepEqual(got, {
    bytes: ["0 B", "1023 B", "1.0 KB", "1.5 KB", "1024.0 KB", "1.0 MB", "1.00 GB", "5.50 GB", "--", "--"],
    countdown: ["0分00秒", "0分00秒", "1分01秒", "10分00秒", "59分59秒", "0分00秒"],
    deviceId: ["123 45", "123 456", "123 456 789", "", ""],
    mode: ["远程控制", "仅观看", "远程终端", "文件传输", "端口映射", "other", "控制", "控制"],
    path: [["LAN", "LAN 直连", "lan"], ["P2P", "P2P 直连加速", "p2p"], ["IPv6", "IPv6 直连", "direct"],
           ["直连", "直连", "direct"], ["中继", "加密盲中继", "relay"], ["TLS443", "TLS-443 盲中继", "relay"],
           ["QUIC", "QUIC E2EE", "p2p"], ["QUIC", "QUIC E2EE", "p2p"], ["QUIC", "QUIC E2EE", "p2p"]],
    pathLabel: "TLS-443 盲中继",
    os: ["WindowsW", "macOS⌘", "LinuxL", "LinuxL", "LinuxL"],
    escape: "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;",
    timestamps: ["从未连接", "从未连接", "not a date"],
    drawerTabs: [false, true, true, false, false],
    video: [true, false, false, false],
    uuid: true,
    base64: [0, 255, 16],
  });
  const local = await p.page.evaluate(() => TarnwickPage.formatPeerTimestamp(new Date(2026, 0, 5, 7, 3).toISOString()));
  assert.equal(local, "2026-01-05 07:03");
  p.assertClean();
  await p.close();
});

test("views, Tab order and accessible names", async () => {
  const p = await stubbedPage(fixtures());
  await startedUp(p);
  const names = [];
  for (let i = 0; i < 10; i++) {
    await p.page.keyboard.press("Tab");
    names.push(await p.page.evaluate(() => {
      const e = document.activeElement;
      return (e.getAttribute("aria-label") || e.textContent).trim().replace(/\s+/g, " ");
    }));
  }
  assert.deepEqual(names, [
    "8 位码快连", "局域网发现 1", "已保存设备 2", "活跃会话 3", "设计部 iMac 60fps", "build-runner 远程终端",
    "v0.9.2 可用", "切换到深色主题", "设置", "Grellin 节点",
  ]);
  // Keyboard activation switches views.
  await p.page.focus(".nav-item[data-view=devices]");
  await p.page.keyboard.press("Enter");
  assert.equal(await p.page.textContent("#viewTitle"), "已保存设备");
  assert.equal(await p.page.getAttribute(".nav-item[data-view=devices]", "aria-current"), "page");
  assert.equal(await p.page.isVisible("#view-devices"), true);
  assert.equal(await p.page.isVisible("#view-home"), false);
  await p.page.evaluate(() => TarnwickPage.switchView("elsewhere"));
  assert.equal(await p.page.textContent("#viewTitle"), "Tarnwick");
  await p.page.evaluate(() => TarnwickPage.switchView("home"));

  const snapshot = await p.page.locator("body").ariaSnapshot();
  for (const line of ['button "切换到深色主题"', 'button "设置"', 'button "Grellin 节点"', 'button "本机自测"',
                      'navigation "工作台"', 'heading "8 位码快连"', 'list "正在远控"']) {
    assert.ok(snapshot.includes(line), line + "\n" + snapshot);
  }
  const unnamed = await p.page.$$eval("button, input, select", (els) => els
    .filter((e) => e.offsetParent !== null)
    .filter((e) => !(e.getAttribute("aria-label") || e.textContent.trim() || (e.labels && e.labels.length)))
    .map((e) => e.outerHTML.slice(0, 80)));
  assert.deepEqual(unnamed, []);
  p.assertClean();
  await p.close();
});

test("window drag regions and the narrow layout", async () => {
  const p = await stubbedPage(fixtures());
  await startedUp(p);
  const ops = () => p.stub.calls.filter((c) => c.window && c.window !== "isFullscreen" && c.window !== "ready").map((c) => c.window);
  const toolbar = await p.page.locator(".toolbar").boundingBox();
  const title = await p.page.locator("#viewTitle").boundingBox();
  // Empty toolbar space between the title and the buttons; then a button; then a double click.
  const x = title.x + title.width + 260;
  const y = toolbar.y + toolbar.height / 2;
  await p.page.mouse.click(x, y);
  await p.page.click("#openHubWorkbench");
  await p.page.keyboard.press("Escape");
  await p.page.mouse.click(x, y, { button: "right" });
  await p.page.mouse.dblclick(x, y);
  const inset = await p.page.locator(".sidebar-inset").boundingBox();
  await p.page.mouse.click(inset.x + inset.width - 10, inset.y + 10);
  await waitUntil(async () => ops().length >= 4, "window operations");
  assert.deepEqual(ops(), ["startDragging", "startDragging", "toggleMaximize", "startDragging"]);

  assert.equal((await p.page.locator(".sidebar").boundingBox()).width, 232);
  await p.page.setViewportSize({ width: 860, height: 700 });
  assert.equal((await p.page.locator(".sidebar").boundingBox()).width, 196);
  const cols = await p.page.$eval("#hostCardBody", (e) => getComputedStyle(e).gridTemplateColumns.split(" ").length);
  assert.equal(cols, 1);
  await screenshot(p.page, "shell-narrow");
  p.assertClean();
  await p.close();
});

test("preview mode in a plain page", async () => {
  const p = await openPage(browser, shell.origin);
  await p.page.goto(shell.url);
  await p.page.waitForSelector(".toast-error");
  assert.equal(await p.page.textContent(".toast-error .toast-text"),
    "当前为浏览器预览，请运行编译后的 tarnwick-app");
  const st = await p.page.evaluate(() => ({
    caps: TarnwickPage.state.localCaps && TarnwickPage.state.localCaps.os,
    updater: TarnwickPage.state.updaterStatus && TarnwickPage.state.updaterStatus.message_zh,
    shell: document.documentElement.classList.contains("is-desktop-shell"),
  }));
  assert.deepEqual(st, { caps: "linux", updater: "当前为浏览器预览模式（v0.8.0 build 22）", shell: false });
  assert.equal(await p.page.isVisible("#trafficLights"), true);
  assert.equal(await p.page.$eval(".vp-toolbar", (e) => getComputedStyle(e).paddingLeft), "84px");
  await screenshot(p.page, "shell-preview");
  await p.page.click("#selfTestConnect");
  await p.page.waitForSelector(".toast-error >> text=原生桌面客户端");
  p.assertClean();
  await p.close();
});

describe("against the development shell's command layer", () => {
  let real;
  before(async () => {
    real = await startDevshell();
  });
  after(async () => {
    await real?.stop();
  });

  test("the page starts over the real dispatcher and engine", async (t) => {
    const p = await openPage(browser, real.origin);
    await p.context.addInitScript({ content: `window.__TW_DEVSHELL_WS__ = ${JSON.stringify(real.ws)};\n${SHIM}` });
    await p.page.clock.install({ time: new Date("2026-01-01T00:00:00Z") });
    // The clock runs from the install on, and a loaded machine can take more than a second
    // to the next call: pausing in the past would fail.
    await p.page.clock.pauseAt(new Date("2026-01-01T00:10:00Z"));
    await p.page.goto(real.url);
    const platform = await p.page.evaluate(() => KeloIPC.getPlatformInfo().then((ok) => ({ ok }), (err) => ({ err })));
    if (platform.err && /not found/.test(platform.err)) {
      // Without the command bodies the page still starts and says why, readably.
      await p.page.waitForSelector(".toast-error");
      assert.match(await p.page.textContent(".toast-error .toast-text"), /^初始化引擎失败: .*not found/);
      p.assertClean();
      await p.close();
      t.skip("get_platform_info and get_status have no bodies in the command layer yet");
      return;
    }
    await p.page.waitForFunction(() => document.getElementById("sidebarVersion").textContent !== "v-- · Grellin");
    assert.equal(await p.page.textContent("#sidebarVersion"), `v${platform.ok.version} · Grellin`);
    await p.page.waitForFunction((id) => document.getElementById("hostDeviceId").textContent === id, real.deviceId);
    await screenshot(p.page, "shell-real-engine");
    // The status poll reaches the engine: a second get_status 3 s on, answered.
    const statusCalls = () => p.page.evaluate(() => window.__TW_DEVSHELL_CALLS__.filter((c) => c === "get_status").length);
    await p.page.waitForFunction(() => window.__TW_DEVSHELL_CALLS__.includes("take_pending_deep_link"));
    const before = await statusCalls();
    await p.page.evaluate(() => { document.getElementById("hostDeviceId").textContent = "stale"; });
    await p.page.clock.runFor(3000);
    await p.page.waitForFunction((id) => document.getElementById("hostDeviceId").textContent === id, real.deviceId);
    assert.equal(await statusCalls(), before + 1);
    p.assertClean();
    await p.close();
  });
});
