// The tools drawer by keyboard alone, over the stub shell: a drawer opened from the toolbar by a key
// takes the focus; Tab and Shift+Tab go round its own controls and never reach the host; Escape
// closes it and gives the focus back; Escape on the toolbar returns to the picture; from the
// terminal, Ctrl+Alt+Home leads to the toolbar and on to the terminal's own controls. Keys typed
// during a terminal connect wait for its shell, whole and in order, and go nowhere when it fails.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { screenshot } from "./support/browser.mjs";
import { sent, stubPages, waitFocus, waitUntil } from "./support/stub-page.mjs";
import { CONTROL, connectedFixtures } from "./support/connected.mjs";

const env = stubPages();
before(env.start);
after(env.stop);

const active = (p) => p.page.evaluate(() => {
  const e = document.activeElement;
  return {
    id: e.id || e.className || e.tagName,
    inDrawer: !!e.closest("#vpDrawer"),
    inTerminal: !!e.closest("#terminalArea"),
    inToolbar: !!e.closest(".vp-toolbar"),
  };
});

// Every control a person can see in the drawer, by an id or its text: what Tab should visit.
const visibleDrawerControls = (p) => p.page.evaluate(() => {
  const name = (el) => el.id || el.dataset.fx || (el.textContent || "").trim().slice(0, 24) || el.className;
  return [...document.querySelectorAll("#vpDrawer button, #vpDrawer input, #vpDrawer select, #vpDrawer [tabindex]")]
    .filter((el) => !el.disabled && el.tabIndex >= 0 && el.getClientRects().length > 0 && !el.closest("#terminalArea"))
    .map(name);
});

// Presses Tab (or Shift+Tab) until the focus comes back to where it started, at most `max` times;
// the places it went through, by the same names, and whether any left the drawer.
async function tabRound(p, key, max) {
  const seen = [];
  const start = await p.page.evaluateHandle(() => document.activeElement);
  for (let i = 0; i < max; i++) {
    await p.page.keyboard.press(key);
    const here = await p.page.evaluate((s) => {
      const el = document.activeElement;
      const name = el.id || el.dataset.fx || (el.textContent || "").trim().slice(0, 24) || el.className;
      return { name, back: el === s, inDrawer: !!el.closest("#vpDrawer"), inTerminal: !!el.closest("#terminalArea") };
    }, start);
    if (here.back) return { seen, closed: true };
    seen.push(here);
  }
  return { seen, closed: false };
}

// From the picture to the toolbar, then by Tab to `id`.
async function tabToToolbarButton(p, id) {
  await p.page.keyboard.press("Control+Alt+Home");
  for (let i = 0; i < 20 && (await active(p)).id !== id; i++) await p.page.keyboard.press("Tab");
  assert.equal((await active(p)).id, id);
}

