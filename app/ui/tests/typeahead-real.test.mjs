// Keys typed at once after a keyboard connect in terminal mode, over real engines: the development
// shell's engine is the viewer, driven by the page; `tarnwick-cli serve-headless` is the host, run as
// an ordinary user (nobody when the tests run as root), a fresh one for each of three runs. The
// command typed right after the Enter that sends the direct form runs whole on the host.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchBrowser, openPage, screenshot } from "./support/browser.mjs";
import { startDevshell } from "./support/devshell.mjs";
import { headlessHostMissing, startHeadlessHost } from "./support/headless-host.mjs";
import { waitUntil } from "./support/stub-page.mjs";

const SHIM = readFileSync(new URL("./support/devshell-shim.js", import.meta.url), "utf8");
const missing = headlessHostMissing();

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

test("a command typed at once after the Enter of a terminal connect runs whole, 3 of 3", async (t) => {
  if (missing) return t.skip(missing);
  for (let run = 1; run <= 3; run++) {
    const host = await startHeadlessHost(tmp, "host-" + run);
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
