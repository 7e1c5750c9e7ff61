// The bridge script in Node: a fake shell behind the global the script looks up.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const SOURCE = readFileSync(new URL("../ipc.js", import.meta.url), "utf8");

// A fresh page global with the bridge loaded; `shell` (optional) becomes the shell interface.
function loadBridge(shell, extra = {}) {
  const errors = [];
  const g = {
    console: { error: (...a) => errors.push(a), log() {}, warn() {} },
    navigator: { platform: "MacIntel" },
    Promise,
    ...extra,
  };
  if (shell) g.__TARNWICK_SHELL__ = shell;
  vm.createContext(g);
  vm.runInContext(SOURCE, g);
  return { ipc: g.KeloIPC, errors, global: g };
}

// A shell that records every call and answers from `answers` (a function or a value per command).
function recordingShell(answers = {}) {
  const calls = [];
  return {
    calls,
    invoke(command, args) {
      calls.push([command, JSON.parse(JSON.stringify(args))]);
      const a = answers[command];
      return typeof a === "function" ? a(args) : Promise.resolve(a === undefined ? null : a);
    },
  };
}

test("loopback hosts", () => {
  const { ipc } = loadBridge();
  const cases = [
    ["LOCALHOST", true], [" localhost ", true], ["127.0.0.1", true], ["127.255.255.255", true],
    ["127.0.0.256", false], ["127.1", false], ["127.00.0.1", false], ["128.0.0.1", false],
    ["::1", true], ["[::1]", true], ["[0:0:0:0:0:0:0:1]", true], ["0000:0:0:0:0:0:0:001", true],
    ["0:0:0:0:0:0:0:0001", true], ["0:0:0:0:0:0:0:00001", false], ["0:0:0:0:0:0:1", false], ["[::1", false], ["::1]", false], ["[127.0.0.1]", false],
    ["", false], ["0.0.0.0", false], ["localhost.evil", false],
  ];
  for (const [host, want] of cases) assert.equal(ipc.isLoopbackHost(host), want, host);
});

test("port-forward rule checks run in order and normalise what is sent", async () => {
  const { ipc } = loadBridge();
  const fail = (rule) => {
    try {
      ipc.validatePortForwardRule(rule);
    } catch (e) {
      return e.message;
    }
    return "passed";
  };
  // Every field wrong: the target host's message comes first, then each in turn.
  assert.equal(fail({ bind_host: "10.0.0.1", target_host: " ", bind_port: -1, target_port: 0 }),
    "目标主机地址不能为空");
  assert.equal(fail({ bind_host: "10.0.0.1", target_host: "db", bind_port: 70000, target_port: 0 }),
    "本地监听端口必须在 0-65535 之间（0 表示自动分配）");
  assert.equal(fail({ bind_host: "10.0.0.1", target_host: "db", bind_port: "8080", target_port: "x" }),
    "远端目标端口必须在 1-65535 之间");
  assert.equal(fail({ bind_host: "10.0.0.1", target_host: "db", bind_port: 1.5, target_port: 22 }),
    "本地监听端口必须在 0-65535 之间（0 表示自动分配）");
  assert.equal(fail({ bind_host: " 0.0.0.0 ", target_host: "db", bind_port: 0, target_port: 22 }),
    "安全红线拦截：本地监听地址 0.0.0.0 非回环地址（默认强制 127.0.0.1），必须先勾选二次确认。");

  const shell = recordingShell();
  const bridged = loadBridge(shell).ipc;
  await assert.rejects(
    bridged.startRemotePortForward("s1", { bind_host: "0.0.0.0", target_host: "db", bind_port: 0, target_port: 22 }),
    /安全红线拦截/);
  assert.equal(shell.calls.length, 0);
  await bridged.startRemotePortForward("s1", {
    id: "r1", bind_host: "0.0.0.0", target_host: " db ", bind_port: "15432", target_port: 5432,
    allow_lan_exposure: 1, protocol: "tcp",
  });
  await bridged.startRemotePortForward("s1", { target_host: "db", bind_port: 0, target_port: 22 });
  assert.deepEqual(shell.calls, [
    ["start_remote_port_forward", { sessionId: "s1", rule: {
      id: "r1", bind_host: "0.0.0.0", target_host: "db", bind_port: 15432, target_port: 5432,
      allow_lan_exposure: true, protocol: "tcp" } }],
    ["start_remote_port_forward", { sessionId: "s1", rule: {
      bind_host: "127.0.0.1", target_host: "db", bind_port: 0, target_port: 22, allow_lan_exposure: false } }],
  ]);
});

