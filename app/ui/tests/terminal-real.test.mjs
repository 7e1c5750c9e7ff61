// The drawer's terminal over real engines: the development shell's engine is the viewer, driven by
// the page on loopback, and tarnwick-test-host runs the shell. A flood of numbered lines reaches the
// widget whole and in order while the page keeps answering, and Ctrl-C in a flood of `yes` brings
// the prompt back after a bounded backlog (the page acknowledges what its widget has written, and
// nothing more is sent while it is behind).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { launchBrowser, openPage, screenshot } from "./support/browser.mjs";
import { startDevshell } from "./support/devshell.mjs";
import { waitUntil } from "./support/stub-page.mjs";
import { startTestHost, testHostMissing } from "./support/test-host.mjs";

const SHIM = readFileSync(new URL("./support/devshell-shim.js", import.meta.url), "utf8");

const LAST = Number(process.env.TW_TERM_LINES || 3000000);

let browser;
let shell;
before(async () => {
  if (testHostMissing()) return;
  [browser, shell] = await Promise.all([launchBrowser(), startDevshell()]);
});
after(async () => {
  await Promise.all([browser?.close(), shell?.stop()]);
});

// A host of the test's own (each connect changes its credentials). As root it runs as nobody: a
// host running as root opens shells only as the desktop's logged-in user, and a test machine has
// none.
async function terminalHost(t) {
  const asRoot = process.getuid && process.getuid() === 0;
  const host = await startTestHost({ env: { HOME: tmpdir(), SHELL: "/bin/bash" },
    user: asRoot ? { uid: 65534, gid: 65534 } : null });
  t.after(() => host.stop());
  return host;
}

// Everything the page hands to the widget, checked as it goes: after the line BEGIN, the numbers
// 1, 2, 3, ... one per line until END. Also a heartbeat: the longest gap between timer ticks.
function instrument() {
  const vp = TarnwickPage.state.vp;
  const term = vp.termWidget;
  const probe = (window.__twTerm = { bytes: 0, text: "", begun: false, next: 1, bad: null, ended: false, maxGap: 0 });
  const write = term.write.bind(term);
  const decoder = new TextDecoder();
  let line = "";
  term.write = (data, cb) => {
    const chunk = typeof data === "string" ? data : decoder.decode(data, { stream: true });
    probe.bytes += typeof data === "string" ? data.length : data.length;
    probe.text = (probe.text + chunk).slice(-64);
    for (const ch of chunk) {
      if (ch === "\r") continue;
      if (ch !== "\n") {
        line += ch;
        continue;
      }
      if (!probe.begun) {
        probe.begun = line.endsWith("BEGIN");
      } else if (!probe.ended && probe.bad === null) {
        if (line === "END") probe.ended = true;
        else if (line === String(probe.next)) probe.next += 1;
        else probe.bad = "expected " + probe.next + ", got " + JSON.stringify(line.slice(0, 40));
      }
      line = "";
    }
    return write(data, cb);
  };
  let last = performance.now();
  setInterval(() => {
    const now = performance.now();
    probe.maxGap = Math.max(probe.maxGap, now - last);
    last = now;
  }, 20);
}

const probe = (page) => page.evaluate(() => {
  const { bytes, text, begun, next, bad, ended, maxGap } = window.__twTerm;
  return { bytes, text, begun, next, bad, ended, maxGap };
});
// The widget's cursor line, as shown.
const cursorLine = (page) => page.evaluate(() => {
  const b = TarnwickPage.state.vp.termWidget.buffer.active;
  return b.getLine(b.baseY + b.cursorY).translateToString(true);
});

async function terminalPage(host) {
  const p = await openPage(browser, shell.origin, { viewport: { width: 1280, height: 800 } });
  await p.context.addInitScript({ content: `window.__TW_DEVSHELL_WS__ = ${JSON.stringify(shell.ws)};\n${SHIM}` });
  await p.page.goto(shell.url);
  await p.page.waitForFunction(() => window.__TW_DEVSHELL_CALLS__ && window.__TW_DEVSHELL_CALLS__.includes("take_pending_deep_link"));
  await p.page.evaluate(async ([target, code, password]) => {
    const s = await KeloIPC.connectSession({ target, passcode: code, temp_password: password, mode: "terminal",
      preset: "balanced60", keymap_mode: "smart_cross_platform" });
    TarnwickPage.openViewportForSession(s, { jumpTab: "video", preferredShell: "bash" });
  }, ["127.0.0.1:" + host.port, host.code, host.password]);
  await waitUntil(() => p.page.evaluate(() => !!TarnwickPage.state.vp.termId), "the shell", 60000);
  await p.page.evaluate(instrument);
  await p.page.click("#terminalArea");
  // The click gives the widget the focus a task later; keys typed before then are not the shell's.
  await waitUntil(() => p.page.evaluate(() => document.getElementById("terminalMount").contains(document.activeElement)), "the terminal's focus");
  // The prompt written in octal, so that the echoed command line never shows it.
  await p.page.keyboard.type("PS1=$(printf '\\120S1> ')\n");
  await waitUntil(async () => (await cursorLine(p.page)).startsWith("PS1> "), "the prompt", 30000);
  return p;
}

