// The viewport over real engines: tarnwick-test-host serves a private Xvfb on which
// tarnwick-x-probe shows four coloured quadrants and logs the input it receives; the development
// shell's engine is the viewer, driven by the page through its bridge on loopback.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { spawn } from "node:child_process";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { BUILD_DIR, lastShownToastText, launchBrowser, openPage, screenshot } from "./support/browser.mjs";
import { startDevshell } from "./support/devshell.mjs";
import { waitUntil } from "./support/stub-page.mjs";

const SHIM = readFileSync(new URL("./support/devshell-shim.js", import.meta.url), "utf8");
const HOST = join(BUILD_DIR, "tests/support/tarnwick-test-host");
const PROBE = join(BUILD_DIR, "tests/support/tarnwick-x-probe");
const missing = !existsSync("/usr/bin/Xvfb") ? "Xvfb is missing"
  : !existsSync(HOST) || !existsSync(PROBE) ? "tarnwick-test-host or tarnwick-x-probe is not built" : null;

// A child whose standard output is JSON lines, kept in order; `next(pred)` waits for a line
// after those already taken.
function jsonChild(cmd, args, opts = {}) {
  const child = spawn(cmd, args, { stdio: ["pipe", "pipe", "pipe"], ...opts });
  const lines = [];
  const waiters = new Set();
  let stderr = "";
  child.stderr.on("data", (d) => (stderr = (stderr + d).slice(-20000)));
  createInterface({ input: child.stdout }).on("line", (line) => {
    try {
      lines.push(JSON.parse(line));
    } catch (_) {
      return;
    }
    for (const w of [...waiters]) w();
  });
  const exited = new Promise((r) => child.on("exit", r));
  return {
    child,
    lines,
    send: (text) => child.stdin.write(text + "\n"),
    stderr: () => stderr,
    // The first line from index `from` on that `pred` accepts.
    wait(pred, what, from = 0, ms = 20000) {
      return new Promise((resolve, reject) => {
        const check = () => {
          const i = lines.findIndex((l, k) => k >= from && pred(l));
          if (i < 0) return false;
          waiters.delete(check);
          clearTimeout(timer);
          resolve(lines[i]);
          return true;
        };
        const timer = setTimeout(() => {
          waiters.delete(check);
          reject(new Error("timed out waiting for " + what + "; stderr: " + stderr.slice(-2000)));
        }, ms);
        waiters.add(check);
        check();
      });
    },
    async stop() {
      child.stdin.end();
      child.kill("SIGTERM");
      await exited;
    },
  };
}

let browser;
let xvfb;
let display;
let probe;
let host;
let ready;
let shell;
before(async () => {
  if (missing) return;
  xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "800x600x24", "-nolisten", "tcp"],
    { stdio: ["ignore", "ignore", "ignore", "pipe"] });
  display = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("Xvfb did not start")), 90000);  // as in support/test-host.mjs
    createInterface({ input: xvfb.stdio[3] }).once("line", (l) => {
      clearTimeout(timer);
      resolve(":" + l.trim());
    });
  });
  probe = jsonChild(PROBE, ["--display", display]);
  await probe.wait((l) => l.ev === "ready", "the probe's window");
  host = jsonChild(HOST, ["--display", display]);
  ready = await host.wait((l) => typeof l.port === "number", "tarnwick-test-host");
  [browser, shell] = await Promise.all([launchBrowser(), startDevshell()]);
});
after(async () => {
  await Promise.all([browser?.close(), shell?.stop(), host?.stop(), probe?.stop()]);
  xvfb?.kill("SIGTERM");
});


// The host's credentials now (each connect rotates them) and its sessions as it sees them.
async function hostStatus(h = host) {
  const from = h.lines.length;
  h.send("status");
  return h.wait((l) => Array.isArray(l.sessions), "the host's status", from);
}
const hostSessions = async () => (await hostStatus()).sessions;