test("local endpoint pre-check", async () => {
  const shell = recordingShell({ open_local_forward_endpoint: "ok" });
  const { ipc } = loadBridge(shell);
  assert.equal(await ipc.openLocalForwardEndpoint(" HTTP ", "localhost", 8080), "ok");
  assert.deepEqual(shell.calls, [["open_local_forward_endpoint", { scheme: "http", bindAddr: "localhost", port: 8080 }]]);
  await assert.rejects(ipc.openLocalForwardEndpoint("http", "192.168.1.2", 80),
    { message: "安全拦截：仅允许打开本机回环地址 (127.0.0.1 / [::1]) 端点，拒绝 192.168.1.2" });
  await assert.rejects(ipc.openLocalForwardEndpoint("ssh", "127.0.0.1", 22),
    { message: "安全拦截：仅允许通过本地隧道拉起 vnc / http / https 协议" });
  for (const port of [0, 65536, "80x", null]) {
    await assert.rejects(ipc.openLocalForwardEndpoint("vnc", "", port), { message: "无效的本地隧道端口" });
  }
  assert.equal(shell.calls.length, 1);
  // In preview mode the checked address comes back and nothing is opened.
  assert.equal(await loadBridge().ipc.openLocalForwardEndpoint("VNC", "  ", "5900"), "vnc://127.0.0.1:5900");
});

test("argument names and defaults", async () => {
  const shell = recordingShell();
  const { ipc } = loadBridge(shell);
  await ipc.probeHubNode("");
  await ipc.probeHubNode("n1");
  await ipc.disconnectSessions();
  await ipc.listAuditLogs();
  await ipc.listAuditLogs(5);
  await ipc.openRemoteTerminal("s1");
  await ipc.openRemoteTerminal("s1", 80, 24, "zsh");
  await ipc.pollLatestFrame("s1", 7);
  await ipc.getStatus();
  await ipc.getHostQuilltonUri();
  await ipc.setTempPassword("pw");
  await ipc.localListDir();
  await ipc.remoteUploadPaths("s1", ["/a"]);
  await ipc.remoteDownloadItems("s1", [{ path: "/x" }], "");
  await ipc.updaterCheck();
  await ipc.updaterDownloadAndInstall({ dry_run: 1 });
  await ipc.updaterSkipVersion();
  await ipc.updaterSetPrefs(0);
  await ipc.updaterOpenReleasePage(" HTTPS://example.test/r ");
  await ipc.updaterOpenReleasePage("http://plain.test/");
  assert.deepEqual(shell.calls, [
    ["probe_hub_node", { nodeId: null }],
    ["probe_hub_node", { nodeId: "n1" }],
    ["disconnect_sessions", { sessionId: null }],
    ["list_audit_logs", { limit: 30 }],
    ["list_audit_logs", { limit: 5 }],
    ["open_remote_terminal", { sessionId: "s1", cols: 100, rows: 28, shell: null }],
    ["open_remote_terminal", { sessionId: "s1", cols: 80, rows: 24, shell: "zsh" }],
    ["poll_latest_frame", { sessionId: "s1", afterFrameId: 7 }],
    ["get_status", {}],
    ["get_host_quillton_uri", {}],
    ["set_temp_password", { req: { password: "pw" } }],
    ["local_list_dir", { path: "" }],
    ["remote_upload_paths", { sessionId: "s1", localPaths: ["/a"], remoteDir: "" }],
    ["remote_download_items", { sessionId: "s1", items: [{ path: "/x" }], localDir: null }],
    ["updater_check", { manual: true }],
    ["updater_download_and_install", { req: { force_with_active_sessions: false, dry_run: true } }],
    ["updater_skip_version", { version: "" }],
    ["updater_set_prefs", { req: { auto_check_updates: false } }],
    ["updater_open_release_page", { url: "HTTPS://example.test/r" }],
    ["updater_open_release_page", { url: "https://tarnwick.app/download" }],
  ]);
  // 67 command methods: every command but upsert_relay_node.
  assert.equal(typeof ipc.upsertRelayNode, "undefined");
  for (const m of ["takePendingDeepLink", "installWindowsService", "remoteListDirInfo", "setAuthMode",
                   "sendRemoteInputBatch", "toggleMacosLaunchAgent", "updaterCancelDownload"]) {
    assert.equal(typeof ipc[m], "function", m);
  }
});

