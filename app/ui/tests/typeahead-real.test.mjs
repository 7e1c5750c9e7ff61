// Keys typed at once after a keyboard connect in terminal mode, over real engines: the development
// shell's engine is the viewer, driven by the page; `tarnwick-cli serve-headless` is the host, run as
// an ordinary user (nobody when the tests run as root), a fresh one for each of three runs. The
// command typed right after the Enter that sends the direct form runs whole on the host.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { BUILD_DIR, launchBrowser, openPage, screenshot } from "./support/browser.mjs";
import { startDevshell } from "./support/devshell.mjs";
import { waitUntil } from "./support/stub-page.mjs";

const SHIM = readFileSync(new URL("./support/devshell-shim.js", import.meta.url), "utf8");
const CLI = join(BUILD_DIR, "cli/tarnwick-cli");
const missing = !existsSync(CLI) ? CLI + " is missing (build it first)" : !existsSync("/bin/bash") ? "no /bin/bash" : null;
const asRoot = process.getuid && process.getuid() === 0;

let browser, shell, tmp;
before(async () => {
  if (missing) return;
  tmp = mkdtempSync(join(tmpdir(), "tw-typeahead-"));
  // The host's user writes its data and the markers here.
  chmodSync(tmp, 0o777);
  [browser, shell] = await Promise.all([launchBrowser(), startDevshell()]);
});
after(async () => {
  await Promise.all([browser?.close(), shell?.stop()]);
  if (tmp) rmSync(tmp, { recursive: true, force: true });
});

// A headless host of its own in direct-only mode on a free port; resolves to its report (the
// pretty-printed JSON document it writes once it serves) and `stop()`.
async function startHeadlessHost(name) {
  const home = join(tmp, name);
  mkdirSync(home, { mode: 0o777 });
  chmodSync(home, 0o777);
  const child = spawn(CLI, ["serve-headless", "--data-dir", join(home, "data"), "--listen-port", "0", "--hub-mode", "direct", "--json"], {
    stdio: ["ignore", "pipe", "pipe"],
    env: { PATH: process.env.PATH, HOME: home, SHELL: "/bin/bash", LANG: "C.UTF-8" },
    ...(asRoot ? { uid: 65534, gid: 65534 } : {}),
  });
  const exited = new Promise((r) => child.on("exit", r));
  let out = "";
  let err = "";
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (err = (err + d).slice(-4000)));
  const stop = async () => {
    child.kill("SIGTERM");
    await exited;
  };
  try {
    await waitUntil(() => /\n}\s*$/.test(out) || child.exitCode !== null, "the headless host's report", 60000);
    const report = JSON.parse(out);
    return { report, stop };
  } catch (e) {
    await stop();
    throw new Error(e.message + "; its output: " + out + err);
  }
}

test("a command typed at once after the Enter of a terminal connect runs whole, 3 of 3", async (t) => {
  if (missing) return t.skip(missing);
  for (let run = 1; run <= 3; run++) {
    const host = await startHeadlessHost("host-" + run);
    t.after(() => host.stop());
    const p = await openPage(browser, shell.origin, { viewport: { width: 1280, height: 800 } });
    await p.context.addInitScript({ content: `window.__TW_DEVSHELL_WS__ = ${JSON.stringify(shell.ws)};\n${SHIM}` });
    await p.page.goto(shell.url);
    await p.page.waitForFunction(() => window.__TW_DEVSHELL_CALLS__ && window.__TW_DEVSHELL_CALLS__.includes("take_pending_deep_link"));
    const st = host.report;
    await p.page.selectOption("#connectMode", "terminal");
    await p.page.selectOption("#connectShell", "bash");
    await p.page.evaluate(() => (document.getElementById("directSection").open = true));
    await p.page.fill("#directTarget", "127.0.0.1:" + st.listen_port);
    await p.page.fill("#directCode", st.temp_code_formatted);
    await p.page.fill("#directPassword", st.temp_password);
    const marker = join(tmp, "marker-" + run);
    // Typed as a person types, straight after the Enter.
    await p.page.press("#directPassword", "Enter");
    await p.page.keyboard.type(`printf 'early %s\\n' ${run} > ${marker}\n`, { delay: 15 });
    await waitUntil(() => existsSync(marker) && readFileSync(marker, "utf8") === `early ${run}\n`, "the command's file, run " + run, 60000)
      .catch(async (e) => {
        await screenshot(p.page, "typeahead-real-failed-" + run);
        throw e;
      });
    assert.equal(await p.page.inputValue("#directPassword"), "");
    assert.equal(await p.page.evaluate(() => !!document.activeElement.closest("#terminalArea")), true);
    if (run === 3) {
      // Once the widget shows the whole line and the prompt after it.
      await waitUntil(() => p.page.evaluate((tail) => {
        const b = TarnwickPage.state.vp.termWidget.buffer.active;
        const lines = [];
        for (let i = 0; i < b.length; i++) lines.push(b.getLine(i).translateToString(true).trimEnd());
        const at = lines.findIndex((l) => l.endsWith(tail));
        return at >= 0 && lines.slice(at + 1).some((l) => l.endsWith("$"));
      }, "marker-" + run), "the command line and the next prompt on screen", 20000);
      await screenshot(p.page, "typeahead-real-terminal");
    }
    await p.page.evaluate(() => KeloIPC.disconnectSessions(null)).catch(() => {});
    p.assertClean();
    await p.close();
    await host.stop();
  }
});
