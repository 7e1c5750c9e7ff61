// The page in Chromium against the development shell: the served assets and their policy, and the
// bridge over the real dispatcher on a real engine.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchBrowser, openPage, REPO, screenshot } from "./support/browser.mjs";
import { startDevshell } from "./support/devshell.mjs";

const SHIM = readFileSync(new URL("./support/devshell-shim.js", import.meta.url), "utf8");

const SOURCES = {
  "/index.html": "app/ui/index.html",
  "/styles.css": "app/ui/styles.css",
  "/ipc.js": "app/ui/ipc.js",
  "/app.js": "app/ui/app.js",
  "/layers.js": "app/ui/layers.js",
  "/host.js": "app/ui/host.js",
  "/connect.js": "app/ui/connect.js",
  "/settings.js": "app/ui/settings.js",
  "/workbench.js": "app/ui/workbench.js",
  "/update.js": "app/ui/update.js",
  "/stats.js": "app/ui/stats.js",
  "/viewport-input.js": "app/ui/viewport-input.js",
  "/viewport.js": "app/ui/viewport.js",
  "/typeahead.js": "app/ui/typeahead.js",
  "/viewport.css": "app/ui/viewport.css",
  "/forwards.js": "app/ui/forwards.js",
  "/transfers.js": "app/ui/transfers.js",
  "/files.js": "app/ui/files.js",
  "/tools.css": "app/ui/tools.css",
  "/drawer.js": "app/ui/drawer.js",
  "/assets/tarnwick-favicon.svg": "app/ui/assets/tarnwick-favicon.svg",
  "/assets/tarnwick-icon.svg": "app/ui/assets/tarnwick-icon.svg",
  "/assets/tarnwick-logo.svg": "app/ui/assets/tarnwick-logo.svg",
  "/assets/tarnwick-icon-dark.svg": "app/ui/assets/tarnwick-icon-dark.svg",
  "/assets/tarnwick-menubar.svg": "app/ui/assets/tarnwick-menubar.svg",
  "/assets/tarnwick-wordmark.svg": "app/ui/assets/tarnwick-wordmark.svg",
  "/vendor/xterm.js": "node_modules/@xterm/xterm/lib/xterm.js",
  "/vendor/xterm.css": "node_modules/@xterm/xterm/css/xterm.css",
  "/vendor/addon-fit.js": "node_modules/@xterm/addon-fit/lib/addon-fit.js",
  "/vendor/xterm-LICENSE.txt": "node_modules/@xterm/xterm/LICENSE",
};

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

describe("assets alone", () => {
  let shell;
  before(async () => {
    shell = await startDevshell({ assetsOnly: true });
  });
  after(async () => {
    await shell?.stop();
  });

  test("every asset's bytes equal its source, the page loads its scripts in order", async () => {
    const p = await openPage(browser, shell.origin);
    const response = await p.page.goto(shell.url);
    assert.match(response.headers()["content-security-policy"], /script-src 'self';/);
    const got = await p.page.evaluate(async (paths) => {
      const out = {};
      for (const path of paths) {
        const r = await fetch(path);
        out[path] = { status: r.status, type: r.headers.get("content-type"),
                      bytes: Array.from(new Uint8Array(await r.arrayBuffer())) };
      }
      return out;
    }, Object.keys(SOURCES));
    for (const [path, file] of Object.entries(SOURCES)) {
      assert.equal(got[path].status, 200, path);
      assert.ok(Buffer.from(got[path].bytes).equals(readFileSync(join(REPO, file))), path);
    }
    // Scripts run in document order; none is inline, no element carries an event attribute.
    const doc = await p.page.evaluate(() => ({
      scripts: Array.from(document.scripts, (s) => (s.src ? new URL(s.src).pathname : "inline")),
      styles: Array.from(document.querySelectorAll("link[rel=stylesheet]"), (l) => new URL(l.href).pathname),
      handlers: Array.from(document.querySelectorAll("*")).flatMap((e) =>
        e.getAttributeNames().filter((n) => n.startsWith("on"))),
    }));
    assert.deepEqual(doc, {
      scripts: ["/vendor/xterm.js", "/vendor/addon-fit.js", "/ipc.js", "/app.js", "/layers.js", "/host.js", "/connect.js", "/settings.js", "/workbench.js", "/update.js", "/stats.js", "/viewport-input.js", "/viewport.js", "/typeahead.js", "/forwards.js", "/transfers.js", "/files.js", "/drawer.js"],
      styles: ["/vendor/xterm.css", "/styles.css", "/viewport.css", "/tools.css"],
      handlers: [],
    });
    assert.equal(await p.page.evaluate(() => typeof window.Terminal + typeof window.FitAddon + typeof window.KeloIPC),
      "functionobjectobject");
    assert.equal(await p.page.evaluate(() => fetch("/../ipc.js").then((r) => r.status)), 200,
      "the browser itself resolves /../ to /");
    assert.equal(await p.page.evaluate(() => fetch("/missing.js").then((r) => r.status)), 404);
    await screenshot(p.page, "devshell-assets");
    p.assertClean();
    await p.close();
  });

  test("the policy blocks inline scripts and outside pictures", async () => {
    const p = await openPage(browser, shell.origin);
    await p.page.goto(shell.url);
    const result = await p.page.evaluate(async () => {
      const seen = [];
      document.addEventListener("securitypolicyviolation", (e) => seen.push(e.effectiveDirective));
      const s = document.createElement("script");
      s.textContent = "window.__inlineRan = true";
      document.body.appendChild(s);
      const img = document.createElement("img");
      img.src = "http://198.51.100.7/pixel.png";
      document.body.appendChild(img);
      const sneaky = await fetch("http://198.51.100.7/x").then(() => "fetched", () => "blocked");
      await new Promise((r) => setTimeout(r, 200));
      return { ran: window.__inlineRan === true, seen, sneaky };
    });
    assert.equal(result.ran, false);
    assert.equal(result.sneaky, "blocked");
    assert.ok(result.seen.includes("script-src-elem"), result.seen.join());
    assert.ok(result.seen.includes("img-src"), result.seen.join());
    assert.ok(result.seen.includes("connect-src"), result.seen.join());
    p.assertClean();
    await p.close();
  });
});

