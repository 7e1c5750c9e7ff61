// The tools drawer and the terminal tab in Chromium with the stub shell: widths and full width,
// tab toggles and refusals, the terminal's open, early output, exit and reopen, its sizes, keys,
// clipboard, font size, write order, failures and the terminal-app button.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { lastShownToastText, launchBrowser, openPage, screenshot } from "./support/browser.mjs";
import { startDevshell } from "./support/devshell.mjs";
import { installStubShell } from "./support/stub-shell.mjs";
import { eventually, waitFocus, waitUntil } from "./support/stub-page.mjs";

const STATUS = {
  device_name: "dev-box", os: "linux", listen_port: 28418, device_id: "360706004", direct_addr: "192.0.2.10:28418",
  temp_code: "BWC66FSS", temp_password: "fixture-pw", assist_enabled: true,
  p2p_server: { hub_mode: "built_in", hub_kind: "built_in", configured: true, connected: true }, active_sessions: [],
};
const CONTROL = {
  session_id: "s-1", direction: "outbound", peer_name: "build-box", peer_os: "linux", peer_addr: "192.0.2.7:28418",
  peer_device_id: "111222333", mode: "control", preset: "balanced60", path: "lan_direct", rtt_ms: 1.2, fps: 30,
  frame_width: 0, frame_height: 0, headless_host: false,
};
const VIEW = { ...CONTROL, session_id: "s-view", mode: "view" };
const TERMINAL = { ...CONTROL, session_id: "s-term", mode: "terminal", peer_os: "windows", path: "relay_quic" };

let browser;
let shell;
before(async () => {
  [browser, shell] = await Promise.all([launchBrowser(), startDevshell({ assetsOnly: true })]);
});
after(async () => {
  await Promise.all([browser?.close(), shell?.stop()]);
});

// Terminal ids handed out in order; `holdOpen` keeps the next open's reply until released.
async function drawerPage({ extra = {}, platform = { os: "linux" }, viewport = { width: 1200, height: 800 }, storage = {},
  init, onRoute } = {}) {
  let next = 1;
  const gates = [];
  const fx = {
    get_platform_info: { version: "0.9.1", ...platform },
    get_status: STATUS,
    list_lan_peers: [],
    list_devices: [],
    list_relay_nodes: [],
    get_local_host_capabilities: { available_shells: ["bash"] },
    updater_get_status: { state: "idle" },
    take_pending_deep_link: null,
    get_session_snapshot: (args) => [CONTROL, VIEW, TERMINAL].find((s) => s.session_id === args.sessionId) || null,
    poll_latest_frame: { __stubFrame: [] },
    open_remote_terminal: async (args) => {
      const id = "t" + next++;
      if (gates.length) await gates.shift();
      return { term_id: id, shell_name: args.shell || "bash", remote_os: "linux" };
    },
    write_remote_terminal: null,
    resize_remote_terminal: null,
    close_remote_terminal: null,
    open_quillton_handoff: { launched: true },
    ...extra,
  };
  const p = await openPage(browser, shell.origin, { viewport, onRoute });
  const stub = await installStubShell(p.context, fx);
  await p.context.addInitScript((entries) => {
    if (sessionStorage.getItem("seeded")) return;
    sessionStorage.setItem("seeded", "1");
    for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
  }, storage);
  if (init) await p.context.addInitScript(init);
  await p.page.goto(shell.url);
  await waitUntil(() => stub.commands().includes("take_pending_deep_link"), "start-up");
  const hold = () => {
    let release;
    gates.push(new Promise((r) => (release = r)));
    return () => release();
  };
  return { ...p, stub, hold };
}

const sent = (p, command) => p.stub.calls.filter((c) => c.command === command).map((c) => c.args);
const open = (p, snap, options = { jumpTab: "video" }) =>
  p.page.evaluate(([s, o]) => TarnwickPage.openViewportForSession(s, o), [snap, options]);
