// The host card and the collaboration strip on a Linux host, over the development shell's real
// command layer acting on folders of the test's own (HOME and the XDG variables): the strip is
// shown with Linux's facilities, the direct-only strip names the engine's real port, start at
// login writes and removes an XDG autostart entry, nothing lands under ~/Library, and no text of
// these screens names a macOS or Windows facility.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { BUILD_DIR, launchBrowser, openPage, screenshot } from "./support/browser.mjs";
import { DEVSHELL, startDevshell } from "./support/devshell.mjs";
import { toasts, waitUntil } from "./support/stub-page.mjs";

const SHIM = readFileSync(new URL("./support/devshell-shim.js", import.meta.url), "utf8");

// Names of other systems' facilities that a Linux screen must not show.
const FOREIGN = /macOS|LaunchDaemon|LaunchAgent|launchctl|ScreenCaptureKit|CGEvent|系统设置 →|访达|资源管理器|Finder|\.app\b|\.exe\b|~\/Library|TCC/;

let browser, real, tmp, home, config, data;
before(async () => {
  tmp = mkdtempSync(join(tmpdir(), "tw-page-linux-"));
  home = join(tmp, "home");
  config = join(tmp, "config");
  data = join(tmp, "data");
  mkdirSync(home, { recursive: true });
  [browser, real] = await Promise.all([
    launchBrowser(),
    startDevshell({
      liveSystem: true,
      env: { HOME: home, XDG_CONFIG_HOME: config, XDG_DATA_HOME: data, XDG_CACHE_HOME: join(tmp, "cache"), XDG_RUNTIME_DIR: "" },
    }),
  ]);
});
after(async () => {
  await Promise.all([browser?.close(), real?.stop()]);
  if (tmp) rmSync(tmp, { recursive: true, force: true });
});

async function realPage() {
  const p = await openPage(browser, real.origin);
  await p.context.addInitScript({ content: `window.__TW_DEVSHELL_WS__ = ${JSON.stringify(real.ws)};\n${SHIM}` });
  await p.page.goto(real.url);
  await p.page.waitForFunction(() => window.__TW_DEVSHELL_CALLS__ && window.__TW_DEVSHELL_CALLS__.includes("take_pending_deep_link"));
  return p;
}

// What a person reads on the host card and the strip: their text and every tooltip.
const shownTexts = (p) =>
  p.page.evaluate(() => {
    const parts = [];
    for (const sel of ["#hostCard", "#macCollabStrip", "#homeBanners"]) {
      const el = document.querySelector(sel);
      if (!el) continue;
      parts.push(el.innerText);
      el.querySelectorAll("[title]").forEach((t) => parts.push(t.getAttribute("title")));
    }
    return parts.join("\n");
  });

const waitToastText = (p, want) => waitUntil(async () => (await toasts(p)).includes(want), "toast " + want, 10000);

test("the strip shows Linux's facilities and start at login writes and removes an autostart entry", async () => {
  const p = await realPage();
  const strip = "#macCollabStrip";
  await p.page.waitForSelector(strip + ":not([hidden])");
  await waitUntil(async () => !/检测中/.test(await p.page.textContent(strip)), "the capabilities", 10000);
  assert.equal(await p.page.textContent("#collabTitle"), "Linux 本机协同与服务就绪");
  assert.equal(await p.page.isVisible("#capSharing"), false);
  assert.match(await p.page.textContent("#capTerminal"), /^CH-4 终端 · /);
  assert.equal(await p.page.textContent("#capLogin"), "后台自启 · 未开启");
  assert.equal(await p.page.textContent("#capLaunchAgent"), "开启后台自启");

  // The direct-only strip names the port the engine really listens on.
  const port = await p.page.evaluate(() => TarnwickPage.state.status.listen_port);
  assert.ok(Number.isInteger(port) && port > 0);
  assert.match(await p.page.textContent("#hubStripText"), new RegExp("直连本机 UDP " + port + "$"));

  const shown = await shownTexts(p);
  assert.doesNotMatch(shown, FOREIGN);
  assert.match(shown, /systemctl/);  // the tooltip's install command is systemd's
  await (await p.page.$("#view-home")).screenshot({ path: await screenshot(p.page, "linux-host-card-and-strip") });

  // On: the entry appears where the XDG rules put it and starts this program hidden.
  const entry = join(config, "autostart", "io.tarnwick.Tarnwick.desktop");
  await p.page.click("#capLaunchAgent");
  await waitToastText(p, "已开启 Linux 后台登录自启（XDG autostart），下次登录将自动静默启动");
  assert.ok(existsSync(entry));
  const text = readFileSync(entry, "utf8");
  assert.match(text, /^\[Desktop Entry\]\nType=Application\n/);
  // The application of this build, never the development shell (which refuses --minimized).
  assert.ok(text.includes(`\nExec="${join(BUILD_DIR, "app/shell/tarnwick-app")}" "--minimized"\n`), text);
  assert.ok(!text.includes(DEVSHELL), text);
  await waitUntil(async () => (await p.page.textContent("#capLogin")) === "后台自启 · XDG autostart", "the badge after on", 10000);
  assert.equal(await p.page.textContent("#capLaunchAgent"), "关闭后台自启");
  assert.doesNotMatch(await shownTexts(p), FOREIGN);
  await (await p.page.$("#macCollabStrip")).screenshot({ path: await screenshot(p.page, "linux-strip-autostart-on") });

  // Off: the entry is gone and the badge says so.
  await p.page.click("#capLaunchAgent");
  await waitToastText(p, "已关闭 Linux 后台登录自启（XDG autostart）");
  assert.equal(existsSync(entry), false);
  await waitUntil(async () => (await p.page.textContent("#capLogin")) === "后台自启 · 未开启", "the badge after off", 10000);

  // The privacy command opens nothing and says what to check.
  const answer = await p.page.evaluate(() => KeloIPC.invoke("open_macos_privacy_settings", { kind: "screen" }).then(() => "ok", (err) => String(err && err.message ? err.message : err)));
  assert.match(answer, /^无法打开 Linux 系统设置: .*DISPLAY/);
  p.assertClean();
  await p.close();

  // Nothing under ~/Library.
  assert.equal(existsSync(join(home, "Library")), false);
});
