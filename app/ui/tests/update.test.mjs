// The software-update card over the stub shell and Playwright's clock: labels and colours, the
// release box, progress drawn once per frame, the session confirmation, retry, skip and the pill.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { screenshot } from "./support/browser.mjs";
import { sent, stubPages, text, waitToast, waitUntil } from "./support/stub-page.mjs";

const AVAILABLE = {
  state: "update_available", current_version: "0.9.1", current_build: 31, platform: "linux-amd64", auto_check_updates: true,
  direct_only_paused: true, last_checked_at: "not a time at all", latest_version: "0.9.2", latest_build: 40,
  published_at: "2026-01-05T08:00:00Z", release_notes: { zh: "  修复若干问题。 ", en: "" }, mandatory: false,
  download_url: "https://downloads.example.test/t.zip", sha256: "f".repeat(64), sha256_short: "ffffffff", size: 20971520,
  format: "zip", download_page_url: "javascript:alert(1)", active_sessions_count: 2, is_skipped: false, show_badge: true,
  busy: false, can_cancel: false, last_failed_op: null, progress: null, message_zh: "发现新版本 v0.9.2", message_en: "v0.9.2 is available",
  error_zh: null, error_en: null,
};

function fixtures(extra = {}) {
  return {
    get_platform_info: { os: "linux", version: "0.9.1", build: 31 },
    get_status: { device_id: "360706004", p2p_server: { hub_mode: "direct_only" }, active_sessions: [] },
    list_lan_peers: [],
    list_devices: [],
    list_relay_nodes: [],
    get_local_host_capabilities: {},
    updater_get_status: AVAILABLE,
    take_pending_deep_link: null,
    list_audit_logs: [],
    list_trusted_peers: [],
    ...extra,
  };
}

const env = stubPages();
before(env.start);
after(env.stop);

const openPanel = async (p) => {
  await p.page.click("#openSettings");
  await waitUntil(() => sent(p, "updater_get_status").length >= 2, "status refreshed on opening");
};
const emit = (p, name, payload) => p.stub.emit(p.page, name, payload);
const badge = (p) => p.page.$eval("#updaterStateBadge", (b) => [b.textContent, b.className]);
const buttons = (p) => p.page.$$eval("#updaterReleaseBox [data-updater], #updaterErrorBox [data-updater]",
  (els) => els.map((e) => e.textContent + (e.disabled ? ":off" : "")));

test("the pill with the panel closed, labels and colours, the release box and its actions", async () => {
  const p = await env.page(fixtures({ updater_skip_version: ({ version }) => ({ ...AVAILABLE, is_skipped: version !== "", show_badge: version === "" }) }));
  await waitUntil(async () => (await p.page.isVisible("#updatePill")), "pill");
  assert.equal(await text(p, "#updatePill"), "v0.9.2 可用");
  assert.equal(await p.page.isVisible("#settingsUpdateDot"), true);
  assert.equal(await p.page.textContent("#updaterStateBadge"), "", "nothing drawn while the panel is closed");

  await p.page.click("#updatePill");
  await waitUntil(async () => (await badge(p))[0] === "发现新版本", "panel");
  assert.deepEqual(await badge(p), ["发现新版本", "badge badge-p2p"]);
  assert.equal(await text(p, "#updaterVersionBadge"), "v0.9.1 (build 31) · linux-amd64");
  assert.equal(await text(p, "#updaterLastCheck"), "上次检查：not a time at all");
  assert.equal(await p.page.isVisible("#updaterDirectOnly"), true);
  assert.equal(await text(p, "#updaterReleaseBox .update-notes"), "修复若干问题。");
  assert.match(await text(p, "#updaterReleaseBox .update-title"), /^Tarnwick v0\.9\.2 \(build 40\) linux-amd64 2026-01-05$/);
  assert.equal(await text(p, "#updaterReleaseBox .update-artifact"), "SHA-256: ffffffff复制 SHA-256" + "20.00 MiBZIP");
  // A release page that is not https:// is replaced by the default one.
  assert.equal(await p.page.getAttribute("#updaterReleaseBox a[data-updater=release]", "href"), "https://tarnwick.app/download");
  assert.deepEqual(await buttons(p), ["复制 SHA-256", "下载并安装", "跳过此版本", "打开发布页 / Release Page"]);
  // English notes fall back to Chinese; the choice is stored.
  await p.page.click("#updaterLangBtn");
  assert.equal(await text(p, "#updaterLangBtn"), "发行说明: EN");
  assert.equal(await text(p, "#updaterReleaseBox .update-notes"), "修复若干问题。");
  assert.equal(await p.page.evaluate(() => localStorage.getItem("tw_updater_lang")), "en");
  await p.page.click("#updaterLangBtn");

  await p.page.click("[data-updater=skip]");
  await waitToast(p, "已跳过版本 v0.9.2");
  assert.deepEqual(await buttons(p), ["复制 SHA-256", "下载并安装", "恢复此版本提醒", "打开发布页 / Release Page"]);
  await p.page.click("[data-updater=restore]");
  await waitToast(p, "已恢复该版本更新提醒");
  assert.deepEqual(sent(p, "updater_skip_version"), [{ version: "0.9.2" }, { version: "" }]);
  await p.page.click("#updaterReleaseBox a[data-updater=release]");
  await waitUntil(() => sent(p, "updater_open_release_page").length === 1, "release page");
  assert.deepEqual(sent(p, "updater_open_release_page"), [{ url: "https://tarnwick.app/download" }]);

  // Every state's label and colour; an unknown one as it is, muted.
  const table = [
    ["idle", "待检查", "muted"], ["checking", "检查中", "muted"], ["up_to_date", "已是最新", "direct"],
    ["update_available", "发现新版本", "p2p"], ["coming_soon", "即将发布", "lan"], ["downloading", "下载中", "p2p"],
    ["verifying", "SHA-256 校验中", "p2p"], ["ready_to_install", "已验证就绪", "direct"], ["installing", "正在安装", "p2p"],
    ["error", "检查异常", "warning"], ["<weird>", "<weird>", "muted"],
  ];
  for (const [state, label, colour] of table) {
    await emit(p, "tarnwick://update-status", { ...AVAILABLE, state });
    assert.deepEqual(await badge(p), [label, "badge badge-" + colour], state);
  }
  // Mandatory: no skip. Busy: "正在处理…" and the check disabled. Checking: its label.
  await emit(p, "tarnwick://update-status", { ...AVAILABLE, mandatory: true, busy: true });
  assert.deepEqual(await buttons(p), ["复制 SHA-256", "正在处理…:off", "打开发布页 / Release Page"]);
  assert.match(await text(p, "#updaterReleaseBox .update-title"), /必装安全更新/);
  assert.equal(await p.page.isDisabled("#updaterCheckBtn"), true);
  await emit(p, "tarnwick://update-status", { ...AVAILABLE, state: "checking", busy: true });
  assert.equal(await text(p, "#updaterCheckBtn"), "正在检查…");
  // A skipped version without the badge: no pill.
  await emit(p, "tarnwick://update-status", { ...AVAILABLE, is_skipped: true, show_badge: false });
  assert.equal(await p.page.isVisible("#updatePill"), false);
  // Hostile shapes: no page error.
  for (const bad of [null, 7, "x", { state: 5, latest_version: { a: 1 }, release_notes: "notes", size: "big", progress: 3 }]) {
    await emit(p, "tarnwick://update-status", bad);
    await emit(p, "tarnwick://update-progress", bad);
  }
  p.assertClean();
  await p.close();
});

