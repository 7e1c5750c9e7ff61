// A paste kept during a terminal connect to a real host: `tarnwick-cli serve-headless`, run as an
// ordinary user and held (SIGSTOP) while the connect is pending, gets the whole of a 2 MB paste of
// CRLF lines, in its place among the keys, each line break as one Enter (never CR LF).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchBrowser, openPage } from "./support/browser.mjs";
import { startDevshell } from "./support/devshell.mjs";
import { headlessHostMissing, startHeadlessHost } from "./support/headless-host.mjs";
import { waitUntil } from "./support/stub-page.mjs";

const SHIM = readFileSync(new URL("./support/devshell-shim.js", import.meta.url), "utf8");
const missing = headlessHostMissing();
const SLOW_MS = 180000;

let browser, shell, tmp, host;
before(async () => {
  if (missing) return;
  tmp = mkdtempSync(join(tmpdir(), "tw-paste-real-"));
  chmodSync(tmp, 0o777);
  [browser, shell, host] = await Promise.all([launchBrowser(), startDevshell(), startHeadlessHost(tmp, "b")]);
});
after(async () => {
  host?.resume();
  await Promise.all([browser?.close(), shell?.stop(), host?.stop()]);
  if (tmp) rmSync(tmp, { recursive: true, force: true });
});

test("a 2 MB paste of CRLF lines during a terminal connect reaches the host's shell whole, each line break one Enter", async (t) => {
  if (missing) return t.skip(missing);
  const p = await openPage(browser, shell.origin, { viewport: { width: 1280, height: 800 } });
  await p.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: shell.origin });
  await p.context.addInitScript({ content: `window.__TW_DEVSHELL_WS__ = ${JSON.stringify(shell.ws)};\n${SHIM}` });
  await p.page.goto(shell.url);
  await p.page.waitForFunction(() => window.__TW_DEVSHELL_CALLS__ && window.__TW_DEVSHELL_CALLS__.includes("take_pending_deep_link"));
  const max = await p.page.evaluate(() => window.TarnwickTypeAhead.PASTE_MAX);
  // Lines of 63 characters and CRLF, to just under the bound once each CRLF is one Enter.
  const lines = Math.floor((max - 64) / 64);
  await p.page.evaluate((n) => navigator.clipboard.writeText(Array.from({ length: n }, (_, i) =>
    "line-" + String(i).padStart(7, "0") + "-" + "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRS".slice(0, 50)).join("\r\n") + "\r\n"), lines);
  const want = Array.from({ length: lines }, (_, i) => "line-" + String(i).padStart(7, "0") + "-" +
    "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRS".slice(0, 50)).join("\n") + "\n";
  assert.ok(want.length > 2000000 && want.length <= max, String(want.length));

  host.pause();
  await p.page.selectOption("#connectMode", "terminal");
  await p.page.selectOption("#connectShell", "bash");
  await p.page.evaluate(() => (document.getElementById("directSection").open = true));
  await p.page.fill("#directTarget", "127.0.0.1:" + host.report.listen_port);
  await p.page.fill("#directCode", host.report.temp_code_formatted);
  await p.page.fill("#directPassword", host.report.temp_password);
  await p.page.press("#directPassword", "Enter");
  await waitUntil(() => p.page.evaluate(() => document.getElementById("directSubmit").disabled), "the connect pending");
  // Typed while the host is held: a command that writes what follows to a file, the paste, and
  // the end of input; then a mark that the file is complete.
  await p.page.keyboard.type("stty -echo; cat > ~/pasted; stty echo; echo done > ~/pasted-done\n", { delay: 5 });
  await p.page.keyboard.press("Control+Shift+V");
  await p.page.keyboard.press("Control+D");
  host.resume();
  await waitUntil(() => existsSync(join(host.home, "pasted-done")), "the paste written at the host", SLOW_MS);
  assert.equal(statSync(join(host.home, "pasted")).size, want.length);
  const got = readFileSync(join(host.home, "pasted"), "utf8");
  // Each line break one Enter: never CR LF. Which of the two the file holds is the host terminal's
  // own doing (the part that arrives while the shell still reads its command line is taken with
  // the shell's own settings, as a paste typed ahead on any terminal).
  assert.equal(got.includes("\r\n"), false, "a line break sent as two keys");
  assert.equal(got.replace(/\r/g, "\n") === want, true, "the paste arrived changed");
  p.assertClean();
  await p.close();
});
