// The remote viewport in Chromium with the stub shell and Playwright's clock: frame replies good and
// bad, the decode slots, letterboxing on canvas pixels, input as the host receives it, the cursor,
// the toolbar and statistics, hiding, reopening and a session that disappears.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { lastShownToastText, launchBrowser, openPage, screenshot } from "./support/browser.mjs";
import { startDevshell } from "./support/devshell.mjs";
import { installStubShell, stubFrame } from "./support/stub-shell.mjs";
import { waitUntil } from "./support/stub-page.mjs";

const PLATFORM = { os: "linux", version: "0.9.1", build: 31 };
const STATUS = {
  device_name: "dev-box", os: "linux", listen_port: 28418, device_id: "360706004", direct_addr: "192.0.2.10:28418",
  temp_code: "BWC66FSS", temp_code_formatted: "BWC6-6FSS", temp_password: "fixture-pw", assist_enabled: true,
  p2p_server: { hub_mode: "built_in", hub_kind: "built_in", configured: true, connected: true }, active_sessions: [],
};
const CONTROL = {
  session_id: "s-1", direction: "outbound", peer_name: "build-box", peer_os: "windows", peer_addr: "192.0.2.7:28418",
  peer_device_id: "111222333", mode: "control", preset: "smooth60", path: "direct_url", rtt_ms: 0.42, fps: 30,
  bitrate_mbps: 8.5, frame_width: 1920, frame_height: 1080, fec_recovered_packets: 3, headless_host: false,
};
const VIEW = { ...CONTROL, session_id: "s-view", mode: "view", peer_os: "macos" };
const HEADLESS = { ...CONTROL, session_id: "s-headless", peer_os: "linux", path: "relay_quic", rtt_ms: 31.6,
  headless_host: true, frame_width: 0, frame_height: 0 };
const TERMINAL = { ...CONTROL, session_id: "s-term", mode: "terminal", frame_width: 0 };

let browser;
let shell;
before(async () => {
  [browser, shell] = await Promise.all([launchBrowser(), startDevshell({ assetsOnly: true })]);
});
after(async () => {
  await Promise.all([browser?.close(), shell?.stop()]);
});

const settle = () => new Promise((r) => setTimeout(r, 60));

// A 1000 × 1000 canvas area: the window is the area plus the 44-pixel toolbar.
const VIEWPORT = { width: 1000, height: 1044 };

// The page with a paused clock, started up, and the replies of poll_latest_frame taken from
// `frames` in order (then "nothing newer"). A queued function is called for its reply.
async function vpPage({ extra = {}, sessions = {}, viewport = VIEWPORT, init } = {}) {
  const frames = [];
  const all = { [CONTROL.session_id]: CONTROL, [VIEW.session_id]: VIEW, [HEADLESS.session_id]: HEADLESS,
    [TERMINAL.session_id]: TERMINAL, ...sessions };
  const fx = {
    get_platform_info: PLATFORM,
    get_status: STATUS,
    list_lan_peers: [],
    list_devices: [],
    list_relay_nodes: [],
    get_local_host_capabilities: { available_shells: ["bash"] },
    updater_get_status: { state: "idle" },
    take_pending_deep_link: null,
    get_session_snapshot: (args) => all[args.sessionId] || null,
    poll_latest_frame: () => {
      const next = frames.shift();
      if (typeof next === "function") return next();
      return next === undefined ? stubFrame([]) : next;
    },
    send_remote_input: null,
    send_remote_input_batch: null,
    set_session_quality: null,
    disconnect_sessions: STATUS,
    ...extra,
  };
  const p = await openPage(browser, shell.origin, { viewport });
  const stub = await installStubShell(p.context, fx);
  if (init) await p.context.addInitScript(init);
  await p.page.clock.install({ time: new Date("2026-01-01T00:00:00Z") });
  // The clock runs from the install on, and a loaded machine can take more than a second
  // to the next call: pausing in the past would fail.
  await p.page.clock.pauseAt(new Date("2026-01-01T00:10:00Z"));
  await p.page.goto(shell.url);
  await waitUntil(() => stub.commands().includes("take_pending_deep_link"), "start-up");
  return { ...p, stub, frames, sessions: all };
}

const sent = (p, command) => p.stub.calls.filter((c) => c.command === command).map((c) => c.args);
const inputs = (p) => p.stub.calls
  .filter((c) => c.command === "send_remote_input" || c.command === "send_remote_input_batch")
  .map((c) => (c.command === "send_remote_input" ? [c.args.event] : c.args.events));