test("install: the session confirmation, progress once per frame, ready, cancelled, retry after a failed download", async () => {
  let confirmAsked = 0;
  const p = await env.page(fixtures({
    updater_download_and_install: ({ req }) => {
      if (!req.force_with_active_sessions) {
        confirmAsked++;
        return { status: AVAILABLE, requires_session_confirm: true, message_zh: null, message_en: null };
      }
      return { status: { ...AVAILABLE, state: "downloading", busy: true, can_cancel: true }, requires_session_confirm: false,
               message_zh: "开始下载", message_en: "Downloading" };
    },
    updater_cancel_download: () => { throw { code: "not_cancellable", message_zh: "无法取消", message_en: "cannot cancel" }; },
  }), { clock: true });
  await openPanel(p);
  await p.page.click("[data-updater=install]");
  await waitUntil(async () => (await p.page.$("#updaterSessionConfirm")) !== null, "confirmation");
  assert.equal(await text(p, "#updaterSessionConfirm p"), "当前存在 2 个活跃远程会话，安装更新将重启 Tarnwick 并中断当前连接。确认立即下载并安装？");
  assert.deepEqual(sent(p, "updater_download_and_install")[0], { req: { force_with_active_sessions: false, dry_run: false } });
  await p.page.click("[data-updater=confirm-cancel]");
  assert.equal(await p.page.$("#updaterSessionConfirm"), null);
  await p.page.click("[data-updater=install]");
  await waitUntil(async () => (await p.page.$("#updaterSessionConfirm")) !== null, "confirmation again");
  await p.page.click("[data-updater=confirm-install]");
  await waitToast(p, "开始下载");
  assert.deepEqual(sent(p, "updater_download_and_install").map((a) => a.req.force_with_active_sessions), [false, false, true]);
  assert.equal(confirmAsked, 2);

  // A burst of progress events: one redraw, on the next frame.
  const ev = (downloaded, percent, extra = {}) => ({ phase: "downloading", downloaded_bytes: downloaded, total_bytes: 20971520, percent,
                                                     message_zh: "正在下载", message_en: "Downloading", ...extra });
  await emit(p, "tarnwick://update-progress", ev(1024, 0.1));
  await p.page.clock.runFor(20);
  await p.page.evaluate(() => {
    window.__writes = 0;
    new MutationObserver((m) => (window.__writes += m.length)).observe(document.getElementById("updaterProgressFigure"), { childList: true });
  });
  for (let i = 1; i <= 20; i++) await emit(p, "tarnwick://update-progress", ev(i * 524288, i * 2.5));
  assert.equal(await p.page.evaluate(() => window.__writes), 0, "nothing drawn before the frame");
  await p.page.clock.runFor(20);
  assert.equal(await text(p, "#updaterProgressFigure"), "50% (10.00 MiB / 20.00 MiB)");
  assert.equal(await p.page.evaluate(() => window.__writes), 1);
  assert.equal(await p.page.getAttribute("#updaterProgressBar", "aria-valuenow"), "50");
  assert.equal(await p.page.$eval("#updaterProgressFill", (e) => e.style.width), "50%");
  assert.equal(await text(p, "#updaterProgressLabel"), "正在下载");
  for (const [event, figure] of [[ev(0, 250, { total_bytes: 0, message_zh: null, message_en: null }), "100%"],
                                 [ev(1536, "x", { total_bytes: null }), "1.5 KiB"], [ev(0, -3, { total_bytes: NaN }), "0%"]]) {
    await emit(p, "tarnwick://update-progress", event);
    await p.page.clock.runFor(20);
    assert.equal(await text(p, "#updaterProgressFigure"), figure);
  }
  assert.equal(await text(p, "#updaterProgressLabel"), "正在下载");
  await p.page.click("[data-updater=cancel]");
  await waitToast(p, "!无法取消");

  // Phases move the state: ready, then cancelled.
  await emit(p, "tarnwick://update-progress", { phase: "ready", percent: 100 });
  assert.deepEqual(await badge(p), ["已验证就绪", "badge badge-direct"]);
  await emit(p, "tarnwick://update-progress", { phase: "cancelled", percent: 0 });
  assert.deepEqual(await badge(p), ["发现新版本", "badge badge-p2p"]);

  // A failed download: the release box stays, retry reads "重试下载" and installs without force.
  await emit(p, "tarnwick://update-status", { ...AVAILABLE, state: "error", last_failed_op: "download", error_zh: "校验失败", error_en: "bad digest" });
  assert.equal(await p.page.isVisible("#updaterReleaseBox"), true);
  assert.equal(await text(p, "#updaterErrorBox span"), "校验失败");
  assert.equal(await text(p, "#updaterErrorBox [data-updater=retry]"), "重试下载");
  p.stub.fixtures.updater_download_and_install = () => { throw { code: "cancelled", message_zh: "已取消下载", message_en: "Cancelled" }; };
  await p.page.click("[data-updater=retry]");
  await waitToast(p, "已取消下载");
  assert.equal(sent(p, "updater_download_and_install").at(-1).req.force_with_active_sessions, false);
  await emit(p, "tarnwick://update-status", { ...AVAILABLE, state: "error", last_failed_op: "check", error_zh: null, error_en: "feed down" });
  assert.equal(await p.page.isVisible("#updaterReleaseBox"), false);
  assert.equal(await text(p, "#updaterErrorBox [data-updater=retry]"), "重试");
  await screenshot(p.page, "update-error");
  p.assertClean();
  await p.close();
});

