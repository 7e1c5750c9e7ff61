// The settings panel over the stub shell: unattended access and its one-time key, the tunnel
// policy flows, trusted peers and the audit log.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { screenshot, shownToasts } from "./support/browser.mjs";
import { openModals, sent, setStatus, stubPages, text, toasts, waitToast, waitUntil } from "./support/stub-page.mjs";

const HUB_OK = {
  hub_mode: "built_in", hub_kind: "built_in", configured: true, connected: true,
  signal_addr: "hub.example.test:28416", reflexive_addr: "198.51.100.7:40001",
};
const STATUS = {
  device_name: "dev-box", os: "linux", listen_port: 28418, device_id: "360706004", temp_code: "BWC66FSS",
  temp_password: "fixture-pw", assist_enabled: true, unattended_enabled: false, unattended_configured: false,
  unattended_slot_online: false, inbound_tunnel_scope: "loopback_only", inbound_tunnel_allowlist: ["10.1.0.0/16:22"],
  trusted_peers_count: 1, p2p_server: HUB_OK, active_sessions: [],
};
const PEERS = [{
  pubkey_hex: "aa".repeat(32), device_id: "111222333", label: "<img src=x>", fingerprint: "SHA256:0123456789abcdefghijklmnop",
  allowed_modes: ["control", "terminal"], added_at: "2026-01-01T00:00:00Z", allow_lan_bastion: true, last_seen_at: null,
}];
// Fixture key only.
const KEY = "Fx7-fixture-key16";

function fixtures(extra = {}) {
  return {
    get_platform_info: { os: "linux", version: "0.9.1", build: 31 },
    get_status: STATUS,
    list_lan_peers: [],
    list_devices: [],
    list_relay_nodes: [],
    get_local_host_capabilities: {},
    updater_get_status: { state: "idle" },
    take_pending_deep_link: null,
    list_audit_logs: [],
    list_trusted_peers: PEERS,
    ...extra,
  };
}

const env = stubPages();
before(env.start);
after(env.stop);

const openSettings = async (p) => {
  await p.page.click("#openSettings");
  await waitUntil(() => sent(p, "list_trusted_peers").length > 0 && sent(p, "list_audit_logs").length > 0, "panel loads");
};
const keyInDom = (p) => p.page.evaluate((k) => document.body.innerHTML.includes(k), KEY);