const vpState = (p) => p.page.evaluate(() => {
  const v = TarnwickPage.state.vp;
  return { open: v.open, sessionId: v.sessionId, gen: v.sessionGen, lastFrameId: v.lastFrameId,
    lastDrawnFrameId: v.lastDrawnFrameId, geom: v.lastDrawGeom, videoRect: v.videoRect };
});
const lastToast = (p) => lastShownToastText(p.page);
const open = (p, snap, options = { jumpTab: "video" }) =>
  p.page.evaluate(([s, o]) => TarnwickPage.openViewportForSession(s, o), [snap, options]);
const emit = (p, name, payload) => p.stub.emit(p.page, name, payload);
// The canvas pixel at device coordinates.
const pixel = (p, x, y) => p.page.evaluate(([x, y]) =>
  Array.from(document.getElementById("remoteCanvas").getContext("2d").getImageData(x, y, 1, 1).data.slice(0, 3)), [x, y]);
const near = (got, want, what) =>
  assert.ok(got.every((v, i) => Math.abs(v - want[i]) <= 14), what + ": " + JSON.stringify(got) + " ≉ " + JSON.stringify(want));
const BAR = [5, 9, 14];

// JPEG bytes of a solid picture made by the page's own encoder; `pad` trailing bytes after the
// end marker make pictures of the same look tell apart by size.
const jpeg = (p, w, h, rgb, pad = 0) => p.page.evaluate(async ([w, h, rgb, pad]) => {
  const c = new OffscreenCanvas(w, h);
  const ctx = c.getContext("2d");
  ctx.fillStyle = "rgb(" + rgb.join(",") + ")";
  ctx.fillRect(0, 0, w, h);
  const blob = await c.convertToBlob({ type: "image/jpeg", quality: 0.95 });
  return [...new Uint8Array(await blob.arrayBuffer()), ...new Array(pad).fill(0)];
}, [w, h, rgb, pad]);
function frameBytes(id, body) {
  const head = new Uint8Array(12);
  new DataView(head.buffer).setBigUint64(0, BigInt(id), true);
  return [...head, ...body];
}
const frame = (id, body) => stubFrame(frameBytes(id, body));

test("frame replies: short, corrupt, stale and foreign ones draw nothing; a picture is letterboxed", async () => {
  const p = await vpPage();
  const red = await jpeg(p, 1920, 1080, [200, 40, 40]);
  const blue = await jpeg(p, 1920, 1080, [40, 40, 200]);
  const polls = () => sent(p, "poll_latest_frame").length;
  await open(p, CONTROL);
  await waitUntil(async () => polls() === 1, "the first poll");
  assert.deepEqual(sent(p, "poll_latest_frame")[0], { sessionId: "s-1", afterFrameId: 0 });
  assert.equal(await p.page.textContent("#vpWaiting"), "已建立 SPAKE2 加密连接（直连），正在接收实时桌面画面...");
  assert.deepEqual(await p.page.evaluate(() => [document.getElementById("remoteCanvas").width,
    document.getElementById("remoteCanvas").height]), [1000, 1000]);

  // Each reply comes through one frame-ready event; none of these is a picture.
  const bad = [
    stubFrame([]),
    stubFrame(frameBytes(5, []).slice(0, 12)),
    stubFrame(frameBytes(5, [0xff])), // 13 bytes: id 5 taken, the one byte is no picture
    frame(6, red.slice(0, 200)), // a JPEG cut short
  ];
  for (const reply of bad) {
    p.frames.push(reply);
    const before = polls();
    await emit(p, "tarnwick://frame-ready", { session_id: "s-1", frame_id: 99 });
    await waitUntil(async () => polls() === before + 1, "a poll");
    await settle();
  }
  let s = await vpState(p);
  assert.deepEqual([s.lastFrameId, s.lastDrawnFrameId], [6, 0]);
  assert.equal(await p.page.isVisible("#vpWaiting"), true);
  near(await pixel(p, 500, 500), BAR, "nothing drawn");

  // A picture: 1920 × 1080 into 1000 × 1000 is 1000 × 563 at (0, 218), bars above and below.
  p.frames.push(frame(7, red));
  await emit(p, "tarnwick://frame-ready", { session_id: "s-1", frame_id: 7 });
  await waitUntil(async () => (await vpState(p)).lastDrawnFrameId === 7, "frame 7 drawn");
  s = await vpState(p);
  assert.deepEqual(s.geom, { cw: 1000, ch: 1000, dx: 0, dy: 218, dw: 1000, dh: 563 });
  assert.deepEqual(s.videoRect, { x: 0, y: 218, w: 1000, h: 563 });
  near(await pixel(p, 500, 215), BAR, "bar above");
  near(await pixel(p, 500, 221), [200, 40, 40], "picture top");
  near(await pixel(p, 500, 777), [200, 40, 40], "picture bottom");
  near(await pixel(p, 500, 784), BAR, "bar below");
  assert.equal(await p.page.isVisible("#vpWaiting"), false);

  // Ids that do not grow, a corrupt picture and events of other sessions keep the last picture.
  for (const reply of [frame(7, blue), frame(3, blue), frame(8, [0xff, 0xd8, 0xff, 0xe0, 1, 2, 3, 4, 5, 6, 7, 8])]) {
    p.frames.push(reply);
    const before = polls();
    await emit(p, "tarnwick://frame-ready", { session_id: "s-1" });
    await waitUntil(async () => polls() === before + 1, "a poll");
    await settle();
  }
  const before = polls();
  await emit(p, "tarnwick://frame-ready", { session_id: "s-other", frame_id: 50 });
  await emit(p, "tarnwick://frame-ready", { session_id: "s-1", frame_id: 8 }); // not newer than 8
  await emit(p, "tarnwick://frame-ready", "garbage");
  await settle();
  assert.equal(polls(), before);
  near(await pixel(p, 500, 500), [200, 40, 40], "last picture kept");
  assert.equal((await vpState(p)).lastDrawnFrameId, 7);

  // A reply as a list of numbers, then a picture 16384 pixels wide.
  p.frames.push(() => frameBytes(9, blue));
  await emit(p, "tarnwick://frame-ready", { session_id: "s-1", frame_id: 9 });
  await waitUntil(async () => (await vpState(p)).lastDrawnFrameId === 9, "frame 9 drawn");
  near(await pixel(p, 500, 500), [40, 40, 200], "the list reply drawn");
  assert.deepEqual(sent(p, "poll_latest_frame").at(-1), { sessionId: "s-1", afterFrameId: 8 });
  p.frames.push(frame(10, await jpeg(p, 16384, 64, [40, 200, 40])));
  await emit(p, "tarnwick://frame-ready", { session_id: "s-1", frame_id: 10 });
  await waitUntil(async () => (await vpState(p)).lastFrameId === 10, "frame 10 fetched");
  await settle();
  s = await vpState(p);
  assert.ok(s.lastDrawnFrameId === 9 || (s.geom.dw === 1000 && s.geom.dh === 4), JSON.stringify(s.geom));
  p.assertClean();
  await p.close();
});