const emit = (p, name, payload) => p.stub.emit(p.page, name, payload);
const b64 = (text) => Buffer.from(text, "utf8").toString("base64");
const lastToast = (p) => lastShownToastText(p.page);
const drawer = (p) => p.page.evaluate(() => {
  const v = TarnwickPage.state.vp;
  return { open: v.drawerOpen, tab: v.drawerTab, expanded: v.drawerExpanded, width: v.drawerWidth,
    css: document.getElementById("vpDrawer").style.width, stage: !!document.getElementById("vpStage").offsetParent,
    stored: localStorage.getItem("tw_drawer_width") };
});
// The terminal widget's lines, trailing blanks dropped.
const screenText = (p) => p.page.evaluate(() => {
  const term = TarnwickPage.state.vp.termWidget;
  if (!term) return null;
  const b = term.buffer.active;
  const lines = [];
  for (let i = 0; i < b.length; i++) lines.push(b.getLine(i).translateToString(true));
  while (lines.length && lines[lines.length - 1] === "") lines.pop();
  return lines.join("\n");
});
const termState = (p) => p.page.evaluate(() => {
  const v = TarnwickPage.state.vp;
  return { id: v.termId, opening: v.termOpening, closed: v.termClosed, status: document.getElementById("termStatusText").textContent,
    size: document.getElementById("termSizeLabel").textContent };
});
const liveTerminal = async (p, id) => waitUntil(async () => (await termState(p)).id === id, "terminal " + id);
// The widget parses what it is given a task or more later; once a write issued now is done, every
// earlier one is too.
const parsed = (p) => p.page.evaluate(() => new Promise((r) => TarnwickPage.state.vp.termWidget.write("", r)));
// The page focuses the widget a frame (open) or a task (click) later; keys pressed before that
// would go to the page instead.
const terminalFocus = (p) => waitFocus(p, "#terminalMount");
const clickTerminal = async (p) => {
  await p.page.click("#terminalArea");
  await terminalFocus(p);
};

test("widths: the stored width bounded by the window, the edge drag stops at 380, the files tab widens without storing", async () => {
  const wide = await drawerPage({ storage: { tw_drawer_width: "2000" } });
  await open(wide, CONTROL);
  await wide.page.click("#vpToolTerminal");
  let d = await drawer(wide);
  assert.deepEqual([d.open, d.tab, d.width, d.css], [true, "terminal", 1020, "1020px"]);
  // A drag of the left edge to 300 pixels from the right stops at 380, and is stored.
  const edge = await wide.page.locator("#drawerEdge").boundingBox();
  await wide.page.mouse.move(edge.x + 3, 400);
  await wide.page.mouse.down();
  await wide.page.mouse.move(700, 400);
  await eventually(async () => (await drawer(wide)).width, 500, "the drag to 700");
  await wide.page.mouse.move(900, 400);
  await wide.page.mouse.up();
  await eventually(async () => { const x = await drawer(wide); return [x.width, x.css, x.stored]; }, [380, "380px", "380"],
    "the drag's end");
  // The canvas area follows the drawer.
  assert.equal(await wide.page.evaluate(() => TarnwickPage.state.vp.canvasCssWidth), 1200 - 380);
  wide.assertClean();
  await wide.close();

  const narrow = await drawerPage({ viewport: { width: 450, height: 700 }, storage: { tw_drawer_width: "2000" } });
  await open(narrow, CONTROL);
  await narrow.page.evaluate(() => TarnwickDrawer.openDrawerTab("terminal", { forceOpen: true }));
  assert.equal((await drawer(narrow)).width, 420);
  await narrow.page.evaluate(() => TarnwickDrawer.applyDrawerWidth("wide"));
  assert.equal((await drawer(narrow)).width, 420, "a width that is no number keeps the current one");
  narrow.assertClean();
  await narrow.close();

  const files = await drawerPage({ viewport: { width: 1600, height: 800 }, storage: { tw_drawer_width: "580" } });
  await open(files, CONTROL);
  await files.page.click("#vpToolFiles");
  d = await drawer(files);
  assert.deepEqual([d.tab, d.width, d.css, d.stored], ["files", 760, "760px", "580"]);
  assert.equal(await files.page.evaluate(() => document.getElementById("filesPanes").classList.contains("stacked")), false);
  await files.page.evaluate(() => TarnwickDrawer.applyDrawerWidth(600));
  assert.equal(await files.page.evaluate(() => document.getElementById("filesPanes").classList.contains("stacked")), true);
  files.assertClean();
  await files.close();
});