test("seq 1 3000000 reaches the terminal whole and in order while the page keeps answering", async (t) => {
  if (testHostMissing()) return t.skip(testHostMissing());
  const p = await terminalPage(await terminalHost(t));
  const { page } = p;
  t.after(() => page.evaluate(() => KeloIPC.disconnectSessions(null)).catch(() => {}));
  const started = performance.now();
  await page.keyboard.type(`stty -echo; printf '\\102EGIN\\n'; seq 1 ${LAST}; printf '\\105ND\\n'\n`);
  // Meanwhile the page answers: round trips into it stay short, and a button works.
  let slowest = 0;
  let clicked = false;
  let seen = null;
  await waitUntil(async () => {
    const before = performance.now();
    const now = (seen = await probe(page));
    slowest = Math.max(slowest, performance.now() - before);
    if (!clicked && now.next > LAST / 10) {
      clicked = true;
      const size = await page.evaluate(() => TarnwickPage.state.vp.termFontSize);
      await page.click("#termFontUp");
      await waitUntil(() => page.evaluate((s) => TarnwickPage.state.vp.termFontSize === s + 1, size), "a larger font during the flood", 10000);
    }
    if (now.bad) throw new Error("out of order: " + now.bad);
    return now.ended;
  }, "END after " + LAST + " lines", 240000).catch((e) => {
    throw new Error(e.message + "; the page has " + JSON.stringify(seen));
  });
  const took = performance.now() - started;
  const end = await probe(page);
  assert.equal(end.bad, null);
  assert.equal(end.next, LAST + 1);
  assert.ok(clicked, "the button was tried during the flood");
  // Generous bounds: the machine is shared and the build unoptimised.
  assert.ok(slowest < 5000, "round trip into the page " + slowest + " ms");
  assert.ok(end.maxGap < 5000, "longest pause of the page's timers " + end.maxGap + " ms");
  t.diagnostic(`${end.bytes} bytes in ${Math.round(took)} ms; slowest round trip ${Math.round(slowest)} ms, longest timer gap ${Math.round(end.maxGap)} ms`);
  // The shell answers afterwards.
  await page.keyboard.type("stty echo; echo af''ter\n");
  await waitUntil(async () => (await probe(page)).text.includes("after\r\n"), "the shell after the flood", 30000);
  await screenshot(page, "terminal-after-flood");
  p.assertClean();
  await p.close();
});

test("Ctrl-C in a flood of yes brings the prompt back after a bounded backlog", async (t) => {
  if (testHostMissing()) return t.skip(testHostMissing());
  const p = await terminalPage(await terminalHost(t));
  const { page } = p;
  t.after(() => page.evaluate(() => KeloIPC.disconnectSessions(null)).catch(() => {}));
  await page.keyboard.type("yes\n");
  // Everything between the shell and the widget fills.
  await waitUntil(async () => (await probe(page)).bytes > 4 << 20, "4 MiB of y", 60000);
  await new Promise((r) => setTimeout(r, 1000));
  const before = (await probe(page)).bytes;
  const pressed = performance.now();
  await page.keyboard.press("Control+C");
  await waitUntil(async () => (await cursorLine(page)).startsWith("PS1> "), "the prompt after Ctrl-C", 60000);
  const took = performance.now() - pressed;
  const behind = (await probe(page)).bytes - before;
  t.diagnostic(`prompt ${Math.round(took)} ms after Ctrl-C, behind ${behind} bytes`);
  // What may wait: the host's channels (1 MiB), the stream (about 1 MiB of output in its 4 MiB of
  // frames), the viewer's buffer (512 KiB), the page's unacknowledged 512 KiB and the last poll.
  assert.ok(behind < 5 << 20, behind + " bytes came after Ctrl-C");
  assert.ok(took < 15000, "prompt after " + took + " ms");
  await screenshot(page, "terminal-after-ctrl-c");
  p.assertClean();
  await p.close();
});

test("a terminal whose session ends stays readable, saying so, until the viewport is closed", async (t) => {
  if (testHostMissing()) return t.skip(testHostMissing());
  const host = await terminalHost(t);
  const p = await terminalPage(host);
  const { page } = p;
  await page.keyboard.type("echo bef''ore-the-end\n");
  await waitUntil(async () => (await probe(page)).text.includes("before-the-end"), "the echo", 30000);
  // The host goes away: the session ends under the terminal.
  host.stop();
  await waitUntil(() => page.evaluate(() => TarnwickPage.state.vp.sessionEnded === true), "the end of the session", 60000);
  const shown = await page.evaluate(() => {
    const b = TarnwickPage.state.vp.termWidget.buffer.active;
    const lines = [];
    for (let i = 0; i < b.length; i += 1) lines.push(b.getLine(i).translateToString(true));
    return lines.join("\n");
  });
  assert.match(shown, /before-the-end/);
  assert.match(shown, /远端会话已结束 — 以上内容保留至关闭远控视图/);
  assert.equal(await page.isVisible("#terminalMount"), true);
  assert.match(await page.textContent("#drawerPaneTerminal"), /会话已结束/);
  await screenshot(page, "terminal-session-ended");
  // Still there a while later (the status polls go on), until the user closes the viewport.
  const polls = await page.evaluate(() => window.__TW_DEVSHELL_CALLS__.filter((c) => c === "get_status").length);
  await waitUntil(() => page.evaluate((n) => window.__TW_DEVSHELL_CALLS__.filter((c) => c === "get_status").length > n, polls),
    "another status poll", 30000);
  assert.equal(await page.isVisible("#terminalMount"), true);
  // The terminal closed with its session: no promise of a new shell on Enter.
  assert.doesNotMatch(await page.evaluate(() => {
    const b = TarnwickPage.state.vp.termWidget.buffer.active;
    const lines = [];
    for (let i = 0; i < b.length; i += 1) lines.push(b.getLine(i).translateToString(true));
    return lines.join("\n");
  }), /远端进程已退出/);
  await page.click("#vpDisconnectBtn");
  await waitUntil(() => page.evaluate(() => document.getElementById("viewportOverlay").hidden), "the viewport closed", 10000);
  p.assertClean();
  await p.close();
});