test("check, preferences and error texts", async () => {
  const p = await env.page(fixtures({
    updater_check: () => ({ ...AVAILABLE, state: "up_to_date", latest_version: null, message_zh: "已是最新版本" }),
    updater_set_prefs: ({ req }) => ({ ...AVAILABLE, auto_check_updates: req.auto_check_updates }),
  }));
  await openPanel(p);
  await p.page.click("#updaterAutoCheck");
  await waitUntil(async () => !(await p.page.isChecked("#updaterAutoCheck")), "auto check off");
  assert.deepEqual(sent(p, "updater_set_prefs"), [{ req: { auto_check_updates: false } }]);
  await p.page.click("#updaterCheckBtn");
  await waitToast(p, "已是最新版本");
  assert.deepEqual(sent(p, "updater_check"), [{ manual: true }]);
  assert.equal(await p.page.isVisible("#updaterReleaseBox"), false);
  p.stub.fixtures.updater_check = () => { throw { code: "network", message_zh: "", message_en: "feed unreachable" }; };
  const before = sent(p, "updater_get_status").length;
  await p.page.click("#updaterCheckBtn");
  await waitToast(p, "!feed unreachable");
  assert.equal(sent(p, "updater_get_status").length, before + 1, "the status is read again after a failure");

  const messages = await p.page.evaluate(() => [undefined, null, "", "plain", { message: "m" }, { message_zh: "中", message_en: "en" },
    { message_en: "only en" }, { code: 1 }].map((e) => TarnwickUpdate.extractUpdaterErrorMessage(e)));
  assert.deepEqual(messages, ["更新操作失败，请稍后重试", "更新操作失败，请稍后重试", "更新操作失败，请稍后重试", "plain", "m", "中", "only en", '{"code":1}']);
  const sizes = await p.page.evaluate(() => [0, -1, "x", 512, 1024, 1536, 1048576, 10485760].map((n) => TarnwickUpdate.formatUpdateBytes(n)));
  assert.deepEqual(sizes, ["", "", "", "512 B", "1.0 KiB", "1.5 KiB", "1.00 MiB", "10.00 MiB"]);
  p.assertClean();
  await p.close();
});