test("tabs: the viewport's button toggles, the drawer's tab stays, refusals, full width and sessions without a picture", async () => {
  const p = await drawerPage();
  await open(p, CONTROL);
  await p.page.click("#vpToolTerminal");
  assert.deepEqual([(await drawer(p)).open, await p.page.getAttribute("#vpToolTerminal", "aria-pressed")], [true, "true"]);
  await p.page.click("#vpToolTerminal");
  assert.deepEqual([(await drawer(p)).open, await p.page.getAttribute("#vpToolTerminal", "aria-pressed")], [false, "false"]);
  await p.page.click("#vpToolForward");
  // The port-forward tab is drawn in the drawer's pane, and its "back to the picture" closes it.
  assert.equal(await p.page.isVisible("#drawerPaneForward .fwd-tab [data-fwd=submit]"), true);
  await p.page.click("#drawerTabTerminal");
  await p.page.click("#drawerTabTerminal");
  let d = await drawer(p);
  assert.deepEqual([d.open, d.tab], [true, "terminal"]);
  assert.deepEqual(await p.page.evaluate(() => [...document.querySelectorAll("[data-drawer-pane]")].map((x) => x.hidden)),
    [false, true, true]);
  // Full width hides the canvas area; leaving it restores the width.
  await p.page.click("#drawerExpandBtn");
  d = await drawer(p);
  assert.deepEqual([d.expanded, d.stage, await p.page.textContent("#drawerExpandBtn"), await p.page.textContent("#filesExpandBtn")],
    [true, false, "◧ 分屏", "◧ 分屏双栏"]);
  assert.equal(await p.page.isVisible("#drawerEdge"), false);
  await p.page.click("#drawerExpandBtn");
  d = await drawer(p);
  assert.deepEqual([d.expanded, d.stage, d.css, await p.page.textContent("#drawerExpandBtn")], [false, true, "580px", "⤢ 全宽"]);
  await p.page.click("#drawerCloseBtn");
  assert.equal((await drawer(p)).open, false);

  // A view session has no tools.
  await open(p, VIEW);
  await p.page.evaluate(() => TarnwickDrawer.openDrawerTab("terminal", { forceOpen: true }));
  assert.equal(await lastToast(p), "当前「仅观看」模式未授权该工具");
  assert.equal((await drawer(p)).open, false);
  assert.equal(await p.page.isDisabled("#drawerTabFiles"), true);

  // A terminal session opens straight into its terminal at full width; Windows shells offered.
  await open(p, TERMINAL, { jumpTab: "video", preferredShell: "pwsh" });
  d = await drawer(p);
  assert.deepEqual([d.open, d.tab, d.expanded, d.stage], [true, "terminal", true, false]);
  await waitUntil(() => sent(p, "open_remote_terminal").length >= 1, "the open");
  assert.equal(sent(p, "open_remote_terminal").at(-1).shell, "pwsh");
  assert.equal(sent(p, "open_remote_terminal").at(-1).sessionId, "s-term");
  // The no-picture card opens a tool at full width too.
  assert.deepEqual(await p.page.$$eval("#vpWaiting [data-open-tool]", (b) => b.map((x) => x.dataset.openTool)),
    ["terminal", "files", "forward"]);
  p.assertClean();
  await p.close();
});

