// The real window: tarnwick-app on a private 800 × 600 Xvfb with a session bus of its own, typed at
// through XTest (xdotool) as a person types, connecting to tarnwick-test-host, whose private Xvfb
// runs tarnwick-x-probe to report the keys that reach it. A direct link fills the form; the code
// and password are typed and sent with Enter; keys typed next reach the host. Then the tools
// drawer, reached from the toolbar by keys and left with Escape, with no key at the host meanwhile.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { BUILD_DIR } from "./support/browser.mjs";
import { waitUntil } from "./support/stub-page.mjs";
import { holdingRelay, startHeadlessHost } from "./support/headless-host.mjs";

const APP = join(BUILD_DIR, "app/shell/tarnwick-app");
const CLI = join(BUILD_DIR, "cli/tarnwick-cli");
const HOST = join(BUILD_DIR, "tests/support/tarnwick-test-host");
const PROBE = join(BUILD_DIR, "tests/support/tarnwick-x-probe");
const missing = ["/usr/bin/Xvfb", "/usr/bin/xdotool", "/usr/bin/dbus-daemon", "/usr/bin/xwininfo", APP, CLI, HOST, PROBE]
  .find((f) => !existsSync(f));

const started = [];
// A child kept for the clean-up; its JSON lines in order.
function child(cmd, args, opts = {}) {
  const c = spawn(cmd, args, { stdio: ["pipe", "pipe", "pipe"], ...opts });
  const lines = [];
  let stderr = "";
  // How often each command was answered, by the application's log lines (counted as they come:
  // the text kept is only the last part).
  const answered = new Map();
  let partial = "";
  c.stderr.on("data", (d) => {
    stderr = (stderr + d).slice(-20000);
    const parts = (partial + d).split("\n");
    partial = parts.pop();
    for (const line of parts) {
      const m = /command answered command=(\S+)/.exec(line);
      if (m) answered.set(m[1], (answered.get(m[1]) || 0) + 1);
    }
  });
  createInterface({ input: c.stdout }).on("line", (line) => {
    try {
      lines.push(JSON.parse(line));
    } catch (_) {
      lines.push({ raw: line });
    }
  });
  const exited = new Promise((r) => c.on("exit", r));
  const h = { c, lines, exited, answered, stderr: () => stderr, stop: async () => { c.kill("SIGTERM"); await exited; } };
  started.push(h);
  return h;
}
const firstLine = (h, pred, what) => waitUntil(() => h.lines.some(pred), what, 90000).then(() => h.lines.find(pred));

async function xvfb(size) {
  const x = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", size + "x24", "-nolisten", "tcp"], { stdio: ["ignore", "ignore", "ignore", "pipe"] });
  started.push({ stop: async () => { x.kill("SIGTERM"); await new Promise((r) => (x.exitCode !== null ? r() : x.on("exit", r))); } });
  return ":" + (await new Promise((r) => createInterface({ input: x.stdio[3] }).once("line", (l) => r(l.trim()))));
}