async function pointerAtHost() {
  const from = probe.lines.length;
  probe.send("pointer");
  return probe.wait((l) => l.ev === "pointer", "the pointer", from);
}

const near = (a, b, tol) => a.every((v, i) => Math.abs(v - b[i]) <= tol);
const pixel = (page, x, y) => page.evaluate(([x, y]) =>
  Array.from(document.getElementById("remoteCanvas").getContext("2d").getImageData(x, y, 1, 1).data.slice(0, 3)), [x, y]);
const lastToast = (page) => lastShownToastText(page);
const QUADRANTS = [[220, 40, 40], [40, 200, 60], [40, 80, 220], [230, 200, 40]];
const TOOLBAR = 44;

async function connectedPage(mode) {
  const p = await openPage(browser, shell.origin, { viewport: { width: 1280, height: 800 + TOOLBAR } });
  await p.context.addInitScript({ content: `window.__TW_DEVSHELL_WS__ = ${JSON.stringify(shell.ws)};\n${SHIM}` });
  await p.page.goto(shell.url);
  await p.page.waitForFunction(() => window.__TW_DEVSHELL_CALLS__ && window.__TW_DEVSHELL_CALLS__.includes("take_pending_deep_link"));
  const now = await hostStatus();
  const snap = await p.page.evaluate(async ([target, code, password, mode]) => {
    const s = await KeloIPC.connectSession({ target, passcode: code, temp_password: password, mode,
      preset: "balanced60", keymap_mode: "smart_cross_platform" });
    TarnwickPage.openViewportForSession(s, { jumpTab: "video" });
    return s;
  }, ["127.0.0.1:" + ready.port, now.code, now.password, mode]);
  await p.page.waitForFunction(() => TarnwickPage.state.vp.lastDrawnFrameId > 0, null, { timeout: 20000 });
  return { ...p, snap };
}