test("terminal: early output replayed after the reset, the replaced terminal silent, the exit line once, Enter reopens", async () => {
  const p = await drawerPage();
  await open(p, CONTROL);
  const release = p.hold();
  await p.page.click("#vpToolTerminal");
  await waitUntil(async () => (await termState(p)).opening, "the open in flight");
  assert.deepEqual(await termState(p), { id: null, opening: true, closed: false,
    status: "正在启动远端原生 Shell (CH-4)...", size: (await termState(p)).size });
  for (const [term, text, session] of [["t1", "first ", "s-1"], ["t9", "other terminal", "s-1"], ["t1", "second", "s-1"],
    ["t1", "foreign session", "s-2"]]) {
    await emit(p, "tarnwick://pty-data", { session_id: session, term_id: term, data_b64: b64(text), closed: false });
  }
  await emit(p, "tarnwick://pty-data", { session_id: "s-1", term_id: "t1", data_b64: "%%%not base64", closed: false });
  await emit(p, "tarnwick://pty-data", { session_id: "s-1", data_b64: b64("no id") });
  release();
  await liveTerminal(p, "t1");
  await waitUntil(async () => (await screenText(p)) === "first second", "the replayed output");
  assert.equal((await termState(p)).status, "bash (Linux)");

  // Reconnect: the widget is reset, output of the replaced terminal is not shown, early output of
  // the new one is.
  const release2 = p.hold();
  await p.page.click("#termReconnectBtn");
  await waitUntil(async () => sent(p, "close_remote_terminal").length === 1, "the old terminal closed");
  assert.deepEqual(sent(p, "close_remote_terminal")[0], { sessionId: "s-1", termId: "t1" });
  await emit(p, "tarnwick://pty-data", { session_id: "s-1", term_id: "t1", data_b64: b64("late old"), closed: false });
  await emit(p, "tarnwick://pty-data", { session_id: "s-1", term_id: "t2", data_b64: b64("new "), closed: false });
  release2();
  await liveTerminal(p, "t2");
  await emit(p, "tarnwick://pty-data", { session_id: "s-1", term_id: "t2", data_b64: b64("shell$"), closed: false });
  await waitUntil(async () => (await screenText(p)) === "new shell$", "the new terminal's output");

  // The closing event: the grey line once, the status; a second close prints nothing.
  await emit(p, "tarnwick://pty-data", { session_id: "s-1", term_id: "t2", data_b64: b64("bye"), closed: true });
  await emit(p, "tarnwick://pty-data", { session_id: "s-1", term_id: "t2", data_b64: "", closed: true });
  const exit = "[远端进程已退出 — 按 Enter 或点击「重连」启动新终端]";
  await waitUntil(async () => ((await screenText(p)) || "").includes(exit), "the exit line");
  await parsed(p);
  assert.equal((await screenText(p)).split(exit).length, 2, "exactly one exit line");
  assert.deepEqual(await termState(p), { id: null, opening: false, closed: true, status: "bash (Linux) · 已退出",
    size: (await termState(p)).size });
  const exitColour = await p.page.evaluate(() => {
    const b = TarnwickPage.state.vp.termWidget.buffer.active;
    for (let i = 0; i < b.length; i++) {
      const line = b.getLine(i);
      if (line.translateToString(true).startsWith("[远端进程已退出")) return line.getCell(0).getFgColor();
    }
    return null;
  });
  assert.equal(exitColour, 244);

  // Enter in the ended terminal opens a new one with the same shell; typing is no write meanwhile.
  await p.page.selectOption("#termShellSelect", "zsh");
  await liveTerminal(p, "t3");
  await emit(p, "tarnwick://pty-data", { session_id: "s-1", term_id: "t3", data_b64: "", closed: true });
  await waitUntil(async () => (await termState(p)).closed, "t3 ended");
  await clickTerminal(p);
  await p.page.keyboard.press("Enter");
  await liveTerminal(p, "t4");
  await terminalFocus(p);
  assert.deepEqual(sent(p, "open_remote_terminal").map((a) => a.shell), [null, null, "zsh", "zsh"]);
  assert.equal(sent(p, "write_remote_terminal").length, 0);
  await p.page.keyboard.type("ls");
  await waitUntil(async () => sent(p, "write_remote_terminal").length === 2, "the typed keys");
  assert.deepEqual(sent(p, "write_remote_terminal"), [{ sessionId: "s-1", termId: "t4", data: "l" },
    { sessionId: "s-1", termId: "t4", data: "s" }]);
  // Keys typed in the terminal never reach the canvas.
  assert.equal(sent(p, "send_remote_input").length + sent(p, "send_remote_input_batch").length, 0);
  // 10 MiB at once is written, and the terminal is still usable.
  await p.page.evaluate((chunk) => {
    const big = chunk.repeat(10 * 1024 * 1024 / chunk.length);
    window.__TW_BIG = btoa(big);
  }, "x".repeat(1024));
  await p.page.evaluate(() => window.__twStubEmit("tarnwick://pty-data",
    { session_id: "s-1", term_id: "t4", data_b64: window.__TW_BIG, closed: false }));
  await p.page.keyboard.type("q");
  await waitUntil(async () => sent(p, "write_remote_terminal").length === 3, "typing after the flood");
  await screenshot(p.page, "drawer-terminal-stub");
  p.assertClean();
  await p.close();
});

