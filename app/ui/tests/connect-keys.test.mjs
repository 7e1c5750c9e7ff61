// Keys typed during a terminal connect belong to that connect alone, over the stub shell: moving to
// another session's terminal (by pointer or by key) while it runs drops them, and so does leaving
// the connect's view before its shell opens; the terminal's paste key pastes the clipboard into
// them; Escape gives the keyboard back; a connect that fails mid-line takes the rest of that line
// too, so its Enter never sends the form again. A terminal says how to leave it the first time it
// takes the focus, and a terminal that opens or fits late never takes the focus from where the
// person moved it.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { screenshot } from "./support/browser.mjs";
import { sent, stubPages, waitFocus, waitUntil } from "./support/stub-page.mjs";
import { CONTROL, connectedFixtures } from "./support/connected.mjs";

const env = stubPages();
before(env.start);
after(env.stop);

const A = { ...CONTROL, session_id: "s-a", peer_name: "host-a", mode: "terminal", frame_width: 0, frame_height: 0, fps: 0, peer_os: "linux" };
const B = { ...A, session_id: "s-b", peer_name: "host-b" };

// A fixture that answers when the test says so.
function gate() {
  let open;
  const opened = new Promise((r) => (open = r));
  return { opened, open };
}

const inTerminal = (p) => p.page.evaluate(() => !!document.activeElement.closest("#terminalArea"));
const written = (p, sessionId) => sent(p, "write_remote_terminal").filter((a) => a.sessionId === sessionId).map((a) => a.data).join("");

// Session A connected with its terminal open, then hidden; the direct form set for a terminal
// connect to B, whose answer (and its shell's) waits for the test.
async function withHiddenA(extra = {}) {
  const connect = gate();
  const shellB = gate();
  const fx = connectedFixtures({
    get_status: { ...connectedFixtures().get_status, active_sessions: [A] },
    get_session_snapshot: ({ sessionId }) => (sessionId === "s-a" ? A : sessionId === "s-b" ? B : null),
    connect_session: async () => {
      await connect.opened;
      return B;
    },
    open_remote_terminal: async (args) => {
      if (args.sessionId === "s-b") await shellB.opened;
      return { term_id: "t-" + args.sessionId, shell_name: "bash", remote_os: "linux" };
    },
    ...extra,
  });
  const p = await env.page(fx, { viewport: { width: 1280, height: 800 } });
  await p.page.evaluate((s) => TarnwickPage.openViewportForSession(s, {}), A);
  await waitUntil(() => p.page.evaluate(() => TarnwickPage.state.vp.termId === "t-s-a"), "A's shell");
  await p.page.click("#vpHideBtn");
  await waitUntil(() => p.page.isVisible(`#remoteSessionList [data-session-id="s-a"]`), "A in the sidebar");
  await p.page.selectOption("#connectMode", "terminal");
  await p.page.evaluate(() => (document.getElementById("directSection").open = true));
  await p.page.fill("#directTarget", "127.0.0.1:28418");
  await p.page.fill("#directCode", "BWC66FSS");
  await p.page.fill("#directPassword", "fixture-pw");
  await p.page.focus("#directPassword");
  return { p, connect, shellB };
}

async function startConnectToB(p) {
  await p.page.keyboard.press("Enter");
  await waitUntil(() => p.stub.commands().includes("connect_session"), "the connect to B");
  assert.equal(await p.page.isVisible("#connectKeysHint"), true, "the form says where keys go and the way out");
  assert.match(await p.page.textContent("#connectKeysHint"), /Esc/);
}