test("a control session: the host's picture letterboxed, input at the mapped pixels, quality, hide, disconnect", async (t) => {
  if (missing) return t.skip(missing);
  const p = await connectedPage("control");
  const { page } = p;
  // A failure leaves no session behind for the next test.
  t.after(() => page.evaluate(() => KeloIPC.disconnectSessions(null)).catch(() => {}));
  // 800 × 600 in a 1280 × 800 area: 1067 × 800 at (106, 0).
  const geom = await page.evaluate(() => TarnwickPage.state.vp.lastDrawGeom);
  assert.deepEqual(geom, { cw: 1280, ch: 800, dx: 106, dy: 0, dw: 1067, dh: 800 });
  const at = (nx, ny) => [Math.round(geom.dx + nx * geom.dw), Math.round(geom.dy + ny * geom.dh)];
  const spots = [[0.25, 0.25], [0.75, 0.25], [0.25, 0.75], [0.75, 0.75]];
  for (let i = 0; i < 4; i++) {
    const got = await pixel(page, ...at(...spots[i]));
    assert.ok(near(got, QUADRANTS[i], 24), "quadrant " + i + ": " + got);
  }
  assert.ok(near(await pixel(page, 50, 400), [5, 9, 14], 2), "the left bar");
  assert.ok(near(await pixel(page, 1230, 400), [5, 9, 14], 2), "the right bar");
  await screenshot(page, "viewport-real-host");
  await page.click("#vpStatsPill");
  await waitUntil(async () => (await page.$$eval("#vpStatsPopover dd", (d) => d.length)) === 7, "the pop-over");
  assert.match(await page.textContent("#vpStatsText"), /^LAN · [\d.]+ms · \d+fps$/);
  await waitUntil(async () => (await page.textContent("#vpStatsPopover [data-stat=分辨率]")) === "800×600",
    "the resolution in the pop-over");
  await screenshot(page, "viewport-real-stats");
  await page.keyboard.press("Escape");

  // The pointer lands on the host pixel the canvas point maps to.
  const [x1, y1] = at(0.25, 0.5);
  await page.mouse.move(x1, y1 + TOOLBAR);
  await waitUntil(async () => {
    const ptr = await pointerAtHost();
    return Math.abs(ptr.x - 200) <= 2 && Math.abs(ptr.y - 300) <= 2;
  }, "the pointer at (200, 300)");

  // Clicks: left on the top right quadrant, right on the bottom left one.
  let from = probe.lines.length;
  const [x2, y2] = at(0.75, 0.25);
  await page.mouse.click(x2, y2 + TOOLBAR);
  const press = await probe.wait((l) => l.ev === "press", "the left press", from);
  await probe.wait((l) => l.ev === "release" && l.button === 1, "the left release", from);
  assert.equal(press.button, 1);
  assert.ok(Math.abs(press.x - 600) <= 2 && Math.abs(press.y - 150) <= 2, JSON.stringify(press));
  from = probe.lines.length;
  const [x3, y3] = at(0.125, 0.875);
  await page.mouse.click(x3, y3 + TOOLBAR, { button: "right" });
  const right = await probe.wait((l) => l.ev === "press", "the right press", from);
  assert.equal(right.button, 3);
  assert.ok(Math.abs(right.x - 100) <= 2 && Math.abs(right.y - 525) <= 2, JSON.stringify(right));

  // A wheel turn down arrives as button 5, up as button 4.
  from = probe.lines.length;
  await page.mouse.wheel(0, 120);
  await probe.wait((l) => l.ev === "press" && l.button === 5, "button 5", from);
  from = probe.lines.length;
  await page.mouse.wheel(0, -40);
  await probe.wait((l) => l.ev === "press" && l.button === 4, "button 4", from);

  // Typed text reaches the X client that has the focus.
  from = probe.lines.length;
  await page.keyboard.type("hi");
  await probe.wait((l) => l.ev === "key" && l.text === "i", "the typed text", from);
  assert.deepEqual(probe.lines.slice(from).filter((l) => l.ev === "key").map((l) => l.text), ["h", "i"]);

  // A change on the host's screen reaches the canvas.
  probe.send("fill 40 200 200");
  await waitUntil(async () => near(await pixel(page, 640, 400), [40, 200, 200], 24), "the repainted screen");
  probe.send("quadrants");
  await waitUntil(async () => near(await pixel(page, ...at(0.25, 0.25)), QUADRANTS[0], 24), "the quadrants again");

  // Quality: the toast, then the host's session has the preset.
  await page.selectOption("#vpQuality", "lossless_text444");
  await waitUntil(async () => (await lastToast(page)) === "已切换实时画质", "the quality toast");
  await waitUntil(async () => (await hostSessions()).some((s) => s.preset === "lossless_text444"), "the preset at the host");

  // Hidden, the session stays; the sidebar entry opens it again with its picture and generation.
  const gen = await page.evaluate(() => TarnwickPage.state.vp.sessionGen);
  await page.click("#vpHideBtn");
  assert.equal(await page.isVisible("#viewportOverlay"), false);
  assert.equal((await hostSessions()).length, 1);
  await page.evaluate(() => TarnwickPage.refreshStatus());
  await page.click(`#remoteSessionList [data-session-id="${p.snap.session_id}"]`);
  await page.waitForSelector("#viewportOverlay:not([hidden])");
  assert.equal(await page.evaluate(() => TarnwickPage.state.vp.sessionGen), gen);
  assert.ok(near(await pixel(page, ...at(0.25, 0.25)), QUADRANTS[0], 24), "the picture kept");

  // "断开" ends the session at the host.
  await page.click("#vpDisconnectBtn");
  await waitUntil(async () => (await lastToast(page)) === "已断开远控连接", "the disconnect toast");
  await waitUntil(async () => (await hostSessions()).length === 0, "the host's session ended");
  p.assertClean();
  await p.close();
});