describe("the drawer by keyboard", () => {
  test("files: Enter on the toolbar button hands it the focus, Tab goes round its controls and never to the host, Escape gives the button back, Escape there the picture", async () => {
    const p = await env.page(connectedFixtures());
    await p.page.evaluate((s) => TarnwickPage.openViewportForSession(s, { jumpTab: "video" }), CONTROL);
    await waitFocus(p, "#remoteCanvas");
    await tabToToolbarButton(p, "vpToolFiles");
    p.stub.calls.length = 0;
    await p.page.keyboard.press("Enter");
    await waitUntil(async () => (await active(p)).inDrawer, "the focus in the drawer");
    assert.equal((await active(p)).id, "drawerTabFiles");
    // Both panes listed: no control comes or goes while Tab goes round.
    await waitUntil(() => p.page.evaluate(() => TarnwickPage.state.vp.localLoaded && TarnwickPage.state.vp.remoteLoaded), "both file panes");
    const controls = await visibleDrawerControls(p);
    assert.ok(controls.length >= 20, JSON.stringify(controls));

    // Round and round, both ways, inside the drawer.
    const forward = await tabRound(p, "Tab", controls.length + 5);
    assert.equal(forward.closed, true, "Tab came back to the tab: " + JSON.stringify(forward.seen.map((s) => s.name)));
    assert.deepEqual([...forward.seen.map((s) => s.name)].sort(), controls.filter((c) => c !== "drawerTabFiles").sort());
    assert.ok(forward.seen.every((s) => s.inDrawer));
    const backward = await tabRound(p, "Shift+Tab", controls.length + 5);
    assert.equal(backward.closed, true);
    assert.deepEqual(backward.seen.map((s) => s.name), forward.seen.map((s) => s.name).reverse());
    await screenshot(p.page, "drawer-keyboard-files");
    await p.stub.barrier(p.page);
    assert.deepEqual(sent(p, "send_remote_input"), [], "keys at the host while the focus was in the drawer");

    // Escape: the drawer closes and the button that opened it has the focus; Escape again, the
    // picture, where keys reach the host.
    await p.page.keyboard.press("Tab");
    await p.page.keyboard.press("Escape");
    assert.equal(await p.page.isVisible("#vpDrawer"), false);
    assert.deepEqual(await active(p), { id: "vpToolFiles", inDrawer: false, inTerminal: false, inToolbar: true });
    await p.page.keyboard.press("Escape");
    assert.equal((await active(p)).id, "remoteCanvas");
    await p.page.keyboard.press("KeyX");
    await waitUntil(() => sent(p, "send_remote_input").length >= 2, "the key at the host");
    assert.deepEqual(sent(p, "send_remote_input").map((a) => a.event.data.code), ["KeyX", "KeyX"]);

    // A pointer press on the button opens the drawer and leaves the focus where the pointer put it.
    await p.page.click("#vpToolFiles");
    assert.equal((await active(p)).id, "vpToolFiles");
    p.assertClean();
    await p.close();
  });

  test("terminal: Enter puts the focus in the terminal; Ctrl+Alt+Home leads to the toolbar and from there to each of the terminal's own controls; Escape on one closes the drawer", async () => {
    const p = await env.page(connectedFixtures());
    await p.page.evaluate((s) => TarnwickPage.openViewportForSession(s, { jumpTab: "video" }), CONTROL);
    await waitFocus(p, "#remoteCanvas");
    await tabToToolbarButton(p, "vpToolTerminal");
    p.stub.calls.length = 0;
    await p.page.keyboard.press("Enter");
    await waitUntil(async () => (await active(p)).inTerminal, "the focus in the terminal");
    await waitUntil(() => p.page.evaluate(() => !!TarnwickPage.state.vp.termId), "the shell");
    // Tab belongs to the shell in there.
    await p.page.keyboard.type("ls");
    await p.page.keyboard.press("Tab");
    await waitUntil(() => sent(p, "write_remote_terminal").map((a) => a.data).join("") === "ls\t", "ls and Tab at the shell");

    // Out of the terminal: the toolbar first.
    await p.page.keyboard.press("Control+Alt+Home");
    assert.equal((await active(p)).inToolbar, true);
    // On along the toolbar into the drawer: its tab first, then each of its controls, the last
    // of them the terminal again.
    let guard = 0;
    while (!(await active(p)).inDrawer && guard++ < 20) await p.page.keyboard.press("Tab");
    assert.equal((await active(p)).id, "drawerTabTerminal");
    const round = [];
    for (let i = 0; i < 20 && !(await active(p)).inTerminal; i++) {
      round.push((await active(p)).id);
      await p.page.keyboard.press("Tab");
    }
    assert.deepEqual(round, ["drawerTabTerminal", "drawerExpandBtn", "drawerCloseBtn", "termShellSelect", "termQuilltonBtn", "termCopyBtn",
      "termPasteBtn", "termFontDown", "termFontUp", "termCtrlCBtn", "termClearBtn", "termReconnectBtn"]);
    assert.equal((await active(p)).inTerminal, true);
    // Back out and backwards from the drawer's first control: it wraps to the terminal.
    await p.page.keyboard.press("Control+Alt+Home");
    while (!(await active(p)).inDrawer && guard++ < 40) await p.page.keyboard.press("Tab");
    await p.page.keyboard.press("Shift+Tab");
    assert.equal((await active(p)).inTerminal, true);
    await p.stub.barrier(p.page);
    assert.deepEqual(sent(p, "send_remote_input"), []);

    // Escape on a control of the bar closes the drawer; the focus goes back to the button.
    await p.page.focus("#termFontUp");
    await p.page.keyboard.press("Escape");
    assert.equal(await p.page.isVisible("#vpDrawer"), false);
    assert.equal((await active(p)).id, "vpToolTerminal");
    await screenshot(p.page, "drawer-keyboard-terminal-closed");
    p.assertClean();
    await p.close();
  });
});