// Page time of every poll_latest_frame call.
const POLL_TIMES = () => {
  const shell = window.__TARNWICK_SHELL__;
  const invoke = shell.invoke;
  window.__pollTimes = [];
  shell.invoke = (command, args) => {
    if (command === "poll_latest_frame") window.__pollTimes.push(Date.now());
    return invoke(command, args);
  };
};

test("frame loop: 25 ms ticks and animation-frame chaining, then 120 ms once events flow; one poll in flight", async () => {
  const p = await vpPage({ init: POLL_TIMES });
  const red = await jpeg(p, 64, 36, [200, 40, 40]);
  const polls = () => sent(p, "poll_latest_frame").length;
  const times = () => p.page.evaluate(() => window.__pollTimes.slice());
  const gaps = (t) => t.slice(1).map((v, i) => v - t[i]);
  await open(p, CONTROL);
  await waitUntil(async () => polls() === 1, "the first poll");
  for (let i = 0; i < 4; i++) {
    await p.page.clock.runFor(25);
    await waitUntil(async () => polls() === i + 2, "tick " + i);
  }
  assert.deepEqual(gaps(await times()), [25, 25, 25, 25]);
  // A new frame before any event chains the next poll on an animation frame, before the tick.
  p.frames.push(frame(1, red));
  await p.page.clock.runFor(25);
  await waitUntil(async () => (await vpState(p)).lastFrameId === 1, "frame 1 fetched");
  await p.page.clock.runFor(20);
  await waitUntil(async () => polls() >= 7, "the chained poll");
  const chained = await times();
  assert.ok(chained[6] - chained[5] > 0 && chained[6] - chained[5] < 25, JSON.stringify(gaps(chained)));

  // The first event switches to the 120 ms tick.
  await emit(p, "tarnwick://frame-ready", { session_id: "s-1", frame_id: 2 });
  await waitUntil(async () => polls() === 8, "the event's poll");
  for (let i = 0; i < 4; i++) {
    const n = polls();
    await p.page.clock.runFor(120);
    await waitUntil(async () => polls() === n + 1, "120 ms tick " + i);
  }
  assert.deepEqual(gaps(await times()).slice(-3), [120, 120, 120]);

  // One poll at a time: events during a held poll give exactly one more poll after it.
  let release;
  p.frames.push(() => new Promise((r) => (release = () => r(stubFrame([])))));
  await emit(p, "tarnwick://frame-ready", { session_id: "s-1" });
  await waitUntil(async () => typeof release === "function", "the held poll");
  const held = polls();
  for (let i = 0; i < 3; i++) await emit(p, "tarnwick://frame-ready", { session_id: "s-1" });
  await settle();
  assert.equal(polls(), held);
  release();
  await waitUntil(async () => polls() === held + 1, "the poll asked for meanwhile");
  await settle();
  assert.equal(polls(), held + 1);

  // Hidden: no polls at all.
  await p.page.click("#vpHideBtn");
  const hidden = polls();
  await p.page.clock.runFor(1000);
  await emit(p, "tarnwick://frame-ready", { session_id: "s-1" });
  await settle();
  assert.equal(polls(), hidden);
  p.assertClean();
  await p.close();
});