test("unattended switch: the four request shapes, the key shown once, the passcode rule", async () => {
  // The status poll reads what the commands changed.
  let current = STATUS;
  const p = await env.page(fixtures({
    get_status: () => current,
    set_unattended_access: ({ req }) => {
      const generated = req.auto_generate ? KEY : null;
      const configured = current.unattended_configured || (req.enabled && !!(req.passcode || req.auto_generate));
      current = { ...STATUS, unattended_enabled: req.enabled, unattended_configured: configured };
      return { status: current, generated_passcode: generated, quillton_uri: "quillton://tarnwick/pty?id=360706004" };
    },
  }));
  await openSettings(p);
  assert.equal(await text(p, "#unattendedStateBadge"), "未开启");
  assert.equal(await text(p, "#settingsPasscodeHint"), "设置自定义无人值守密钥（至少 8 位）");

  // 7 characters, then eight identical ones: refused on the page, nothing sent.
  for (const [typed, want] of [["abc1234", "!无人值守访问密钥至少需要 8 位字符"], ["aaaaaaaa", "!无人值守访问密钥不能全部为相同字符，请增加复杂度"]]) {
    await p.page.fill("#settingsPasscodeInput", typed);
    await p.page.click("#unattendedSwitch");
    await waitToast(p, want);
    assert.equal(await p.page.evaluate(() => document.activeElement.id), "settingsPasscodeInput");
  }
  assert.equal(sent(p, "set_unattended_access").length, 0);

  // Empty field, nothing configured: a key is generated and shown once.
  await p.page.fill("#settingsPasscodeInput", "");
  await p.page.click("#unattendedSwitch");
  await waitToast(p, "已开启无人值守并自动生成 16 位高熵密钥，请立即妥善保存");
  assert.equal(await text(p, "#onceKeyValue"), KEY);
  assert.equal(await p.page.isChecked("#unattendedSwitch"), true);
  assert.equal(await text(p, "#settingsPasscodeHint"), "已保存访问密钥（输入新密钥可覆盖轮换，至少 8 位）");
  await screenshot(p.page, "settings-once-key");
  await p.page.click("[data-once=done]");
  await waitToast(p, "已清除一次性密钥显示");
  assert.equal(await keyInDom(p), false);

  // Off, then on again with a key configured: the old key is re-enabled, nothing shown.
  await p.page.click("#unattendedSwitch");
  await waitToast(p, "已关闭无人值守接入并注销持久盲槽");
  await p.page.click("#unattendedSwitch");
  await waitToast(p, "已开启 9 位固定 ID 无人值守接入");
  assert.equal(await p.page.isVisible("#onceKeyBox"), false);
  // A typed key of 8 or more goes along.
  await p.page.click("#unattendedSwitch");
  await waitUntil(() => sent(p, "set_unattended_access").length === 4, "off again");
  await p.page.fill("#settingsPasscodeInput", "  abcd1234  ");
  await p.page.click("#unattendedSwitch");
  await waitUntil(() => sent(p, "set_unattended_access").length === 5, "typed");
  assert.deepEqual(sent(p, "set_unattended_access").map((a) => a.req), [
    { enabled: true, passcode: null, auto_generate: true },
    { enabled: false, passcode: null, auto_generate: false },
    { enabled: true, passcode: null, auto_generate: false },
    { enabled: false, passcode: null, auto_generate: false },
    { enabled: true, passcode: "abcd1234", auto_generate: false },
  ]);
  await waitUntil(async () => (await p.page.inputValue("#settingsPasscodeInput")) === "", "input emptied");
  assert.equal(await p.page.getAttribute("#settingsPasscodeInput", "type"), "password");

  // "保存密钥" (Enter in the field): an empty field fails with the 8-character text; a failure toasts.
  await p.page.press("#settingsPasscodeInput", "Enter");
  // Counted among every toast shown: the first may have gone by the time a loaded machine looks.
  await waitUntil(async () => (await shownToasts(p.page)).filter((t) => t === "!无人值守访问密钥至少需要 8 位字符").length === 2,
    "empty save");
  p.stub.fixtures.set_unattended_access = () => { throw "vault locked"; };
  await p.page.fill("#settingsPasscodeInput", "Good-Pass-1");
  await p.page.press("#settingsPasscodeInput", "Enter");
  await waitToast(p, "!保存无人值守密钥失败: vault locked");
  assert.equal(await p.page.isDisabled("#saveUnattendedPasscode"), false, "busy ends after a failure");
  assert.equal(await p.page.inputValue("#settingsPasscodeInput"), "Good-Pass-1", "the typed key stays after a failure");
  p.assertClean();
  await p.close();
});

