// The home view as a person uses it, in Chromium with the stub shell: the host card and hub
// readiness, banners and the sessions view, the connect card's three flows, saved devices and
// deep links.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { lastShownToastText, launchBrowser, openPage, screenshot } from "./support/browser.mjs";
import { startDevshell } from "./support/devshell.mjs";
import { installStubShell } from "./support/stub-shell.mjs";
import { waitUntil } from "./support/stub-page.mjs";
import { startTestHost, testHostMissing } from "./support/test-host.mjs";

const SHIM = readFileSync(new URL("./support/devshell-shim.js", import.meta.url), "utf8");

const PLATFORM = { os: "linux", version: "0.9.1", build: 31 };
const HUB_OK = {
  hub_mode: "built_in", hub_kind: "built_in", configured: true, connected: true, name: null,
  signal_addr: "hub.example.test:443", reflexive_addr: "198.51.100.7:40001", has_access_key: false,
  code_published: true, code_expires_in_secs: 754, last_error: null,
};
// Fixture credentials only: the host card shows the temporary password unmasked.
const STATUS = {
  device_name: "dev-box", os: "linux", listen_port: 28418, device_id: "360706004", direct_addr: "192.0.2.10:28418",
  ed25519_fingerprint: "AB:CD:EF:01", temp_code: "BWC66FSS", temp_code_formatted: "BWC6-6FSS",
  temp_password: "fixture-pw", temp_password_custom: false, assist_enabled: true, lan_discovery_enabled: false,
  screen_capture_granted: true, accessibility_granted: true, inbound_tunnel_scope: "loopback_only",
  unattended_enabled: true, unattended_slot_online: true, p2p_server: HUB_OK, active_sessions: [],
};
const SESSIONS = [
  { session_id: "s-video", direction: "outbound", peer_name: "设计部 iMac", peer_os: "macos", peer_addr: "192.0.2.40:28418",
    peer_device_id: "111222333", mode: "control", path: "lan_direct", rtt_ms: 3.26, fps: 59.6, bitrate_mbps: 12.345,
    fec_recovered_packets: 4, headless_host: false },
  { session_id: "s-relay", direction: "outbound", peer_name: "<b>runner</b>", peer_os: "linux", peer_addr: "203.0.113.9:443",
    peer_device_id: "444-555-666", mode: "terminal", path: "relay_quic", rtt_ms: 80, headless_host: true },
  { session_id: "s-in", direction: "inbound", peer_name: "visitor", peer_addr: "10.0.0.7:5000", mode: "view",
    path: "p2p_direct", rtt_ms: 12.04 },
];
const DEVICES = [
  { id: "d1", name: "财务笔记本", os: "windows", device_id: "111 222 333", direct_addr: "192.0.2.40:28418", hub_node_id: "n1" },
  { id: "d2", name: "NAS", os: "linux", direct_addr: "192.0.2.20:28418", hub_node_id: "gone" },
];

