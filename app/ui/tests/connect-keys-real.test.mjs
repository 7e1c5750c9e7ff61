// Connects that end late, over real engines: the development shell's engine is the viewer, driven
// by the page; `tarnwick-cli serve-headless` hosts, run as an ordinary user, are A, B and C, and B is
// held (SIGSTOP) while its connect is pending, then let go within the few seconds the viewer gives
// a connect: a host slow to answer. A person who left B's wait (a click into another form's field,
// Escape and a move by keys, typing in A's terminal, a link to C) is never moved when B answers: B
// waits in the sidebar with its notice, and nothing typed elsewhere reaches B's shell (its
// history, read once the person opens it from the notice).
// Kept while the person stays, keys run in B's shell, a paste by the terminal's key among them.
// Then, by keyboard in B's viewport: a forward started and stopped leaves the focus in the drawer,
// and axe finds nothing on the viewport with its drawers open, nor on the home view with a notice.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchBrowser, openPage, screenshot } from "./support/browser.mjs";
import { startDevshell } from "./support/devshell.mjs";
import { headlessHostMissing, startHeadlessHost } from "./support/headless-host.mjs";
import { waitFocus, waitUntil } from "./support/stub-page.mjs";

const SHIM = readFileSync(new URL("./support/devshell-shim.js", import.meta.url), "utf8");
const AXE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const missing = headlessHostMissing();
// What a wait on a real connect allows: generous, for a loaded machine.
const SLOW_MS = 120000;

// B is a fresh host in each step: a host changes its password once a session on it ends.
let browser, shell, tmp, hostA, hostC, hostsB = [];
before(async () => {
  if (missing) return;
  tmp = mkdtempSync(join(tmpdir(), "tw-connect-keys-"));
  chmodSync(tmp, 0o777);
  let b1, b2, b3, b4, b5;
  [browser, shell, hostA, hostC, b1, b2, b3, b4, b5] = await Promise.all([launchBrowser(), startDevshell(), startHeadlessHost(tmp, "a"),
    startHeadlessHost(tmp, "c"), ...[1, 2, 3, 4, 5].map((i) => startHeadlessHost(tmp, "b" + i))]);
  hostsB = [b1, b2, b3, b4, b5];
});
after(async () => {
  for (const b of hostsB) b.resume();
  await Promise.all([browser?.close(), shell?.stop(), hostA?.stop(), hostC?.stop(), ...hostsB.map((b) => b.stop())]);
  if (tmp) rmSync(tmp, { recursive: true, force: true });
});

const fileIn = (host, name) => join(host.home, name);
const has = (host, name) => existsSync(fileIn(host, name));
const vp = (p) => p.page.evaluate(() => ({ open: TarnwickPage.state.vp.open, sid: TarnwickPage.state.vp.sessionId, term: TarnwickPage.state.vp.termId }));
const busy = (p) => p.page.evaluate(() => document.getElementById("directSubmit").disabled);

// The direct form filled for a terminal connect to `host`, sent with Enter unless `send` is false.
async function connectTerminal(p, host, send = true) {
  await p.page.click(".nav-item[data-view=home]");
  await p.page.selectOption("#connectMode", "terminal");
  await p.page.selectOption("#connectShell", "bash");
  await p.page.evaluate(() => (document.getElementById("directSection").open = true));
  await p.page.fill("#directTarget", "127.0.0.1:" + host.report.listen_port);
  await p.page.fill("#directCode", host.report.temp_code_formatted);
  await p.page.fill("#directPassword", host.report.temp_password);
  if (send) await p.page.press("#directPassword", "Enter");
}

// B's connect, B held: pending until the test lets B go.
async function pendingB(p, hostB) {
  hostB.pause();
  await connectTerminal(p, hostB);
  await waitUntil(() => busy(p), "B's connect pending");
}

// A shell command that leaves `name` in the HOME of the host it runs on.
const mark = (name, text = name) => `echo ${text} > ~/${name}\n`;

async function liveTerminal(p, what) {
  await waitUntil(async () => (await vp(p)).term !== null, what, SLOW_MS);
}

