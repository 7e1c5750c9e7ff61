// Where the keyboard goes around the viewport: every drawer and the statistics popover give the
// focus back to where the person was when they close, so keys typed next reach the host; a drawer
// that opens and closes within a frame, a host that ends the session while a drawer is open, and
// connects that fail (the focus on the field to fix).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { screenshot } from "./support/browser.mjs";
import { stubPages, waitUntil, sent } from "./support/stub-page.mjs";
import { CONTROL, connectedFixtures } from "./support/connected.mjs";

const env = stubPages();
before(env.start);
after(env.stop);

const activeId = (p) => p.page.evaluate(() => document.activeElement.id || document.activeElement.tagName);

// Types one letter and waits for the host to get it: proof the keys go to the picture.
async function keyReachesHost(p, letter, what) {
  const before = sent(p, "send_remote_input").length;
  await p.page.keyboard.press(letter);
  const code = "Key" + letter.toUpperCase();
  await waitUntil(() => sent(p, "send_remote_input").slice(before).some((a) => a.event.data.code === code && a.event.data.pressed),
    "the key " + letter + " at the host " + what).catch(async (e) => {
    throw new Error(e.message + " (the focus is on " + (await activeId(p)) + ")");
  });
}

async function videoSession(fx = connectedFixtures()) {
  const p = await env.page(fx, { viewport: { width: 1280, height: 800 } });
  await p.page.evaluate((s) => TarnwickPage.openViewportForSession(s, { jumpTab: "video" }), CONTROL);
  await waitUntil(async () => (await activeId(p)) === "remoteCanvas", "the focus in the picture");
  return p;
}

test("each drawer and the statistics popover, closed by pointer or keyboard, give the keys back to the host", async () => {
  const p = await videoSession();
  const closes = {
    "the drawer's close button, clicked": () => p.page.click("#drawerCloseBtn"),
    "the toolbar button again": (tool) => p.page.click(tool),
    "the drawer's close button by keyboard": async () => {
      await p.page.focus("#drawerCloseBtn");
      await p.page.keyboard.press("Enter");
    },
  };
  for (const tool of ["#vpToolTerminal", "#vpToolFiles", "#vpToolForward"]) {
    for (const [how, close] of Object.entries(closes)) {
      await p.page.click(tool);
      await waitUntil(() => p.page.isVisible("#vpDrawer"), "the drawer of " + tool);
      if (tool === "#vpToolTerminal") {
        await waitUntil(() => p.page.evaluate(() => document.getElementById("terminalMount").contains(document.activeElement)), "the terminal's focus");
      }
      await close(tool);
      await waitUntil(async () => !(await p.page.isVisible("#vpDrawer")), "the drawer closed");
      assert.equal(await activeId(p), "remoteCanvas", tool + ", " + how);
      await keyReachesHost(p, "q", "after " + tool + " closed by " + how);
    }
  }
  // The popover: Escape, a second click on its pill, a click beside it.
  for (const [how, close] of [
    ["Escape", () => p.page.keyboard.press("Escape")],
    ["its pill again", () => p.page.click("#vpStatsPill")],
    ["a click on the toolbar's empty middle", () => p.page.click(".vp-spacer")],
  ]) {
    await p.page.click("#vpStatsPill");
    await waitUntil(() => p.page.isVisible("#vpStatsPopover dd"), "the popover");
    await close();
    await waitUntil(async () => !(await p.page.isVisible("#vpStatsPopover dd")), "the popover closed");
    assert.equal(await activeId(p), "remoteCanvas", "popover, " + how);
    await keyReachesHost(p, "w", "after the popover closed by " + how);
  }

  // From the keyboard: the combination, then the toolbar's terminal button; closing gives the
  // focus back to that button, where the person was.
  await p.page.keyboard.press("Control+Alt+Home");
  assert.equal(await activeId(p), "vpStatsPill");
  await p.page.focus("#vpToolTerminal");
  await p.page.keyboard.press("Enter");
  await waitUntil(() => p.page.evaluate(() => document.getElementById("terminalMount").contains(document.activeElement)), "the terminal's focus");
  // In the terminal the combination leaves for the toolbar too (the shell takes every other key).
  await p.page.keyboard.press("Control+Alt+Home");
  assert.equal(await activeId(p), "vpStatsPill");
  await p.page.focus("#drawerCloseBtn");
  await p.page.keyboard.press("Enter");
  assert.equal(await activeId(p), "vpToolTerminal");
  p.assertClean();
  await p.close();
});