test("terminal: 100 × 28 in a tiny area, fitted size otherwise, font size keys and buttons, Ctrl+C with and without a selection", async () => {
  const tiny = await drawerPage({ viewport: { width: 1200, height: 150 } });
  await open(tiny, CONTROL);
  await tiny.page.click("#vpToolTerminal");
  await liveTerminal(tiny, "t1");
  assert.deepEqual(sent(tiny, "open_remote_terminal")[0], { sessionId: "s-1", cols: 100, rows: 28, shell: null });
  assert.equal((await termState(tiny)).size, "100×28");
  tiny.assertClean();
  await tiny.close();

  const init = () => {
    window.__fontWrites = 0;
    const set = Storage.prototype.setItem;
    Storage.prototype.setItem = function (k, v) {
      if (k === "tw_term_font_size") window.__fontWrites++;
      return set.call(this, k, v);
    };
    window.__copied = [];
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: {
      writeText: async (t) => { window.__copied.push(t); },
      readText: async () => "pasted",
    } });
  };
  const p = await drawerPage({ storage: { tw_term_font_size: "15" }, init });
  await open(p, CONTROL);
  await p.page.click("#vpToolTerminal");
  await liveTerminal(p, "t1");
  const opened = sent(p, "open_remote_terminal")[0];
  const fitted = await p.page.evaluate(() => [TarnwickPage.state.vp.termWidget.cols, TarnwickPage.state.vp.termWidget.rows]);
  assert.deepEqual([opened.cols, opened.rows], fitted);
  assert.ok(fitted[0] > 40 && fitted[1] > 10, JSON.stringify(fitted));
  assert.equal((await termState(p)).size, fitted[0] + "×" + fitted[1]);
  const font = () => p.page.evaluate(() => [TarnwickPage.state.vp.termFontSize,
    TarnwickPage.state.vp.termWidget.options.fontSize, localStorage.getItem("tw_term_font_size"), window.__fontWrites]);
  assert.deepEqual(await font(), [15, 15, "15", 0]);
  await terminalFocus(p);
  await p.page.keyboard.press("Control+0");
  await eventually(font, [13, 13, "13", 1], "Control+0");
  await p.page.keyboard.press("Control+=");
  await eventually(font, [14, 14, "14", 2], "Control+=");
  for (let i = 15; i <= 20; i++) {
    await p.page.click("#termFontUp");
    await eventually(font, [i, i, String(i), i - 12], "A+ to " + i);
  }
  await p.page.click("#termFontUp");
  // A- after the A+ that must change nothing: once its 19 shows, the A+ at 20 has been handled.
  await p.page.click("#termFontDown");
  await eventually(font, [19, 19, "19", 9], "A- to 19, and nothing written by the A+ at 20");
  // The larger font refits: the shell is told the new size.
  await waitUntil(async () => sent(p, "resize_remote_terminal").length > 0, "a resize");
  const cols = await p.page.evaluate(() => TarnwickPage.state.vp.termWidget.cols);
  assert.equal(sent(p, "resize_remote_terminal").at(-1).cols, cols);

  // Ctrl+C without a selection reaches the shell; with one it copies and clears it.
  await emit(p, "tarnwick://pty-data", { session_id: "s-1", term_id: "t1", data_b64: b64("hello world"), closed: false });
  await waitUntil(async () => (await screenText(p)) === "hello world", "output");
  await clickTerminal(p);
  await p.page.keyboard.press("Control+c");
  await waitUntil(async () => sent(p, "write_remote_terminal").length === 1, "the interrupt");
  assert.equal(sent(p, "write_remote_terminal")[0].data, "\u0003");
  await p.page.evaluate(() => TarnwickPage.state.vp.termWidget.select(0, 0, 5));
  await p.page.keyboard.press("Control+c");
  await waitUntil(() => p.page.evaluate(() => window.__copied.length === 1), "the copy");
  assert.deepEqual(await p.page.evaluate(() => [window.__copied[0], TarnwickPage.state.vp.termWidget.hasSelection()]),
    ["hello", false]);
  assert.equal(sent(p, "write_remote_terminal").length, 1);
  await p.page.evaluate(() => TarnwickPage.state.vp.termWidget.select(6, 0, 5));
  await p.page.keyboard.press("Control+Shift+C");
  await waitUntil(() => p.page.evaluate(() => window.__copied.length === 2), "the second copy");
  assert.equal(await p.page.evaluate(() => window.__copied[1]), "world");
  await p.page.keyboard.press("Control+Shift+V");
  await waitUntil(async () => sent(p, "write_remote_terminal").length === 2, "the paste");
  assert.match(sent(p, "write_remote_terminal")[1].data, /pasted/);
  // The Ctrl+C button goes through the same queue.
  await p.page.click("#termCtrlCBtn");
  await waitUntil(async () => sent(p, "write_remote_terminal").length === 3, "the button's interrupt");
  await terminalFocus(p);
  assert.equal(sent(p, "write_remote_terminal")[2].data, "\u0003");
  p.assertClean();
  await p.close();
});