test("failures pass unchanged: texts, objects and numbers", async () => {
  const updaterError = { code: "busy", message_zh: "忙", message_en: "busy" };
  const shell = recordingShell({
    get_status: () => Promise.reject("engine stopped"),
    updater_check: () => Promise.reject(updaterError),
    list_devices: () => Promise.reject(42),
  });
  const { ipc } = loadBridge(shell);
  await assert.rejects(ipc.getStatus(), (e) => e === "engine stopped");
  await assert.rejects(ipc.updaterCheck(false), (e) => e === updaterError);
  await assert.rejects(ipc.listDevices(), (e) => e === 42);
});

test("batch input falls back to single events only for an unknown command", async () => {
  let batchError = "Command send_remote_input_batch not found";
  const shell = recordingShell({ send_remote_input_batch: () => Promise.reject(batchError) });
  const { ipc } = loadBridge(shell);
  await ipc.sendRemoteInputBatch("s", [{ k: 1 }, { k: 2 }]);
  await ipc.sendRemoteInputBatch("s", [{ k: 3 }]);
  await ipc.sendRemoteInputBatch("s", []);
  await ipc.sendRemoteInputBatch("s", "nope");
  assert.deepEqual(shell.calls.map(([c, a]) => [c, a.event ? a.event.k : a.events.length]), [
    ["send_remote_input_batch", 2], ["send_remote_input", 1], ["send_remote_input", 2],
    ["send_remote_input", 3],
  ]);

  for (const text of ["UNKNOWN COMMAND", "unknown_command x", "unknown-command", "unknowncommand",
                      "Unrecognized", "unimplemented!"]) {
    const s = recordingShell({ send_remote_input_batch: () => Promise.reject(text) });
    await loadBridge(s).ipc.sendRemoteInputBatch("s", [{ k: 1 }]);
    assert.equal(s.calls.at(-1)[0], "send_remote_input", text);
  }

  // Another error is the caller's, and the next batch tries the batch command again.
  const other = recordingShell({ send_remote_input_batch: () => Promise.reject("session closed") });
  const b = loadBridge(other).ipc;
  await assert.rejects(b.sendRemoteInputBatch("s", [{ k: 1 }]), (e) => e === "session closed");
  await assert.rejects(b.sendRemoteInputBatch("s", [{ k: 2 }]), (e) => e === "session closed");
  assert.deepEqual(other.calls.map((c) => c[0]), ["send_remote_input_batch", "send_remote_input_batch"]);

  // Single events go one after another, each awaited.
  const order = [];
  const slow = recordingShell({
    send_remote_input_batch: () => Promise.reject("unknown command"),
    send_remote_input: (a) => new Promise((r) => setTimeout(() => { order.push(a.event.k); r(); }, a.event.k === 1 ? 30 : 0)),
  });
  await loadBridge(slow).ipc.sendRemoteInputBatch("s", [{ k: 1 }, { k: 2 }]);
  assert.deepEqual(order, [1, 2]);
  batchError = null;
});

test("events: payloads unchanged, unsubscribe before the subscription completed", async () => {
  const live = new Map();
  let release;
  const gate = new Promise((r) => (release = r));
  const shell = recordingShell();
  shell.listen = (name, handler) => {
    live.set(name, handler);
    return gate.then(() => () => live.delete(name));
  };
  const { ipc } = loadBridge(shell);
  const got = [];
  const stopEarly = ipc.onDeepLink((p) => got.push(["early", p]));
  stopEarly();
  release();
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(live.has("tarnwick://deep-link"), false);

  const stop = ipc.onUpdateStatus((p) => got.push(["status", p]));
  await new Promise((r) => setTimeout(r, 0));
  const payloads = [null, 0, "x", [1, [2]], { a: { b: null } }, false];
  for (const p of payloads) live.get("tarnwick://update-status")(p);
  stop();
  assert.equal(live.has("tarnwick://update-status"), false);
  assert.deepEqual(got, payloads.map((p) => ["status", p]));

  const unlisten = await ipc.listenAsync("tarnwick://pty-data", () => {});
  assert.equal(typeof unlisten, "function");
  assert.equal(live.has("tarnwick://pty-data"), true);
  unlisten();
  assert.equal(live.has("tarnwick://pty-data"), false);
});