describe("keys typed during a terminal connect", () => {
  const TERMINAL = { ...CONTROL, session_id: "s-t", mode: "terminal", frame_width: 0, frame_height: 0, fps: 0 };

  // A fixture that answers when the test says so.
  const gate = () => {
    let open;
    const opened = new Promise((r) => (open = r));
    return { opened, open };
  };

  async function directForm(p) {
    await p.page.selectOption("#connectMode", "terminal");
    await p.page.evaluate(() => (document.getElementById("directSection").open = true));
    await p.page.fill("#directTarget", "127.0.0.1:28418");
    await p.page.fill("#directCode", "BWC66FSS");
    await p.page.fill("#directPassword", "fixture-pw");
    await p.page.focus("#directPassword");
  }

  test("reach the shell once it is open, whole and in order, none left in the form", async () => {
    const connect = gate();
    const shell = gate();
    const p = await env.page(connectedFixtures({
      get_session_snapshot: ({ sessionId }) => (sessionId === "s-t" ? TERMINAL : null),
      connect_session: async () => {
        await connect.opened;
        return TERMINAL;
      },
      open_remote_terminal: async () => {
        await shell.opened;
        return { term_id: "t9", shell_name: "bash", remote_os: "linux" };
      },
    }));
    await directForm(p);
    await p.page.keyboard.press("Enter");
    await waitUntil(() => p.stub.commands().includes("connect_session"), "the connect");
    // While the connect runs: into the form, as things were.
    await p.page.keyboard.type("echo ea");
    await p.page.keyboard.press("Backspace");
    await p.page.keyboard.type("arly");
    connect.open();
    await waitUntil(() => p.stub.commands().includes("open_remote_terminal"), "the shell asked for");
    // While the shell opens: the terminal has the focus already.
    assert.equal((await active(p)).inTerminal, true);
    await p.page.keyboard.type(" > /tmp/x");
    await p.page.keyboard.press("Enter");
    assert.deepEqual(sent(p, "write_remote_terminal"), []);
    shell.open();
    await waitUntil(() => sent(p, "write_remote_terminal").length > 0, "the typed keys at the shell");
    // And after: straight through.
    await p.page.keyboard.type("ok");
    await waitUntil(() => sent(p, "write_remote_terminal").map((a) => a.data).join("").endsWith("ok"), "ok at the shell");
    assert.equal(sent(p, "write_remote_terminal").map((a) => a.data).join(""), "echo ea\x7farly > /tmp/x\rok");
    assert.ok(sent(p, "write_remote_terminal").every((a) => a.sessionId === "s-t" && a.termId === "t9"));
    assert.deepEqual(await p.page.evaluate(() => ["directTarget", "directCode", "directPassword"].map((id) => document.getElementById(id).value)),
      ["127.0.0.1:28418", "", ""]);
    assert.deepEqual(sent(p, "send_remote_input"), []);

    // A session without a picture: Escape in its drawer leaves the no-picture card with the focus,
    // and Escape on the toolbar goes back to the terminal.
    await p.page.keyboard.press("Control+Alt+Home");
    for (let i = 0; i < 20 && !(await active(p)).inDrawer; i++) await p.page.keyboard.press("Tab");
    await p.page.keyboard.press("Escape");
    assert.equal(await p.page.isVisible("#vpDrawer"), false);
    assert.equal(await p.page.evaluate(() => document.activeElement.textContent), "打开远程终端");
    // The canvas behind the card, with no picture, is no stop of Tab.
    await p.page.keyboard.press("Shift+Tab");
    assert.equal((await active(p)).id, "vpDisconnectBtn");
    await p.page.keyboard.press("Tab");
    await p.page.keyboard.press("Enter");
    await waitUntil(async () => (await active(p)).inTerminal, "the terminal again");
    await p.page.keyboard.press("Control+Alt+Home");
    await p.page.keyboard.press("Escape");
    assert.equal((await active(p)).inTerminal, true);
    // Another tool chosen by key while the drawer is open: Escape gives its button back.
    await tabToToolbarButton(p, "vpToolFiles");
    await p.page.keyboard.press("Enter");
    await waitUntil(async () => (await active(p)).id === "drawerTabFiles", "the files tab");
    await p.page.keyboard.press("Escape");
    assert.equal((await active(p)).id, "vpToolFiles");
    p.assertClean();
    await p.close();
  });

  test("go nowhere when the connect fails, or the shell does not open", async () => {
    const connect = gate();
    const p = await env.page(connectedFixtures({
      get_session_snapshot: ({ sessionId }) => (sessionId === "s-t" ? TERMINAL : null),
      connect_session: async () => {
        await connect.opened;
        throw "对方拒绝了连接";
      },
      open_remote_terminal: async () => {
        throw "远端无法启动 Shell";
      },
    }));
    await directForm(p);
    await p.page.keyboard.press("Enter");
    await waitUntil(() => p.stub.commands().includes("connect_session"), "the connect");
    await p.page.keyboard.type("rm -rf ~/x\n");
    connect.open();
    await waitUntil(() => p.page.evaluate(() => document.getElementById("connectError").textContent === "对方拒绝了连接"), "the refusal");
    // The form as it was before the submit; the secret selected for typing again.
    assert.deepEqual(await p.page.evaluate(() => ["directTarget", "directCode", "directPassword"].map((id) => document.getElementById(id).value)),
      ["127.0.0.1:28418", "BWC66FSS", "fixture-pw"]);
    assert.equal((await active(p)).id, "directPassword");
    // Typing now goes where it always did, once Escape (or a pause) has ended the dropping of the
    // keys that were still coming for the shell.
    await p.page.keyboard.press("Escape");
    await p.page.keyboard.type("!");
    assert.equal(await p.page.inputValue("#directPassword"), "!");

    // A connect that succeeds but whose shell fails: what was typed is dropped with it.
    p.stub.fixtures.connect_session = TERMINAL;
    await p.page.fill("#directPassword", "fixture-pw");
    await p.page.focus("#directPassword");
    await p.page.keyboard.press("Enter");
    await p.page.keyboard.type("whoami\n");
    await waitUntil(() => p.page.evaluate(() => TarnwickPage.state.vp.termClosed === true), "the failed shell");
    await p.page.keyboard.type("later");
    await p.stub.barrier(p.page);
    assert.deepEqual(sent(p, "write_remote_terminal"), []);
    assert.deepEqual(sent(p, "send_remote_input"), []);
    assert.equal(await p.page.inputValue("#directCode"), "");
    p.assertClean();
    await p.close();
  });
});

test("the hint that names Ctrl+Alt+Home after a keyboard connect is gone 5 s after it shows", async () => {
  const p = await env.page(connectedFixtures({ connect_by_code: CONTROL }), { clock: true });
  await p.page.focus("#codeInput");
  await p.page.keyboard.type("bwc66fss");
  await p.page.keyboard.press("Tab");
  await p.page.keyboard.type("fixture-pw");
  await p.page.keyboard.press("Enter");
  await waitUntil(() => p.page.isVisible("#vpKeysHint"), "the hint");
  // What the renderer shows: its own animation takes the hint off the screen at 5 s.
  const end = await p.page.evaluate(() => document.getElementById("vpKeysHint").getAnimations().map((a) => a.effect.getComputedTiming().endTime));
  assert.ok(end.length === 1 && end[0] >= 5000 && end[0] <= 5010, JSON.stringify(end));
  // And the page's state: still shown just before, hidden at 5 s.
  await p.page.clock.runFor(4990);
  assert.equal(await p.page.evaluate(() => document.getElementById("vpKeysHint").hidden), false);
  await p.page.clock.runFor(20);
  assert.equal(await p.page.evaluate(() => document.getElementById("vpKeysHint").hidden), true);
  p.assertClean();
  await p.close();
});