// Decodes wait on gates the test opens, recorded with the size of the picture they were given.
const GATED_DECODES = () => {
  const real = window.createImageBitmap.bind(window);
  window.__decodes = [];
  window.createImageBitmap = (blob) => new Promise((resolve, reject) => {
    window.__decodes.push({ size: blob.size, go: () => real(blob).then(resolve, reject) });
  });
};

test("decodes: two at once, the slot keeps the newest, out-of-order and stale results dropped", async () => {
  const p = await vpPage({ init: GATED_DECODES });
  const base = await jpeg(p, 320, 180, [200, 40, 40]);
  const bodies = {};
  for (const id of [3, 4, 5, 6, 7]) bodies[id] = [...base, ...new Array(id * 10).fill(0)];
  const sizeOf = (id) => bodies[id].length;
  const decodes = () => p.page.evaluate(() => window.__decodes.map((d) => d.size));
  const release = (i) => p.page.evaluate((i) => window.__decodes[i].go(), i);
  await open(p, CONTROL);
  for (const id of [3, 4, 5, 6, 7]) {
    p.frames.push(frame(id, bodies[id]));
    const before = sent(p, "poll_latest_frame").length;
    await emit(p, "tarnwick://frame-ready", { session_id: "s-1", frame_id: id });
    await waitUntil(async () => sent(p, "poll_latest_frame").length > before, "poll for " + id);
    await waitUntil(async () => (await vpState(p)).lastFrameId === id, "frame " + id + " fetched");
  }
  assert.deepEqual(await decodes(), [sizeOf(3), sizeOf(4)]);
  assert.equal(await p.page.evaluate(() => TarnwickPage.state.vp.queuedDecodeFrame.id), 7);

  // 4 finishes first and is drawn; 7 leaves the slot; 3 then finishes and is dropped.
  await release(1);
  await waitUntil(async () => (await vpState(p)).lastDrawnFrameId === 4, "4 drawn");
  assert.deepEqual(await decodes(), [sizeOf(3), sizeOf(4), sizeOf(7)]);
  await release(0);
  await settle();
  assert.equal((await vpState(p)).lastDrawnFrameId, 4);
  await release(2);
  await waitUntil(async () => (await vpState(p)).lastDrawnFrameId === 7, "7 drawn");
  assert.equal((await decodes()).length, 3, "5 and 6 never decoded");

  // A decode that ends after the viewport moved to another session draws nothing there.
  p.frames.push(frame(8, bodies[3]));
  await emit(p, "tarnwick://frame-ready", { session_id: "s-1", frame_id: 8 });
  await waitUntil(async () => (await decodes()).length === 4, "decode of 8");
  const gen = (await vpState(p)).gen;
  await open(p, VIEW);
  await release(3);
  await settle();
  const s = await vpState(p);
  assert.deepEqual([s.sessionId, s.gen, s.lastDrawnFrameId], ["s-view", gen + 1, 0]);
  near(await pixel(p, 500, 500), BAR, "the new session's canvas stays empty");
  p.assertClean();
  await p.close();
});

// The control session with a 1920 × 1080 picture drawn at (0, 218) 1000 × 563 in the canvas,
// which starts 44 pixels down the window.
async function withPicture(p, snap = CONTROL) {
  await open(p, snap);
  p.frames.push(frame(1, await jpeg(p, 1920, 1080, [200, 40, 40])));
  await emit(p, "tarnwick://frame-ready", { session_id: snap.session_id, frame_id: 1 });
  await waitUntil(async () => (await vpState(p)).lastDrawnFrameId === 1, "the picture");
}
const TOP = 44;
const mouse = (norm_x, norm_y) => ({ input_kind: "mouse", data: { kind: "move_absolute", display_id: 0, norm_x, norm_y } });
const button = (b, pressed) => ({ input_kind: "mouse", data: { kind: "button", button: b, pressed } });
const wheel = (delta_x, delta_y, precise) => ({ input_kind: "mouse", data: { kind: "wheel", delta_x, delta_y, precise } });
const key = (code, text, pressed, mods = {}) => ({ input_kind: "key", data: { code, text, pressed, repeat: false,
  modifiers: { shift: false, ctrl: false, alt: false, meta: false, ...mods } } });