describe("keys typed during a connect reach only that connect's shell", () => {
  test("a pointer move to another session's terminal: that shell gets none of them, nor does B's later", async () => {
    const { p, connect, shellB } = await withHiddenA();
    await startConnectToB(p);
    await p.page.keyboard.type("echo for-b");
    await p.page.keyboard.press("Enter");
    // To A by the sidebar's sessions and A's terminal there.
    await p.page.click(".nav-item[data-view=sessions]");
    await p.page.click(`.session-row[data-session-id="s-a"] [data-jump="terminal"]`);
    await waitUntil(() => inTerminal(p), "the focus in A's terminal");
    await p.page.keyboard.type("pwd");
    await waitUntil(() => written(p, "s-a") === "pwd", "what was typed in A's terminal at A");
    // And once more by A's entry in the sidebar and a click into its terminal.
    await p.page.click("#vpHideBtn");
    await p.page.click(`#remoteSessionList [data-session-id="s-a"]`);
    await waitUntil(() => p.page.isVisible("#terminalArea"), "A's terminal");
    await p.page.click("#terminalArea");
    await waitUntil(() => inTerminal(p), "the focus in A's terminal");
    // B's connect ends and its shell opens: nothing was kept for it any more.
    connect.open();
    await waitUntil(() => p.stub.commands().includes("open_remote_terminal") && p.page.evaluate(() => TarnwickPage.state.vp.sessionId === "s-b"), "B's viewport");
    shellB.open();
    await waitUntil(() => p.page.evaluate(() => TarnwickPage.state.vp.termId === "t-s-b"), "B's shell");
    await p.page.keyboard.type("ok");
    await waitUntil(() => written(p, "s-b") === "ok", "ok at B");
    await p.stub.barrier(p.page);
    assert.equal(written(p, "s-a"), "pwd");
    assert.equal(written(p, "s-b"), "ok");
    p.assertClean();
    await p.close();
  });

  test("a keyboard move to another session's terminal, and leaving the connect's view before its shell opens", async () => {
    const { p, connect, shellB } = await withHiddenA();
    await startConnectToB(p);
    await p.page.keyboard.type("echo for-b\n");
    // A pointer press on nothing in particular ends the keeping; then by keys to A's entry.
    await p.page.click("#connectCardDesc");
    await p.page.focus(".nav-item[data-view=sessions]");
    await p.page.keyboard.press("Enter");
    await p.page.focus(`.session-row[data-session-id="s-a"] [data-jump="terminal"]`);
    await p.page.keyboard.press("Enter");
    await waitUntil(() => p.page.evaluate(() => TarnwickPage.state.vp.open && TarnwickPage.state.vp.sessionId === "s-a"), "A's viewport");
    await waitFocus(p, "#terminalArea");
    await p.page.keyboard.type("id");
    await waitUntil(() => written(p, "s-a") === "id", "id at A");

    // B's viewport opens with its shell on the way; the person hides it at once: what they typed
    // in its terminal meanwhile was for a terminal they have left.
    connect.open();
    await waitUntil(() => p.page.evaluate(() => TarnwickPage.state.vp.sessionId === "s-b" && TarnwickPage.state.vp.termOpening), "B's shell opening");
    await waitFocus(p, "#terminalArea");
    await p.page.keyboard.type("late\n");
    await p.page.click("#vpHideBtn");
    shellB.open();
    await waitUntil(() => p.page.evaluate(() => TarnwickPage.state.vp.termId === "t-s-b"), "B's shell");
    await p.stub.barrier(p.page);
    assert.equal(written(p, "s-a"), "id");
    assert.equal(written(p, "s-b"), "");
    p.assertClean();
    await p.close();
  });

  test("Ctrl+Shift+V during the connect pastes the clipboard's text in its place, never a control byte", async () => {
    const { p, connect, shellB } = await withHiddenA();
    await p.page.evaluate(() => navigator.clipboard.writeText("echo pasted\nline2"));
    await startConnectToB(p);
    await p.page.keyboard.type("x");
    await p.page.keyboard.press("Control+Shift+V");
    await p.page.keyboard.press("Enter");
    // The copy key has nothing to copy yet: it sends nothing either.
    await p.page.keyboard.press("Control+Shift+C");
    connect.open();
    shellB.open();
    await waitUntil(() => written(p, "s-b") !== "", "the kept keys at B");
    assert.equal(written(p, "s-b"), "xecho pasted\rline2\r");
    assert.equal(await p.page.inputValue("#directPassword"), "");
    p.assertClean();
    await p.close();
  });

  test("Escape during the connect gives the keyboard back and drops what was kept; the connect goes on", async () => {
    const { p, connect, shellB } = await withHiddenA();
    await startConnectToB(p);
    await p.page.keyboard.type("rm -rf x");
    await p.page.keyboard.press("Escape");
    assert.match(await p.page.textContent("#connectKeysHint"), /已停止/);
    // Keys go where the focus is again: Tab moves along the form.
    await p.page.keyboard.press("Shift+Tab");
    assert.equal(await p.page.evaluate(() => document.activeElement.id), "directCode");
    await screenshot(p.page, "connect-keys-escape");
    connect.open();
    shellB.open();
    await waitUntil(() => p.page.evaluate(() => TarnwickPage.state.vp.termId === "t-s-b"), "B's shell");
    assert.equal(await p.page.isVisible("#connectKeysHint"), false);
    await p.page.keyboard.type("ok");
    await waitUntil(() => written(p, "s-b") === "ok", "ok at B");
    p.assertClean();
    await p.close();
  });

  test("a connect that fails while keys are typed: the keys that keep coming go nowhere, the form is not sent again", async () => {
    const connect = gate();
    const { p } = await withHiddenA({
      connect_session: async () => {
        await connect.opened;
        throw "访问密码错误";
      },
    });
    await startConnectToB(p);
    await p.page.keyboard.type("echo hi");
    // The refusal comes while the person goes on typing; the line's Enter would send the form.
    connect.open();
    await p.page.keyboard.type(" there");
    await p.page.keyboard.press("Enter");
    await waitUntil(async () => (await p.page.textContent("#connectError")) === "访问密码错误", "the refusal");
    await p.stub.barrier(p.page);
    assert.equal(sent(p, "connect_session").length, 1, "the Enter that ended the typed line sent the form again");
    assert.equal(await p.page.inputValue("#directPassword"), "fixture-pw");
    assert.equal(await p.page.evaluate(() => document.activeElement.id), "directPassword");
    // After a pause keys go to the form as always, the failed secret selected for typing over.
    await new Promise((r) => setTimeout(r, 2500));
    assert.equal(await p.page.isVisible("#connectKeysHint"), false);
    await p.page.keyboard.type("new-pw");
    assert.equal(await p.page.inputValue("#directPassword"), "new-pw");
    await p.page.keyboard.press("Enter");
    await waitUntil(() => sent(p, "connect_session").length === 2, "the second connect, asked for");
    assert.deepEqual(sent(p, "connect_session").map((a) => a.req.temp_password), ["fixture-pw", "new-pw"]);
    // Escape ends the dropping at once.
    await waitUntil(async () => (await p.page.textContent("#connectKeysHint")).startsWith("连接未成功"), "the second refusal");
    await p.page.keyboard.press("Escape");
    await p.page.fill("#directPassword", "fixture-pw");
    await p.page.focus("#directPassword");
    await waitUntil(() => p.page.evaluate(() => !document.getElementById("directSubmit").disabled), "the form free again");
    await p.page.keyboard.press("Enter");
    await waitUntil(() => sent(p, "connect_session").length === 3, "the third connect");
    await p.page.keyboard.type("ls");
    await waitUntil(async () => (await p.page.textContent("#connectKeysHint")).startsWith("连接未成功"), "the third refusal");
    await p.page.keyboard.press("Escape");
    await p.page.keyboard.type("!");
    assert.equal(await p.page.inputValue("#directPassword"), "!");
    await p.stub.barrier(p.page);
    assert.deepEqual(sent(p, "write_remote_terminal"), []);
    p.assertClean();
    await p.close();
  });
});

