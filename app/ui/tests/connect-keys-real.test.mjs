// Keys typed during a terminal connect, over real engines: the development shell's engine is the
// viewer, driven by the page; two `tarnwick-cli serve-headless` hosts, run as an ordinary user, are
// A and B, and B answers through a relay that holds its packets back (a host slow to answer). What
// is typed while B's connect is pending never runs in A's shell when the person moves there, by
// pointer or by keys; kept while the person stays, it runs in B's, a paste by the terminal's key
// among it. Then, by keyboard in B's viewport: a forward started and stopped leaves the focus in the
// drawer, and axe finds nothing on the viewport with its drawers open.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchBrowser, openPage, screenshot } from "./support/browser.mjs";
import { startDevshell } from "./support/devshell.mjs";
import { headlessHostMissing, holdingRelay, startHeadlessHost } from "./support/headless-host.mjs";
import { waitFocus, waitUntil } from "./support/stub-page.mjs";

const SHIM = readFileSync(new URL("./support/devshell-shim.js", import.meta.url), "utf8");
const AXE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const missing = headlessHostMissing();

let browser, shell, tmp, hostA, hostB, relay;
before(async () => {
  if (missing) return;
  tmp = mkdtempSync(join(tmpdir(), "tw-connect-keys-"));
  chmodSync(tmp, 0o777);
  [browser, shell, hostA, hostB] = await Promise.all([launchBrowser(), startDevshell(), startHeadlessHost(tmp, "a"), startHeadlessHost(tmp, "b")]);
  relay = await holdingRelay(hostB.report.listen_port);
});
after(async () => {
  relay?.close();
  await Promise.all([browser?.close(), shell?.stop(), hostA?.stop(), hostB?.stop()]);
  if (tmp) rmSync(tmp, { recursive: true, force: true });
});

const fileIn = (host, name) => join(host.home, name);
const has = (host, name) => existsSync(fileIn(host, name));
const vp = (p) => p.page.evaluate(() => ({ open: TarnwickPage.state.vp.open, sid: TarnwickPage.state.vp.sessionId, term: TarnwickPage.state.vp.termId }));

// The direct form sent by keyboard for a terminal connect to `host` (at `port`, its own by default).
async function connectTerminal(p, host, port = host.report.listen_port) {
  await p.page.click(".nav-item[data-view=home]");
  await p.page.selectOption("#connectMode", "terminal");
  await p.page.selectOption("#connectShell", "bash");
  await p.page.evaluate(() => (document.getElementById("directSection").open = true));
  await p.page.fill("#directTarget", "127.0.0.1:" + port);
  await p.page.fill("#directCode", host.report.temp_code_formatted);
  await p.page.fill("#directPassword", host.report.temp_password);
  await p.page.press("#directPassword", "Enter");
}

// A shell command that leaves `name` in the HOME of the host it runs on.
const mark = (name, text = name) => `echo ${text} > ~/${name}\n`;

async function liveTerminal(p, what) {
  await waitUntil(async () => (await vp(p)).term !== null, what, 60000);
}

