// The file workbench over the development shell's engine and a file session to
// tarnwick-test-host on a private Xvfb: a folder of three levels dragged with the mouse from this
// machine's pane to the host's lands there byte for byte, and dragged back into a fresh local
// folder; the queue ends with every file checked.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { randomBytes } from "node:crypto";
import { tmpdir } from "node:os";
import { join, relative } from "node:path";
import { launchBrowser, openPage, screenshot } from "./support/browser.mjs";
import { startDevshell } from "./support/devshell.mjs";
import { toasts, waitUntil } from "./support/stub-page.mjs";
import { connectDirect, startTestHost, testHostMissing } from "./support/test-host.mjs";

const SHIM = readFileSync(new URL("./support/devshell-shim.js", import.meta.url), "utf8");

// Every file under a folder with its bytes, by relative path.
function tree(dir) {
  const out = {};
  const walk = (d) => {
    for (const name of readdirSync(d)) {
      const p = join(d, name);
      if (statSync(p).isDirectory()) walk(p);
      else out[relative(dir, p)] = readFileSync(p).toString("base64");
    }
  };
  walk(dir);
  return out;
}

let browser, real, tmp, localHome, hostHome;
before(async () => {
  tmp = mkdtempSync(join(tmpdir(), "tw-page-files-"));
  localHome = join(tmp, "local");
  hostHome = join(tmp, "host");
  mkdirSync(join(localHome, "Desktop", "proj", "src", "deep"), { recursive: true });
  mkdirSync(join(localHome, "Back"), { recursive: true });
  mkdirSync(join(hostHome, "inbox"), { recursive: true });
  mkdirSync(join(localHome, ".config"));
  writeFileSync(join(localHome, ".config", "user-dirs.dirs"), 'XDG_DESKTOP_DIR="$HOME/Desktop"\n');
  writeFileSync(join(localHome, "Desktop", "proj", "readme.txt"), "three levels\n");
  writeFileSync(join(localHome, "Desktop", "proj", "src", "data.bin"), randomBytes(300 * 1024));
  writeFileSync(join(localHome, "Desktop", "proj", "src", "deep", "leaf.txt"), "the deepest file\n");
  [browser, real] = await Promise.all([launchBrowser(), startDevshell({ env: { HOME: localHome, XDG_CONFIG_HOME: join(localHome, ".config") } })]);
});
after(async () => {
  await Promise.all([browser?.close(), real?.stop()]);
  if (tmp) rmSync(tmp, { recursive: true, force: true });
});

test("a folder of three levels dragged to the host and back arrives byte for byte", async (t) => {
  if (testHostMissing()) {
    t.skip(testHostMissing());
    return;
  }
  const ready = await startTestHost({ env: { HOME: hostHome, XDG_CONFIG_HOME: join(hostHome, ".config") } });
  try {
    const p = await openPage(browser, real.origin, { viewport: { width: 1400, height: 900 } });
    await p.context.addInitScript({ content: `window.__TW_DEVSHELL_WS__ = ${JSON.stringify(real.ws)};\n${SHIM}` });
    await p.page.goto(real.url);
    await p.page.waitForFunction(() => window.__TW_DEVSHELL_CALLS__ && window.__TW_DEVSHELL_CALLS__.includes("take_pending_deep_link"));
    await connectDirect(p.page, ready, "file");
    await p.page.waitForSelector(".fx-tab [data-fx=local-list]", { state: "visible", timeout: 20000 });

    const rowOf = (pane, name) => `.fx-tab [data-fx=${pane}-list] .fx-row:has(.fx-name:text-is("${name}"))`;
    await p.page.waitForSelector(rowOf("local", "proj"), { timeout: 20000 });
    await p.page.waitForSelector(rowOf("remote", "inbox"), { timeout: 20000 });
    // Into the host's inbox, then drag the project folder there.
    await p.page.click(rowOf("remote", "inbox") + ' button:text-is("进入")');
    await p.page.waitForFunction((dir) => TarnwickPage.state.vp.remoteDir === dir, join(hostHome, "inbox"));
    const dragRow = async (from, to) => {
      const a = await p.page.locator(from).boundingBox();
      const b = await p.page.locator(to).boundingBox();
      await p.page.mouse.move(a.x + 20, a.y + a.height / 2);
      await p.page.mouse.down();
      await p.page.mouse.move(a.x + 40, a.y + a.height / 2, { steps: 3 });
      await p.page.mouse.move(b.x + b.width / 2, b.y + b.height / 2, { steps: 6 });
      await p.page.mouse.up();
    };
    await dragRow(rowOf("local", "proj"), ".fx-tab [data-fx=remote-list]");
    // The batch's result is toasted (the status line goes on to the reloaded listing).
    const toasted = (re) => async () => (await toasts(p)).some((x) => re.test(x));
    const shown = async () => JSON.stringify(await toasts(p));
    await waitUntil(toasted(/^上传完成：3 个文件（.+）→ .+inbox$/), "upload", 60000)
      .catch(async (err) => assert.fail(err.message + ": " + (await shown())));
    assert.deepEqual(tree(join(hostHome, "inbox", "proj")), tree(join(localHome, "Desktop", "proj")));
    await p.page.waitForSelector(rowOf("remote", "proj"), { timeout: 20000 });

    // Back into a fresh local folder.
    await p.page.fill(".fx-tab [data-fx=local-path]", join(localHome, "Back"));
    await p.page.press(".fx-tab [data-fx=local-path]", "Enter");
    await p.page.waitForFunction((dir) => TarnwickPage.state.vp.localDir === dir, join(localHome, "Back"));
    await dragRow(rowOf("remote", "proj"), ".fx-tab [data-fx=local-list]");
    await waitUntil(toasted(/^下载完成：3 个文件（.+）→ .+Back$/), "download", 60000)
      .catch(async (err) => assert.fail(err.message + ": " + (await shown())));
    assert.deepEqual(tree(join(localHome, "Back", "proj")), tree(join(localHome, "Desktop", "proj")));

    const metas = () => p.page.$$eval(".fx-tab .fx-xfer .fx-xfer-meta", (els) => els.map((e) => e.textContent));
    await waitUntil(async () => {
      const m = await metas();
      return m.length === 6 && m.every((x) => /^✓ .+ · BLAKE3$/.test(x));
    }, "six checked records", 20000).catch(async (err) => assert.fail(err.message + ": " + JSON.stringify(await metas())));
    await screenshot(p.page, "files-real-finished");
    p.assertClean();
    await p.close();
  } finally {
    ready.stop();
  }
});
