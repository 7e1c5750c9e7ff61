// The settings panel, the hub-node workbench and the update card over the development shell's
// real command layer and engine: the tunnel allowlist checked by the page and by the engine, a
// self-hosted node imported from a link naming the local test hub, probed and selected again
// after direct-only, and an update check against a loopback feed.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { createHash } from "node:crypto";
import { createServer } from "node:http";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { BUILD_DIR, launchBrowser, openPage, screenshot } from "./support/browser.mjs";
import { startDevshell } from "./support/devshell.mjs";
import { waitToast } from "./support/stub-page.mjs";

const SHIM = readFileSync(new URL("./support/devshell-shim.js", import.meta.url), "utf8");
const HUB_BIN = join(BUILD_DIR, "tests/support/tarnwick-test-hub");
// Fixture secret of the test hub only.
const HUB_ACCESS_KEY = "fixture-hub-access-key";
const PACKAGE = Buffer.from("PK fixture package of the page tests");

let browser, real, feed, tmp;
const feedHits = [];
before(async () => {
  // The update feed: one manifest naming a newer release, on loopback.
  feed = createServer((req, res) => {
    feedHits.push(req.url);
    if (req.url === "/pkg/Tarnwick.zip") {
      res.setHeader("content-type", "application/zip");
      res.end(PACKAGE);
      return;
    }
    const origin = "http://127.0.0.1:" + feed.address().port;
    res.setHeader("content-type", "application/json");
    res.end(JSON.stringify({ schema_version: 1, product: "tarnwick", version: "99.0.0", build: 9999,
      platforms: { "linux-amd64": { status: "available", url: origin + "/pkg/Tarnwick.zip",
                                    sha256: createHash("sha256").update(PACKAGE).digest("hex"), size: PACKAGE.length } } }));
  });
  await new Promise((r) => feed.listen(0, "127.0.0.1", r));
  tmp = mkdtempSync(join(tmpdir(), "tw-page-update-"));
  [browser, real] = await Promise.all([
    launchBrowser(),
    startDevshell({ updateUrl: "http://127.0.0.1:" + feed.address().port + "/latest.json", env: { TMPDIR: tmp } }),
  ]);
});
after(async () => {
  await Promise.all([browser?.close(), real?.stop(), new Promise((r) => (feed ? feed.close(r) : r()))]);
  if (tmp) rmSync(tmp, { recursive: true, force: true });
});

async function realPage() {
  const p = await openPage(browser, real.origin);
  await p.context.addInitScript({ content: `window.__TW_DEVSHELL_WS__ = ${JSON.stringify(real.ws)};\n${SHIM}` });
  await p.page.goto(real.url);
  await p.page.waitForFunction(() => window.__TW_DEVSHELL_CALLS__ && window.__TW_DEVSHELL_CALLS__.includes("take_pending_deep_link"));
  return p;
}