// Keys typed into the picture, in order, as the X client on the host received them (from `from`).
const typedAtHost = (from) => probe.lines.slice(from).filter((l) => l.ev === "key").map((l) => l.text).join("");
const waitTyped = (from, text, what) =>
  waitUntil(() => typedAtHost(from).endsWith(text), what + ": " + JSON.stringify(text)).catch((e) => {
    throw new Error(e.message + "; the host got " + JSON.stringify(typedAtHost(from)));
  });

test("keys reach the host right after a keyboard connect, after every drawer and popover closes, and not after Ctrl+Alt+Home", async (t) => {
  if (missing) return t.skip(missing);
  const p = await openPage(browser, shell.origin, { viewport: { width: 1280, height: 800 } });
  t.after(() => p.page.evaluate(() => KeloIPC.disconnectSessions(null)).catch(() => {}));
  const { page } = p;
  await p.context.addInitScript({ content: `window.__TW_DEVSHELL_WS__ = ${JSON.stringify(shell.ws)};\n${SHIM}` });
  await page.goto(shell.url);
  await page.waitForFunction(() => window.__TW_DEVSHELL_CALLS__ && window.__TW_DEVSHELL_CALLS__.includes("take_pending_deep_link"));
  // The direct form, typed and sent with Enter in the password field.
  const now = await hostStatus();
  await page.evaluate(() => (document.getElementById("directSection").open = true));
  await page.selectOption("#connectMode", "control");
  await page.fill("#directTarget", "127.0.0.1:" + ready.port);
  await page.fill("#directCode", now.code);
  await page.focus("#directPassword");
  await page.keyboard.type(now.password);
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === "remoteCanvas", null, { timeout: 20000 });
  let from = probe.lines.length;
  await page.keyboard.type("ok");
  await waitTyped(from, "ok", "the keys typed right after the connect");

  const closes = [
    ["#vpToolTerminal", () => page.click("#drawerCloseBtn")],
    ["#vpToolFiles", () => page.click("#vpToolFiles")],
    ["#vpToolForward", async () => {
      await page.focus("#drawerCloseBtn");
      await page.keyboard.press("Enter");
    }],
  ];
  for (const [tool, close] of closes) {
    await page.click(tool);
    await page.waitForSelector("#vpDrawer:not([hidden])");
    await close();
    await page.waitForSelector("#vpDrawer", { state: "hidden" });
    from = probe.lines.length;
    await page.keyboard.type("d");
    await waitTyped(from, "d", "a key after " + tool + "'s drawer closed");
  }
  await page.click("#vpStatsPill");
  await page.waitForSelector("#vpStatsPopover.open");
  await page.keyboard.press("Escape");
  from = probe.lines.length;
  await page.keyboard.type("p");
  await waitTyped(from, "p", "a key after the popover closed");

  // Ctrl+Alt+Home leaves the picture: what is typed next stays in the page, until a click puts
  // the focus back in the picture (the host then gets only what came after).
  await page.keyboard.press("Control+Alt+Home");
  assert.equal(await page.evaluate(() => !!document.activeElement.closest(".vp-toolbar")), true);
  from = probe.lines.length;
  await page.keyboard.type("x");
  await page.click("#remoteCanvas", { position: { x: 5, y: 5 } });
  await page.keyboard.type("y");
  await waitTyped(from, "y", "the key after the click");
  assert.equal(typedAtHost(from), "y", "nothing typed in the toolbar reached the host");
  await screenshot(page, "viewport-real-keys");
  await page.click("#vpDisconnectBtn");
  await waitUntil(async () => (await hostSessions()).length === 0, "the host's session ended");
  p.assertClean();
  await p.close();
});

// The focused element: whether it is in the drawer, the terminal or the toolbar, and its id.
const focusAt = (page) => page.evaluate(() => {
  const e = document.activeElement;
  return { id: e.id, drawer: !!e.closest("#vpDrawer"), terminal: !!e.closest("#terminalArea"), toolbar: !!e.closest(".vp-toolbar") };
});