test("keys typed for a pending connect never run in another session's shell; kept, they run in its own", async (t) => {
  if (missing) return t.skip(missing);
  const p = await openPage(browser, shell.origin, { viewport: { width: 1280, height: 800 } });
  await p.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: shell.origin });
  await p.context.addInitScript({ content: `window.__TW_DEVSHELL_WS__ = ${JSON.stringify(shell.ws)};\n${SHIM}` });
  await p.page.goto(shell.url);
  await p.page.waitForFunction(() => window.__TW_DEVSHELL_CALLS__ && window.__TW_DEVSHELL_CALLS__.includes("take_pending_deep_link"));

  // A: connected, its terminal says how to leave it the first time it has the focus; hidden.
  await connectTerminal(p, hostA);
  await liveTerminal(p, "A's shell");
  const sessionA = (await vp(p)).sid;
  await waitFocus(p, "#terminalArea");
  await waitUntil(() => p.page.isVisible("#termKeysHint"), "the hint over A's terminal");
  assert.match(await p.page.textContent("#termKeysHint"), /Ctrl\+Alt\+Home/);
  await p.page.click("#vpHideBtn");
  // A's terminal as the sessions view offers it.
  const jumpA = `.session-row[data-session-id="${sessionA}"] [data-jump="terminal"]`;

  // 1. By pointer: B pending, keys typed, then the sessions view and A's terminal there.
  relay.hold();
  await connectTerminal(p, hostB, relay.port);
  await p.page.keyboard.type(mark("ran-1"), { delay: 10 });
  await p.page.click(".nav-item[data-view=sessions]");
  await p.page.click(jumpA);
  await waitUntil(async () => (await vp(p)).open && (await vp(p)).sid === sessionA, "A's viewport");
  await waitFocus(p, "#terminalArea");
  await p.page.keyboard.type(mark("a-1"), { delay: 10 });
  // A's own command has run before B's connect may end (its viewport then takes A's place).
  await waitUntil(() => has(hostA, "a-1"), "A's own command", 30000);
  relay.release();
  // B's connect ends (its viewport opens) or runs out of time: its shell gets nothing either way.
  await waitUntil(async () => (await vp(p)).sid !== sessionA || !(await p.page.evaluate(() => document.getElementById("directSubmit").disabled)),
    "B's connect over", 30000);
  if ((await vp(p)).sid !== sessionA) {
    await liveTerminal(p, "B's shell");
    await waitFocus(p, "#terminalArea");
    await p.page.keyboard.type(mark("b-1"), { delay: 10 });
    await waitUntil(() => has(hostB, "b-1"), "B's own command", 30000);
  }
  assert.equal(has(hostA, "ran-1"), false, "A's shell ran what was typed for B");
  assert.equal(has(hostB, "ran-1"), false, "B's shell ran what was typed before the person left");

  // 2. By keys: Escape gives the keyboard back (the connect goes on), then the sessions view and
  // A's terminal there.
  await p.page.click("#vpHideBtn");
  relay.hold();
  await connectTerminal(p, hostB, relay.port);
  await p.page.keyboard.type(mark("ran-2"), { delay: 10 });
  await p.page.keyboard.press("Escape");
  assert.match(await p.page.textContent("#connectKeysHint"), /已停止/);
  await p.page.focus(".nav-item[data-view=sessions]");
  await p.page.keyboard.press("Enter");
  // The sessions list is redrawn as the status comes: a button focused just before a redraw is
  // gone by the Enter, so the person tries again.
  for (let i = 0; i < 10 && !(await vp(p)).open; i++) {
    await p.page.focus(jumpA);
    await p.page.keyboard.press("Enter");
    await waitUntil(async () => (await vp(p)).open, "A's viewport by keys", 3000).catch(() => {});
  }
  await waitUntil(async () => (await vp(p)).open && (await vp(p)).sid === sessionA, "A's viewport by keys");
  await waitFocus(p, "#terminalArea");
  await p.page.keyboard.type(mark("a-2"), { delay: 10 });
  await waitUntil(() => has(hostA, "a-2"), "A's own command, 2", 30000);
  relay.release();
  await waitUntil(async () => (await vp(p)).sid !== sessionA || !(await p.page.evaluate(() => document.getElementById("directSubmit").disabled)),
    "B's second connect over", 30000);
  assert.equal(has(hostA, "ran-2"), false);
  assert.equal(has(hostB, "ran-2"), false);

  // 3. Staying: the command typed, a paste by Ctrl+Shift+V and Enter run in B's shell once it opens.
  await p.page.click("#vpHideBtn");
  await p.page.evaluate((text) => navigator.clipboard.writeText(text), "echo pasted > ~/pasted-3");
  relay.hold();
  await connectTerminal(p, hostB, relay.port);
  await p.page.keyboard.type(mark("kept-3"), { delay: 10 });
  await p.page.keyboard.press("Control+Shift+V");
  await p.page.keyboard.press("Enter");
  relay.release();
  await waitUntil(() => has(hostB, "kept-3") && has(hostB, "pasted-3"), "the kept keys and the paste in B's shell", 30000);
  assert.equal(readFileSync(fileIn(hostB, "pasted-3"), "utf8"), "pasted\n");
  assert.equal(has(hostA, "kept-3"), false);
  await screenshot(p.page, "connect-keys-real-b");

  // By keyboard in B's viewport: the forward drawer from the toolbar, its form's submit, then the
  // new forward's stop; the focus never falls out of the drawer.
  const activeIn = () => p.page.evaluate(() => ({ id: document.activeElement.id, drawer: !!document.activeElement.closest("#vpDrawer"), text: document.activeElement.textContent.trim() }));
  await p.page.keyboard.press("Control+Alt+Home");
  await p.page.focus("#vpToolForward");
  await p.page.keyboard.press("Enter");
  await waitUntil(async () => (await activeIn()).id === "drawerTabForward", "the forward tab");
  await p.page.fill("[data-fwd=bind-port]", "0");
  await p.page.focus("[data-fwd=submit]");
  await p.page.keyboard.press("Enter");
  await waitUntil(() => p.page.isVisible(".fwd-row [data-fwd-act=stop]"), "the forward started", 30000);
  assert.deepEqual(await activeIn(), { id: "", drawer: true, text: "+ 启动真实 TCP 映射隧道" });
  await p.page.focus(".fwd-row [data-fwd-act=stop]");
  await p.page.keyboard.press("Enter");
  await waitUntil(async () => !(await p.page.isVisible(".fwd-row")), "the forward stopped", 30000);
  const after = await activeIn();
  assert.equal(after.drawer, true, JSON.stringify(after));

  // axe: nothing at all, with the terminal, the files and the (empty) forwards open in turn.
  await p.page.evaluate(AXE);
  const found = [];
  for (const tab of ["terminal", "files", "forward"]) {
    await p.page.click("#drawerTab" + tab[0].toUpperCase() + tab.slice(1));
    await waitUntil(() => p.page.evaluate((t) => TarnwickPage.state.vp.drawerTab === t, tab), tab);
    await p.page.evaluate(() => document.querySelectorAll(".toast").forEach((el) => el.remove()));
    const v = await p.page.evaluate(async () => (await window.axe.run(document, { resultTypes: ["violations"] })).violations
      .map((x) => x.id + ": " + x.nodes.map((n) => n.target.join(" ")).join(" | ")));
    found.push(...v.map((x) => tab + " · " + x));
  }
  assert.deepEqual(found, []);

  await p.page.evaluate(() => KeloIPC.disconnectSessions(null)).catch(() => {});
  p.assertClean();
  await p.close();
});