test("allowlist lines: the page's early check and the engine's verdict over one table", async () => {
  const p = await realPage();
  const lines = ["10.0.0.0/8:22", "nas.lan:5000", "[fd12::1]:443", "10.0.0.0/33:22", "host:0", ":22", "[zz]:1", "10.0.0.0/0:22"];
  const verdicts = await p.page.evaluate(async (all) => {
    const out = [];
    for (const line of all) {
      const engine = await KeloIPC.setInboundTunnelPolicy({ scope: "allowlist_only", allowlist: [line], confirm_lan_bastion: false })
        .then(() => true, (err) => String(err));
      out.push([line, TarnwickSettings.isValidAllowlistEntry(line), engine]);
    }
    return out;
  }, lines);
  for (const [line, page, engine] of verdicts) {
    // The page never passes what the engine refuses except where the engine's text is shown.
    if (page) assert.ok(engine === true || line === "10.0.0.0/0:22", line + ": " + engine);
    if (engine !== true) assert.match(engine, new RegExp("白名单规则「" + line.replace(/[[\]/.]/g, "\\$&") + "」格式无效"), line);
  }
  assert.deepEqual(verdicts.map(([l, page, engine]) => [l, page, engine === true]), [
    ["10.0.0.0/8:22", true, true], ["nas.lan:5000", true, true], ["[fd12::1]:443", true, true],
    // The engine reads "[zz]" as the host name zz; the page refuses brackets around anything but an
    // IPv6 address.
    ["10.0.0.0/33:22", false, false], ["host:0", false, false], [":22", false, false], ["[zz]:1", false, true],
    ["10.0.0.0/0:22", true, false],
  ]);

  // A line only the engine refuses: its text in the toast, the saved policy unchanged.
  await p.page.evaluate(() => KeloIPC.setInboundTunnelPolicy({ scope: "loopback_only", allowlist: [], confirm_lan_bastion: false }));
  await p.page.click("#openSettings");
  await p.page.selectOption("#tunnelScopeSelect", "allowlist_only");
  await p.page.fill("#allowlistText", "# office\n10.0.0.0/0:22");
  await p.page.click("#allowlistSave");
  const engineText = verdicts.find(([l]) => l === "10.0.0.0/0:22")[2];
  await waitToast(p, "!保存白名单策略失败: " + engineText);
  await p.page.fill("#allowlistText", "10.0.0.0/8:22\nnas.lan:5000");
  await p.page.click("#allowlistSave");
  await waitToast(p, "已保存企业精细白名单策略（共 2 条规则）");
  assert.deepEqual(await p.page.evaluate(() => KeloIPC.getStatus().then((s) => [s.inbound_tunnel_scope, s.inbound_tunnel_allowlist])),
    ["allowlist_only", ["10.0.0.0/8:22", "nas.lan:5000"]]);
  await p.page.selectOption("#tunnelScopeSelect", "loopback_only");
  await waitToast(p, "已切换入站端口策略：仅允许本机服务 (127.0.0.1)");
  p.assertClean();
  await p.close();
});

test("a link naming the test hub: imported with its key kept out of sight, probed, selected again after direct-only", async (t) => {
  if (!existsSync(HUB_BIN)) {
    t.skip("tarnwick-test-hub is missing");
    return;
  }
  const hub = spawn(HUB_BIN, ["--access-key-env", "TW_PAGE_HUB_AK"], {
    stdio: ["ignore", "pipe", "pipe"], env: { ...process.env, TW_PAGE_HUB_AK: HUB_ACCESS_KEY } });
  try {
    const info = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("tarnwick-test-hub did not start")), 90000);  // as in support/test-host.mjs
      createInterface({ input: hub.stdout }).once("line", (line) => {
        clearTimeout(timer);
        resolve(JSON.parse(line));
      });
    });
    const p = await realPage();
    await p.page.click("#openHubWorkbench");
    await p.page.click("#hubTabSelf");
    const link = "grellin://node/import?host=" + info.signal_addr + "&relay=" + info.relay_addr + "&key=" + info.server_pubkey_hex +
      "&ak=" + encodeURIComponent(HUB_ACCESS_KEY) + "&name=page-test-hub";
    await p.page.focus("#hubImportUri");
    await p.page.evaluate((text) => {
      const dt = new DataTransfer();
      dt.setData("text/plain", text);
      document.getElementById("hubImportUri").dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
    }, link);
    assert.equal((await p.page.inputValue("#hubImportUri")).includes(HUB_ACCESS_KEY), false);
    assert.equal(await p.page.inputValue("#hubImportKey"), HUB_ACCESS_KEY);
    await p.page.click("#hubImportSubmit");
    await waitToast(p, "已导入并激活自建 Grellin 节点");
    await p.page.waitForSelector("#hubNodeList [data-node-id]");
    const row = "#hubNodeList .list-row";
    assert.match(await p.page.textContent(row + " .list-title"), /^page-test-hub 当前生效$/);
    assert.equal(await p.page.inputValue("#hubImportKey"), "");

    await p.page.click(row + " [data-node-probe]");
    await p.page.waitForFunction(() => Object.values(TarnwickPage.state.hubProbeResults).length === 1 && TarnwickPage.state.probingHubIds.size === 0,
      null, { timeout: 20000 });
    const probe = await p.page.evaluate(() => Object.values(TarnwickPage.state.hubProbeResults)[0]);
    assert.equal(probe.reachable, true, JSON.stringify(probe));
    assert.match(await p.page.textContent(row + " .list-sub"), new RegExp("^" + info.signal_addr.replace(/\./g, "\\.") + " · \\d+\\.\\d ms"));

    await p.page.click("#hubTabDirect");
    await p.page.click("#directOnlyActivate");
    await waitToast(p, "已切换至仅直连模式（零服务端）");
    assert.equal(await p.page.evaluate(() => TarnwickPage.state.status.p2p_server.hub_mode), "direct_only");
    await p.page.click("#hubTabSelf");
    await p.page.click(row + " [data-node-select]");
    await waitToast(p, "已切换并激活该自建 Grellin 节点");
    const hubNow = await p.page.evaluate(() => TarnwickPage.state.status.p2p_server);
    assert.deepEqual([hubNow.hub_mode, hubNow.signal_addr], ["self_hosted", info.signal_addr]);
    assert.equal(await p.page.$(row + " [data-node-select]"), null, "the current node has no 启用");
    // The built-in hub was never chosen: its compiled address is outside this machine.
    assert.equal(await p.page.evaluate(() => window.__TW_DEVSHELL_CALLS__.filter((c) => c === "set_hub_mode").length), 1);
    // The settings panel reads the same hub.
    await p.page.keyboard.press("Escape");
    await p.page.click("#openSettings");
    await p.page.waitForFunction(() => /^当前(发布于|使用) 自建 page-test-hub/.test(document.getElementById("collabHubText").textContent));
    p.assertClean();
    await p.close();
  } finally {
    hub.kill("SIGTERM");
  }
});