test("the drawers by keyboard alone: Enter on a tool hands it the focus, Tab goes round inside, Escape back, and no key reaches the host meanwhile", async (t) => {
  if (missing) return t.skip(missing);
  const p = await openPage(browser, shell.origin, { viewport: { width: 1280, height: 800 } });
  t.after(() => p.page.evaluate(() => KeloIPC.disconnectSessions(null)).catch(() => {}));
  const { page } = p;
  await p.context.addInitScript({ content: `window.__TW_DEVSHELL_WS__ = ${JSON.stringify(shell.ws)};\n${SHIM}` });
  await page.goto(shell.url);
  await page.waitForFunction(() => window.__TW_DEVSHELL_CALLS__ && window.__TW_DEVSHELL_CALLS__.includes("take_pending_deep_link"));
  const now = await hostStatus();
  await page.evaluate(() => (document.getElementById("directSection").open = true));
  await page.selectOption("#connectMode", "control");
  await page.fill("#directTarget", "127.0.0.1:" + ready.port);
  await page.fill("#directCode", now.code);
  await page.focus("#directPassword");
  await page.keyboard.type(now.password);
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === "remoteCanvas", null, { timeout: 20000 });

  const toTool = async (id) => {
    await page.keyboard.press("Control+Alt+Home");
    for (let i = 0; i < 20 && (await focusAt(page)).id !== id; i++) await page.keyboard.press("Tab");
    assert.equal((await focusAt(page)).id, id);
  };
  // The files drawer: the focus inside within a second of the Enter; then twice round its
  // controls by Tab, and back by Shift+Tab.
  await toTool("vpToolFiles");
  const from = probe.lines.length;
  const pressed = performance.now();
  await page.keyboard.press("Enter");
  await waitUntil(async () => (await focusAt(page)).drawer, "the focus in the files drawer");
  t.diagnostic("the focus in the files drawer " + Math.round(performance.now() - pressed) + " ms after the Enter");
  // Both panes listed: no control comes or goes while Tab goes round.
  await waitUntil(() => page.evaluate(() => TarnwickPage.state.vp.localLoaded && TarnwickPage.state.vp.remoteLoaded), "both file panes");
  const count = await page.evaluate(() => [...document.querySelectorAll("#vpDrawer button, #vpDrawer input, #vpDrawer select, #vpDrawer [tabindex]")]
    .filter((el) => !el.disabled && el.tabIndex >= 0 && el.getClientRects().length > 0).length);
  const visited = new Set();
  for (let i = 0; i < 2 * count; i++) {
    await page.keyboard.press(i < count + 2 ? "Tab" : "Shift+Tab");
    const at = await focusAt(page);
    assert.equal(at.drawer, true, "Tab " + (i + 1) + " left the drawer: " + JSON.stringify(at));
    visited.add(await page.evaluate(() => [...document.querySelectorAll("#vpDrawer *")].indexOf(document.activeElement)));
  }
  assert.equal(visited.size, count, "every control of the drawer visited");
  await screenshot(page, "viewport-real-files-drawer-by-keyboard");
  await page.keyboard.press("Escape");
  assert.deepEqual(await focusAt(page), { id: "vpToolFiles", drawer: false, terminal: false, toolbar: true });

  // The terminal: Enter puts the focus in it; the leave combination, then Tab along the toolbar,
  // reaches its controls, the terminal last.
  await page.keyboard.press("Shift+Tab");
  assert.equal((await focusAt(page)).id, "vpToolTerminal");
  await page.keyboard.press("Enter");
  await waitUntil(async () => (await focusAt(page)).terminal, "the focus in the terminal");
  await page.keyboard.press("Control+Alt+Home");
  const stops = [];
  for (let i = 0; i < 40 && !(await focusAt(page)).terminal; i++) {
    await page.keyboard.press("Tab");
    const at = await focusAt(page);
    if (at.drawer && !at.terminal) stops.push(at.id);
  }
  assert.deepEqual(stops, ["drawerTabTerminal", "drawerExpandBtn", "drawerCloseBtn", "termShellSelect", "termQuilltonBtn", "termCopyBtn",
    "termPasteBtn", "termFontDown", "termFontUp", "termCtrlCBtn", "termClearBtn", "termReconnectBtn"]);
  await page.keyboard.press("Control+Alt+Home");
  while (!(await focusAt(page)).drawer) await page.keyboard.press("Tab");
  await page.keyboard.press("Escape");
  assert.equal(await page.isVisible("#vpDrawer"), false);
  assert.notEqual(await page.evaluate(() => document.activeElement === document.body), true);
  // Nothing of all this reached the host; Escape on the toolbar returns to the picture.
  assert.equal(typedAtHost(from), "");
  await page.keyboard.press("Control+Alt+Home");
  await page.keyboard.press("Escape");
  assert.equal((await focusAt(page)).id, "remoteCanvas");
  await page.keyboard.type("e");
  await waitTyped(from, "e", "the key after Escape on the toolbar");
  assert.equal(typedAtHost(from), "e");
  await page.click("#vpDisconnectBtn");
  await waitUntil(async () => (await hostSessions()).length === 0, "the host's session ended");
  p.assertClean();
  await p.close();
});