test("a Mac client's keys: Cmd+C copies a selection, Cmd+0 resets the font, Cmd+K clears", async () => {
  const init = () => {
    window.__copied = [];
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: {
      writeText: async (t) => { window.__copied.push(t); }, readText: async () => "" } });
  };
  const p = await drawerPage({ platform: { os: "macos" }, storage: { tw_term_font_size: "17" }, init });
  await open(p, CONTROL);
  await p.page.click("#vpToolTerminal");
  await liveTerminal(p, "t1");
  await emit(p, "tarnwick://pty-data", { session_id: "s-1", term_id: "t1", data_b64: b64("one\r\ntwo\r\nmac text"), closed: false });
  await waitUntil(async () => (await screenText(p)) === "one\ntwo\nmac text", "output");
  await clickTerminal(p);
  await p.page.keyboard.press("Meta+0");
  await eventually(() => p.page.evaluate(() => TarnwickPage.state.vp.termFontSize), 13, "Meta+0");
  await p.page.evaluate(() => TarnwickPage.state.vp.termWidget.select(0, 2, 3));
  await p.page.keyboard.press("Meta+c");
  await waitUntil(() => p.page.evaluate(() => window.__copied.length === 1), "the copy");
  assert.equal(await p.page.evaluate(() => window.__copied[0]), "mac");
  await p.page.keyboard.press("Meta+k");
  // The widget's clear keeps only the line the cursor is on.
  await waitUntil(async () => (await screenText(p)) === "mac text", "cleared");
  // Ctrl+C on a Mac is the shell's.
  await p.page.keyboard.press("Control+c");
  await waitUntil(async () => sent(p, "write_remote_terminal").length === 1, "the interrupt");
  assert.equal(sent(p, "write_remote_terminal")[0].data, "\u0003");
  p.assertClean();
  await p.close();
});

test("writes keep their order under slow replies and skip a terminal no longer held", async () => {
  let inFlight = 0;
  let most = 0;
  let openGate;
  const gate = new Promise((r) => (openGate = r));
  const p = await drawerPage({ extra: {
    write_remote_terminal: async (args) => {
      inFlight++;
      most = Math.max(most, inFlight);
      await new Promise((r) => setTimeout(r, 40));
      if (args.data === "g") await gate;
      inFlight--;
      return null;
    },
  } });
  await open(p, CONTROL);
  await p.page.click("#vpToolTerminal");
  await liveTerminal(p, "t1");
  await clickTerminal(p);
  await p.page.keyboard.type("abcdef");
  await waitUntil(async () => sent(p, "write_remote_terminal").length === 6, "six writes", 10000);
  assert.equal(sent(p, "write_remote_terminal").map((a) => a.data).join(""), "abcdef");
  // "g" is held at the command; "h", "i", "j" wait behind it and are dropped once the terminal
  // they were typed into is no longer held.
  await p.page.keyboard.type("ghij");
  await waitUntil(async () => sent(p, "write_remote_terminal").length === 7, "the held write");
  await p.page.evaluate(() => TarnwickDrawer.closeActiveRemoteTerminal());
  openGate();
  await waitUntil(async () => inFlight === 0, "the held write done");
  // The page's write queue, awaited to its end: every write typed before has been sent or dropped.
  await p.page.evaluate(() => TarnwickPage.state.vp.termWriteQueue);
  assert.equal(sent(p, "write_remote_terminal").map((a) => a.data).join(""), "abcdefg");
  assert.equal(most, 1);
  p.assertClean();
  await p.close();
});

