// The drawer's terminal against a real host, for the page tests and the Ctrl-C benchmark: a host of
// the caller's own (direct, or with its code at a local test hub that drops UDP, so the session
// can only take the hub's TCP relay), the page connected to it with the terminal open and a known
// prompt, and probes of what the terminal widget was given.
import { spawn } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { BUILD_DIR, openPage } from "./browser.mjs";
import { waitUntil } from "./stub-page.mjs";
import { startTestHost } from "./test-host.mjs";

const SHIM = readFileSync(new URL("./devshell-shim.js", import.meta.url), "utf8");
export const HUB_BIN = join(BUILD_DIR, "tests/support/tarnwick-test-hub");
export const testHubMissing = () => (existsSync(HUB_BIN) ? null : HUB_BIN + " is missing (build it first)");

// The local test hub with UDP dropped: its signaling and relays answer over TCP only.
export async function startTcpOnlyHub() {
  const child = spawn(HUB_BIN, ["--drop-udp"], { stdio: ["ignore", "pipe", "inherit"] });
  const exited = new Promise((resolve) => child.on("exit", resolve));
  const line = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the test hub did not start")), 30000);
    createInterface({ input: child.stdout }).once("line", (l) => {
      clearTimeout(timer);
      resolve(l);
    });
    child.once("exit", (code) => reject(new Error("the test hub exited with " + code)));
  });
  const hub = JSON.parse(line);
  return {
    ...hub,
    async stop() {
      child.kill("SIGTERM");
      await exited;
    },
  };
}

// A host of the caller's own (each connect changes its credentials); with `hub`, its code is
// published there. As root it runs as nobody: a host running as root opens shells only as the
// desktop's logged-in user, and a test machine has none.
export async function startTerminalHost(hub = null) {
  const asRoot = process.getuid && process.getuid() === 0;
  return startTestHost({
    env: { HOME: tmpdir(), SHELL: "/bin/bash" },
    user: asRoot ? { uid: 65534, gid: 65534 } : null,
    args: hub ? ["--hub", hub.signal_addr, hub.server_pubkey_hex, hub.relay_addr] : [],
  });
}

// Everything the page hands to the widget, checked as it goes: after the line BEGIN, the numbers
// 1, 2, 3, ... one per line until END. Also a heartbeat: the longest gap between timer ticks.
function instrument() {
  const vp = TarnwickPage.state.vp;
  const term = vp.termWidget;
  const probe = (window.__twTerm = { bytes: 0, text: "", begun: false, next: 1, bad: null, ended: false, maxGap: 0,
    watched: {} });
  const write = term.write.bind(term);
  const decoder = new TextDecoder();
  let line = "";
  term.write = (data, cb) => {
    const chunk = typeof data === "string" ? data : decoder.decode(data, { stream: true });
    probe.bytes += data.length;
    for (const marker of Object.keys(probe.watched)) {
      if (!probe.watched[marker] && (probe.text + chunk).includes(marker)) probe.watched[marker] = true;
    }
    probe.text = (probe.text + chunk).slice(-64);
    for (const ch of chunk) {
      if (ch === "\r") continue;
      if (ch !== "\n") {
        line += ch;
        continue;
      }
      if (!probe.begun) {
        probe.begun = line.endsWith("BEGIN");
      } else if (!probe.ended && probe.bad === null) {
        if (line === "END") probe.ended = true;
        else if (line === String(probe.next)) probe.next += 1;
        else probe.bad = "expected " + probe.next + ", got " + JSON.stringify(line.slice(0, 40));
      }
      line = "";
    }
    return write(data, cb);
  };
  let last = performance.now();
  setInterval(() => {
    const now = performance.now();
    probe.maxGap = Math.max(probe.maxGap, now - last);
    last = now;
  }, 20);
}

export const probe = (page) => page.evaluate(() => {
  const { bytes, text, begun, next, bad, ended, maxGap } = window.__twTerm;
  return { bytes, text, begun, next, bad, ended, maxGap };
});
// Whether `marker` (at most 64 characters) came since watch(page, marker).
export const watch = (page, marker) => page.evaluate((m) => { window.__twTerm.watched[m] = false; }, marker);
export const seen = (page, marker) => page.evaluate((m) => window.__twTerm.watched[m] === true, marker);
// The widget's cursor line, as shown.
export const cursorLine = (page) => page.evaluate(() => {
  const b = TarnwickPage.state.vp.termWidget.buffer.active;
  return b.getLine(b.baseY + b.cursorY).translateToString(true);
});