test("a view session of the same host shows its picture and injects nothing", async (t) => {
  if (missing) return t.skip(missing);
  const p = await connectedPage("view");
  const { page } = p;
  await waitUntil(async () => near(await pixel(page, 373, 200), QUADRANTS[0], 24), "the picture");
  const before = await pointerAtHost();
  const from = probe.lines.length;
  await page.mouse.move(900, 600);
  await page.mouse.click(900, 600);
  await page.mouse.wheel(0, 200);
  await page.keyboard.type("xyz");
  // The pointer never moves and no event reaches the X client, while the view keeps running.
  const frames = await page.evaluate(() => TarnwickPage.state.vp.lastFrameId);
  await new Promise((r) => setTimeout(r, 1500));
  const afterPtr = await pointerAtHost();
  assert.deepEqual([afterPtr.x, afterPtr.y], [before.x, before.y]);
  assert.deepEqual(probe.lines.slice(from).filter((l) => l.ev !== "pointer"), []);
  assert.ok((await page.evaluate(() => TarnwickPage.state.vp.lastFrameId)) >= frames);
  assert.deepEqual((await hostSessions()).map((s) => s.mode), ["view"]);
  await page.click("#vpDisconnectBtn");
  await waitUntil(async () => (await hostSessions()).length === 0, "the host's session ended");
  p.assertClean();
  await p.close();
});

// The widget's lines, trailing blanks dropped.
const termLines = (page) => page.evaluate(() => {
  const term = TarnwickPage.state.vp.termWidget;
  if (!term) return [];
  const b = term.buffer.active;
  const lines = [];
  for (let i = 0; i < b.length; i++) lines.push(b.getLine(i).translateToString(true).trimEnd());
  return lines;
});
const terminalFocused = (page) => () => page.evaluate(() => document.getElementById("terminalMount").contains(document.activeElement));
const termSize = (page) => page.evaluate(() => [TarnwickPage.state.vp.termWidget.rows, TarnwickPage.state.vp.termWidget.cols]);