test("input: mapped clicks, 8 ms coalescing, wheel kinds, keys flushing first", async () => {
  const p = await vpPage();
  await withPicture(p);
  const m = p.page.mouse;
  // Moves within 8 ms become one move, the newest.
  await m.move(100, TOP + 300);
  await m.move(250, TOP + 218 + 281);
  await settle();
  assert.deepEqual(inputs(p), []);
  await p.page.clock.runFor(8);
  await waitUntil(async () => inputs(p).length === 1, "the flushed move");
  assert.deepEqual(inputs(p)[0], [mouse(0.25, 281 / 563)]);

  // A click on the lower bar lands on the bottom edge; the button carries its own move and the
  // pending move is dropped.
  await m.move(500, TOP + 900);
  await m.down({ button: "right" });
  await m.up({ button: "right" });
  await waitUntil(async () => inputs(p).length === 3, "the click");
  assert.deepEqual(inputs(p).slice(1), [[mouse(0.5, 1), button("right", true)], [mouse(0.5, 1), button("right", false)]]);
  await p.page.clock.runFor(20);
  await settle();
  assert.equal(inputs(p).length, 3);

  // Lines, then pixels: the lines go first, the pixels start a new sum; signs reversed.
  const lineWheel = (dy) => p.page.evaluate((dy) => document.getElementById("remoteCanvas").dispatchEvent(
    new WheelEvent("wheel", { deltaY: dy, deltaMode: 1, clientX: 500, clientY: 500, bubbles: true, cancelable: true })), dy);
  assert.equal(await lineWheel(2), false, "default scrolling suppressed");
  await lineWheel(1);
  await m.wheel(0, 40);
  await waitUntil(async () => inputs(p).length === 4, "the line wheel");
  assert.deepEqual(inputs(p)[3], [wheel(0, -3, false)]);
  await m.wheel(10, -15);
  await p.page.clock.runFor(8);
  await waitUntil(async () => inputs(p).length === 5, "the pixel wheel");
  assert.deepEqual(inputs(p)[4], [wheel(-10, -25, true)]);

  // Keys: a pending move is flushed first; Shift+A types "A", Control+C types nothing.
  await p.page.focus("#remoteCanvas");
  await m.move(0, TOP);
  await p.page.keyboard.press("Shift+A");
  await p.page.keyboard.press("Control+C");
  await waitUntil(async () => inputs(p).length === 14, "the keys");
  assert.deepEqual(inputs(p).slice(5), [
    [mouse(0, 0)],
    [key("ShiftLeft", null, true, { shift: true })],
    [key("KeyA", "A", true, { shift: true })],
    [key("KeyA", null, false, { shift: true })],
    [key("ShiftLeft", null, false)],
    [key("ControlLeft", null, true, { ctrl: true })],
    [key("KeyC", null, true, { ctrl: true })],
    [key("KeyC", null, false, { ctrl: true })],
    [key("ControlLeft", null, false)],
  ]);
  assert.equal(await p.page.evaluate(() => document.getElementById("remoteCanvas").dispatchEvent(
    new MouseEvent("contextmenu", { bubbles: true, cancelable: true }))), false);
  // A button held on the canvas is released where the mouse goes up, and failures are ignored.
  p.stub.fixtures.send_remote_input_batch = () => { throw "发送批量输入事件失败: gone"; };
  await m.move(500, TOP + 500);
  await m.down();
  await m.move(500, 20);
  await m.up();
  await waitUntil(async () => inputs(p).length === 16, "press and release");
  assert.deepEqual(inputs(p)[15], [mouse(0.5, 0), button("left", false)]);
  assert.equal(await lastToast(p), null);
  p.assertClean();
  await p.close();
});