const SESSION_OPTIONS = { mode: "terminal", preset: "balanced60", keymap_mode: "smart_cross_platform" };

// The page of `shell` connected to `host` (directly, or by its code through `hub`), the terminal
// open and focused and its prompt "PS1> ". Resolves to the page handle and the session's path.
export async function openTerminalPage(browser, shell, host, hub = null) {
  const p = await openPage(browser, shell.origin, { viewport: { width: 1280, height: 800 } });
  await p.context.addInitScript({ content: `window.__TW_DEVSHELL_WS__ = ${JSON.stringify(shell.ws)};\n${SHIM}` });
  await p.page.goto(shell.url);
  await p.page.waitForFunction(() => window.__TW_DEVSHELL_CALLS__ && window.__TW_DEVSHELL_CALLS__.includes("take_pending_deep_link"));
  const path = await p.page.evaluate(async ([host, hub, options]) => {
    let s;
    if (hub) {
      await KeloIPC.configureP2pServer({ signal_addr: hub.signal_addr, relay_addr: hub.relay_addr,
        server_pubkey_hex: hub.server_pubkey_hex, access_key: null, name: null, wss_url: null });
      s = await KeloIPC.connectByCode({ code: host.code, password: host.password, ...options });
    } else {
      s = await KeloIPC.connectSession({ target: "127.0.0.1:" + host.port, passcode: host.code,
        temp_password: host.password, ...options });
    }
    TarnwickPage.openViewportForSession(s, { jumpTab: "video", preferredShell: "bash" });
    return s.path;
  }, [{ port: host.port, code: host.code, password: host.password },
    hub && { signal_addr: hub.signal_addr, relay_addr: hub.relay_addr, server_pubkey_hex: hub.server_pubkey_hex },
    SESSION_OPTIONS]);
  await waitUntil(() => p.page.evaluate(() => !!TarnwickPage.state.vp.termId), "the shell", 60000);
  await p.page.evaluate(instrument);
  await p.page.click("#terminalArea");
  // The click gives the widget the focus a task later; keys typed before then are not the shell's.
  await waitUntil(() => p.page.evaluate(() => document.getElementById("terminalMount").contains(document.activeElement)), "the terminal's focus");
  // The prompt written in octal, so that the echoed command line never shows it.
  await p.page.keyboard.type("PS1=$(printf '\\120S1> ')\n");
  await waitUntil(async () => (await cursorLine(p.page)).startsWith("PS1> "), "the prompt", 30000);
  return { ...p, path };
}

// A fresh host (with `hub`: published there) and the page's terminal on it, on the TCP-443 path
// when `hub` is given. The viewer's path race may still reach such a host directly over UDP on
// this machine (its published LAN candidates): then it is tried again with a new host, at most
// five times. Resolves to the page handle, the host and the tries it took.
export async function terminalOnFreshHost(browser, shell, hub = null) {
  for (let tries = 1; ; tries++) {
    const host = await startTerminalHost(hub);
    const p = await openTerminalPage(browser, shell, host, hub).catch(async (err) => {
      await host.stop();
      throw err;
    });
    if (!hub || p.path === "relay_tcp443" || tries === 5) return { ...p, host, tries };
    await p.page.evaluate(() => KeloIPC.disconnectSessions(null)).catch(() => {});
    await p.close();
    await host.stop();
  }
}

// `yes` until everything between the shell and the widget is full, then Ctrl-C: the time until
// the prompt shows and the bytes the widget was given meanwhile.
export async function ctrlCInAFlood(page) {
  await page.keyboard.type("yes\n");
  await waitUntil(async () => (await probe(page)).bytes > 4 << 20, "4 MiB of y", 60000);
  await new Promise((r) => setTimeout(r, 1000));
  const before = (await probe(page)).bytes;
  const pressed = performance.now();
  await page.keyboard.press("Control+C");
  await waitUntil(async () => (await cursorLine(page)).startsWith("PS1> "), "the prompt after Ctrl-C", 60000);
  const took = performance.now() - pressed;
  return { took, behind: (await probe(page)).bytes - before };
}
