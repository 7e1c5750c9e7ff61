// The drawer's terminal over real engines: the development shell's engine is the viewer, driven by
// the page on loopback, and tarnwick-test-host runs the shell. A flood of numbered lines reaches the
// widget whole and in order while the page keeps answering, and Ctrl-C in a flood of `yes` brings
// the prompt back after a bounded backlog (the page acknowledges what its widget has written, and
// nothing more is sent while it is behind; the host sends no more than the output window the
// viewer credits back as the page takes it). Both over QUIC (a direct connection) and over the
// TCP-443 multiplexer, which cannot hold a host back per stream: the host's code is claimed at a
// local test hub that drops UDP, so the session can only take the hub's TCP relay.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, screenshot } from "./support/browser.mjs";
import { startDevshell } from "./support/devshell.mjs";
import { waitUntil } from "./support/stub-page.mjs";
import { createHash } from "node:crypto";
import { chmodSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { ctrlCInAFlood, cursorLine, probe, seen, startTcpOnlyHub, terminalOnFreshHost, testHubMissing, watch }
  from "./support/terminal-page.mjs";
import { testHostMissing } from "./support/test-host.mjs";

const LAST = Number(process.env.TW_TERM_LINES || 3000000);

const missing = () => testHostMissing() || testHubMissing();

let browser;
let shell;
let hub;
before(async () => {
  if (missing()) return;
  [browser, shell, hub] = await Promise.all([launchBrowser(), startDevshell(), startTcpOnlyHub()]);
});
after(async () => {
  await Promise.all([browser?.close(), shell?.stop(), hub?.stop()]);
});

const TRANSPORTS = [
  { name: "QUIC", viaHub: false },
  { name: "TCP-443", viaHub: true },
];

async function terminalPage(t, transport) {
  const p = await terminalOnFreshHost(browser, shell, transport.viaHub ? hub : null);
  t.after(() => p.host.stop());
  if (transport.viaHub) assert.equal(p.path, "relay_tcp443", "the session's path after " + p.tries + " tries");
  else assert.notEqual(p.path, "relay_tcp443");
  return p;
}

for (const transport of TRANSPORTS) {
  test(`${transport.name}: seq 1 3000000 reaches the terminal whole and in order while the page keeps answering`, async (t) => {
    if (missing()) return t.skip(missing());
    const p = await terminalPage(t, transport);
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
    await screenshot(page, `terminal-after-flood-${transport.name}`);
    p.assertClean();
    await p.close();
  });

  test(`${transport.name}: Ctrl-C in a flood of yes brings the prompt back after a bounded backlog`, async (t) => {
    if (missing()) return t.skip(missing());
    const p = await terminalPage(t, transport);
    const { page } = p;
    t.after(() => page.evaluate(() => KeloIPC.disconnectSessions(null)).catch(() => {}));
    const { took, behind } = await ctrlCInAFlood(page);
    t.diagnostic(`prompt ${Math.round(took)} ms after Ctrl-C, behind ${behind} bytes`);
    // What may wait: the host's channels (1 MiB), the output window (512 KiB, on its way or in the
    // viewer's buffer), the page's unacknowledged 512 KiB and the last poll.
    assert.ok(behind < 5 << 20, behind + " bytes came after Ctrl-C");
    assert.ok(took < 15000, "prompt after " + took + " ms");
    await screenshot(page, `terminal-after-ctrl-c-${transport.name}`);
    p.assertClean();
    await p.close();
  });
}

// `count` bytes of short lines a shell takes as comments (a terminal holds its writer back while
// short lines wait, where it would drop the rest of a line longer than its buffer).
function commentLines(count) {
  const line = "#" + "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-+=._,:;0123456" + "\n";
  return line.repeat(Math.ceil(count / line.length)).slice(0, count - 1) + "\n";
}
const sha256 = (text) => createHash("sha256").update(text).digest("hex");
// Processes whose command line is exactly `args`.
function processesRunning(args) {
  const want = args.join("\0") + "\0";
  return readdirSync("/proc").filter((d) => /^\d+$/.test(d)).filter((d) => {
    try {
      return readFileSync(`/proc/${d}/cmdline`, "utf8") === want;
    } catch (_) {
      return false;
    }
  });
}

// The paste path of the page: the system clipboard, read by the terminal's paste button; then the
// terminal takes the focus back, as a click into it gives it. Only once the command typed before
// runs: while the shell's line editor waits, the widget would bracket the paste for it.
async function pasteIntoTerminal(page, text) {
  await waitUntil(() => page.evaluate(() => !TarnwickPage.state.vp.termWidget.modes.bracketedPasteMode),
    "the command running", 30000);
  await page.evaluate((t) => navigator.clipboard.writeText(t), text);
  await page.click("#termPasteBtn");
  await page.click("#terminalArea");
  await waitUntil(() => page.evaluate(() => document.getElementById("terminalMount").contains(document.activeElement)), "the terminal's focus");
}

for (const transport of TRANSPORTS) {
  test(`${transport.name}: pastes of any size reach the shell, give way to Ctrl-C, let a flood end, and a close ends a shell they wait for`, async (t) => {
    if (missing()) return t.skip(missing());
    const p = await terminalPage(t, transport);
    const { page } = p;
    t.after(() => page.evaluate(() => KeloIPC.disconnectSessions(null)).catch(() => {}));
    await p.context.grantPermissions(["clipboard-read", "clipboard-write"]);
    const dir = mkdtempSync(join(tmpdir(), "tw-paste-"));
    chmodSync(dir, 0o777);  // a host started as root runs as nobody
    t.after(() => rmSync(dir, { recursive: true, force: true }));

    // 2,000,000 bytes into `cat > file` with echo on arrive whole.
    const file = join(dir, "pasted.txt");
    const big = commentLines(2000000);
    await page.keyboard.type(`cat > ${file}\n`);
    await pasteIntoTerminal(page, big);
    await page.keyboard.press("Control+D");
    await watch(page, "pasted-42");
    await page.keyboard.type("echo pas''ted-$((6*7))\n");
    await waitUntil(() => seen(page, "pasted-42"), "the shell after the paste", 120000);
    assert.equal(sha256(readFileSync(file, "utf8")), sha256(big));

    // 1,500,000 bytes into `cat`, then Ctrl-C: the prompt comes back.
    await page.keyboard.type("cat\n");
    await pasteIntoTerminal(page, commentLines(1500000));
    const pressed = performance.now();
    await page.keyboard.press("Control+C");
    await waitUntil(async () => (await cursorLine(page)).startsWith("PS1> "), "the prompt after Ctrl-C", 60000);
    const ctrlC = performance.now() - pressed;

    // 100 KB typed ahead while a flood waits to begin: the flood ends, and so the shell's input
    // never held back the output credit.
    await watch(page, "DONE_42");
    await page.keyboard.type("sleep 2; seq 1 1500000; echo DONE_$((6*7))\n");
    await pasteIntoTerminal(page, commentLines(100000));
    await waitUntil(() => seen(page, "DONE_42"), "DONE_42 after the flood", 240000);
    await waitUntil(async () => (await cursorLine(page)).startsWith("PS1> "), "the prompt after the typed-ahead lines", 60000);

    // A paste the shell never reads, and the terminal closed meanwhile (a new shell instead): the
    // old shell ends, and the new one answers.
    const sleeper = ["sleep", String(600000 + Math.floor(Math.random() * 100000))];
    await page.keyboard.type(`exec ${sleeper.join(" ")}\n`);
    await waitUntil(() => processesRunning(sleeper).length === 1, "the sleeping shell", 30000);
    await pasteIntoTerminal(page, commentLines(1000000));
    const oldTerm = await page.evaluate(() => TarnwickPage.state.vp.termId);
    const closed = performance.now();
    await page.click("#termReconnectBtn");
    await waitUntil(() => processesRunning(sleeper).length === 0, "the end of the old shell", 30000);
    const gone = performance.now() - closed;
    await waitUntil(() => page.evaluate((old) => !!TarnwickPage.state.vp.termId && TarnwickPage.state.vp.termId !== old, oldTerm),
      "the new shell", 60000);
    await page.click("#terminalArea");
    await waitUntil(() => page.evaluate(() => document.getElementById("terminalMount").contains(document.activeElement)), "the terminal's focus");
    await watch(page, "new-shell-42");
    await page.keyboard.type("echo new-she''ll-$((6*7))\n");
    await waitUntil(() => seen(page, "new-shell-42"), "the new shell's answer", 60000);
    t.diagnostic(`prompt ${Math.round(ctrlC)} ms after Ctrl-C; old shell gone ${Math.round(gone)} ms after the close`);
    await screenshot(page, `terminal-after-pastes-${transport.name}`);
    p.assertClean();
    await p.close();
  });
}

test("a terminal whose session ends stays readable, saying so, until the viewport is closed", async (t) => {
  if (missing()) return t.skip(missing());
  const p = await terminalPage(t, TRANSPORTS[0]);
  const { page } = p;
  await page.keyboard.type("echo bef''ore-the-end\n");
  await waitUntil(async () => (await probe(page)).text.includes("before-the-end"), "the echo", 30000);
  // The host goes away: the session ends under the terminal.
  p.host.stop();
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