test("generate: armed for 4 s with a configured key; the close guard until the key is copied", async () => {
  const p = await env.page(fixtures({
    get_status: { ...STATUS, unattended_enabled: true, unattended_configured: true, unattended_slot_online: true },
    set_unattended_access: ({ req }) => ({ status: { ...STATUS, unattended_enabled: true, unattended_configured: true },
                                          generated_passcode: req.auto_generate ? KEY : null }),
  }), { clock: true });
  await openSettings(p);
  assert.equal(await text(p, "#unattendedStateBadge"), "持久盲槽在线 · 内置 Grellin");
  assert.equal(await text(p, "#collabBadge"), "内置 Grellin 在线");

  await p.page.click("#genUnattendedPasscode");
  assert.equal(await text(p, "#genUnattendedPasscode"), "再次点击确认轮换密钥");
  await waitToast(p, "当前已保存无人值守密钥，4 秒内再次点击将生成新密钥并覆盖旧密钥");
  await p.page.clock.runFor(4000);
  assert.equal(await text(p, "#genUnattendedPasscode"), "生成 16 位高熵密钥");
  // After the 4 s the second click only arms again.
  await p.page.click("#genUnattendedPasscode");
  assert.equal(await text(p, "#genUnattendedPasscode"), "再次点击确认轮换密钥");
  assert.equal(sent(p, "set_unattended_access").length, 0);
  await p.page.clock.runFor(3999);
  await p.page.click("#genUnattendedPasscode");
  await waitToast(p, "已生成 16 位高熵无人值守密钥（仅此一次展示，请妥善保存）");
  assert.deepEqual(sent(p, "set_unattended_access")[0].req, { enabled: true, passcode: null, auto_generate: true });
  assert.equal(await text(p, "#onceKeyValue"), KEY);

  // Every way of closing is refused while the key is uncopied; the box pulses.
  // (Toasts may cover the buttons: they are pressed directly.)
  const press = (sel) => p.page.$eval(sel, (b) => b.click());
  await p.page.keyboard.press("Escape");
  await press("#modal-settings .modal-foot [data-close-modal]");
  await press("#modal-settings .modal-head [data-close-modal]");
  assert.equal(await p.page.evaluate(() => TarnwickPage.closeAllModals()), false);
  await p.page.mouse.click(3, 3);
  assert.deepEqual(await openModals(p), ["modal-settings"]);
  assert.equal((await toasts(p)).filter((t) => t === "!请先复制新密钥或点击「我已妥善保存」再关闭").length, 5);
  assert.equal(await p.page.evaluate(() => document.getElementById("onceKeyBox").classList.contains("pulse")), true);
  await p.page.clock.runFor(1200);
  assert.equal(await p.page.evaluate(() => document.getElementById("onceKeyBox").classList.contains("pulse")), false);

  // A deep link closes dialogs by force, but not over a key nobody copied: the form behind is filled.
  await p.page.evaluate(() => TarnwickPage.handleIncomingDeepLink({ Assist: { ephemeral_token: "abcd2345" } }));
  assert.deepEqual(await openModals(p), ["modal-settings"]);
  assert.equal(await text(p, "#onceKeyValue"), KEY);
  assert.equal(await p.page.inputValue("#codeInput"), "ABCD-2345");
  // Every control of the panel is named.
  assert.deepEqual(await p.page.$$eval("#modal-settings button, #modal-settings input, #modal-settings select, #modal-settings textarea",
    (els) => els.filter((e) => !(e.getAttribute("aria-label") || e.textContent.trim() || (e.labels && e.labels.length)))
      .map((e) => e.outerHTML.slice(0, 80))), []);
  await p.page.click("[data-once=copy-key]");
  await waitToast(p, "已复制 16 位无人值守密钥");
  assert.equal(await p.page.evaluate(() => navigator.clipboard.readText()), KEY);
  await press("#modal-settings .modal-foot [data-close-modal]");
  assert.deepEqual(await openModals(p), []);
  assert.equal(await keyInDom(p), false, "the key is gone from the page");
  assert.equal(await p.page.evaluate(() => TarnwickPage.state.onceGeneratedPasscode), null);
  p.assertClean();
  await p.close();
});