describe("the way out of a terminal, and focus that stays where the person put it", () => {
  test("a terminal's first focus in a session names Ctrl+Alt+Home; not again in that session, again in the next", async () => {
    const p = await env.page(connectedFixtures({
      get_session_snapshot: ({ sessionId }) => (sessionId === "s-a" ? A : sessionId === "s-b" ? B : null),
      open_remote_terminal: (args) => ({ term_id: "t-" + args.sessionId, shell_name: "bash", remote_os: "linux" }),
    }), { viewport: { width: 1280, height: 800 } });
    await p.page.evaluate((s) => TarnwickPage.openViewportForSession(s, {}), A);
    await waitFocus(p, "#terminalArea");
    await waitUntil(() => p.page.isVisible("#termKeysHint"), "the hint over the terminal");
    assert.match(await p.page.textContent("#termKeysHint"), /Ctrl\+Alt\+Home/);
    await screenshot(p.page, "connect-keys-terminal-hint");
    // Leaving hides it; coming back does not show it again.
    await p.page.keyboard.press("Control+Alt+Home");
    assert.equal(await p.page.isVisible("#termKeysHint"), false);
    await p.page.click("#terminalArea");
    await waitFocus(p, "#terminalArea");
    assert.equal(await p.page.isVisible("#termKeysHint"), false);
    // Another session: its terminal says it once more.
    await p.page.evaluate((s) => TarnwickPage.openViewportForSession(s, {}), B);
    await waitUntil(() => p.page.evaluate(() => TarnwickPage.state.vp.termId === "t-s-b"), "B's shell");
    await waitFocus(p, "#terminalArea");
    assert.equal(await p.page.isVisible("#termKeysHint"), true);
    p.assertClean();
    await p.close();
  });

  // Frames held back, as on a busy machine: the terminal's fit-and-focus comes after the person's
  // next key.
  test("a late frame after Enter on the terminal button and Ctrl+Alt+Home leaves the focus on the toolbar", async () => {
    const p = await env.page(connectedFixtures(), { viewport: { width: 1280, height: 800 } });
    await p.page.evaluate((s) => TarnwickPage.openViewportForSession(s, { jumpTab: "video" }), CONTROL);
    await waitFocus(p, "#remoteCanvas");
    // A live terminal, drawer closed again.
    await p.page.click("#vpToolTerminal");
    await waitUntil(() => p.page.evaluate(() => !!TarnwickPage.state.vp.termId), "the shell");
    await p.page.click("#vpToolTerminal");
    await waitFocus(p, "#remoteCanvas");
    for (const [shell, setUp] of [["live", async () => {}], ["opening", () => p.page.evaluate(() => {
      // A new shell on its way: the reconnect opens one, its answer held until the frames flow.
      TarnwickPage.state.vp.termId = null;
    })]]) {
      await setUp();
      await p.page.evaluate(() => {
        window.__heldFrames = [];
        window.__realRaf = window.requestAnimationFrame;
        window.requestAnimationFrame = (fn) => window.__heldFrames.push(fn);
      });
      await p.page.keyboard.press("Control+Alt+Home");
      await p.page.focus("#vpToolTerminal");
      await p.page.keyboard.press("Enter");
      await waitFocus(p, "#terminalArea");
      await p.page.keyboard.press("Control+Alt+Home");
      const leftTo = await p.page.evaluate(() => document.activeElement.id);
      await waitUntil(() => p.page.evaluate(() => TarnwickPage.state.vp.termId !== null), "the shell, " + shell);
      await p.page.evaluate(() => {
        window.requestAnimationFrame = window.__realRaf;
        for (const fn of window.__heldFrames.splice(0)) fn(performance.now());
      });
      await p.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      assert.equal(await p.page.evaluate(() => document.activeElement.id), leftTo, shell);
      assert.equal(await inTerminal(p), false, shell);
      await p.page.click("#vpToolTerminal");
      await waitUntil(async () => !(await p.page.isVisible("#vpDrawer")), "the drawer closed");
    }
    p.assertClean();
    await p.close();
  });
});