test("a drawer closed before its terminal takes the focus, and a host that ends the session with a drawer open", async () => {
  let ended = false;
  const fx = connectedFixtures({
    get_session_snapshot: ({ sessionId }) => (sessionId === CONTROL.session_id && !ended ? CONTROL : null),
  });
  const p = await videoSession(fx);
  // Open and close within one frame: the terminal that opens behind never pulls the focus into
  // the hidden drawer.
  await p.page.evaluate(() => {
    document.getElementById("vpToolTerminal").click();
    document.getElementById("vpToolTerminal").click();
  });
  await waitUntil(() => p.page.evaluate(() => !!TarnwickPage.state.vp.termId), "the terminal opened behind");
  await p.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(await activeId(p), "remoteCanvas");
  await keyReachesHost(p, "e", "after a drawer open for less than a frame");

  // The session ends at the host while the terminal has the focus: the overlay goes, the focus
  // lands on the page (never on the body), and the drawer's closing does not pull it back.
  await p.page.click("#vpToolTerminal");
  await waitUntil(() => p.page.evaluate(() => document.getElementById("terminalMount").contains(document.activeElement)), "the terminal's focus");
  ended = true;
  await p.page.evaluate(() => TarnwickPage.screen("refreshActiveViewportTelemetry"));
  await waitUntil(async () => !(await p.page.isVisible("#viewportOverlay")), "the overlay gone");
  const at = await p.page.evaluate(() => ({
    id: document.activeElement.id, body: document.activeElement === document.body,
    inOverlay: !!document.activeElement.closest("#viewportOverlay"),
  }));
  assert.equal(at.body, false, JSON.stringify(at));
  assert.equal(at.inOverlay, false, JSON.stringify(at));
  await screenshot(p.page, "focus-session-ended-with-drawer");
  p.assertClean();
  await p.close();
});

test("connects that fail leave the focus on the field to fix, its text selected", async () => {
  const fx = connectedFixtures({
    connect_by_code: () => { throw "访问密码错误"; },
    connect_by_unattended_id: () => { throw { message: "访问密钥错误" }; },
    connect_session: () => { throw "对方不可达"; },
  });
  const p = await env.page(fx);
  const at = () => p.page.evaluate(() => {
    const e = document.activeElement;
    return [e.id, e.selectionStart === 0 && e.selectionEnd === e.value.length && e.value.length > 0];
  });
  // [form fields to fill, the submit, where the focus must land]
  const table = [
    [{ codeInput: "BWC6", codePassword: "abcd" }, "#codePassword", ["codeInput", true]],
    [{ codeInput: "BWC66FSS", codePassword: "wrong-pw" }, "#codePassword", ["codePassword", true]],
    [{ unattendedId: "1234", unattendedPasscode: "k" }, "#unattendedPasscode", ["unattendedId", true]],
    [{ unattendedId: "613293305", unattendedPasscode: "bad-key" }, "#unattendedPasscode", ["unattendedPasscode", true]],
    [{ directTarget: "127.0.0.1:1", directCode: "", directPassword: "abcd" }, "#directPassword", ["directCode", false]],
    [{ directTarget: "127.0.0.1:1", directCode: "BWC66FSS", directPassword: "abcd" }, "#directPassword", ["directPassword", true]],
  ];
  for (const [fields, enterIn, want] of table) {
    if ("unattendedId" in fields) await p.page.click("#tabUnattended");
    else if ("codeInput" in fields) await p.page.click("#tabCode");
    else await p.page.evaluate(() => (document.getElementById("directSection").open = true));
    for (const [id, value] of Object.entries(fields)) await p.page.fill("#" + id, value);
    await p.page.press(enterIn, "Enter");
    await waitUntil(async () => (await p.page.textContent("#connectError")) !== "", "the error line");
    await waitUntil(async () => (await at())[0] === want[0], "the focus on " + want[0]).catch(async (e) => {
      throw new Error(e.message + ": " + JSON.stringify(await at()) + " " + JSON.stringify(fields));
    });
    assert.deepEqual(await at(), want, JSON.stringify(fields));
    await p.page.evaluate(() => (document.getElementById("connectError").textContent = ""));
  }
  await screenshot(p.page, "focus-failed-connect");
  p.assertClean();
  await p.close();
});
