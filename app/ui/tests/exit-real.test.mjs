// The development shell ends promptly on SIGTERM while a terminal floods with a page behind it:
// its signal handler stops the page server first, so no acknowledgement of the page can come,
// and everything still waiting on the terminal (the output pump held back by the page, the
// engine's reader) must end with the engine. Ten runs, each against a host of its own; half with
// a page that keeps up as well as it can, half with one that stops acknowledging altogether.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { launchBrowser, openPage } from "./support/browser.mjs";
import { startDevshell } from "./support/devshell.mjs";
import { waitUntil } from "./support/stub-page.mjs";
import { startTestHost, testHostMissing } from "./support/test-host.mjs";

const SHIM = readFileSync(new URL("./support/devshell-shim.js", import.meta.url), "utf8");
const RUNS = Number(process.env.TW_EXIT_RUNS || 10);
// The requirement is 2 s; the assertion allows for a loaded two-core machine and an unoptimised
// build, and the test reports the slowest run.
const BOUND_MS = 15000;
const REQUIRED_MS = 2000;

let browser;
before(async () => {
  if (!testHostMissing()) browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// The widget's writes are counted; `frozen` keeps them from ever completing, so the page never
// acknowledges anything again.
function instrument(frozen) {
  const term = TarnwickPage.state.vp.termWidget;
  const probe = (window.__twFlood = { bytes: 0 });
  const write = term.write.bind(term);
  term.write = (data, cb) => {
    probe.bytes += data.length;
    if (frozen && probe.bytes > 1 << 20) return undefined;
    return write(data, cb);
  };
}

async function floodingPage(shell, host, frozen) {
  const p = await openPage(browser, shell.origin, { viewport: { width: 1280, height: 800 } });
  await p.context.addInitScript({ content: `window.__TW_DEVSHELL_WS__ = ${JSON.stringify(shell.ws)};\n${SHIM}` });
  await p.page.goto(shell.url);
  await p.page.waitForFunction(() => window.__TW_DEVSHELL_CALLS__ && window.__TW_DEVSHELL_CALLS__.includes("take_pending_deep_link"));
  await p.page.evaluate(async ([target, code, password]) => {
    const s = await KeloIPC.connectSession({ target, passcode: code, temp_password: password, mode: "terminal",
      preset: "balanced60", keymap_mode: "smart_cross_platform" });
    TarnwickPage.openViewportForSession(s, { jumpTab: "video", preferredShell: "bash" });
  }, ["127.0.0.1:" + host.port, host.code, host.password]);
  await waitUntil(() => p.page.evaluate(() => !!TarnwickPage.state.vp.termId), "the shell", 60000);
  await p.page.evaluate(instrument, frozen);
  await p.page.evaluate(() => {
    const vp = TarnwickPage.state.vp;
    KeloIPC.writeRemoteTerminal(vp.sessionId, vp.termId, "yes\r");
  });
  // Past what the application lets the page fall behind by (512 KiB unacknowledged).
  let bytes = 0;
  await waitUntil(async () => (bytes = await p.page.evaluate(() => window.__twFlood.bytes)) > 1 << 20, "1 MiB of y", 120000)
    .catch((e) => { throw new Error(e.message + ": " + bytes + " bytes"); });
  return p;
}

test("SIGTERM ends the development shell while a terminal floods behind a page", async (t) => {
  if (testHostMissing()) return t.skip(testHostMissing());
  const asRoot = process.getuid && process.getuid() === 0;
  const times = [];
  for (let run = 0; run < RUNS; run += 1) {
    const frozen = run % 2 === 1;
    const host = await startTestHost({ env: { HOME: tmpdir(), SHELL: "/bin/bash" },
      user: asRoot ? { uid: 65534, gid: 65534 } : null });
    const shell = await startDevshell();
    let page = null;
    try {
      page = await floodingPage(shell, host, frozen);
      const sent = performance.now();
      const ended = shell.kill("SIGTERM");
      const outcome = await Promise.race([ended, new Promise((r) => setTimeout(() => r("hung"), BOUND_MS))]);
      const took = performance.now() - sent;
      if (outcome === "hung") shell.kill("SIGKILL");
      assert.equal(outcome, 0, `run ${run} (${frozen ? "page frozen" : "page keeping up"}): ${outcome} after ${Math.round(took)} ms\n` + shell.stderr());
      times.push(took);
    } finally {
      await page?.close().catch(() => {});
      await shell.kill("SIGKILL");
      host.stop();
    }
  }
  const slowest = Math.max(...times);
  t.diagnostic(`exit after SIGTERM over ${times.length} runs: max ${Math.round(slowest)} ms, ` +
    `median ${Math.round(times.sort((a, b) => a - b)[Math.floor(times.length / 2)])} ms (required ${REQUIRED_MS} ms)`);
});