test("tunnel policy: the allowlist rule, the bastion confirmation and its cancel, loopback at once", async () => {
  let saved = { ...STATUS };
  const p = await env.page(fixtures({
    get_status: () => saved,
    set_inbound_tunnel_policy: ({ req }) => {
      if (req.allowlist.includes("bad.engine:1")) throw "白名单规则「bad.engine:1」格式无效：引擎拒绝";
      saved = { ...saved, inbound_tunnel_scope: req.scope, inbound_tunnel_allowlist: req.allowlist };
      return saved;
    },
  }));
  await openSettings(p);
  assert.equal(await text(p, "#tunnelScopeBadge"), "仅本机 127.0.0.1");

  const verdicts = await p.page.evaluate(() => [
    "10.0.0.0/8:22", "192.168.1.7:80", "[fd12::1]:443", "fd12::/16:22", "[fd12::]/16:22", "nas.lan:5000", "a:65535",
    "10.0.0.0/33:22", "host:0", ":22", "[zz]:1", "host:", "host:65536", "a b:22", "-bad:22", "bad-:22", "1.2.3.256:80",
    "fd12::/129:22", "nothing/8:22", "h:123456", "x".repeat(254) + ":1",
  ].map((l) => [l.length > 40 ? "long" : l, TarnwickSettings.isValidAllowlistEntry(l)]));
  assert.deepEqual(verdicts.filter(([, ok]) => ok).map(([l]) => l),
    ["10.0.0.0/8:22", "192.168.1.7:80", "[fd12::1]:443", "fd12::/16:22", "[fd12::]/16:22", "nas.lan:5000", "a:65535"]);

  // LAN bastion, then "取消": the saved scope again, no command.
  await p.page.selectOption("#tunnelScopeSelect", "lan_subnet");
  assert.equal(await p.page.isVisible("#bastionConfirmBox"), true);
  assert.equal(await p.page.isDisabled("#bastionConfirmBtn"), true);
  await setStatus(p, saved); // a status render while pending leaves the controls alone
  assert.equal(await p.page.inputValue("#tunnelScopeSelect"), "lan_subnet");
  await p.page.click("#bastionCancelBtn");
  await waitToast(p, "已取消开启局域网跳板机模式");
  assert.equal(await p.page.inputValue("#tunnelScopeSelect"), "loopback_only");
  assert.equal(sent(p, "set_inbound_tunnel_policy").length, 0);
  // Confirmed: the saved entries go along.
  await p.page.selectOption("#tunnelScopeSelect", "lan_subnet");
  await p.page.check("#bastionConfirmCheck");
  await p.page.click("#bastionConfirmBtn");
  await waitToast(p, "已开启局域网跳板机模式（顶部工具栏已显示安全提醒徽章）");
  assert.deepEqual(sent(p, "set_inbound_tunnel_policy")[0].req, { scope: "lan_subnet", allowlist: ["10.1.0.0/16:22"], confirm_lan_bastion: true });
  assert.equal(await text(p, "#tunnelScopeBadge"), "⚠ 局域网跳板");
  assert.equal(await p.page.isVisible("#lanBastionBadge"), true);

  // The allowlist: comments and blanks dropped; each bad line named; the engine's refusal shown.
  await p.page.selectOption("#tunnelScopeSelect", "allowlist_only");
  assert.equal(await p.page.inputValue("#allowlistText"), "10.1.0.0/16:22");
  assert.equal(await p.page.evaluate(() => document.activeElement.id), "allowlistText");
  for (const bad of ["10.0.0.0/33:22", "host:0", ":22", "[zz]:1"]) {
    await p.page.fill("#allowlistText", "# ok\n10.0.0.0/8:22\n" + bad);
    await p.page.click("#allowlistSave");
    await waitToast(p, "!白名单规则格式无效：「" + bad + "」，请使用 host:port 或 CIDR:port（端口 1–65535）");
  }
  await p.page.fill("#allowlistText", "# only a comment\n\n");
  await p.page.click("#allowlistSave");
  await waitToast(p, "!请至少填写一条 host:port 或 CIDR:port 白名单规则");
  await p.page.fill("#allowlistText", "bad.engine:1");
  await p.page.click("#allowlistSave");
  await waitToast(p, "!保存白名单策略失败: 白名单规则「bad.engine:1」格式无效：引擎拒绝");
  assert.equal(await p.page.isDisabled("#allowlistSave"), false);
  await p.page.fill("#allowlistText", "# office\n\n  10.0.0.0/8:22  \n");
  await p.page.click("#allowlistSave");
  await waitToast(p, "已保存企业精细白名单策略（共 1 条规则）");
  assert.deepEqual(sent(p, "set_inbound_tunnel_policy").at(-1).req, { scope: "allowlist_only", allowlist: ["10.0.0.0/8:22"], confirm_lan_bastion: false });
  assert.equal(await text(p, "#tunnelScopeBadge"), "企业白名单");

  // Loopback applies at once; a failure puts the saved scope back.
  p.stub.fixtures.set_inbound_tunnel_policy = () => { throw "db busy"; };
  await p.page.selectOption("#tunnelScopeSelect", "loopback_only");
  await waitToast(p, "!保存策略失败: db busy");
  assert.equal(await p.page.inputValue("#tunnelScopeSelect"), "allowlist_only");
  p.assertClean();
  await p.close();
});