test("an update from a loopback feed: found, downloaded, verified, and on Linux left for a manual install", async () => {
  const p = await realPage();
  await p.page.click("#openSettings");
  await p.page.waitForFunction(() => document.getElementById("updaterVersionBadge").textContent.startsWith("v"));
  await p.page.click("#updaterCheckBtn");
  await p.page.waitForFunction(() => document.getElementById("updaterStateBadge").textContent === "发现新版本", null, { timeout: 20000 });
  assert.match(await p.page.textContent("#updaterReleaseBox .update-title"), /^Tarnwick v99\.0\.0 \(build 9999\)/);
  assert.ok(feedHits.includes("/latest.json"));
  assert.equal(await p.page.isVisible("[data-updater=install]"), true);

  // No remote sessions: no confirmation. Nothing restarts on Linux; the card offers no restart.
  await p.page.click("[data-updater=install]");
  await p.page.waitForFunction(() => document.getElementById("updaterStateBadge").textContent === "已验证就绪", null, { timeout: 20000 });
  assert.ok(feedHits.includes("/pkg/Tarnwick.zip"));
  const card = await p.page.evaluate(() => ({
    label: document.getElementById("updaterProgressLabel").textContent,
    figure: document.getElementById("updaterProgressFigure").textContent,
    actions: [...document.querySelectorAll("#updaterReleaseBox [data-updater]")].map((b) => b.dataset.updater),
    outcome: TarnwickPage.state.updaterStatus.message_zh,
  }));
  assert.equal(card.figure, "100% (" + PACKAGE.length + " B / " + PACKAGE.length + " B)");
  assert.ok(card.label.length > 0 && card.label !== "正在处理…", card.label);
  assert.deepEqual(card.actions.filter((a) => a !== "copy-sha"), []);
  assert.equal(await p.page.evaluate(() => /重启|restart/i.test(document.getElementById("settingsUpdaterCard").textContent)), false);
  await p.page.$eval("#settingsUpdaterCard", (c) => c.scrollIntoView());
  await screenshot(p.page, "update-ready-real-engine");
  p.assertClean();
  await p.close();
});