// B let go: its connect answers after the person left it. Nothing moved: B's session is in the
// sidebar with its notice; resolves to B's session id.
async function lateB(p, hostB, { viewportOf = null } = {}) {
  hostB.resume();
  await waitUntil(async () => !(await busy(p)), "B's connect over", SLOW_MS);
  const sid = await p.page.evaluate(() => document.querySelector("#lateNotices .late-notice")?.dataset.lateSession || null);
  assert.ok(sid, "no notice for B's session; the form says: " + (await p.page.textContent("#connectError")) + "; toasts: " +
    (await p.page.evaluate(() => [...document.querySelectorAll(".toast-text")].map((t) => t.textContent).join(" | "))));
  await waitUntil(() => p.page.evaluate((s) => !!document.querySelector(`#remoteSessionList [data-session-id="${s}"]`), sid), "B in the sidebar");
  const v = await vp(p);
  if (viewportOf) assert.equal(v.sid, viewportOf, "the viewport moved to B");
  assert.equal(v.open, viewportOf !== null, "the viewport opened or closed by itself");
  return sid;
}

// B opened by keyboard from its notice: its shell's history holds nothing of `secrets`, and its
// first command line runs whole (nothing was left pending at its prompt). Then B is disconnected.
async function bHeardNothing(p, hostB, sid, name, secrets) {
  await p.page.focus(`#lateNotices [data-late-session="${sid}"] [data-late-open]`);
  await p.page.keyboard.press("Enter");
  await waitUntil(async () => (await vp(p)).open && (await vp(p)).sid === sid, "B's viewport from its notice");
  await liveTerminal(p, "B's shell");
  await waitFocus(p, "#terminalArea");
  await p.page.keyboard.type(`history > ~/${name}\n`, { delay: 10 });
  await waitUntil(() => has(hostB, name) && readFileSync(fileIn(hostB, name), "utf8").endsWith(`history > ~/${name}\n`), "B's history", SLOW_MS);
  const history = readFileSync(fileIn(hostB, name), "utf8");
  for (const secret of secrets) assert.equal(history.includes(secret), false, secret + " in B's history:\n" + history);
  await p.page.click("#vpDisconnectBtn");
  await waitUntil(async () => !(await vp(p)).open, "B's viewport closed");
}