let home, appDisplay, probe, host, bus, app, appEnv;
before(async () => {
  if (missing) return;
  home = mkdtempSync(join(tmpdir(), "tw-window-real-"));
  const hostDisplay = await xvfb("800x600");
  probe = child(PROBE, ["--display", hostDisplay]);
  await firstLine(probe, (l) => l.ev === "ready", "the probe's window");
  host = child(HOST, ["--display", hostDisplay]);
  await firstLine(host, (l) => typeof l.port === "number", "tarnwick-test-host");

  appDisplay = await xvfb("800x600");
  appEnv = {
    PATH: process.env.PATH, HOME: home, DISPLAY: appDisplay, NO_AT_BRIDGE: "1",
    TARNWICK_HEADLESS_TEST_MODE: "1", TARNWICK_UPDATE_URL: "http://127.0.0.1:9/feed.json",
    // Every command the page calls, in the application's log: what the page did, seen from outside.
    SPDLOG_LEVEL: "info,tarnwick_app=debug",
  };
  // Direct-only before the application's engine first reads its data folder: no hub is contacted.
  const prep = child(CLI, ["serve-headless", "--data-dir", join(home, ".local/share/Tarnwick"), "--listen-port", "0", "--hub-mode", "direct", "--json"],
    { env: appEnv });
  await waitUntil(() => prep.lines.some((l) => l.raw === "}"), "the data folder prepared", 60000);
  await prep.stop();
  bus = child("dbus-daemon", ["--session", "--nofork", "--print-address=1"], { env: appEnv });
  await waitUntil(() => bus.lines.length > 0, "the session bus");
  appEnv.DBUS_SESSION_BUS_ADDRESS = bus.lines[0].raw.trim();
  app = child(APP, [], { env: appEnv });
  await waitUntil(() => spawnSync("xwininfo", ["-display", appDisplay, "-root", "-tree"]).stdout.toString().includes('"Tarnwick": ('),
    "the application's window", 120000);
});
after(async () => {
  // The application first, then what the bus started for it, the bus, the hosts and the screens.
  for (const h of started.reverse()) {
    if (h === bus) {
      const kids = spawnSync("pgrep", ["-P", String(bus.c.pid)]).stdout.toString().split(/\s+/).filter(Boolean);
      for (const pid of kids) {
        try {
          process.kill(Number(pid), "SIGTERM");
        } catch (_) {
          // gone
        }
      }
    }
    await h.stop();
  }
  if (home) rmSync(home, { recursive: true, force: true });
});

const xdotool = (...args) => {
  const r = spawnSync("xdotool", args, { env: { ...process.env, DISPLAY: appDisplay } });
  assert.equal(r.status, 0, "xdotool " + args.join(" ") + ": " + r.stderr);
};

async function hostStatus() {
  const from = host.lines.length;
  host.c.stdin.write("status\n");
  await waitUntil(() => host.lines.slice(from).some((l) => Array.isArray(l.sessions)), "the host's status");
  return host.lines.slice(from).find((l) => Array.isArray(l.sessions));
}
const typedAtHost = (from) => probe.lines.slice(from).filter((l) => l.ev === "key").map((l) => l.text).join("");

test("keys typed after a keyboard connect reach the host", async (t) => {
  if (missing) return t.skip(missing + " is missing");
  const status = await hostStatus();
  const port = host.lines.find((l) => typeof l.port === "number").port;
  // A second launch hands the link to the running window: the direct form filled, the code
  // field focused.
  const second = spawnSync(APP, [`tarnwick://direct/127.0.0.1:${port}?mode=control`], { env: appEnv, timeout: 60000 });
  assert.equal(second.status, 0, String(second.stderr));
  const win = spawnSync("xdotool", ["search", "--name", "^Tarnwick$"], { env: { ...process.env, DISPLAY: appDisplay } })
    .stdout.toString().trim().split("\n")[0];
  xdotool("windowfocus", "--sync", win);
  xdotool("type", "--delay", "40", status.code.replace("-", ""));
  xdotool("key", "Tab");
  xdotool("type", "--delay", "40", status.password);
  xdotool("key", "Return");
  // The connect, its authentication and the first picture take far longer on a loaded machine.
  await waitUntil(async () => (await hostStatus()).sessions.length === 1, "the session at the host", 90000);
  // The first key that reaches the host after the page opened the picture: typed once a moment
  // until one arrives (one typed while the reply is still on its way lands in the form).
  let from = probe.lines.length;
  await waitUntil(() => {
    xdotool("key", "k");
    return typedAtHost(from).includes("k");
  }, "a key at the host after the connect");
  // (Repeats of that key still on their way may come first.)
  from = probe.lines.length;
  xdotool("type", "--delay", "40", "hello");
  await waitUntil(() => typedAtHost(from).endsWith("hello"), "hello at the host");
  assert.match(typedAtHost(from), /^k*hello$/);
});

// How often the page has called `command` so far, as the application logged it.
const calls = (command) => app.answered.get(command) || 0;