// A write its host never takes (a paste into a shell that does not read, at a host that grants no
// input window) holds up that terminal only: after Reconnect the new terminal gets its keys.
test("a write that never ends holds up only its own terminal", async () => {
  const p = await drawerPage({ extra: {
    write_remote_terminal: async (args) => (args.termId === "t1" ? new Promise(() => {}) : null),
  } });
  await open(p, CONTROL);
  await p.page.click("#vpToolTerminal");
  await liveTerminal(p, "t1");
  await clickTerminal(p);
  await p.page.keyboard.type("ab");
  await waitUntil(async () => sent(p, "write_remote_terminal").length === 1, "the stuck write");
  await p.page.click("#termReconnectBtn");
  await liveTerminal(p, "t2");
  await clickTerminal(p);
  await p.page.keyboard.type("x");
  await waitUntil(async () => sent(p, "write_remote_terminal").some((a) => a.termId === "t2"), "the new terminal's key");
  assert.deepEqual(sent(p, "write_remote_terminal").map((a) => [a.termId, a.data]), [["t1", "a"], ["t2", "x"]]);
  p.assertClean();
  await p.close();
});

test("failures: open errors, a missing widget script, clipboards that refuse, no session for the terminal app", async () => {
  const p = await drawerPage({
    extra: { open_remote_terminal: () => { throw "terminal 7 not found"; } },
    init: () => {
      Object.defineProperty(navigator, "clipboard", { configurable: true, value: {
        writeText: async () => { throw new Error("denied"); }, readText: async () => { throw new Error("denied"); } } });
      document.execCommand = () => false;
    },
  });
  await open(p, CONTROL);
  await p.page.click("#vpToolTerminal");
  await waitUntil(async () => (await lastToast(p)) === "无法打开远端终端: terminal 7 not found", "the failure toast");
  assert.deepEqual(await termState(p), { id: null, opening: false, closed: true, status: "启动失败: terminal 7 not found",
    size: (await termState(p)).size });
  await waitUntil(async () => (await screenText(p)) === "无法启动远端终端: terminal 7 not found", "the red line");
  assert.equal(await p.page.evaluate(() => TarnwickPage.state.vp.termWidget.buffer.active.getLine(0).getCell(0).getFgColor()), 1);
  await p.page.click("#termCopyBtn");
  await eventually(() => lastToast(p), "请先在终端中拖动选中需要复制的文本", "the empty-selection toast");
  await p.page.evaluate(() => TarnwickPage.state.vp.termWidget.selectAll());
  await p.page.click("#termCopyBtn");
  await waitUntil(async () => (await lastToast(p)) === "复制失败，请检查系统剪贴板权限", "the copy failure");
  // Enter retries; now it opens, and a refused clipboard read is a toast.
  p.stub.fixtures.open_remote_terminal = { term_id: "t-ok", shell_name: "bash", remote_os: "linux" };
  await clickTerminal(p);
  await p.page.keyboard.press("Enter");
  await liveTerminal(p, "t-ok");
  await p.page.click("#termPasteBtn");
  await waitUntil(async () => (await lastToast(p)) === "无法读取系统剪贴板，请使用快捷键粘贴", "the paste failure");
  await p.page.evaluate(() => TarnwickPage.closeViewportOverlay(false, true));
  await p.page.evaluate(() => TarnwickDrawer.handleOpenInQuillton(null));
  assert.equal(await lastToast(p), "当前没有活跃的远控会话");
  p.assertClean();
  await p.close();

  const bare = await drawerPage({ onRoute: (route) =>
    new URL(route.request().url()).pathname === "/vendor/xterm.js" ? route.abort() : route.continue() });
  await open(bare, CONTROL);
  await bare.page.click("#vpToolTerminal");
  await eventually(() => lastToast(bare), "终端组件未加载（缺少 /vendor/xterm.js）", "the missing-widget toast");
  assert.equal(sent(bare, "open_remote_terminal").length, 0);
  bare.assertClean();
  await bare.close();
});

