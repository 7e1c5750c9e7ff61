// Frame presentation in the page: real 1920 × 1080 JPEG frames, taken from a private Xvfb through
// tarnwick-test-host and the development shell's engine, are handed to the viewport as poll replies;
// the time from a reply reaching the page to the picture drawn on the canvas (decode and paint, by the
// page's own performance.now) is set beside a plain <img> swap of the same bytes (blob URL, decode(),
// shown) in the same run, frame by frame in turn. Prints median and p95 of both and their ratio.
// Bounds (a miss fails the run): the viewport's p95 within one 60 Hz frame (16.7 ms) and at most
// 1.2 times the <img> swap's. In the brief CI run (a Debug build of 10 frames on a busy machine,
// where the p95 is the slowest frame alone) the median's ratio instead, at most 2.
//   TW_BUILD_DIR=build node bench/page_frames_bench.mjs [frames]
import { spawn } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { QUICK, atMost, reportBounds } from "./bounds.mjs";
import { createInterface } from "node:readline";
import { BUILD_DIR, launchBrowser, openPage } from "../app/ui/tests/support/browser.mjs";
import { startDevshell } from "../app/ui/tests/support/devshell.mjs";
import { installStubShell, stubFrame } from "../app/ui/tests/support/stub-shell.mjs";

const FRAMES = Math.max(10, Number(process.argv[2]) || 60);
const HOST = join(BUILD_DIR, "tests/support/tarnwick-test-host");
const PROBE = join(BUILD_DIR, "tests/support/tarnwick-x-probe");
const SHIM = readFileSync(new URL("../app/ui/tests/support/devshell-shim.js", import.meta.url), "utf8");

function lines(child) {
  const seen = [];
  const waiters = new Set();
  createInterface({ input: child.stdout }).on("line", (l) => {
    try {
      seen.push(JSON.parse(l));
    } catch (_) {
      return;
    }
    for (const w of [...waiters]) w();
  });
  return (pred, ms = 30000) => new Promise((resolve, reject) => {
    const check = () => {
      const hit = seen.find(pred);
      if (!hit) return;
      waiters.delete(check);
      clearTimeout(timer);
      resolve(hit);
    };
    const timer = setTimeout(() => reject(new Error("timed out")), ms);
    waiters.add(check);
    check();
  });
}

// Real frames: the host's JPEG pictures of a busy screen that changes before each one.
async function captureFrames(browser) {
  const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
    { stdio: ["ignore", "ignore", "ignore", "pipe"] });
  const display = ":" + (await new Promise((r) => createInterface({ input: xvfb.stdio[3] }).once("line", (l) => r(l.trim()))));
  const probe = spawn(PROBE, ["--display", display], { stdio: ["pipe", "pipe", "ignore"] });
  await lines(probe)((l) => l.ev === "ready");
  const host = spawn(HOST, ["--display", display], { stdio: ["pipe", "pipe", "ignore"] });
  const ready = await lines(host)((l) => typeof l.port === "number");
  const shell = await startDevshell();
  const p = await openPage(browser, shell.origin, { viewport: { width: 800, height: 600 } });
  try {
    await p.context.addInitScript({ content: `window.__TW_DEVSHELL_WS__ = ${JSON.stringify(shell.ws)};\n${SHIM}` });
    await p.page.goto(shell.url);
    await p.page.waitForFunction(() => window.__TW_DEVSHELL_CALLS__ && window.__TW_DEVSHELL_CALLS__.includes("take_pending_deep_link"));
    const sid = await p.page.evaluate(async ([target, code, password]) => (await KeloIPC.connectSession({
      target, passcode: code, temp_password: password, mode: "view", preset: "balanced60",
      keymap_mode: "smart_cross_platform" })).session_id, ["127.0.0.1:" + ready.port, ready.code, ready.password]);
    const frames = [];
    let last = 0;
    for (let i = 0; frames.length < FRAMES; i++) {
      probe.stdin.write("scene " + i + "\n");
      // The first frame after the change that is at least 100 ms younger than it.
      const got = await p.page.evaluate(async ([sid, after]) => {
        const start = performance.now();
        let id = after;
        let body = null;
        while (performance.now() - start < 10000) {
          const r = await KeloIPC.pollLatestFrame(sid, id);
          if (r instanceof ArrayBuffer && r.byteLength > 12) {
            id = Number(new DataView(r).getBigUint64(0, true));
            body = new Uint8Array(r, 12);
            if (performance.now() - start > 100) break;
          }
          await new Promise((res) => setTimeout(res, 15));
        }
        if (!body) return null;
        let bin = "";
        for (let k = 0; k < body.length; k += 0x8000) bin += String.fromCharCode(...body.subarray(k, k + 0x8000));
        return { id, b64: btoa(bin) };
      }, [sid, last]);
      if (!got) throw new Error("no frame from the host");
      last = got.id;
      frames.push(Buffer.from(got.b64, "base64"));
    }
    return frames;
  } finally {
    await p.close();
    await shell.stop();
    host.stdin.end();
    host.kill("SIGTERM");
    probe.stdin.end();
    xvfb.kill("SIGTERM");
  }
}