test("the tools drawer is reached by keys, used and left with Escape, and no key reaches the host meanwhile", async (t) => {
  if (missing) return t.skip(missing + " is missing");
  if ((await hostStatus()).sessions.length !== 1) return t.skip("no session from the test before");
  const from = probe.lines.length;
  // The picture has the keyboard: the leave combination, then Tab along the toolbar (the
  // statistics, quality, Ctrl+Alt+Del, lock, terminal) to the files button, and Enter.
  xdotool("key", "ctrl+alt+Home");
  for (let i = 0; i < 5; i++) xdotool("key", "Tab");
  const listed = calls("remote_list_dir_info");
  xdotool("key", "Return");
  await waitUntil(() => calls("remote_list_dir_info") > listed, "the files drawer's remote listing");
  // The focus is on the drawer's current tab: the right arrow moves to the forward tab, whose
  // list the page then refreshes with every statistics refresh.
  const forwards = calls("list_active_remote_forwards");
  xdotool("key", "Right");
  await waitUntil(() => calls("list_active_remote_forwards") > forwards + 1, "the forward tab, refreshed");
  // Round its controls, more than once: nothing reaches the host.
  for (let i = 0; i < 24; i++) xdotool("key", i % 3 === 2 ? "shift+Tab" : "Tab");
  // Escape closes the drawer and gives the focus back to the files button; Escape on the toolbar
  // returns to the picture: the keys typed next are the first to reach the host.
  xdotool("key", "Escape");
  xdotool("key", "Escape");
  xdotool("type", "--delay", "40", "esc");
  await waitUntil(() => typedAtHost(from).endsWith("esc"), "keys at the host after Escape");
  // The drawer is closed: its forward list is no longer refreshed while the statistics go on
  // (one refresh may have been on its way).
  const shut = calls("list_active_remote_forwards");
  const snapshots = calls("get_session_snapshot");
  await waitUntil(() => calls("get_session_snapshot") >= snapshots + 3, "three statistics refreshes");
  assert.ok(calls("list_active_remote_forwards") <= shut + 1, "the forward list still refreshed: the drawer stayed open");
  assert.equal(typedAtHost(from), "esc");
});

let hostB = null;

// A terminal connect to a headless host (B, run by `tarnwick-cli serve-headless`) refused for a
// wrong password while the command typed after its Enter is still coming: none of it lands in the
// form, and the Enter that ends it does not send the form again.
test("a key typed after a failed terminal connect never sends the form again", async (t) => {
  if (missing) return t.skip(missing + " is missing");
  if ((await hostStatus()).sessions.length !== 1) return t.skip("no session from the tests before");
  // B's user (nobody when the tests run as root) reaches its HOME in here.
  chmodSync(home, 0o777);
  const b = await startHeadlessHost(home, "host-b");
  t.after(() => b.stop());
  hostB = b;
  const win = spawnSync("xdotool", ["search", "--name", "^Tarnwick$"], { env: { ...process.env, DISPLAY: appDisplay } })
    .stdout.toString().trim().split("\n")[0];

  // A's viewport hidden by keys: the toolbar, then along it to "收起" (statistics, quality,
  // Ctrl+Alt+Del, lock, the three tools, full screen).
  xdotool("key", "ctrl+alt+Home");
  for (let i = 0; i < 8; i++) xdotool("key", "Tab");
  xdotool("key", "Return");
  // Hidden once its statistics are no longer refreshed (each second while it shows).
  let polls = calls("get_session_snapshot");
  await waitUntil(async () => {
    await new Promise((r) => setTimeout(r, 2500));
    const now = calls("get_session_snapshot");
    const still = now === polls;
    polls = now;
    return still;
  }, "the viewport hidden", 120000);

  // A link fills the direct form for a terminal connect to B; the code, a wrong password and
  // Enter, then a command typed at once.
  const r = spawnSync(APP, [`tarnwick://direct/127.0.0.1:${b.report.listen_port}?mode=terminal`], { env: appEnv, timeout: 60000 });
  assert.equal(r.status, 0, String(r.stderr));
  xdotool("windowfocus", "--sync", win);
  const connects = calls("connect_session");
  xdotool("type", "--delay", "40", b.report.temp_code_formatted.replace("-", ""));
  xdotool("key", "Tab");
  // One run of keys (one xdotool), as a person types on: the command goes on at once after the
  // Enter.
  const keysyms = (text) => [...text].map((c) => (c === "-" ? "minus" : c === " " ? "space" : c === "\n" ? "Return" : c));
  xdotool("key", "--delay", "40", ...keysyms("wrong-password\necho hi\n"));
  await waitUntil(() => calls("connect_session") > connects, "the refused connect", 120000);
  await new Promise((r) => setTimeout(r, 4000));
  assert.equal(calls("connect_session"), connects + 1, "the form was sent again");
  // After a pause the form takes keys again: the right password typed over the selected wrong one.
  xdotool("type", "--delay", "40", b.report.temp_password);
  xdotool("key", "Return");
  await waitUntil(() => calls("open_remote_terminal") > 0, "B's terminal after the right password", 120000);
});