test("hub banner, trusted peers with revoke, the audit log; hostile values stay text", async () => {
  // What the test shows is also what the status poll reads.
  let current = STATUS;
  const show = (st) => setStatus(p, (current = st));
  const p = await env.page(fixtures({
    get_status: () => current,
    // The list and the count change only with the revoke itself: changed before the click, a
    // status poll on a slow machine can reload the empty list and take the button away first.
    revoke_trusted_peer: () => {
      p.stub.fixtures.list_trusted_peers = [];
      current = { ...STATUS, trusted_peers_count: 0 };
      return [];
    },
    list_audit_logs: [
      { timestamp: "2026-01-02T03:04:05Z", event_type: "auth", peer_id: "peer-1", outcome: "ok", message: "<b>signed in</b>" },
      { timestamp: "short", event_type: "tunnel_policy", outcome: "ok", message: "m" },
    ],
  }));
  await openSettings(p);
  await waitUntil(async () => (await text(p, "#auditLog")) !== "正在读取...", "audit");
  assert.deepEqual((await text(p, "#auditLog")).split("\n"), [
    "[03:04:05] AUTH       ok peer=peer-1 <b>signed in</b>",
    "[] TUNNEL_POLICY ok m",
  ]);
  assert.deepEqual(sent(p, "list_audit_logs"), [{ limit: 25 }]);

  const banners = [
    [{ ...HUB_OK, hub_mode: "direct_only" }, /^当前为「仅直连模式（零服务端）」/, "启用 Grellin 节点", "仅直连模式"],
    [{ hub_mode: "self_hosted", configured: false }, /^当前处于「自建 Grellin」模式但尚未导入节点/, "管理 Grellin 节点", "需配置 Grellin"],
    [{ ...HUB_OK, connected: false, last_error: "<timeout>" }, /^当前使用 Ostermoor 内置 Grellin（hub\.example\.test:28416）暂未连通：<timeout>$/, "检查 Grellin", "Grellin 连接中"],
    [{ ...HUB_OK, hub_mode: "self_hosted", hub_kind: "self_hosted", name: "office", connected: false }, /^当前使用 自建 office（hub\.example\.test:28416）暂未连通，正在重试\.\.\.$/, "检查 Grellin", "Grellin 连接中"],
    [HUB_OK, /^当前发布于 Ostermoor 内置 Grellin（hub\.example\.test:28416） · 公网 198\.51\.100\.7:40001（跨网段持久盲槽可用）$/, "切换 Grellin", "Quillton Ready"],
    [undefined, /^当前处于「自建 Grellin」模式但尚未导入节点/, "管理 Grellin 节点", "需配置 Grellin"],
  ];
  for (const [hub, banner, button, badge] of banners) {
    await show({ ...STATUS, p2p_server: hub });
    assert.match(await text(p, "#collabHubText"), banner);
    assert.equal(await text(p, "#collabHubBtn"), button);
    assert.equal(await text(p, "#collabBadge"), badge);
  }
  await p.page.click("#collabHubBtn");
  assert.deepEqual(await openModals(p), ["modal-settings", "modal-p2p-server"]);
  await p.page.keyboard.press("Escape");
  assert.deepEqual(await openModals(p), ["modal-settings"], "Escape closes only the workbench");

  const row = await p.page.$eval("#trustedPeersList .list-row", (r) => ({
    title: r.querySelector(".list-title").textContent, sub: r.querySelector(".list-sub").textContent,
    tip: r.querySelector(".list-sub").title, chips: [...r.querySelectorAll(".chips .tone")].map((c) => c.textContent),
  }));
  assert.deepEqual(row, {
    title: "<img src=x> ID 111222333 跳板权限", sub: "fp:SHA256:0123456789abcde… · 最近接入 从未连接",
    tip: "指纹: SHA256:0123456789abcdefghijklmnop · 授权时间: " + (await p.page.evaluate(() => TarnwickPage.formatPeerTimestamp("2026-01-01T00:00:00Z"))),
    chips: ["远程控制", "远程终端"],
  });
  // The status count differs from the loaded list: the list is reloaded.
  await show({ ...STATUS, trusted_peers_count: 3 });
  await waitUntil(() => sent(p, "list_trusted_peers").length === 2, "reload on count change");
  // The count agrees with the list again, so that no further poll reloads it under the click.
  await show(STATUS);
  await p.page.click("[data-revoke]");
  await waitToast(p, "已吊销该信任设备的授权");
  assert.deepEqual(sent(p, "revoke_trusted_peer"), [{ pubkeyHex: "aa".repeat(32) }]);
  assert.equal(await text(p, "#trustedPeersCount"), "0");
  assert.match(await text(p, "#trustedPeersList"), /^暂无已授权信任设备。/);
  p.stub.fixtures.list_trusted_peers = () => { throw "db locked"; };
  await p.page.click("#trustedPeersRefresh");
  await waitUntil(async () => (await text(p, "#trustedPeersList")) === "读取已授权设备失败：db locked", "failure text");
  p.stub.fixtures.list_audit_logs = () => { throw "no db"; };
  await p.page.click("#auditRefresh");
  await waitUntil(async () => (await text(p, "#auditLog")) === "读取失败: no db", "audit failure");
  p.assertClean();
  await p.close();
});