test("the cursor: shapes in control mode, painted into the picture in view mode, no input without rights", async () => {
  const p = await vpPage();
  await withPicture(p);
  const shape = () => p.page.evaluate(() => document.getElementById("remoteCanvas").style.cursor);
  assert.equal(await shape(), "default");
  const cases = [
    [{ cursor_id: 2, visible: true, norm_x: 0.1, norm_y: 0.2 }, "text"],
    [{ cursor_id: 9 }, "crosshair"],
    [{ visible: false }, "none"],
    [{ cursor_id: 42, visible: true }, "default"],
    [{ cursor_id: 3, session_id: "s-other" }, "default"],
    [{ cursor_id: 4, norm_x: null, norm_y: 7 }, "ew-resize"],
  ];
  for (const [event, want] of cases) {
    await emit(p, "tarnwick://cursor-update", { session_id: "s-1", ...event });
    assert.equal(await shape(), want, JSON.stringify(event));
  }
  await emit(p, "tarnwick://cursor-update", { ...cases[0][0], session_id: "s-other" });
  assert.deepEqual(await p.page.evaluate(() => TarnwickPage.state.vp.remoteCursor),
    { visible: true, norm_x: 0.1, norm_y: 1, cursor_id: 4 });

  // View session: the arrow is painted at the host's position and nothing is sent.
  await withPicture(p, VIEW);
  assert.equal(await shape(), "default");
  await emit(p, "tarnwick://cursor-update", { session_id: "s-view", cursor_id: 1, visible: true, norm_x: 0.5, norm_y: 0.5 });
  assert.equal(await shape(), "default");
  await p.page.clock.runFor(20);
  // The arrow's tip at (500, 218 + 281.5); its white body just below and right of the tip.
  await waitUntil(async () => (await pixel(p, 503, 509)).every((v) => v > 230), "the painted arrow");
  near(await pixel(p, 520, 540), [200, 40, 40], "the picture around it");
  await emit(p, "tarnwick://cursor-update", { session_id: "s-view", cursor_id: 9, norm_x: 0.25 });
  await p.page.clock.runFor(20);
  await waitUntil(async () => { const c = await pixel(p, 250 + 6, 499); return c[1] > 200 && c[2] > 200 && c[0] < 150; }, "the teal crosshair");
  near(await pixel(p, 503, 509), [200, 40, 40], "the arrow is gone");

  await p.page.mouse.move(300, 300);
  await p.page.mouse.click(400, 400);
  await p.page.focus("#remoteCanvas");
  await p.page.keyboard.press("KeyX");
  await p.page.mouse.wheel(0, 30);
  await p.page.clock.runFor(50);
  await settle();
  assert.equal(await p.page.evaluate(() => document.activeElement.id), "remoteCanvas", "a click focuses the canvas");
  assert.deepEqual(inputs(p), []);
  assert.equal(await p.page.isVisible("#vpCadBtn"), false);
  assert.equal(await p.page.isVisible("#vpLockBtn"), false);
  p.assertClean();
  await p.close();
});

