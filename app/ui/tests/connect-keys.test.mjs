// A connect the person left before it ended (a pointer press, the focus moved, Escape, a link)
// opens nothing and takes no focus: its session waits in the sidebar with a notice that opens it,
// and the keys kept for it go nowhere. Kept while the person stays, they reach its shell, pastes
// whole. Over the stub shell: moving to another session's terminal by pointer or by keys, Escape
// (the focus to where typing changes nothing, an input method's text kept like keys), a refused
// connect (only the rest of a line being typed is dropped), a paste past the bound, and a focused
// sidebar entry across status redraws. A terminal says how to leave it the first time it takes the
// focus, and a terminal that opens or fits late never takes the focus from where the person moved it.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { screenshot, shownToasts } from "./support/browser.mjs";
import { sent, stubPages, waitFocus, waitToast, waitUntil } from "./support/stub-page.mjs";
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
const vpState = (p) => p.page.evaluate(() => ({ open: TarnwickPage.state.vp.open, sid: TarnwickPage.state.vp.sessionId }));
const lateNotice = (sid) => `#lateNotices [data-late-session="${sid}"]`;
const connectOver = (p) => waitUntil(() => p.page.evaluate(() => !document.getElementById("directSubmit").disabled), "the connect over");

// Session A connected with its terminal open, then hidden; the direct form set for a terminal
// connect to B, whose answer (and its shell's) waits for the test. The status lists B once its
// connect has answered.
async function withHiddenA(extra = {}) {
  const connect = gate();
  const shellB = gate();
  let bUp = false;
  const base = connectedFixtures().get_status;
  const fx = connectedFixtures({
    get_status: () => ({ ...base, active_sessions: bUp ? [A, B] : [A] }),
    get_session_snapshot: ({ sessionId }) => (sessionId === "s-a" ? A : sessionId === "s-b" ? B : null),
    connect_session: async () => {
      await connect.opened;
      bUp = true;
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

// B's connect answered after the person left: no viewport moved, B offered in the sidebar.
async function lateB(p, { viewportOf = null } = {}) {
  await connectOver(p);
  await waitUntil(() => p.page.isVisible(`#remoteSessionList [data-session-id="s-b"]`), "B in the sidebar");
  const v = await vpState(p);
  if (viewportOf) assert.deepEqual(v, { open: true, sid: viewportOf }, "the viewport stays where the person is");
  else assert.equal(v.open, false, "no viewport opened for B");
  assert.equal(sent(p, "open_remote_terminal").some((a) => a.sessionId === "s-b"), false, "B's shell opened by itself");
}

describe("a connect that ends after the person left it opens nothing and takes none of their keys", () => {
  test("a pointer move to another session's terminal: its keys stay there; B waits in the sidebar, opened on request", async () => {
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
    // B's connect ends while the person types on in A's terminal: the keys stay A's.
    connect.open();
    await lateB(p, { viewportOf: "s-a" });
    await waitToast(p, "「host-b」的远程终端已连接，未自动打开：可在侧栏「正在远控」下打开");
    assert.equal(await inTerminal(p), true, "the focus left A's terminal");
    await p.page.keyboard.type(" -P\r");
    await waitUntil(() => written(p, "s-a") === "pwd -P\r", "the rest of the line at A");
    // Back on the page, B's notice opens it; its shell gets only what is typed there.
    await p.page.click("#vpHideBtn");
    await waitUntil(() => p.page.isVisible(lateNotice("s-b")), "B's notice");
    await p.page.click(lateNotice("s-b") + " [data-late-open]");
    await waitUntil(async () => (await vpState(p)).sid === "s-b", "B's viewport");
    shellB.open();
    await waitUntil(() => p.page.evaluate(() => TarnwickPage.state.vp.termId === "t-s-b"), "B's shell");
    await waitFocus(p, "#terminalArea");
    await p.page.keyboard.type("ok");
    await waitUntil(() => written(p, "s-b") === "ok", "ok at B");
    await p.stub.barrier(p.page);
    assert.equal(written(p, "s-a"), "pwd -P\r");
    assert.equal(written(p, "s-b"), "ok");
    assert.equal(await p.page.isVisible(lateNotice("s-b")), false, "the notice outlived its opening");
    p.assertClean();
    await p.close();
  });

  test("a keyboard move to another session's terminal; kept keys reach B only while the person stays", async () => {
    const { p, connect, shellB } = await withHiddenA();
    await startConnectToB(p);
    await p.page.keyboard.type("echo for-b\n");
    // By keys: Escape, then along the sidebar to A's entry.
    await p.page.keyboard.press("Escape");
    await p.page.focus(`#remoteSessionList [data-session-id="s-a"]`);
    await p.page.keyboard.press("Enter");
    await waitUntil(async () => (await vpState(p)).sid === "s-a" && (await vpState(p)).open, "A's viewport");
    await waitFocus(p, "#terminalArea");
    await p.page.keyboard.type("id");
    await waitUntil(() => written(p, "s-a") === "id", "id at A");
    connect.open();
    await lateB(p, { viewportOf: "s-a" });
    await p.page.keyboard.type("\r");
    await waitUntil(() => written(p, "s-a") === "id\r", "the Enter at A");
    await p.stub.barrier(p.page);
    assert.equal(written(p, "s-b"), "");
    p.assertClean();
    await p.close();
  });

  test("a link during the connect: what is typed into the form it fills never reaches B", async () => {
    const { p, connect } = await withHiddenA();
    await startConnectToB(p);
    await p.page.keyboard.type("ls\n");
    await p.stub.emit(p.page, "tarnwick://deep-link", { Direct: { host: "127.0.0.1", port: 28419, mode: "terminal" } });
    await waitFocus(p, "#directCode");
    await p.page.keyboard.press("Control+A");
    await p.page.keyboard.type("CCCC1111");
    connect.open();
    await lateB(p);
    await p.page.keyboard.press("Tab");
    await p.page.keyboard.type("c-secret", { delay: 20 });
    assert.equal(await p.page.inputValue("#directCode"), "CCCC1111");
    assert.equal(await p.page.inputValue("#directPassword"), "c-secret");
    assert.equal(await p.page.inputValue("#directTarget"), "127.0.0.1:28419");
    await p.stub.barrier(p.page);
    assert.deepEqual(sent(p, "write_remote_terminal").filter((a) => a.sessionId === "s-b"), []);
    p.assertClean();
    await p.close();
  });

  test("Escape gives the keyboard back where typing changes nothing and drops what was kept; the connect goes on", async () => {
    const { p, connect } = await withHiddenA();
    await startConnectToB(p);
    await p.page.keyboard.type("rm -rf x");
    await p.page.keyboard.press("Escape");
    assert.match(await p.page.textContent("#connectKeysHint"), /已停止/);
    assert.equal(await p.page.evaluate(() => document.activeElement.id), "connectCard");
    // Keys meant for the shell land nowhere.
    await p.page.keyboard.type("more");
    assert.equal(await p.page.inputValue("#directPassword"), "fixture-pw");
    connect.open();
    await lateB(p);
    await waitUntil(() => p.page.isVisible(lateNotice("s-b")), "B's notice");
    await waitUntil(async () => (await p.page.textContent("#lateAnnounce")).includes("host-b"), "the notice announced");
    assert.equal(await p.page.evaluate(() => document.activeElement.id), "connectCard", "the focus was moved");
    await screenshot(p.page, "connect-late-notice");
    // The notice by keyboard: its "忽略" leaves the focus on B's sidebar entry; Enter there opens B.
    await p.page.focus(lateNotice("s-b") + " [data-late-dismiss]");
    await p.page.keyboard.press("Enter");
    assert.equal(await p.page.evaluate(() => document.activeElement.closest("#remoteSessionList [data-session-id]")?.dataset.sessionId), "s-b");
    await p.page.keyboard.press("Enter");
    await waitUntil(async () => (await vpState(p)).sid === "s-b", "B's viewport");
    await p.stub.barrier(p.page);
    assert.deepEqual(sent(p, "write_remote_terminal").filter((a) => a.sessionId === "s-b"), []);
    p.assertClean();
    await p.close();
  });

  test("an input method's text during the connect is kept like keys, never written into the field", async () => {
    const { p, connect, shellB } = await withHiddenA();
    await startConnectToB(p);
    const cdp = await p.context.newCDPSession(p.page);
    await p.page.keyboard.type("echo ");
    // Text inserted without a key, then a composition committed.
    await cdp.send("Input.insertText", { text: "你好" });
    await cdp.send("Input.imeSetComposition", { text: "shi", selectionStart: 3, selectionEnd: 3 });
    await cdp.send("Input.insertText", { text: "世界" });
    await p.page.keyboard.press("Enter");
    assert.equal(await p.page.inputValue("#directPassword"), "fixture-pw");
    connect.open();
    shellB.open();
    await waitUntil(() => written(p, "s-b") !== "", "the kept keys at B");
    assert.equal(written(p, "s-b"), "echo 你好世界\r");
    p.assertClean();
    await p.close();
  });
});

test("two connects left and ending together: two notices read out together, each opening its own session; one whose session ended goes", async () => {
  const gB = gate();
  const gC = gate();
  const C = { ...CONTROL, session_id: "s-c", peer_name: "host-c" };
  let list = [];
  const base = connectedFixtures().get_status;
  const p = await env.page(connectedFixtures({
    get_status: () => ({ ...base, active_sessions: list }),
    get_session_snapshot: ({ sessionId }) => list.find((s) => s.session_id === sessionId) || null,
    connect_session: async () => {
      await gB.opened;
      return B;
    },
    connect_by_code: async () => {
      await gC.opened;
      return C;
    },
    open_remote_terminal: (args) => ({ term_id: "t-" + args.sessionId, shell_name: "bash", remote_os: "linux" }),
  }), { viewport: { width: 800, height: 600 } });
  // A terminal connect to B by the direct form, left by Escape; a picture connect to C by the
  // code form, left by a pointer press.
  await p.page.selectOption("#connectMode", "terminal");
  await p.page.evaluate(() => (document.getElementById("directSection").open = true));
  await p.page.fill("#directTarget", "127.0.0.1:28418");
  await p.page.fill("#directCode", "BWC66FSS");
  await p.page.fill("#directPassword", "fixture-pw");
  await p.page.focus("#directPassword");
  await p.page.keyboard.press("Enter");
  await waitUntil(() => p.stub.commands().includes("connect_session"), "the connect to B");
  await p.page.keyboard.press("Escape");
  await p.page.selectOption("#connectMode", "control");
  await p.page.fill("#codeInput", "CCCC1111");
  await p.page.fill("#codePassword", "pw-of-c");
  await p.page.focus("#codePassword");
  await p.page.keyboard.press("Enter");
  await waitUntil(() => p.stub.commands().includes("connect_by_code"), "the connect to C");
  await p.page.click("#viewTitle");
  list = [B, C];
  gB.open();
  gC.open();
  await waitUntil(() => p.page.evaluate(() => document.querySelectorAll("#lateNotices [data-late-session]").length === 2), "two notices");
  await waitUntil(async () => /host-b.*host-c|host-c.*host-b/.test(await p.page.textContent("#lateAnnounce")), "both read out");
  assert.equal((await vpState(p)).open, false);
  await screenshot(p.page, "connect-late-two-notices-800");
  // Each notice's 打开 by keyboard opens its own session.
  for (const [sid, hid] of [["s-c", "s-b"], ["s-b", null]]) {
    await p.page.focus(lateNotice(sid) + " [data-late-open]");
    await p.page.keyboard.press("Enter");
    await waitUntil(async () => (await vpState(p)).sid === sid, "the viewport of " + sid);
    await p.page.click("#vpHideBtn");
    await waitUntil(async () => !(await vpState(p)).open, "hidden");
    if (hid) assert.equal(await p.page.isVisible(lateNotice(hid)), true, "the other notice");
  }
  assert.equal(await p.page.isVisible("#lateNotices"), false);
  // A notice whose session ends before it is opened goes, its focus to the sessions view.
  const D = { ...C, session_id: "s-d", peer_name: "host-d" };
  await p.page.evaluate((s) => TarnwickPage.screen("announceLateSession", s, "auto"), D);
  list = [B, C, D];
  await waitUntil(() => p.page.isVisible(lateNotice("s-d")), "D's notice");
  await waitUntil(() => p.page.isVisible(`#remoteSessionList [data-session-id="s-d"]`), "D listed");
  await p.page.focus(lateNotice("s-d") + " [data-late-open]");
  list = [B, C];
  await waitUntil(async () => !(await p.page.isVisible(lateNotice("s-d"))), "D's notice gone");
  assert.equal(await p.page.evaluate(() => document.activeElement.dataset.view), "sessions");
  p.assertClean();
  await p.close();
});

test("a connect left for a second one to the same host, ending after it opened that session, offers nothing", async () => {
  const first = gate();
  const second = gate();
  const C = { ...CONTROL, session_id: "s-c", peer_name: "host-c" };
  let list = [];
  const base = connectedFixtures().get_status;
  const p = await env.page(connectedFixtures({
    get_status: () => ({ ...base, active_sessions: list }),
    get_session_snapshot: () => C,
    connect_session: async () => {
      await first.opened;
      return C;
    },
    connect_by_code: async () => {
      await second.opened;
      list = [C];
      return C;
    },
  }), { viewport: { width: 1280, height: 800 } });
  await p.page.evaluate(() => (document.getElementById("directSection").open = true));
  await p.page.fill("#directTarget", "127.0.0.1:28418");
  await p.page.fill("#directCode", "CCCC1111");
  await p.page.fill("#directPassword", "pw-of-c");
  await p.page.press("#directPassword", "Enter");
  await waitUntil(() => p.stub.commands().includes("connect_session"), "the first connect");
  // The settings, opened and closed meanwhile, are leaving too.
  await p.page.click("#openSettings");
  assert.match(await p.page.textContent("#connectKeysHint"), /不会自动打开/);
  await p.page.keyboard.press("Escape");
  await p.page.fill("#codeInput", "CCCC1111");
  await p.page.fill("#codePassword", "pw-of-c");
  await p.page.press("#codePassword", "Enter");
  await waitUntil(() => p.stub.commands().includes("connect_by_code"), "the second connect");
  second.open();
  await waitUntil(async () => (await vpState(p)).sid === "s-c", "the session the person waited on");
  first.open();
  await connectOver(p);
  await p.stub.barrier(p.page);
  assert.equal(await p.page.isVisible("#lateNotices"), false);
  assert.deepEqual((await shownToasts(p.page)).filter((t) => t.includes("未自动打开")), []);
  assert.equal((await vpState(p)).sid, "s-c");
  p.assertClean();
  await p.close();
});

describe("keys kept while the person stays", () => {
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

  test("a paste far past the bound of typed keys is kept whole; one past its own bound is not, and the person is told at once", async () => {
    const { p, connect, shellB } = await withHiddenA();
    const max = await p.page.evaluate(() => window.TarnwickTypeAhead.PASTE_MAX);
    await p.page.evaluate((n) => navigator.clipboard.writeText("y".repeat(n + 1)), max);
    await startConnectToB(p);
    await p.page.keyboard.type("a");
    await p.page.keyboard.press("Control+Shift+V");
    await waitToast(p, "!粘贴的内容超过 2 MB，未为远端终端保留，请在终端打开后再粘贴");
    // 100 KB: the person's own text, kept whole in its place.
    const big = Array.from({ length: 2000 }, (_, i) => "echo line-" + String(i).padStart(5, "0") + " " + "x".repeat(34)).join("\n");
    assert.ok(big.length > 100000);
    await p.page.evaluate((t) => navigator.clipboard.writeText(t), big);
    await p.page.keyboard.press("Control+Shift+V");
    await p.page.keyboard.type("b\n");
    connect.open();
    shellB.open();
    const want = "a" + big.replace(/\n/g, "\r") + "b\r";
    await waitUntil(() => written(p, "s-b").length >= want.length, "the kept keys at B");
    assert.equal(written(p, "s-b"), want);
    p.assertClean();
    await p.close();
  });

  test("a refused connect: only the rest of a line being typed goes nowhere; nothing typed, the form takes keys at once", async () => {
    const refusals = [gate(), gate(), gate()];
    let calls = 0;
    const { p } = await withHiddenA({
      connect_session: async () => {
        await refusals[calls++].opened;
        throw "访问密码错误";
      },
    });
    const connect = refusals[0];
    refusals[1].open();
    await startConnectToB(p);
    await p.page.keyboard.type("echo hi");
    // The refusal comes while the person goes on typing; the line's Enter would send the form.
    connect.open();
    await waitUntil(async () => (await p.page.textContent("#connectError")) === "访问密码错误", "the refusal");
    await p.page.keyboard.type(" there");
    await p.page.keyboard.press("Enter");
    await p.stub.barrier(p.page);
    assert.equal(sent(p, "connect_session").length, 1, "the Enter that ended the typed line sent the form again");
    assert.equal(await p.page.inputValue("#directPassword"), "fixture-pw");
    assert.equal(await p.page.evaluate(() => document.activeElement.id), "directPassword");
    // The line is over: keys go to the form at once, the failed secret selected for typing over.
    assert.equal(await p.page.isVisible("#connectKeysHint"), false);
    await p.page.keyboard.type("new-pw");
    assert.equal(await p.page.inputValue("#directPassword"), "new-pw");
    await p.page.keyboard.press("Enter");
    await waitUntil(() => sent(p, "connect_session").length === 2, "the second connect, asked for");
    // Refused with nothing typed: the right secret typed a second later at a person's pace is the form's.
    await waitUntil(() => p.page.evaluate(() => !document.getElementById("directSubmit").disabled), "the second refusal");
    await waitUntil(() => p.page.evaluate(() => document.getElementById("directPassword").selectionEnd === 6), "the secret selected");
    // The person reads the refusal for a second, then types.
    await new Promise((r) => setTimeout(r, 1000));
    await p.page.keyboard.type("right-pw", { delay: 120 });
    assert.equal(await p.page.inputValue("#directPassword"), "right-pw");
    await p.page.keyboard.press("Enter");
    await waitUntil(() => sent(p, "connect_session").length === 3, "the third connect");
    assert.deepEqual(sent(p, "connect_session").map((a) => a.req.temp_password), ["fixture-pw", "new-pw", "right-pw"]);
    // Escape ends the dropping of a line at once.
    await p.page.keyboard.type("ls");
    refusals[2].open();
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

test("a focused sidebar entry keeps the focus while its status redraws it", async () => {
  // A hidden picture session whose frame rate changes with every status answer.
  let polls = 0;
  const base = connectedFixtures().get_status;
  const p = await env.page(connectedFixtures({
    get_status: () => ({ ...base, active_sessions: [{ ...CONTROL, fps: polls++ % 2 }] }),
  }), { viewport: { width: 1280, height: 800 } });
  await waitUntil(() => p.page.isVisible(`#remoteSessionList [data-session-id="s-1"]`), "the sidebar entry");
  await p.page.focus(`#remoteSessionList [data-session-id="s-1"]`);
  const pill = () => p.page.textContent(`#remoteSessionList [data-session-id="s-1"] .count-pill`);
  const seen = new Set([await pill()]);
  const lost = [];
  const start = performance.now();
  let redraws = 0;
  let last = await pill();
  while (performance.now() - start < 10000 || redraws < 3) {
    const now = await pill();
    if (now !== last) redraws += 1;
    last = now;
    seen.add(now);
    const at = await p.page.evaluate(() => document.activeElement.closest("#remoteSessionList [data-session-id]")?.dataset.sessionId || document.activeElement.tagName);
    if (at !== "s-1") lost.push(at);
    if (performance.now() - start > 60000) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.ok(redraws >= 3, "redraws seen: " + redraws);
  assert.deepEqual(lost, []);
  assert.deepEqual([...seen].sort(), ["0fps", "1fps"]);
  // The keyboard goes on from there: Enter opens the session.
  await p.page.keyboard.press("Enter");
  await waitUntil(async () => (await vpState(p)).sid === "s-1", "the session's viewport");
  p.assertClean();
  await p.close();
});

test("a focused sidebar entry whose session ends hands the focus to the entry in its place, the last to the sessions view", async () => {
  let sessions = [A, B];
  const base = connectedFixtures().get_status;
  const p = await env.page(connectedFixtures({ get_status: () => ({ ...base, active_sessions: sessions }) }), { viewport: { width: 1280, height: 800 } });
  const entry = (sid) => `#remoteSessionList [data-session-id="${sid}"]`;
  const focused = () => p.page.evaluate(() => {
    const a = document.activeElement;
    return a.dataset.sessionId || a.dataset.view || a.tagName;
  });
  await waitUntil(() => p.page.isVisible(entry("s-b")), "the sidebar entries");
  await p.page.focus(entry("s-a"));
  sessions = [B];
  await waitUntil(async () => !(await p.page.isVisible(entry("s-a"))), "A's entry gone");
  assert.equal(await focused(), "s-b");
  sessions = [];
  await waitUntil(async () => !(await p.page.isVisible(entry("s-b"))), "B's entry gone");
  assert.equal(await focused(), "sessions");
  // The keyboard goes on from there.
  await p.page.keyboard.press("Enter");
  await waitUntil(() => p.page.evaluate(() => document.querySelector(".nav-item[data-view=sessions]").classList.contains("active")), "the sessions view");
  p.assertClean();
  await p.close();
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