test("a connect that ends after the person left it moves nothing, and gets nothing typed elsewhere; kept keys run in its own shell", async (t) => {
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
  const entryA = `#remoteSessionList [data-session-id="${sessionA}"]`;

  // 1. By pointer: B pending, the person clicks into the code form's password field and types a
  // secret at a person's pace; B answers in the middle of it.
  const b1 = hostsB[0];
  await pendingB(p, b1);
  await p.page.keyboard.type(mark("ran-1"), { delay: 10 });
  await p.page.click("#codePassword");
  await p.page.keyboard.type("S3cr", { delay: 80 });
  const late1 = await lateB(p, b1);
  await p.page.keyboard.type("etAccessKey42", { delay: 80 });
  assert.equal(await p.page.inputValue("#codePassword"), "S3cretAccessKey42");
  assert.equal(await p.page.evaluate(() => document.activeElement.id), "codePassword");
  // A toast still fading in or out is measured at part of its contrast: axe checks what a person
  // reads once it has settled.
  await waitUntil(() => p.page.evaluate(() => document.getAnimations()
    .every((a) => a.playState !== "running" || a.effect.getComputedTiming().endTime === Infinity)), "toasts settled");
  await screenshot(p.page, "connect-late-notice-real");
  await p.page.evaluate(AXE);
  const onHome = await p.page.evaluate(async () => (await window.axe.run(document, { resultTypes: ["violations"] })).violations
    .map((x) => x.id + ": " + x.nodes.map((n) => n.target.join(" ")).join(" | ")));
  assert.deepEqual(onHome, []);
  await bHeardNothing(p, b1, late1, "hist-1", ["S3cr", "etAccessKey42", "ran-1"]);
  assert.equal(has(b1, "ran-1"), false);
  assert.equal(has(hostA, "ran-1"), false);

  // 1b. By keys: Escape gives the keyboard back, the focus moves to that field by keys.
  await p.page.fill("#codePassword", "");
  const b2 = hostsB[1];
  await pendingB(p, b2);
  await p.page.keyboard.type(mark("ran-1b"), { delay: 10 });
  await p.page.keyboard.press("Escape");
  assert.match(await p.page.textContent("#connectKeysHint"), /已停止/);
  await p.page.focus("#codePassword");
  await p.page.keyboard.type("S3cr", { delay: 80 });
  const late1b = await lateB(p, b2);
  await p.page.keyboard.type("etAccessKey42", { delay: 80 });
  assert.equal(await p.page.inputValue("#codePassword"), "S3cretAccessKey42");
  await bHeardNothing(p, b2, late1b, "hist-1b", ["S3cr", "etAccessKey42", "ran-1b"]);
  assert.equal(has(b2, "ran-1b"), false);
  await p.page.fill("#codePassword", "");

  // 2. B pending, A's terminal reopened by keyboard from the sidebar, lines typed there one by one
  // at a person's pace; B let go once the person has moved (a host held longer than the viewer's
  // connect allows would be given up), so that it answers while they type. Every line runs in A's
  // shell, none in B's.
  const b3 = hostsB[2];
  await pendingB(p, b3);
  await p.page.focus(entryA);
  await p.page.keyboard.press("Enter");
  await waitUntil(async () => (await vp(p)).open && (await vp(p)).sid === sessionA, "A's viewport by keys");
  await waitFocus(p, "#terminalArea");
  b3.resume();
  const lines = () => (has(hostA, "a-lines") ? readFileSync(fileIn(hostA, "a-lines"), "utf8") : "");
  const want = (n) => Array.from({ length: n }, (_, i) => "for-a-" + (i + 1) + "\n").join("");
  for (let i = 1; i <= 4; i++) await p.page.keyboard.type(`echo for-a-${i} >> ~/a-lines\n`, { delay: 40 });
  const late2 = await lateB(p, b3, { viewportOf: sessionA });
  // Announced (over the viewport when it answers after A's opened), the viewport A's still, the
  // focus in its terminal.
  await waitUntil(() => p.page.evaluate(() => [...document.querySelectorAll(".toast-text, #lateAnnounce")]
    .some((t) => t.textContent.includes("未自动打开"))), "B announced");
  assert.equal(await p.page.evaluate(() => !!document.activeElement.closest("#terminalArea")), true);
  for (let i = 5; i <= 12; i++) await p.page.keyboard.type(`echo for-a-${i} >> ~/a-lines\n`, { delay: 40 });
  await waitUntil(() => lines() === want(12), "A's twelve lines", SLOW_MS);
  await p.page.click("#vpHideBtn");
  await waitUntil(() => p.page.isVisible(`#lateNotices [data-late-session="${late2}"]`), "B's notice in the sidebar");
  await bHeardNothing(p, b3, late2, "hist-2", ["for-a-"]);
  assert.equal(has(b3, "a-lines"), false);

  // 3. B pending, a link to C fills the form; C's code typed as the person reads the form, B
  // answers, then Tab, C's password and Enter. None of it reaches B's shell; the form opens C.
  const b4 = hostsB[3];
  await pendingB(p, b4);
  await p.page.evaluate((port) => TarnwickPage.handleIncomingDeepLink({ Direct: { host: "127.0.0.1", port, mode: "terminal" } }), hostC.report.listen_port);
  await waitFocus(p, "#directCode");
  const codeC = hostC.report.temp_code_formatted.replace("-", "");
  // The field still holds B's code: selected, then typed over (Tab into the next selects it).
  await p.page.keyboard.press("Control+A");
  await p.page.keyboard.type(codeC, { delay: 40 });
  const late3 = await lateB(p, b4);
  assert.equal(await p.page.inputValue("#directCode"), codeC);
  await p.page.keyboard.press("Tab");
  await p.page.keyboard.type(hostC.report.temp_password, { delay: 40 });
  await p.page.keyboard.press("Enter");
  await waitUntil(async () => (await vp(p)).open && (await vp(p)).term !== null && (await vp(p)).sid !== late3, "C's shell", SLOW_MS);
  await waitFocus(p, "#terminalArea");
  await p.page.keyboard.type(mark("c-own"), { delay: 10 });
  await waitUntil(() => has(hostC, "c-own"), "C's own command", SLOW_MS);
  await p.page.click("#vpDisconnectBtn");
  await waitUntil(async () => !(await vp(p)).open, "C's viewport closed");
  await bHeardNothing(p, b4, late3, "hist-3", [codeC, hostC.report.temp_password]);

  // 4. Staying: the command typed, a paste by Ctrl+Shift+V and Enter run in B's shell once it opens.
  await p.page.evaluate((text) => navigator.clipboard.writeText(text), "echo pasted > ~/pasted-3");
  const hostB = hostsB[4];
  await pendingB(p, hostB);
  await p.page.keyboard.type(mark("kept-3"), { delay: 10 });
  await p.page.keyboard.press("Control+Shift+V");
  await p.page.keyboard.press("Enter");
  hostB.resume();
  await waitUntil(() => has(hostB, "kept-3") && has(hostB, "pasted-3"), "the kept keys and the paste in B's shell", SLOW_MS);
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