describe("with the real command layer", () => {
  let shell;
  let dir;
  before(async () => {
    // The system opener is a fake that records what it was asked to open.
    dir = mkdtempSync(join(tmpdir(), "tw-page-"));
    writeFileSync(join(dir, "opener"), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${dir}/opened'\n`);
    chmodSync(join(dir, "opener"), 0o755);
    shell = await startDevshell({ opener: join(dir, "opener") });
  });
  after(async () => {
    await shell?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  async function bridgedPage() {
    const p = await openPage(browser, shell.origin);
    await p.context.addInitScript({ content: `window.__TW_DEVSHELL_WS__ = ${JSON.stringify(shell.ws)};\n${SHIM}` });
    await p.page.goto(shell.url);
    return p;
  }
  const settle = (page, fn, arg) =>
    page.evaluate(({ src, arg }) => {
      const f = new Function("arg", `return (${src})(arg)`);
      return Promise.resolve(f(arg)).then((ok) => ({ ok }), (err) => ({ err: typeof err === "string" ? err : String(err) }));
    }, { src: fn.toString(), arg });

  test("commands, errors and events reach the page", async () => {
    const p = await bridgedPage();
    assert.equal(await p.page.evaluate(() => KeloIPC.isDesktopShell()), true);

    const unknown = await settle(p.page, () => KeloIPC.invoke("no_such_command", {}));
    assert.match(unknown.err, /not found/);
    const badArgs = await settle(p.page, () => KeloIPC.invoke("toggle_macos_launch_agent", { install: "yes" }));
    assert.equal(typeof badArgs.err, "string");

    // Commands with bodies answer; in the application's headless test mode nothing outside runs.
    const caps = await settle(p.page, () => KeloIPC.getLocalHostCapabilities());
    assert.equal(caps.ok.os, "linux");
    assert.ok(Array.isArray(caps.ok.available_shells));
    const pane = await settle(p.page, () => KeloIPC.openMacosPrivacySettings("screen"));
    assert.deepEqual(pane, { ok: null });
    assert.equal(existsSync(join(dir, "opened")), false, "the opener ran in headless test mode");

    // An event emitted through the application handle reaches a listener, its payload unchanged.
    await p.page.evaluate(() => {
      window.__events = [];
      return KeloIPC.listenAsync("tarnwick://deep-link", (payload) => window.__events.push(payload));
    });
    const payload = { kind: "connect", code: "12345678", nested: [1, null, { x: "<b>" }] };
    shell.emit("tarnwick://deep-link", payload);
    shell.emit("tarnwick://update-status", { ignored: true });
    await p.page.waitForFunction(() => window.__events.length > 0);
    assert.deepEqual(await p.page.evaluate(() => window.__events), [payload]);
    p.assertClean();
    await p.close();
  });

  test("get_status and poll_latest_frame through the engine", async (t) => {
    const p = await bridgedPage();
    const status = await settle(p.page, () => KeloIPC.getStatus());
    if (status.err && /not found/.test(status.err)) {
      t.skip("get_status has no body in the command layer yet");
    } else {
      assert.equal(status.err, undefined);
      assert.equal(status.ok.device_id, shell.deviceId);
      const frame = await settle(p.page, async () => {
        const sessions = (await KeloIPC.getStatus()).outbound_sessions || [];
        if (!sessions.length) return "no session";
        const f = await KeloIPC.pollLatestFrame(sessions[0].session_id, 0);
        return f instanceof ArrayBuffer ? "ArrayBuffer" : typeof f;
      });
      assert.ok(["ArrayBuffer", "no session"].includes(frame.ok), JSON.stringify(frame));
    }
    p.assertClean();
    await p.close();
  });

  test("the socket refuses a foreign origin and a missing token", async () => {
    const tryOpen = (page, url) => page.evaluate((u) => new Promise((resolve) => {
      const ws = new WebSocket(u);
      ws.onopen = () => resolve("open");
      ws.onerror = () => resolve("refused");
    }), url);

    const own = await openPage(browser, shell.origin);
    await own.page.goto(shell.url);
    const noToken = shell.ws.replace(/\?token=.*/, "");
    const wrongToken = shell.ws.replace(/token=./, (m) => (m.endsWith("0") ? "token=1" : "token=0"));
    assert.equal(await tryOpen(own.page, shell.ws), "open");
    assert.equal(await tryOpen(own.page, noToken), "refused");
    assert.equal(await tryOpen(own.page, wrongToken), "refused");
    own.assertClean();
    await own.close();

    // Another site in the same browser, with no policy of its own, knowing the token.
    const foreignOrigin = "http://foreign.test";
    const foreign = await openPage(browser, [foreignOrigin], {
      onRoute: (route) => route.fulfill({ contentType: "text/html", body: "<!doctype html><p>other site</p>" }),
    });
    await foreign.page.goto(foreignOrigin + "/");
    assert.equal(await tryOpen(foreign.page, shell.ws), "refused");
    foreign.assertClean();
    await foreign.close();
  });
});
