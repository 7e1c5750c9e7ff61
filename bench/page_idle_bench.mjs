// Idle cost of the page: the real application (tarnwick-app, its web and network processes
// included) on a private Xvfb, its window shown on the home view of a direct-only host with
// nothing going on, set beside Debian's chromium showing the same page (served by the development
// shell over its real command layer) on the same display, at the same window size, in the same
// run. Each is measured from 10 s after its window appears, over 60 s: CPU time of the process
// tree as a share of one core. Prints both, the application's split by process, and their ratio.
//   TW_BUILD_DIR=build node bench/page_idle_bench.mjs [seconds]
import { chromium } from "playwright-core";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { BUILD_DIR } from "../app/ui/tests/support/browser.mjs";
import { startDevshell } from "../app/ui/tests/support/devshell.mjs";

// TW_BENCH_QUICK=1 (CI's one brief run): shorter spans, to show the benchmark still runs.
const QUICK = !!process.env.TW_BENCH_QUICK && process.env.TW_BENCH_QUICK !== "0";
const SECONDS = Math.max(QUICK ? 1 : 10, Number(process.argv[2]) || 60);
const SETTLE_MS = QUICK ? 2000 : 10000;
const APP = join(BUILD_DIR, "app/shell/tarnwick-app");
const CLI = join(BUILD_DIR, "cli/tarnwick-cli");
const SHIM = readFileSync(new URL("../app/ui/tests/support/devshell-shim.js", import.meta.url), "utf8");
const WINDOW = { width: 1140, height: 740 };
const HZ = Number(spawnSync("getconf", ["CLK_TCK"]).stdout.toString().trim()) || 100;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Every process as {pid, ppid, comm, ticks} (user + system time).
function processes() {
  const out = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${name}/stat`, "utf8");
    } catch (_) {
      continue;
    }
    const close = stat.lastIndexOf(")");
    const comm = stat.slice(stat.indexOf("(") + 1, close);
    const f = stat.slice(close + 2).split(" ");
    out.push({ pid: Number(name), ppid: Number(f[1]), comm, ticks: Number(f[11]) + Number(f[12]) });
  }
  return out;
}

// CPU ticks of `root` and everything below it, by command name.
function treeTicks(root) {
  const all = processes();
  const below = new Set([root]);
  for (let grew = true; grew;) {
    grew = false;
    for (const p of all) {
      if (!below.has(p.pid) && below.has(p.ppid)) {
        below.add(p.pid);
        grew = true;
      }
    }
  }
  const byComm = {};
  for (const p of all) if (below.has(p.pid)) byComm[p.comm] = (byComm[p.comm] || 0) + p.ticks;
  return byComm;
}

async function measure(root) {
  const a = treeTicks(root);
  const t0 = performance.now();
  await sleep(SECONDS * 1000);
  const b = treeTicks(root);
  const secs = (performance.now() - t0) / 1000;
  const share = {};
  for (const [comm, ticks] of Object.entries(b)) share[comm] = (100 * (ticks - (a[comm] || 0))) / HZ / secs;
  const total = Object.values(share).reduce((x, y) => x + y, 0);
  return { total, share };
}

const windowShown = (display, title) =>
  spawnSync("xwininfo", ["-display", display, "-root", "-tree"]).stdout.toString().includes(`"${title}": (`);

async function startXvfb() {
  const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1400x900x24", "-nolisten", "tcp"],
    { stdio: ["ignore", "ignore", "ignore", "pipe"] });
  const display = ":" + (await new Promise((r) => createInterface({ input: xvfb.stdio[3] }).once("line", (l) => r(l.trim()))));
  return { xvfb, display };
}

// Every process below `root`, deepest first.
function descendants(root) {
  const all = processes();
  const out = [];
  const walk = (pid) => {
    for (const p of all) {
      if (p.ppid === pid) {
        walk(p.pid);
        out.push(p.pid);
      }
    }
  };
  walk(root);
  return out;
}

// A private session bus: its address and `stop()`, which ends the services it started and then it.
async function startSessionBus(env) {
  const daemon = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1"], { env, stdio: ["ignore", "pipe", "ignore"] });
  const exited = new Promise((r) => daemon.on("exit", r));
  const address = await new Promise((r) => createInterface({ input: daemon.stdout }).once("line", (l) => r(l.trim())));
  return {
    address,
    async stop() {
      for (const pid of descendants(daemon.pid)) {
        try {
          process.kill(pid, "SIGTERM");
        } catch (_) {
          // already gone
        }
      }
      daemon.kill("SIGTERM");
      await exited;
    },
  };
}

// The application on a home of its own whose data folder is direct-only before its engine first
// reads it (serve-headless stores the hub mode): nothing reaches outside the machine.
async function measureApp(display) {
  const home = mkdtempSync(join(tmpdir(), "tw-idle-bench-"));
  const env = {
    PATH: process.env.PATH, HOME: home, DISPLAY: display, NO_AT_BRIDGE: "1",
    TARNWICK_HEADLESS_TEST_MODE: "1", TARNWICK_UPDATE_URL: "http://127.0.0.1:9/feed.json",
  };
  const data = join(home, ".local/share/Tarnwick");
  const prep = spawn(CLI, ["serve-headless", "--data-dir", data, "--listen-port", "0", "--hub-mode", "direct", "--json"],
    { env, stdio: ["ignore", "pipe", "ignore"] });
  await new Promise((resolve) => {
    let out = "";
    prep.stdout.on("data", (d) => {
      out += d;
      if (out.includes("\n}\n")) resolve();
    });
  });
  prep.kill("SIGTERM");
  await new Promise((r) => prep.on("exit", r));

  // A session bus of the run's own, so that the application and whatever the bus starts for it
  // (the accessibility bus) are children of this process and end with the run.
  const bus = await startSessionBus(env);
  const app = spawn(APP, [], { env: { ...env, DBUS_SESSION_BUS_ADDRESS: bus.address }, stdio: ["ignore", "ignore", "pipe"] });
  app.stderr.resume();
  const appExited = new Promise((r) => app.on("exit", r));
  try {
    const t0 = performance.now();
    while (!windowShown(display, "Tarnwick")) {
      if (performance.now() - t0 > 120000) throw new Error("the application's window never showed");
      await sleep(50);
    }
    const shownAfter = performance.now() - t0;
    await sleep(SETTLE_MS);
    const result = await measure(app.pid);
    return { ...result, shownAfter };
  } finally {
    app.kill("SIGTERM");
    await appExited;
    await bus.stop();
    rmSync(home, { recursive: true, force: true });
  }
}

async function measureChromium(display) {
  const shell = await startDevshell();
  const executablePath = existsSync("/usr/lib/chromium/chromium") ? "/usr/lib/chromium/chromium" : "/usr/bin/chromium";
  const browser = await chromium.launch({
    executablePath, headless: false, env: { ...process.env, DISPLAY: display },
    args: ["--disable-background-networking", "--disable-component-update", "--disable-default-apps", "--disable-sync",
      "--no-first-run", "--no-default-browser-check", "--disable-gpu", `--window-size=${WINDOW.width},${WINDOW.height}`],
  });
  try {
    const context = await browser.newContext({ viewport: WINDOW, locale: "zh-CN" });
    await context.addInitScript({ content: `window.__TW_DEVSHELL_WS__ = ${JSON.stringify(shell.ws)};\n${SHIM}` });
    const page = await context.newPage();
    await page.goto(shell.url);
    await page.waitForFunction(() => window.__TW_DEVSHELL_CALLS__ && window.__TW_DEVSHELL_CALLS__.includes("take_pending_deep_link"));
    await sleep(SETTLE_MS);
    // Playwright starts the browser as a child of this process.
    const root = processes().find((p) => p.ppid === process.pid && /^chrom/.test(p.comm));
    if (!root) throw new Error("chromium's process not found");
    return await measure(root.pid);
  } finally {
    await browser.close();
    await shell.stop();
  }
}

const { xvfb, display } = await startXvfb();
try {
  const pct = (x) => x.toFixed(2) + " %";
  console.log(`idle over ${SECONDS} s, from 10 s after the window showed (share of one core):`);
  const app = await measureApp(display);
  const split = Object.entries(app.share).filter(([, v]) => v > 0.005).map(([k, v]) => `${k} ${pct(v)}`).join(", ");
  console.log(`  tarnwick-app (window shown ${Math.round(app.shownAfter)} ms after launch): ${pct(app.total)}  [${split}]`);
  const browser = await measureChromium(display);
  console.log(`  chromium, same page:  ${pct(browser.total)}`);
  console.log(`  ratio application / chromium: ${(app.total / Math.max(browser.total, 0.01)).toFixed(2)}`);
} finally {
  xvfb.kill("SIGTERM");
}
// Handles of the browser driver may outlive it; everything of the run has been stopped.
process.exit(0);