test("a terminal session: the shell's output, its size following the drawer, exit and a new shell", async (t) => {
  if (missing) return t.skip(missing);
  // A host running as root opens shells only as the desktop's logged-in user, and a test machine
  // has none: as root, this host runs as nobody, whose shell the session asks for by name.
  const asRoot = process.getuid && process.getuid() === 0;
  const termHost = jsonChild(HOST, ["--display", display], {
    ...(asRoot ? { uid: 65534, gid: 65534 } : {}),
    env: { ...process.env, HOME: tmpdir(), SHELL: "/bin/bash" },
  });
  t.after(() => termHost.stop());
  const termReady = await termHost.wait((l) => typeof l.port === "number", "the terminal host");
  const p = await openPage(browser, shell.origin, { viewport: { width: 1280, height: 800 } });
  t.after(() => p.page.evaluate(() => KeloIPC.disconnectSessions(null)).catch(() => {}));
  const { page } = p;
  await p.context.addInitScript({ content: `window.__TW_DEVSHELL_WS__ = ${JSON.stringify(shell.ws)};\n${SHIM}` });
  await page.goto(shell.url);
  await page.waitForFunction(() => window.__TW_DEVSHELL_CALLS__ && window.__TW_DEVSHELL_CALLS__.includes("take_pending_deep_link"));
  await page.evaluate(async ([target, code, password]) => {
    const s = await KeloIPC.connectSession({ target, passcode: code, temp_password: password, mode: "terminal",
      preset: "balanced60", keymap_mode: "smart_cross_platform" });
    TarnwickPage.openViewportForSession(s, { jumpTab: "video", preferredShell: "bash" });
  }, ["127.0.0.1:" + termReady.port, termReady.code, termReady.password]);
  // A terminal session opens straight into its shell at full width.
  await waitUntil(() => page.evaluate(() => !!TarnwickPage.state.vp.termId), "the shell").catch(async (e) => {
    throw new Error(e.message + JSON.stringify(await page.evaluate(() => [document.getElementById("termStatusText").textContent,
      [...document.querySelectorAll(".toast-text")].map((x) => x.textContent), window.__TW_DEVSHELL_CALLS__.slice(-10)])));
  });
  assert.deepEqual(await page.evaluate(() => [TarnwickPage.state.vp.drawerExpanded, document.getElementById("termStatusDot").dataset.kind]),
    [true, "live"]);
  const run = async (command, doneWhen, what) => {
    // The widget takes the focus a frame after the shell opens (or a task after a click): keys
    // typed before then go to the overlay, as they would for a person typing that fast.
    await waitUntil(terminalFocused(page), "the terminal's focus");
    await page.keyboard.type(command + "\n");
    await waitUntil(async () => doneWhen(await termLines(page)), what).catch(async (e) => {
      throw new Error(e.message + "; the terminal shows " + JSON.stringify((await termLines(page)).filter(Boolean)));
    });
  };
  await run("echo hi", (lines) => lines.includes("hi"), "hi");
  // The shell's size is the widget's fitted size, and follows the drawer when it leaves full width.
  let size = await termSize(page);
  await run("stty size", (lines) => lines.includes(size.join(" ")), "stty size " + size.join(" "));
  await page.click("#drawerExpandBtn");
  await waitUntil(async () => (await termSize(page))[1] !== size[1], "a narrower terminal");
  size = await termSize(page);
  assert.equal(await page.textContent("#termSizeLabel"), size[1] + "×" + size[0]);
  await page.click("#terminalArea");
  await run("clear; stty size", (lines) => lines.includes(size.join(" ")), "stty size " + size.join(" "));
  await screenshot(page, "drawer-terminal-real");

  // exit: the grey line and the ended state; Enter opens a new shell that answers.
  const first = await page.evaluate(() => TarnwickPage.state.vp.termId);
  await run("exit", (lines) => lines.some((l) => l.startsWith("[远端进程已退出")), "the exit line");
  assert.equal(await page.evaluate(() => TarnwickPage.state.vp.termClosed), true);
  await page.keyboard.press("Enter");
  await page.waitForFunction((old) => TarnwickPage.state.vp.termId && TarnwickPage.state.vp.termId !== old, first,
    { timeout: 20000 });
  await run("echo again", (lines) => lines.includes("again"), "again");
  p.assertClean();
  await p.close();
});