function fixtures(extra = {}) {
  return {
    get_platform_info: PLATFORM,
    get_status: STATUS,
    list_lan_peers: [],
    list_devices: DEVICES,
    list_relay_nodes: [{ id: "n1", name: "office", hub_kind: "self_hosted", signal_addr: "hub.office.test:443" }],
    get_local_host_capabilities: { available_shells: ["bash"] },
    updater_get_status: { state: "idle" },
    take_pending_deep_link: null,
    get_session_snapshot: (args) => SESSIONS.find((s) => s.session_id === args.sessionId) || null,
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


async function startedPage(fx, { colorScheme } = {}) {
  const p = await openPage(browser, shell.origin, { colorScheme });
  const stub = await installStubShell(p.context, fx);
  await p.page.goto(shell.url);
  await waitUntil(() => stub.commands().includes("take_pending_deep_link"), "start-up");
  await p.page.waitForFunction(() => TarnwickPage.state.status !== null);
  return { ...p, stub };
}

const text = (p, sel) => p.page.textContent(sel);
// The page polls the status every few seconds: the stub answers the status drawn here (unless
// the test answers it itself), and it is drawn once no poll is under way, so that a poll cannot draw another one while the test reads.
const render = async (p, status) => {
  if (typeof p.stub.fixtures.get_status !== "function") p.stub.fixtures.get_status = status;
  await p.page.waitForFunction((s) => {
    if (TarnwickPage.state.statusRefreshInFlight) return false;
    TarnwickPage.state.status = s;
    TarnwickPage.renderHostStatus();
    return true;
  }, status);
};
const lastToast = (p) => lastShownToastText(p.page);
const sent = (p, command) => p.stub.calls.filter((c) => c.command === command).map((c) => c.args);

test("hub readiness: four cases with the switch on and off, masks, the direct section once", async () => {
  const p = await startedPage(fixtures());
  const cases = [
    { hub: { ...HUB_OK, hub_mode: "direct_only" },
      on: ["仅直连（零服务端）", "仅直连模式不发布跨网段盲码槽，局域网可使用下方直连地址 + 8 位码连接", "仅直连 · UDP 28418", true],
      off: ["仅直连（零服务端）", "仅直连模式不发布跨网段盲码槽，局域网可使用下方直连地址 + 8 位码连接", "已暂停被控", false],
      strip: /仅直连模式已开启/, builtinButton: true },
    { hub: HUB_OK,
      on: ["内置 Grellin 已就绪", "已发布至 内置 Grellin 盲信箱（剩余 12分34秒）· 对方只需输入此 8 位码即可 P2P 穿透直连", "内置 Grellin 在线 · UDP 28418", true],
      off: ["内置 Grellin 已就绪", "已关闭「允许他人连接本机」，盲码槽已从 Grellin 注销（完全隐身）", "内置 Grellin 在线 · UDP 28418", true],
      strip: /hub\.example\.test:443 · 公网映射 198\.51\.100\.7:40001 · E2EE v2 端到端零知识加密/, builtinButton: false },
    { hub: { ...HUB_OK, hub_mode: "self_hosted", hub_kind: "self_hosted", connected: false, name: "office", last_error: "timed out" },
      on: ["自建 Grellin 连接中", "正在等待 自建 office 响应，局域网仍可使用下方直连地址", "QUIC 28418 · 自建 Grellin 连接中", true],
      off: ["自建 Grellin 连接中", "正在等待 自建 office 响应，局域网仍可使用下方直连地址", "QUIC 28418 · 自建 Grellin 连接中", true],
      strip: /^当前使用 自建 office（hub\.example\.test:443），正在建立信令连接（timed out）$/, builtinButton: false },
    // No hub mode at all and nothing configured reads as built-in: the last case.
    { hub: { configured: false, connected: false, code_expires_in_secs: -5 },
      on: ["未导入自建 Grellin", "导入自建 Grellin 或切回内置 Grellin 后，对方只需输入此 8 位码即可跨网段穿透直连", "QUIC 28418 监听中", true],
      off: ["未导入自建 Grellin", "导入自建 Grellin 或切回内置 Grellin 后，对方只需输入此 8 位码即可跨网段穿透直连", "已暂停被控", false],
      strip: /尚未导入节点/, builtinButton: false },
  ];
  for (const c of cases) {
    for (const assist of [true, false]) {
      await render(p, { ...STATUS, assist_enabled: assist, p2p_server: c.hub });
      const want = assist ? c.on : c.off;
      const got = [await text(p, "#hubReadyPill"), await text(p, "#hubPublishLine"), await text(p, "#enginePillText"),
                   await p.page.evaluate(() => document.getElementById("enginePill").classList.contains("live"))];
      assert.deepEqual(got, want, JSON.stringify(c.hub) + " assist " + assist);
      assert.equal(await p.page.getAttribute("#enginePill", "title"), want[2]);
      assert.match(await text(p, "#hubStripText"), c.strip);
      assert.equal(await p.page.isVisible("#stripActivateBuiltin"), c.builtinButton);
    }
  }
  // Self-hosted without a node: warning pill and the activation button.
  await render(p, { ...STATUS, p2p_server: { hub_mode: "self_hosted", configured: false } });
  assert.equal(await p.page.isVisible("#stripActivateBuiltin"), true);
  assert.equal(await p.page.evaluate(() => document.getElementById("hubReadyPill").classList.contains("warn")), true);
  // A configured self-hosted hub without an error shows "...".
  await render(p, { ...STATUS, p2p_server: { hub_mode: "self_hosted", configured: true, connected: false, signal_addr: "h:1" } });
  assert.equal(await text(p, "#hubStripText"), "当前使用 自建 Grellin（h:1），正在建立信令连接...");

  // Masks: 20 characters → 12 dots, 3 → 6, empty → 6; the code as ••••-••••.
  await p.page.click("#maskPasswordBtn");
  await p.page.click("#maskCodeBtn");
  for (const [pw, dots] of [["x".repeat(20), 12], ["abc", 6], ["", 6]]) {
    await render(p, { ...STATUS, temp_password: pw });
    assert.equal(await text(p, "#hostTempPassword"), "•".repeat(dots));
  }
  assert.equal(await text(p, "#hostTempCode"), "••••-••••");
  assert.equal(await p.page.getAttribute("#maskPasswordBtn", "aria-label"), "显示密码");
  await p.page.click("#maskPasswordBtn");
  await render(p, { ...STATUS, temp_password: "" });
  assert.equal(await text(p, "#hostTempPassword"), "------");

  // Direct-only opens the advanced section once; closed by hand it stays closed.
  await p.page.evaluate(() => { document.getElementById("directSection").open = false; });
  assert.equal(await p.page.evaluate(() => document.getElementById("directSection").open), false);
  const direct = { ...STATUS, p2p_server: { ...HUB_OK, hub_mode: "direct_only" } };
  await render(p, direct);
  assert.equal(await p.page.evaluate(() => document.getElementById("directSection").open), true);
  assert.equal(await text(p, "#connectCardTitle"), "仅直连模式（零服务端）· 请使用下方直连地址");
  await p.page.click("#directSection summary");
  await render(p, direct);
  await render(p, direct);
  assert.equal(await p.page.evaluate(() => document.getElementById("directSection").open), false);
  p.assertClean();
  await p.close();
});

test("host card: texts, badges, actions and the custom password", async () => {
  // The host's status as the commands leave it: the page's status poll may come between a
  // command and the check of what it drew, and must not bring the old state back.
  let host = { ...STATUS };
  const change = (fields) => (host = { ...host, ...fields });
  const p = await startedPage(fixtures({
    get_status: () => host,
    set_assist_enabled: (args) => change({ assist_enabled: args.enabled }),
    rotate_temp_code: () => change({ temp_code_formatted: "ZZZZ-0000" }),
    set_temp_password: (args) => change({ temp_password: args.req.password, temp_password_custom: true }),
  }));
  assert.equal(await text(p, "#hostCardTitle"), "dev-box（本机）");
  assert.equal(await text(p, "#hostDeviceId"), "360 706 004");
  assert.equal(await text(p, "#hostTempCode"), "BWC6-6FSS");
  assert.equal(await text(p, "#hostTempPassword"), "fixture-pw");
  assert.equal(await text(p, "#hostFingerprint"), "Ed25519 指纹: AB:CD:EF:01");
  assert.equal(await text(p, "#hostPortBadge"), "UDP 28418");
  assert.equal(await text(p, "#unattendedBadge"), "9 位 ID 在线 · 内置 Grellin");

  await p.page.click("#assistSwitch");
  await waitUntil(async () => (await lastToast(p)) === "已关闭允许连接并注销服务端盲码槽（完全隐身）", "assist toast");
  assert.deepEqual(sent(p, "set_assist_enabled"), [{ enabled: false }]);
  assert.equal(await p.page.isChecked("#assistSwitch"), false);
  await p.page.click("#rotateCodeBtn");
  await p.page.waitForFunction(() => document.getElementById("hostTempCode").textContent === "ZZZZ-0000");

  // Custom password: under 4 refused on the page, Escape hides, Enter saves.
  await p.page.click("#customPasswordBtn");
  await p.page.fill("#customPasswordInput", "  ab ");
  await p.page.keyboard.press("Enter");
  await waitUntil(async () => (await lastToast(p)) === "临时访问密码至少需要 4 位字符", "short password");
  assert.equal(sent(p, "set_temp_password").length, 0);
  assert.equal(await p.page.evaluate(() => document.activeElement.id), "customPasswordInput");
  await p.page.keyboard.press("Escape");
  assert.equal(await p.page.isVisible("#customPasswordRow"), false);
  await p.page.click("#customPasswordBtn");
  assert.equal(await p.page.inputValue("#customPasswordInput"), "");
  await p.page.fill("#customPasswordInput", " s3cret ");
  await p.page.keyboard.press("Enter");
  await p.page.waitForFunction(() => document.getElementById("customPasswordBtn").textContent === "自定义 ✓");
  assert.deepEqual(sent(p, "set_temp_password"), [{ req: { password: "s3cret" } }]);
  assert.equal(await p.page.isVisible("#customPasswordRow"), false);

  // Unattended badge texts.
  for (const [st, want] of [[{ unattended_enabled: false }, "开启无人值守 →"],
                            [{ p2p_server: { ...HUB_OK, hub_mode: "direct_only" } }, "仅直连（跨网段需 Grellin）"],
                            [{ p2p_server: { configured: false } }, "需启用 Grellin 节点"],
                            [{ unattended_slot_online: false }, "同步至 内置 Grellin..."]]) {
    host = { ...STATUS, ...st };
    await render(p, host);
    assert.equal(await text(p, "#unattendedBadge"), want);
  }
  p.assertClean();
  await p.close();
});

test("banners, the sessions view, jumps, the terminal app and disconnects", async () => {
  const withSessions = { ...STATUS, inbound_tunnel_scope: "lan_subnet", active_sessions: SESSIONS };
  const p = await startedPage(fixtures({
    get_status: withSessions,
    disconnect_sessions: (args) => ({ ...withSessions,
      active_sessions: args.sessionId ? SESSIONS.filter((s) => s.session_id !== args.sessionId) : [] }),
    open_quillton_handoff: { launched: true },
  }));
  assert.equal(await text(p, "#inboundBanner span"), "10.0.0.7:5000 (仅观看 · 12.0ms) · ⚠ 局域网跳板机模式已开启，可转发私网服务");
  assert.equal(await p.page.isVisible("#inboundBanner [data-open-bastion]"), true);
  assert.equal(await p.page.isVisible("#lanBastionBadge"), true);
  assert.equal(await text(p, "#sessionsCount"), "3");

  await p.page.click(".nav-item[data-view=sessions]");
  const rows = await p.page.$$eval("#sessionList .session-row", (els) => els.map((r) => ({
    id: r.dataset.sessionId,
    sub: r.querySelector(".list-sub").textContent,
    jumps: [...r.querySelectorAll("[data-jump]")].map((b) =>
      b.dataset.jump + (b.disabled ? ":off(" + b.title + ")" : "") + (b.classList.contains("btn-primary") ? ":hot" : "")),
    quillton: !!r.querySelector("[data-quillton]"),
  })));
  assert.deepEqual(rows, [
    { id: "s-video", sub: "192.0.2.40:28418 · 3.3ms · 60 FPS · 12.35 Mbps · FEC 恢复 4",
      jumps: ["video:hot", "terminal", "files", "forward"], quillton: true },
    { id: "s-relay", sub: "203.0.113.9:443 · 80.0ms · 无头宿主机（零录屏）",
      jumps: ["video:off(当前会话未启用桌面画面)", "terminal:hot", "files", "forward"], quillton: true },
    { id: "s-in", sub: "10.0.0.7:5000 · 12.0ms", jumps: [], quillton: false },
  ]);
  assert.equal(await text(p, "[data-session-id=s-relay] .list-title"), "<b>runner</b> 主控端 → 远端 远程终端 加密盲中继");

  // A relayed session hands the terminal app the device id only.
  await p.page.click("[data-session-id=s-relay] [data-quillton]");
  await waitUntil(() => sent(p, "open_quillton_handoff").length === 1, "hand-off");
  assert.deepEqual(sent(p, "open_quillton_handoff")[0],
    { req: { device_id: "444555666", mode: "terminal", shell: null, direct_addr: null } });
  await p.page.click("[data-session-id=s-video] [data-quillton]");
  await waitUntil(() => sent(p, "open_quillton_handoff").length === 2, "hand-off 2");
  assert.equal(sent(p, "open_quillton_handoff")[1].req.direct_addr, "192.0.2.40:28418");

  // A jump opens the viewport at its tool; disconnecting that session closes it.
  await p.page.click("[data-session-id=s-video] [data-jump=files]");
  await p.page.waitForSelector("#viewportOverlay:not([hidden])");
  assert.equal(await p.page.evaluate(() => TarnwickPage.state.vp.sessionId), "s-video");
  await p.page.evaluate(() => document.querySelector("[data-session-id=s-video] [data-disconnect]").click());
  await p.page.waitForSelector("#viewportOverlay", { state: "hidden" });
  assert.deepEqual(sent(p, "disconnect_sessions"), [{ sessionId: "s-video" }]);
  assert.equal(await lastToast(p), "已断开该会话");
  assert.equal(await text(p, "#sessionsCount"), "2");
  await p.page.click("#disconnectAllBtn");
  await p.page.waitForSelector("#sessionList .empty");
  assert.equal(await text(p, "#sessionList .empty"), "当前没有活跃的远程连接会话。");
  assert.deepEqual(sent(p, "disconnect_sessions")[1], { sessionId: null });
  assert.equal(await p.page.isVisible("#inboundBanner"), false);
  p.assertClean();
  await p.close();
});

test("the macOS permission banner and collaboration strip from macOS fixtures", async () => {
  const p = await startedPage(fixtures({
    get_platform_info: { ...PLATFORM, os: "macos" },
    get_status: { ...STATUS, os: "macos", screen_capture_granted: false, accessibility_granted: true },
    get_local_host_capabilities: { available_shells: ["zsh", "bash", "fish", "sh"], ssh_port_22_listening: true,
      vnc_port_5900_listening: false, launch_daemon_installed: true, launch_agent_installed: false },
    open_macos_privacy_settings: () => { throw "privacy pane unavailable"; },
  }));
  assert.match(await text(p, "#macPermBanner span"), /^本机尚未授予：屏幕录制（共享桌面画面）。如需/);
  assert.deepEqual(await p.page.$$eval("#macPermBanner button", (b) => b.map((x) => x.textContent)), ["屏幕录制设置"]);
  await p.page.click("#macPermBanner [data-privacy=screen]");
  await waitUntil(async () => (await lastToast(p)) === "privacy pane unavailable", "privacy error");
  assert.deepEqual(sent(p, "open_macos_privacy_settings"), [{ kind: "screen" }]);
  assert.equal(await p.page.isVisible("#macCollabStrip"), true);
  assert.equal(await text(p, "#capTerminal"), "CH-4 终端 · zsh / bash / fish");
  assert.equal(await p.page.getAttribute("#capTerminal", "title"), "本机可用 Shell: zsh, bash, fish, sh");
  assert.equal(await text(p, "#capSsh"), "SSH :22 已监听");
  assert.equal(await text(p, "#capVnc"), "屏幕共享 :5900 未开启");
  assert.equal(await text(p, "#capLogin"), "后台自启 · LaunchDaemon");
  assert.equal(await p.page.isDisabled("#capLaunchAgent"), true);
  assert.equal(await text(p, "#capLaunchAgent"), "已由系统服务自启");
  // Unattended access off: the test button says so and offers the settings.
  await render(p, { ...STATUS, os: "macos", unattended_enabled: false });
  await p.page.click("#capTestQuillton");
  await waitUntil(async () => (await lastToast(p)) === "本机尚未开启 9 位 ID 无人值守，请先开启后再使用 Quillton 测试接入", "test toast");
  p.assertClean();
  await p.close();
});

test("connect card: validation, request shapes, busy labels, failures and the viewport", async () => {
  let fail = true;
  let release;
  const p = await startedPage(fixtures({
    connect_by_code: () => { if (fail) throw "对方不在线"; return new Promise((r) => (release = () => r(SESSIONS[0]))); },
    connect_by_unattended_id: () => { throw { message: "访问密钥错误" }; },
    connect_session: () => SESSIONS[0],
  }));
  const err = () => text(p, "#connectError");
  // Code form: lower case with a space is formatted while typing and sent bare.
  await p.page.click("#codeInput");
  await p.page.keyboard.type("bwc6 6fss");
  assert.equal(await p.page.inputValue("#codeInput"), "BWC6-6FSS");
  const table = [
    ["#codeInput", "BWC66FS", "#codePassword", "abcd", "请输入完整的 8 位临时验证码（例如 BWC6-6FSS）"],
    ["#codeInput", "BWC6-6FSS", "#codePassword", "   a", "请输入对方设备的临时访问密码（至少 4 位）"],
  ];
  for (const [codeSel, code, pwSel, pw, want] of table) {
    await p.page.fill(codeSel, code);
    await p.page.fill(pwSel, pw);
    await p.page.click("#codeSubmit");
    assert.equal(await err(), want);
  }
  assert.equal(await p.page.evaluate(() => document.activeElement.id), "codePassword");
  assert.equal(sent(p, "connect_by_code").length, 0);

  // A failure: the text in the line and a toast, the form keeps what was typed.
  await p.page.fill("#codePassword", " pass1 ");
  await p.page.keyboard.press("Enter");
  await waitUntil(async () => (await err()) === "对方不在线", "failure line");
  assert.equal(await lastToast(p), "对方不在线");
  assert.equal(await p.page.inputValue("#codeInput"), "BWC6-6FSS");
  assert.deepEqual(sent(p, "connect_by_code")[0], { req: { code: "BWC66FSS", password: "pass1", mode: "control",
    preset: "balanced60", keymap_mode: "smart_cross_platform" } });

  // Success: busy label meanwhile, then emptied fields, a toast and the viewport.
  fail = false;
  await p.page.selectOption("#connectMode", "terminal");
  assert.equal(await text(p, "#codeSubmit"), "连接远程终端");
  await p.page.selectOption("#connectShell", "fish");
  await p.page.click("#codeSubmit");
  await waitUntil(async () => typeof release === "function", "in flight");
  assert.equal(await text(p, "#codeSubmit"), "盲撮合 & P2P 穿透中...");
  assert.equal(await p.page.isDisabled("#codeSubmit"), true);
  release();
  await p.page.waitForSelector("#viewportOverlay:not([hidden])");
  assert.equal(await p.page.evaluate(() => TarnwickPage.state.vp.termShell), "fish");
  assert.equal(await text(p, "#codeSubmit"), "连接远程终端");
  assert.equal(await p.page.inputValue("#codeInput"), "");
  assert.equal(await p.page.inputValue("#codePassword"), "");
  await waitUntil(async () => (await lastToast(p)) === "已加密连接 设计部 iMac（LAN 直连）", "success toast");
  await p.page.evaluate(() => TarnwickPage.closeViewportOverlay());

  // Unattended form: 613-293-305 accepted, 8 digits refused, an empty passcode refused.
  await p.page.selectOption("#connectMode", "control");
  await p.page.click("#tabUnattended");
  for (const [id, pass, want] of [["12345678", "k", "请输入完整的 9 位数字设备 ID（例如 613 293 305）"],
                                  ["613-293-305", "   ", "请输入对方主机的无人值守访问密钥"]]) {
    await p.page.fill("#unattendedId", id);
    await p.page.fill("#unattendedPasscode", pass);
    await p.page.click("#unattendedSubmit");
    assert.equal(await err(), want);
  }
  assert.equal(await p.page.inputValue("#unattendedId"), "613 293 305");
  await p.page.fill("#unattendedPasscode", "key-1");
  await p.page.check("#unattendedTrust");
  await p.page.keyboard.press("Enter");
  await waitUntil(async () => (await err()) === "访问密钥错误", "unattended failure");
  assert.deepEqual(sent(p, "connect_by_unattended_id")[0], { req: { device_id: "613293305", passcode: "key-1",
    mode: "control", preset: "balanced60", keymap_mode: "smart_cross_platform", trust_device: true, hub_node_id: null } });

  // Direct form: the code keeps its hyphen and is upper-cased.
  await p.page.click("#directSection summary");
  await p.page.fill("#directTarget", " 192.0.2.40:28418 ");
  await p.page.fill("#directCode", "bwc6-6fss");
  await p.page.fill("#directPassword", "abc");
  await p.page.click("#directSubmit");
  assert.equal(await err(), "直连模式需要填写对方 IP:端口、8 位验证码与临时访问密码（至少 4 位）");
  await p.page.fill("#directPassword", "abcd");
  await p.page.click("#directSubmit");
  await p.page.waitForSelector("#viewportOverlay:not([hidden])");
  assert.deepEqual(sent(p, "connect_session")[0], { req: { target: "192.0.2.40:28418", passcode: "BWC6-6FSS",
    temp_password: "abcd", mode: "control", preset: "balanced60", keymap_mode: "smart_cross_platform" } });
  assert.equal(await text(p, "#directSubmit"), "直连");
  p.assertClean();
  await p.close();
});

test("tabs by keyboard, the self-test, saved devices and every field labelled", async () => {
  const p = await startedPage(fixtures({ connect_session: SESSIONS[0],
    delete_device: [DEVICES[0]], upsert_device: (args) => [...DEVICES, { ...args.req, id: "d3" }] }));
  await p.page.focus("#tabCode");
  for (const [key, want] of [["ArrowRight", "tabUnattended"], ["ArrowRight", "tabCode"], ["ArrowLeft", "tabUnattended"],
                             ["Home", "tabCode"], ["End", "tabUnattended"]]) {
    await p.page.keyboard.press(key);
    assert.equal(await p.page.evaluate(() => document.activeElement.id), want, key);
  }
  assert.equal(await p.page.isVisible("#unattendedForm"), true);
  assert.equal(await text(p, "#connectCardTitle"), "输入 9 位固定设备 ID 与无人值守密钥，随时直连");

  await p.page.click("#selfTestConnect");
  await p.page.waitForSelector("#viewportOverlay:not([hidden])");
  assert.deepEqual(sent(p, "connect_session")[0].req, { target: "127.0.0.1:28418", passcode: "BWC66FSS",
    temp_password: "fixture-pw", mode: "view", preset: "balanced60", keymap_mode: "smart_cross_platform" });
  await p.page.evaluate(() => TarnwickPage.closeViewportOverlay());

  // A saved device with both an id and an address prepares the unattended tab.
  await p.page.click(".nav-item[data-view=devices]");
  await p.page.waitForSelector("[data-device-id=d1]");
  assert.equal(await text(p, "[data-device-id=d2] .list-title .tone"), "⚠ 节点已移除");
  await p.page.click("[data-device-id=d1] [data-device-mode=terminal]");
  assert.equal(await p.page.inputValue("#unattendedId"), "111 222 333");
  assert.equal(await p.page.inputValue("#connectShell"), "pwsh");
  assert.equal(await p.page.evaluate(() => document.activeElement.id), "unattendedPasscode");
  assert.equal(await lastToast(p), "已载入「财务笔记本」远程终端（Shell: pwsh） · 自建 · office，请输入无人值守访问密钥");
  assert.equal(await text(p, "#hubOverrideText"), "指定节点：自建 · office");
  await p.page.focus("#unattendedId");
  await p.page.keyboard.press("Backspace");
  assert.equal(await p.page.isVisible("#hubOverridePill"), false);

  await p.page.click(".nav-item[data-view=devices]");
  await p.page.fill("#deviceSearch", "nas");
  assert.equal(await p.page.$$eval("#deviceList .list-row", (r) => r.length), 1);
  await p.page.fill("#deviceSearch", "");
  await p.page.click("#openAddDevice");
  await p.page.waitForSelector("#modal-add-device.open");
  assert.deepEqual(await p.page.$$eval("#devHub option", (o) => o.map((x) => x.textContent)),
    ["跟随全局设置", "内置 Grellin（官方）", "自建 · office"]);
  await p.page.fill("#devName", "新设备");
  await p.page.fill("#devDeviceId", "613 293 305");
  await p.page.keyboard.press("Enter");
  await p.page.waitForSelector("#modal-add-device", { state: "hidden" });
  assert.deepEqual(sent(p, "upsert_device")[0], { req: { id: null, name: "新设备", os: "windows", direct_addr: null,
    device_id: "613 293 305", is_favorite: false, mac_addr: null, pubkey_fingerprint: null, hub_node_id: null } });
  assert.equal(await lastToast(p), "已保存到本地设备簿");

  await p.page.click(".nav-item[data-view=home]");
  const unnamed = await p.page.$$eval("button, input, select", (els) => els
    .filter((e) => e.offsetParent !== null)
    .filter((e) => !(e.getAttribute("aria-label") || e.textContent.trim() || (e.labels && e.labels.length)))
    .map((e) => e.outerHTML.slice(0, 80)));
  assert.deepEqual(unnamed, []);
  p.assertClean();
  await p.close();
});

test("a redraw of the sessions list keeps the focus on the control the person was on", async () => {
  // Every status answer carries a new round-trip time, so the rows are drawn anew at each poll.
  let polls = 0;
  const p = await startedPage(fixtures({
    get_status: () => ({ ...STATUS, active_sessions: SESSIONS.map((s) => ({ ...s, rtt_ms: 10 + (++polls % 50) })) }),
  }));
  await p.page.click(".nav-item[data-view=sessions]");
  await p.page.focus("[data-session-id=s-relay] [data-jump=files]");
  const before = await text(p, "[data-session-id=s-relay] .list-sub");
  await p.page.waitForFunction((b) =>
    document.querySelector("[data-session-id=s-relay] .list-sub").textContent !== b, before, { timeout: 20000 });
  assert.deepEqual(await p.page.evaluate(() => {
    const a = document.activeElement;
    return [a.closest(".session-row")?.dataset.sessionId, a.dataset.jump];
  }), ["s-relay", "files"]);
  // The keyboard goes on from there: Enter opens that session at its tool.
  await p.page.keyboard.press("Enter");
  await p.page.waitForSelector("#viewportOverlay:not([hidden])");
  assert.equal(await p.page.evaluate(() => TarnwickPage.state.vp.sessionId), "s-relay");
  p.assertClean();
  await p.close();
});

test("deep links fill the right form and never connect by themselves", async () => {
  const live = { ...STATUS, active_sessions: [SESSIONS[0]] };
  const p = await startedPage(fixtures({ get_status: live }));
  const link = (l) => p.stub.emit(p.page, "tarnwick://deep-link", l);

  // Connect with a live control session, mode view → that session's video.
  await link({ Connect: { device_id: "111222333", mode: " VIEW ", shell: "Bash", target: "::1:22" } });
  await p.page.waitForSelector("#viewportOverlay:not([hidden])");
  assert.equal(await p.page.evaluate(() => TarnwickPage.state.vp.sessionId), "s-video");
  assert.equal(await lastToast(p), "已切换至活跃会话 111 222 333（仅观看）");
  assert.deepEqual(await p.page.evaluate(() => [TarnwickPage.state.vp.termShell, TarnwickPage.state.pendingForwardTarget]),
    ["bash", undefined]);
  await p.page.evaluate(() => TarnwickPage.closeViewportOverlay());

  // Without a live session: the unattended tab, the saved device's hub node.
  await render(p, STATUS);
  await link({ Connect: { device_id: "111 222 333", mode: "terminal", target: "[::1]:22" } });
  await waitUntil(async () => (await p.page.inputValue("#unattendedId")) === "111 222 333", "unattended fill");
  assert.equal(await lastToast(p), "已从深链载入设备 ID 111 222 333（远程终端），请输入无人值守访问密钥");
  assert.deepEqual(await p.page.evaluate(() => [TarnwickPage.state.pendingUnattendedHubNodeId, TarnwickPage.state.pendingForwardTarget]),
    ["n1", { host: "::1", port: 22 }]);

  await link({ Direct: { host: "fe80::1", port: 0, fingerprint_prefix: "ab" } });
  assert.equal(await p.page.inputValue("#directTarget"), "[fe80::1]:28418");
  assert.equal(await lastToast(p), "已从深链载入直连目标 [fe80::1]:28418（远程控制），请输入对方 8 位验证码");
  assert.equal(await p.page.evaluate(() => document.activeElement.id), "directCode");

  await link({ Assist: { device_id: "1", ephemeral_token: "ab-c d12345" } });
  assert.equal(await p.page.inputValue("#codeInput"), "ABCD-1234");
  assert.equal(await p.page.isVisible("#codeForm"), true);

  // Not objects and unknown variants change nothing; nothing ever connected.
  for (const bad of ["x", 5, [], { Teleport: {} }, { Connect: "111222333" }]) await link(bad);
  assert.equal(await p.page.inputValue("#codeInput"), "ABCD-1234");
  assert.deepEqual(p.stub.commands().filter((c) => c.startsWith("connect")), []);

  // The settings panel stays open over an uncopied generated key; otherwise it closes.
  await p.page.evaluate(() => { TarnwickPage.state.onceGeneratedPasscode = "k"; TarnwickPage.state.onceKeyCopied = false; });
  await p.page.evaluate(() => TarnwickPage.openModal("modal-settings"));
  await link({ Direct: { host: "192.0.2.9", port: 7000 } });
  assert.equal(await p.page.isVisible("#modal-settings"), true);
  assert.equal(await p.page.inputValue("#directTarget"), "192.0.2.9:7000");
  await p.page.evaluate(() => { TarnwickPage.state.onceKeyCopied = true; });
  await link({ Assist: { ephemeral_token: "zz" } });
  assert.equal(await p.page.isVisible("#modal-settings"), false);

  const parsed = await p.page.evaluate(() => ["a:0", "a:70000", "a:22", "::1:22", "[::1]:22", "[]:1", "[::1]22", ":22", "h:2x"]
    .map((t) => TarnwickPage.parseTargetHostPort(t)));
  assert.deepEqual(parsed, [null, null, { host: "a", port: 22 }, null, { host: "::1", port: 22 }, null, null, null, null]);
  assert.equal(await p.page.evaluate(() => TarnwickPage.buildCanonicalQuilltonUri({ id: "1", shell: "z sh", direct_addr: "[::1]:2" })),
    "quillton://tarnwick/pty?id=1&mode=terminal&shell=z%20sh&direct_addr=%5B%3A%3A1%5D%3A2&source=tarnwick");
  p.assertClean();
  await p.close();
});

test("screenshots: the dashboard in both themes and a filled connect card", async () => {
  for (const scheme of ["light", "dark"]) {
    const p = await startedPage(fixtures({ get_status: { ...STATUS, active_sessions: SESSIONS, inbound_tunnel_scope: "lan_subnet" } }),
      { colorScheme: scheme });
    await screenshot(p.page, "home-dashboard-" + scheme);
    if (scheme === "light") {
      await p.page.fill("#codeInput", "bwc66fss");
      await p.page.dispatchEvent("#codeInput", "input");
      await p.page.fill("#codePassword", "fixture");
      await p.page.selectOption("#connectMode", "terminal");
      await screenshot(p.page, "home-connect-filled");
      await p.page.click(".nav-item[data-view=sessions]");
      await screenshot(p.page, "home-sessions");
    }
    p.assertClean();
    await p.close();
  }
});

describe("over the development shell's command layer and engine", () => {
  let real;
  before(async () => {
    real = await startDevshell();
  });
  after(async () => {
    await real?.stop();
  });

  async function realPage() {
    const p = await openPage(browser, real.origin);
    await p.context.addInitScript({ content: `window.__TW_DEVSHELL_WS__ = ${JSON.stringify(real.ws)};\n${SHIM}` });
    await p.page.goto(real.url);
    await p.page.waitForFunction(() => window.__TW_DEVSHELL_CALLS__ && window.__TW_DEVSHELL_CALLS__.includes("take_pending_deep_link"));
    return p;
  }

  test("the self-test connects to this engine and opens the viewport on a live frame", async (t) => {
    const p = await realPage();
    const probe = await p.page.evaluate(() => KeloIPC.connectSession({}).then(() => "ok", (err) => String(err)));
    if (/not found/.test(probe)) {
      p.assertClean();
      await p.close();
      t.skip("connect_session has no body in the command layer yet");
      return;
    }
    await p.page.click("#selfTestConnect");
    await p.page.waitForSelector("#viewportOverlay:not([hidden])", { timeout: 20000 });
    const vp = await p.page.evaluate(() => ({ id: TarnwickPage.state.vp.sessionId, mode: TarnwickPage.state.vp.snapshot.mode }));
    assert.equal(vp.mode, "view");
    // The session shows the engine's display: a frame arrives for it.
    await p.page.waitForFunction(async (id) => {
      try {
        const f = await KeloIPC.pollLatestFrame(id, 0);
        return f instanceof ArrayBuffer ? f.byteLength > 0 : !!f;
      } catch (_) {
        return false;
      }
    }, vp.id, { timeout: 20000, polling: 250 });
    assert.match(await lastToast(p), /^已加密直连 .+（.+）$/);
    // It is listed, and disconnecting it from the sessions view closes the viewport.
    await p.page.evaluate(() => TarnwickPage.refreshStatus());
    await p.page.evaluate(() => TarnwickPage.switchView("sessions"));
    await p.page.waitForSelector(`#sessionList [data-session-id="${vp.id}"]`);
    await p.page.evaluate((id) => document.querySelector(`#sessionList [data-session-id="${id}"] [data-disconnect]`).click(), vp.id);
    await p.page.waitForSelector("#viewportOverlay", { state: "hidden" });
    p.assertClean();
    await p.close();
  });

  test("the direct form connects to tarnwick-test-host on a private Xvfb", async (t) => {
    if (testHostMissing()) {
      t.skip(testHostMissing());
      return;
    }
    const ready = await startTestHost();
    try {
      const p = await realPage();
      // The development shell's engine is direct-only: the section opened by itself.
      await p.page.waitForFunction(() => document.getElementById("directSection").open);
      await p.page.fill("#directTarget", "127.0.0.1:" + ready.port);
      await p.page.fill("#directCode", ready.code);
      await p.page.fill("#directPassword", ready.password);
      await p.page.press("#directPassword", "Enter");
      await p.page.waitForSelector("#viewportOverlay:not([hidden])", { timeout: 20000 });
      assert.equal(await p.page.evaluate(() => TarnwickPage.state.vp.snapshot.direction), "outbound");
      assert.equal(await p.page.inputValue("#directTarget"), "127.0.0.1:" + ready.port);
      assert.equal(await p.page.inputValue("#directPassword"), "");
      assert.equal(await text(p, "#directSubmit"), "直连");
      p.assertClean();
      await p.close();
    } finally {
      ready.stop();
    }
  });

  test("a link emitted through the application fills the unattended tab", async () => {
    const p = await realPage();
    real.emit("tarnwick://deep-link", { Connect: { device_id: "613293305", mode: "terminal", shell: "zsh" } });
    await p.page.waitForFunction(() => document.getElementById("unattendedId").value === "613 293 305");
    assert.equal(await p.page.isVisible("#unattendedForm"), true);
    assert.equal(await p.page.inputValue("#connectMode"), "terminal");
    assert.equal(await p.page.inputValue("#connectShell"), "zsh");
    assert.equal(await p.page.evaluate(() => window.__TW_DEVSHELL_CALLS__.some((c) => c.startsWith("connect"))), false);
    p.assertClean();
    await p.close();
  });
});