test("toolbar: pills, capabilities by mode and OS, the no-picture card, buttons and their toasts", async () => {
  const p = await vpPage({ viewport: { width: 1280, height: 800 } });
  const bar = () => p.page.evaluate(() => {
    const vis = (id) => !document.getElementById(id).hidden;
    const tool = (id) => { const b = document.getElementById(id); return (b.disabled ? "off:" : "on:") + b.title; };
    return {
      mode: document.getElementById("vpModePill").textContent,
      viewOnly: document.getElementById("vpModePill").classList.contains("view-only"),
      peer: document.getElementById("vpPeerName").textContent + " | " + document.getElementById("vpPeerName").title,
      stats: document.getElementById("vpStatsText").textContent,
      quality: vis("vpQuality") ? document.getElementById("vpQuality").value : null,
      cad: vis("vpCadBtn"), lock: vis("vpLockBtn") ? document.getElementById("vpLockBtn").title : null,
      divider: vis("vpInputDivider"),
      tools: [tool("vpToolTerminal"), tool("vpToolFiles"), tool("vpToolForward")],
    };
  });
  await open(p, CONTROL);
  assert.deepEqual(await bar(), {
    mode: "控制中", viewOnly: false, peer: "build-box | build-box · 192.0.2.7:28418", stats: "直连 · 0.4ms · 30fps",
    quality: "smooth60", cad: true, lock: "锁屏 (Windows LockWorkStation)", divider: true,
    tools: ["on:打开或关闭远程终端", "on:打开或关闭远端文件浏览器", "on:打开或关闭 TCP 端口映射 (-L)"],
  });
  await open(p, VIEW);
  assert.deepEqual(await bar(), {
    mode: "仅观看", viewOnly: true, peer: "build-box | build-box · 192.0.2.7:28418", stats: "直连 · 0.4ms · 30fps",
    quality: "smooth60", cad: false, lock: null, divider: true,
    tools: ["off:当前「仅观看」模式未授权远程终端（请使用远程控制或远程终端模式连接）",
      "off:当前「仅观看」模式未授权文件传输（请使用远程控制、远程终端或文件传输模式连接）",
      "off:当前「仅观看」模式未授权端口映射（请使用远程控制、远程终端或端口映射模式连接）"],
  });
  await open(p, { ...CONTROL, session_id: "s-mac", peer_os: "macos", preset: "bogus" });
  const mac = await bar();
  assert.deepEqual([mac.cad, mac.lock, mac.quality], [false, "锁屏 (macOS ⌃⌘Q)", "balanced60"]);
  await open(p, { ...CONTROL, session_id: "s-linux", peer_os: "linux" });
  assert.equal((await bar()).lock, "锁定远端屏幕");

  // Headless host: its card, no picture controls, no input.
  await open(p, HEADLESS);
  const h = await bar();
  assert.deepEqual([h.mode, h.viewOnly, h.stats, h.quality, h.cad, h.lock, h.divider],
    ["无头运维", true, "中继 · 32ms · 远程控制", null, false, null, false]);
  assert.deepEqual(await p.page.evaluate(() => ({
    text: [...document.querySelectorAll("#vpWaiting .vp-card > *:not(.vp-card-actions)")].map((e) => e.textContent),
    buttons: [...document.querySelectorAll("#vpWaiting [data-open-tool]")].map((b) => b.dataset.openTool + ":" + b.textContent),
  })), {
    text: ["Headless 无头宿主机", "远端为无头宿主机（无物理屏幕采集 · 0% 画面开销）",
      "已通过 加密盲中继 建立 SPAKE2 加密隧道，可使用远程终端、文件传输与 -L 端口映射进行运维。"],
    buttons: ["terminal:打开远程终端", "files:打开文件传输", "forward:打开端口映射"],
  });
  await p.page.mouse.click(640, 100);
  await p.page.clock.runFor(20);
  await settle();
  assert.deepEqual(inputs(p), []);
  assert.equal(sent(p, "poll_latest_frame").length > 0, true);
  const pollsBefore = sent(p, "poll_latest_frame").length;
  await p.page.clock.runFor(500);
  await settle();
  assert.equal(sent(p, "poll_latest_frame").length, pollsBefore, "no frame loop without a picture");

  await open(p, TERMINAL);
  assert.deepEqual(await p.page.evaluate(() => [...document.querySelectorAll("#vpWaiting .vp-card > *")].slice(0, 1)
    .map((e) => e.textContent)), ["远程终端 · 纯服务通道"]);

  // Buttons of a control session: every control of the overlay has a name, and once the leave
  // combination moves the focus off the canvas (which sends Tab to the host), Tab walks the toolbar.
  await open(p, CONTROL);
  assert.deepEqual(await p.page.evaluate(() => [...document.querySelectorAll("#viewportOverlay button, #viewportOverlay select")]
    .filter((el) => el.offsetParent !== null)
    .filter((el) => !(el.getAttribute("aria-label") || el.textContent.trim() || (el.labels && el.labels.length)))
    .map((el) => el.id || el.outerHTML.slice(0, 60))), []);
  await p.page.keyboard.press("Control+Alt+Home");
  assert.equal(await p.page.evaluate(() => document.activeElement.id), "vpStatsPill");
  const walk = [];
  for (let i = 0; i < 3; i++) {
    await p.page.keyboard.press("Tab");
    walk.push(await p.page.evaluate(() => document.activeElement.id));
  }
  assert.deepEqual(walk, ["vpQuality", "vpCadBtn", "vpLockBtn"]);
  // The combination's own Ctrl and Alt went to the host (and were released) before the buttons.
  const inputsBefore = sent(p, "send_remote_input").length;
  await p.page.click("#vpCadBtn");
  await waitUntil(async () => (await lastToast(p)) === "已发送 Ctrl+Alt+Del (SAS)", "CAD toast");
  await p.page.click("#vpLockBtn");
  await waitUntil(async () => (await lastToast(p)) === "已发送远端锁屏指令", "lock toast");
  assert.deepEqual(sent(p, "send_remote_input").slice(inputsBefore).map((a) => a.event.input_kind), ["send_sas", "lock_screen"]);
  await p.page.selectOption("#vpQuality", "ultra120");
  await waitUntil(async () => (await lastToast(p)) === "已切换实时画质", "quality toast");
  assert.deepEqual(sent(p, "set_session_quality"), [{ sessionId: "s-1", preset: "ultra120" }]);
  p.stub.fixtures.set_session_quality = () => { throw "画质切换失败: busy"; };
  p.stub.fixtures.send_remote_input = () => { throw "发送输入事件失败: closed"; };
  await p.page.selectOption("#vpQuality", "balanced60");
  await waitUntil(async () => (await lastToast(p)) === "画质切换失败: busy", "quality failure");
  assert.equal(await p.page.inputValue("#vpQuality"), "ultra120", "the select shows what the host has");
  await p.page.click("#vpCadBtn");
  await waitUntil(async () => (await lastToast(p)) === "发送输入事件失败: closed", "CAD failure");
  p.assertClean();
  await p.close();
});