// Marks: a poll reply reaching the page, and a picture drawn into the canvas.
function marks() {
  window.__marks = { reply: new Map(), drawn: new Map() };
  const shell = window.__TARNWICK_SHELL__;
  const invoke = shell.invoke;
  shell.invoke = async (command, args) => {
    const r = await invoke(command, args);
    if (command === "poll_latest_frame" && r instanceof ArrayBuffer && r.byteLength > 12) {
      window.__marks.reply.set(Number(new DataView(r).getBigUint64(0, true)), performance.now());
    }
    return r;
  };
  const draw = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (...a) {
    const out = draw.apply(this, a);
    if (a[0] instanceof ImageBitmap) window.__marks.drawn.set(TarnwickPage.state.vp.lastDrawnFrameId, performance.now());
    return out;
  };
}

function stats(values) {
  const s = [...values].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { median: at(0.5), p95: at(0.95) };
}

async function main() {
  for (const need of ["/usr/bin/Xvfb", HOST, PROBE]) {
    if (!existsSync(need)) throw new Error(need + " is missing (build first; TW_BUILD_DIR names the build folder)");
  }
  const browser = await launchBrowser();
  const frames = await captureFrames(browser);
  const shell = await startDevshell({ assetsOnly: true });
  const queue = [];
  const p = await openPage(browser, shell.origin, { viewport: { width: 1920, height: 1080 + 44 } });
  const stub = await installStubShell(p.context, {
    get_platform_info: { os: "linux", version: "bench" },
    get_status: { active_sessions: [] },
    list_lan_peers: [], list_devices: [], list_relay_nodes: [], updater_get_status: { state: "idle" },
    get_local_host_capabilities: {}, take_pending_deep_link: null,
    get_session_snapshot: { session_id: "bench", mode: "view", peer_name: "bench", path: "lan_direct" },
    poll_latest_frame: () => queue.shift() || stubFrame([]),
  });
  await p.context.addInitScript(marks);
  await p.page.goto(shell.url);
  while (!stub.commands().includes("take_pending_deep_link")) await new Promise((r) => setTimeout(r, 20));
  await p.page.evaluate(() => TarnwickPage.openViewportForSession(
    { session_id: "bench", mode: "view", peer_name: "bench", path: "lan_direct" }, { jumpTab: "video" }));
  await p.page.evaluate(() => {
    window.__imgHost = document.createElement("div");
    window.__imgHost.style.cssText = "position:fixed;left:0;top:0;width:1920px;height:1080px;z-index:500;";
    document.body.appendChild(window.__imgHost);
  });

  const viewport = [];
  const img = [];
  // Two rounds over the frames: the first warms both paths up and is not counted.
  for (let round = 0; round < 2; round++) {
    for (let i = 0; i < frames.length; i++) {
      const id = round * frames.length + i + 1;
      const head = Buffer.alloc(12);
      head.writeBigUInt64LE(BigInt(id));
      queue.push(stubFrame(Buffer.concat([head, frames[i]])));
      await stub.emit(p.page, "tarnwick://frame-ready", { session_id: "bench", frame_id: id });
      const t = await p.page.waitForFunction((id) => {
        const m = window.__marks;
        return m.drawn.has(id) && m.reply.has(id) ? m.drawn.get(id) - m.reply.get(id) : null;
      }, id, { polling: 5 });
      const vpMs = await t.jsonValue();
      const b64 = frames[i].toString("base64");
      const imgMs = await p.page.evaluate(async (b64) => {
        const bin = atob(b64);
        const bytes = new Uint8Array(bin.length);
        for (let k = 0; k < bin.length; k++) bytes[k] = bin.charCodeAt(k);
        const t0 = performance.now();
        const url = URL.createObjectURL(new Blob([bytes], { type: "image/jpeg" }));
        const el = new Image();
        el.src = url;
        await el.decode();
        const old = window.__imgHost.firstChild;
        window.__imgHost.replaceChildren(el);
        const t1 = performance.now();
        if (old) URL.revokeObjectURL(old.src);
        return t1 - t0;
      }, b64);
      if (round === 1) {
        viewport.push(vpMs);
        img.push(imgMs);
      }
    }
  }
  await p.close();
  await shell.stop();
  await browser.close();
  const v = stats(viewport);
  const b = stats(img);
  const kb = frames.reduce((n, f) => n + f.length, 0) / frames.length / 1024;
  console.log(`frames: ${frames.length} real 1920x1080 JPEG pictures from Xvfb, ${kb.toFixed(0)} KiB on average`);
  console.log(`viewport (poll reply -> drawn on the canvas): median ${v.median.toFixed(2)} ms, p95 ${v.p95.toFixed(2)} ms`);
  console.log(`<img> swap (blob URL, decode(), shown):        median ${b.median.toFixed(2)} ms, p95 ${b.p95.toFixed(2)} ms`);
  console.log(`ratio viewport / img: median ${(v.median / b.median).toFixed(2)}, p95 ${(v.p95 / b.p95).toFixed(2)}` +
    (QUICK ? " (bound: median at most 2)" : " (bound: p95 within 16.7 ms and at most 1.2)"));
  if (QUICK) {
    atMost("median ratio viewport / img", v.median / b.median, 2);
  } else {
    atMost("viewport p95 ms", v.p95, 16.7);
    atMost("p95 ratio viewport / img", v.p95 / b.p95, 1.2);
  }
  reportBounds();
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