// Keys typed for a connect that B is slow to answer (a relay holds its packets back) while a link
// moves the person to the terminal of another headless host's session (A, connected before and
// hidden): A's shell runs only what was typed in it, never the command typed for B; and when B
// answers at last, the person is left where they are (A's terminal keeps the keyboard) and B's
// shell is not even opened.
test("keys typed for a pending terminal connect never run in another session's shell", async (t) => {
  if (missing) return t.skip(missing + " is missing");
  if (!hostB) return t.skip("no host B from the test before");
  const a = await startHeadlessHost(home, "host-a");
  t.after(() => a.stop());
  const relay = await holdingRelay(hostB.report.listen_port);
  t.after(() => relay.close());
  const win = spawnSync("xdotool", ["search", "--name", "^Tarnwick$"], { env: { ...process.env, DISPLAY: appDisplay } })
    .stdout.toString().trim().split("\n")[0];
  const link = (port) => {
    const r = spawnSync(APP, [`tarnwick://direct/127.0.0.1:${port}?mode=terminal`], { env: appEnv, timeout: 60000 });
    assert.equal(r.status, 0, String(r.stderr));
    xdotool("windowfocus", "--sync", win);
  };
  const marker = (name) => join(home, name);
  const connectTo = (host, port) => {
    link(port);
    xdotool("type", "--delay", "40", host.report.temp_code_formatted.replace("-", ""));
    xdotool("key", "Tab");
    xdotool("type", "--delay", "40", host.report.temp_password);
    xdotool("key", "Return");
  };
  // Typed until the shell that has the keyboard runs it (it may still be opening); the file
  // names the HOME of the host whose shell ran it.
  const runs = (name, what) => waitUntil(() => {
    if (!existsSync(marker(name))) xdotool("type", "--delay", "30", `echo $HOME > ${marker(name)}\n`);
    return existsSync(marker(name)) && readFileSync(marker(name), "utf8").endsWith("\n");
  }, what, 120000).then(() => readFileSync(marker(name), "utf8").trim());

  // A terminal session's viewport hidden by keys: the toolbar, then along it (statistics, the
  // three tools, full screen) to "收起".
  const hide = () => {
    xdotool("key", "ctrl+alt+Home");
    for (let i = 0; i < 5; i++) xdotool("key", "Tab");
    xdotool("key", "Return");
  };
  // B's terminal from the test before hidden; A connected from the form a link fills.
  hide();
  const opened = calls("open_remote_terminal");
  connectTo(a, a.report.listen_port);
  await waitUntil(() => calls("open_remote_terminal") > opened, "A's terminal", 120000);
  assert.equal(await runs("a-first", "a command in A's terminal"), a.home);
  hide();

  relay.hold();
  const connects = calls("connect_session");
  connectTo(hostB, relay.port);
  xdotool("type", "--delay", "30", `echo for-b > ${marker("ran")}\n`);
  // A link to A's address: its session, whose terminal takes the keyboard.
  link(a.report.listen_port);
  assert.equal(await runs("a-after", "a command typed in A's terminal after the move"), a.home);
  const terminals = calls("open_remote_terminal");
  relay.release();
  // B's connect answers (or gives up): either way the person stays in A's terminal.
  await waitUntil(() => calls("connect_session") > connects, "B's connect over", 180000);
  assert.equal(await runs("a-last", "a command typed in A's terminal after B's connect"), a.home);
  assert.equal(calls("open_remote_terminal"), terminals, "a terminal opened that nobody asked for");
  assert.equal(existsSync(marker("ran")), false, "a shell ran the command typed for B before the person moved to A");
});