test("statistics: pill, pop-over rows and relay limit, warning bar; a vanished session closes the overlay", async () => {
  const relayed = { ...CONTROL, session_id: "s-relay", path: "relay_tcp443", rtt_ms: 12.6, fps: 59.7, bitrate_mbps: 3.14159,
    frame_width: 2560, frame_height: 1440, fec_recovered_packets: 17, permission_warning: "屏幕录制权限未授予" };
  const p = await vpPage({ sessions: { "s-relay": relayed },
    extra: { get_status: { ...STATUS, p2p_server: { ...STATUS.p2p_server, relay_rate_mbps: 40 } } } });
  await waitUntil(() => p.page.evaluate(() => TarnwickPage.state.status?.p2p_server?.relay_rate_mbps === 40), "status");
  await open(p, relayed);
  assert.equal(await p.page.textContent("#vpStatsText"), "TLS443 · 13ms · 60fps");
  assert.equal(await p.page.isVisible("#vpWarning"), false);
  await p.page.click("#vpStatsPill");
  const rows = () => p.page.$$eval("#vpStatsPopover dd", (dds) => dds.map((d) => d.textContent));
  assert.equal(await p.page.textContent("#vpStatsPopover .vp-stats-badge"), "TLS-443 · SPAKE2 E2EE");
  assert.deepEqual(await rows(), ["TLS-443 盲中继（公平上限 40 Mbps）", "12.6 ms", "60 FPS", "3.14 Mbps", "2560×1440",
    "17 包", "build-box (192.0.2.7:28418)"]);
  await screenshot(p.page, "viewport-stats-popover");
  // The next refresh fills it again and shows the warning.
  p.sessions["s-relay"] = { ...relayed, rtt_ms: 4.25, frame_width: 0 };
  await p.page.clock.runFor(1000);
  await waitUntil(async () => (await rows())[1] === "4.3 ms", "the refreshed pop-over");
  assert.equal((await rows())[4], "--");
  assert.equal(await p.page.textContent("#vpWarning"), "⚠ 屏幕录制权限未授予");
  await p.page.keyboard.press("Escape");
  assert.equal(await p.page.isVisible("#vpStatsPopover"), false);

  // The session ends at the host: within a second the overlay closes with the toast.
  delete p.sessions["s-relay"];
  await p.page.clock.runFor(1000);
  await waitUntil(async () => !(await p.page.isVisible("#viewportOverlay")), "the overlay closed");
  assert.equal(await lastToast(p), "远端会话已断开");
  assert.equal((await vpState(p)).sessionId, null);
  p.assertClean();
  await p.close();
});

test("hide keeps the picture and the generation, another session resets, disconnect ends it", async () => {
  const p = await vpPage();
  await withPicture(p);
  const before = await vpState(p);
  await p.page.click("#vpHideBtn");
  assert.equal(await p.page.isVisible("#viewportOverlay"), false);
  assert.equal(await p.page.getAttribute("#vpHideBtn", "title"), "返回主界面（保持远控连接）");
  await open(p, CONTROL);
  const again = await vpState(p);
  assert.deepEqual([again.gen, again.lastDrawnFrameId, again.open], [before.gen, 1, true]);
  near(await pixel(p, 500, 500), [200, 40, 40], "the picture kept");
  assert.equal(await p.page.isVisible("#vpWaiting"), false);

  await open(p, { ...CONTROL, session_id: "s-2" });
  const other = await vpState(p);
  assert.deepEqual([other.gen, other.lastFrameId, other.lastDrawnFrameId, other.geom], [before.gen + 1, 0, 0, null]);
  near(await pixel(p, 500, 500), BAR, "the canvas reset");
  assert.equal(await p.page.isVisible("#vpWaiting"), true);

  await p.page.click("#vpDisconnectBtn");
  await waitUntil(async () => (await lastToast(p)) === "已断开远控连接", "disconnect toast");
  assert.deepEqual(sent(p, "disconnect_sessions"), [{ sessionId: "s-2" }]);
  const closed = await vpState(p);
  assert.deepEqual([closed.open, closed.sessionId, closed.gen], [false, null, before.gen + 2]);
  p.assertClean();
  await p.close();
});
