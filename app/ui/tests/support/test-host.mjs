// tarnwick-test-host on a private Xvfb for the page's real-layer tests, and the direct form
// filled to reach it.
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { BUILD_DIR } from "./browser.mjs";

export const HOST_BIN = join(BUILD_DIR, "tests/support/tarnwick-test-host");
// Why the host cannot run here, or null.
export const testHostMissing = () =>
  !existsSync("/usr/bin/Xvfb") ? "Xvfb is missing" : !existsSync(HOST_BIN) ? HOST_BIN + " is missing (build it first)" : null;

// A program's first line, within a limit far past its start: Xvfb alone has taken over 20 s to
// start on two cores shared with a stress run and the page tests' browsers.
const lineOf = (stream, what) => new Promise((resolve, reject) => {
  const timer = setTimeout(() => reject(new Error(what + " did not start")), 90000);
  createInterface({ input: stream }).once("line", (line) => {
    clearTimeout(timer);
    resolve(line.trim());
  });
});

// `env`: more variables of the host (a HOME of the test's own, say); `user`: {uid, gid} the host
// runs as; `args`: more of its options (--hub). Resolves to its ready line ({port, code,
// password}) and `stop()`.
export async function startTestHost({ env = {}, user = null, args = [] } = {}) {
  const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "800x600x24", "-nolisten", "tcp"],
    { stdio: ["ignore", "ignore", "ignore", "pipe"] });
  let host = null;
  const stop = () => {
    if (host) {
      host.stdin.end();
      host.kill("SIGTERM");
    }
    xvfb.kill("SIGTERM");
  };
  try {
    const display = ":" + (await lineOf(xvfb.stdio[3], "Xvfb"));
    host = spawn(HOST_BIN, ["--display", display, ...args],
      { stdio: ["pipe", "pipe", "ignore"], env: { ...process.env, ...env }, ...(user || {}) });
    const ready = JSON.parse(await lineOf(host.stdout, "tarnwick-test-host"));
    return { ...ready, stop };
  } catch (err) {
    stop();
    throw err;
  }
}

// The connect card's direct form sent in `mode` to the host.
export async function connectDirect(page, host, mode) {
  await page.waitForFunction(() => document.getElementById("directSection").open);
  await page.selectOption("#connectMode", mode);
  await page.fill("#directTarget", "127.0.0.1:" + host.port);
  await page.fill("#directCode", host.code);
  await page.fill("#directPassword", host.password);
  await page.press("#directPassword", "Enter");
}