test("the terminal-app button sends a direct address only for direct paths", async () => {
  const p = await drawerPage();
  for (const [snap, want] of [[TERMINAL, null], [CONTROL, "192.0.2.7:28418"]]) {
    await open(p, snap);
    if (!(await drawer(p)).open) await p.page.click("#vpToolTerminal");
    await p.page.click("#termQuilltonBtn");
    await waitUntil(async () => sent(p, "open_quillton_handoff").length === (want ? 2 : 1), "the hand-off");
    const req = sent(p, "open_quillton_handoff").at(-1).req;
    assert.deepEqual([req.device_id, req.mode, req.direct_addr], ["111222333", "terminal", want]);
  }
  p.assertClean();
  await p.close();
});

test("terminal output is acknowledged once the widget has written it, in steps; dropped output too", async () => {
  const p = await drawerPage({ extra: { ack_remote_terminal: null } });
  await open(p, CONTROL);
  await p.page.click("#vpToolTerminal");
  await liveTerminal(p, "t1");
  const acks = () => sent(p, "ack_remote_terminal");
  const out = (text) => emit(p, "tarnwick://pty-data", { session_id: "s-1", term_id: "t1", data_b64: b64(text), closed: false });
  // 40 KiB written: below the step, nothing yet; 40 KiB more: one acknowledgement of both.
  await out("a".repeat(40 * 1024));
  await parsed(p);
  await p.stub.barrier(p.page);
  assert.deepEqual(acks(), []);
  await out("b".repeat(40 * 1024));
  await waitUntil(async () => acks().length === 1, "the acknowledgement");
  assert.deepEqual(acks(), [{ sessionId: "s-1", termId: "t1", bytes: 80 * 1024 }]);
  // Output the page cannot decode is acknowledged at once: it must not hold the terminal back.
  await emit(p, "tarnwick://pty-data", { session_id: "s-1", term_id: "t1", data_b64: "@@@@", closed: false });
  await waitUntil(async () => acks().length === 2, "the undecodable output's acknowledgement");
  assert.deepEqual(acks()[1], { sessionId: "s-1", termId: "t1", bytes: 3 });
  p.assertClean();
  await p.close();
});

test("output of terminals the page does not show is acknowledged as it is dropped", async () => {
  const p = await drawerPage({ extra: { ack_remote_terminal: null } });
  await open(p, CONTROL);
  await p.page.click("#vpToolTerminal");
  await liveTerminal(p, "t1");
  const acks = () => sent(p, "ack_remote_terminal");
  const data = (text, closed = false) => ({ data_b64: b64(text), closed });
  // Another session's terminal, a terminal of this session the page does not hold, and the end of
  // one: each piece of output is acknowledged in full; an end without output asks for nothing.
  await emit(p, "tarnwick://pty-data", { session_id: "s-other", term_id: "x1", ...data("a".repeat(1000)) });
  await emit(p, "tarnwick://pty-data", { session_id: "s-1", term_id: "t-old", ...data("b".repeat(70000)) });
  await emit(p, "tarnwick://pty-data", { session_id: "s-1", term_id: "t-old", ...data("", true) });
  await waitUntil(async () => acks().length === 2, "two acknowledgements");
  await p.stub.barrier(p.page);
  assert.deepEqual(acks(), [
    { sessionId: "s-other", termId: "x1", bytes: 1000 },
    { sessionId: "s-1", termId: "t-old", bytes: 70000 },
  ]);
  // None of it reached the widget.
  const shown = await p.page.evaluate(() => {
    const b = TarnwickPage.state.vp.termWidget.buffer.active;
    let text = "";
    for (let i = 0; i < b.length; i += 1) text += b.getLine(i).translateToString(true);
    return text;
  });
  assert.ok(!/aaa|bbb/.test(shown), shown.slice(0, 200));
  p.assertClean();
  await p.close();
});
