// Smaller promises of the screens, each on a connected host over the stub shell: a session
// reopened from the sidebar keeps its drawer, the direct form's password has its eye and is
// masked again after a connect, the host card's self-test, a bind port that is not a number, and
// an import link's access key that does not outlive the workbench.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { stubPages, waitUntil, waitToast, sent } from "./support/stub-page.mjs";
import { CONTROL, connectedFixtures } from "./support/connected.mjs";

const env = stubPages();
before(env.start);
after(env.stop);

const vpState = (p) => p.page.evaluate(() => {
  const v = TarnwickPage.state.vp;
  return { open: v.open, drawerOpen: v.drawerOpen, tab: v.drawerTab, shown: !document.getElementById("viewportOverlay").hidden };
});

test("the sidebar's entry reopens a hidden session with its drawer as it was left", async () => {
  const p = await env.page(connectedFixtures());
  await p.page.evaluate((s) => TarnwickPage.openViewportForSession(s, { jumpTab: "video" }), CONTROL);
  await p.page.click("#vpToolFiles");
  await p.page.click("#vpHideBtn");
  assert.deepEqual(await vpState(p), { open: false, drawerOpen: true, tab: "files", shown: false });
  await p.page.click(".remote-entry[data-session-id=s-1]");
  await waitUntil(async () => (await vpState(p)).shown, "the viewport shown again");
  assert.deepEqual(await vpState(p), { open: true, drawerOpen: true, tab: "files", shown: true });
  // With the drawer closed it stays closed.
  await p.page.click("#drawerCloseBtn");
  await p.page.click("#vpHideBtn");
  await p.page.click(".remote-entry[data-session-id=s-1]");
  await waitUntil(async () => (await vpState(p)).shown, "the viewport shown again");
  assert.deepEqual(await vpState(p), { open: true, drawerOpen: false, tab: "files", shown: true });
  p.assertClean();
  await p.close();
});

test("direct form: the password's eye, masked again after a connect; the host card's self-test", async () => {
  const VIEW = { ...CONTROL, session_id: "s-2", mode: "view" };
  const p = await env.page(connectedFixtures({
    connect_session: () => VIEW,
    get_session_snapshot: ({ sessionId }) => [CONTROL, VIEW].find((s) => s.session_id === sessionId) || null,
  }));
  await p.page.evaluate(() => (document.getElementById("directSection").open = true));
  await p.page.fill("#directTarget", "192.0.2.40:28418");
  await p.page.fill("#directCode", "bwc6-6fss");
  await p.page.fill("#directPassword", "secret-pw");
  await p.page.click("#directPasswordEye");
  assert.equal(await p.page.getAttribute("#directPassword", "type"), "text");
  assert.equal(await p.page.getAttribute("#directPasswordEye", "aria-pressed"), "true");
  await p.page.click("#directSubmit");
  await waitToast(p, "已加密直连 设计部的 Ubuntu 工作站（三楼）（TLS-443 盲中继）");
  assert.equal(await p.page.getAttribute("#directPassword", "type"), "password");
  assert.equal(await p.page.getAttribute("#directPasswordEye", "aria-pressed"), "false");
  assert.equal(await p.page.inputValue("#directPassword"), "");

  await waitUntil(() => p.page.isVisible("#vpHideBtn"), "the viewport");
  await p.page.click("#vpHideBtn");
  await p.page.click("#hostSelfTest");
  await waitUntil(() => sent(p, "connect_session").length === 2, "the self-test");
  assert.deepEqual(sent(p, "connect_session")[1], { req: { target: "127.0.0.1:28418", passcode: "BWC66FSS", temp_password: "fixture-pw",
    mode: "view", preset: "balanced60", keymap_mode: "smart_cross_platform" } });
  p.assertClean();
  await p.close();
});

test("a bind port the number field cannot read is refused, not taken as a random port", async () => {
  const p = await env.page(connectedFixtures({ start_remote_port_forward: () => ({}) }));
  await p.page.evaluate((s) => TarnwickPage.openViewportForSession(s, { jumpTab: "forward" }), CONTROL);
  await waitUntil(() => p.page.isVisible("[data-fwd=bind-port]"), "the forward form");
  await p.page.click("[data-fwd=bind-port]", { clickCount: 3 });
  await p.page.keyboard.type("12e");
  await p.page.click("[data-fwd=submit]");
  await waitToast(p, "!本地监听端口必须是 0-65535 之间的整数（0 表示随机分配）");
  assert.equal(await p.page.evaluate(() => document.activeElement.dataset.fwd), "bind-port");
  assert.deepEqual(sent(p, "start_remote_port_forward"), []);
  // The labels name the four fields.
  assert.deepEqual(await p.page.$$eval(".fwd-field", (els) => els.map((e) => e.firstChild.textContent)),
    ["本地监听地址", "本地端口", "远端目标主机", "远端端口"]);
  p.assertClean();
  await p.close();
});

test("an import link's access key: kept out of the remembered link, gone when the workbench closes unsaved", async () => {
  const p = await env.page(connectedFixtures());
  await p.page.evaluate(() => TarnwickPage.handleIncomingDeepLink({ ServerImport: { host: "203.0.113.5:28416", server_pubkey: "ee", access_key: "link-secret" } }));
  await waitUntil(() => p.page.isVisible("#modal-p2p-server"), "the workbench");
  assert.equal(await p.page.inputValue("#hubManualKey"), "link-secret");
  const remembered = await p.page.evaluate(() => JSON.stringify(TarnwickPage.state.lastDeepLink));
  assert.ok(!remembered.includes("link-secret") && remembered.includes("203.0.113.5:28416"), remembered);
  await p.page.fill("#hubImportKey", "typed-secret");
  await p.page.keyboard.press("Escape");
  await waitUntil(async () => !(await p.page.isVisible("#modal-p2p-server")), "the workbench closed");
  assert.deepEqual([await p.page.inputValue("#hubManualKey"), await p.page.inputValue("#hubImportKey")], ["", ""]);
  // The rest of the form stays for the next opening.
  assert.equal(await p.page.inputValue("#hubManualSignal"), "203.0.113.5:28416");
  p.assertClean();
  await p.close();
});