test("a failed subscription is logged with its event name", async () => {
  const shell = recordingShell();
  shell.listen = () => Promise.reject(new Error("no such event"));
  const { ipc, errors } = loadBridge(shell);
  const stop = ipc.listen("tarnwick://os-drag", () => {});
  await new Promise((r) => setTimeout(r, 0));
  stop();
  assert.equal(errors.length, 1);
  assert.match(String(errors[0][0]), /tarnwick:\/\/os-drag/);
});

test("preview mode", async () => {
  const opened = [];
  const { ipc } = loadBridge(null, { open: (...a) => opened.push(a) });
  assert.equal(ipc.isDesktopShell(), false);
  await assert.rejects(ipc.getStatus(), (e) => typeof e === "string" && e.includes("原生桌面客户端"));
  const caps = await ipc.getLocalHostCapabilities();
  assert.equal(caps.os, "macos");
  assert.deepEqual([...caps.available_shells], ["zsh", "bash", "sh"]);
  assert.equal(caps.background_service_label, "io.tarnwick.daemon");
  assert.equal(caps.daemon_install_cmd,
    "sudo launchctl bootstrap system /Library/LaunchDaemons/io.tarnwick.daemon.plist");
  const st = await ipc.updaterGetStatus();
  assert.deepEqual([st.state, st.current_version, st.current_build, st.platform, st.hub_mode],
    ["idle", "0.8.0", 22, "macos-arm64", "built_in"]);
  assert.equal(st.message_zh, "当前为浏览器预览模式（v0.8.0 build 22）");
  assert.equal(st.message_en, "Browser preview mode (v0.8.0 build 22)");
  assert.equal(Object.keys(st).length, 34);
  const on = await ipc.toggleMacosLaunchAgent(1);
  assert.deepEqual([on.installed, on.message], [true, "浏览器预览模式：已模拟开启 macOS 登录后台自启"]);
  const off = await ipc.toggleMacosLaunchAgent(false);
  assert.equal(off.message, "浏览器预览模式：已模拟关闭 macOS 登录后台自启");
  assert.equal(await ipc.updaterOpenReleasePage("javascript:alert(1)"), "https://tarnwick.app/download");
  assert.deepEqual(opened, [["https://tarnwick.app/download", "_blank", "noopener,noreferrer"]]);
  assert.equal(typeof ipc.listen("x", () => {}), "function");
  assert.equal(typeof (await ipc.listenAsync("x", () => {})), "function");
  await ipc.window.minimize();

  const win = loadBridge(null, { navigator: { platform: "Win32" } }).ipc;
  const wcaps = await win.getLocalHostCapabilities();
  assert.deepEqual([wcaps.os, wcaps.background_service_label, wcaps.available_shells[0]],
    ["windows", "TarnwickService", "pwsh"]);
  assert.equal((await win.updaterGetStatus()).platform, "windows-x64");
  const lin = loadBridge(null, { navigator: { platform: "Linux x86_64" } }).ipc;
  assert.equal((await lin.getLocalHostCapabilities()).background_service_label, "tarnwickd.service");
});

test("window controls and full screen fall back to the document", async () => {
  const ops = [];
  const shell = recordingShell();
  shell.window = {
    minimize: () => ops.push("min"),
    isFullscreen: () => Promise.reject("no"),
    setFullscreen: (on) => { ops.push(["fs", on]); return Promise.reject("no"); },
  };
  const doc = { fullscreenElement: null, documentElement: { requestFullscreen: async () => { doc.fullscreenElement = {}; } } };
  const { ipc } = loadBridge(shell, { document: doc });
  await ipc.window.minimize();
  await ipc.window.close();
  assert.equal(await ipc.window.isFullscreen(), false);
  assert.equal(await ipc.window.toggleFullscreen(), true);
  assert.equal(await ipc.window.isFullscreen(), true);
  assert.deepEqual(ops, ["min", ["fs", true]]);
});
