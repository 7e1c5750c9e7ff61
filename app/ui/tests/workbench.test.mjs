// The hub-node workbench over the stub shell: tabs, the three panes, probes, node actions, the
// import and manual forms with the access key kept out of sight, and the dashboard's entry points
// (the strip's "启用内置 Grellin", a "ServerImport" link).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { screenshot } from "./support/browser.mjs";
import { openModals, sent, stubPages, text, waitToast, waitUntil } from "./support/stub-page.mjs";

const PUBKEY = "ab".repeat(32);
const SELF = {
  hub_mode: "self_hosted", hub_kind: "self_hosted", configured: true, connected: true, name: "office",
  signal_addr: "hub.office.test:28416", relay_addr: "hub.office.test:28417", wss_url: "wss://hub.office.test/r",
  server_pubkey_hex: PUBKEY, has_access_key: true,
};
const BUILTIN = { hub_mode: "built_in", hub_kind: "built_in", configured: true, connected: true, signal_addr: "grellin.example.test:28416",
                  reflexive_addr: "198.51.100.7:40001", nat_type: "full_cone", relay_rate_mbps: 20 };
const STATUS = { device_id: "360706004", listen_port: 28418, assist_enabled: true, p2p_server: SELF, active_sessions: [] };
const NODES = [
  { id: "n1", name: "office", signal_addr: "hub.office.test:28416", hub_kind: "self_hosted", is_default: true, last_latency_ms: 12.34 },
  { id: "n2", name: "", signal_addr: "<b>lab</b>:28416", hub_kind: "self_hosted", is_default: false, last_latency_ms: null },
  { id: "b", name: "builtin", hub_kind: "built_in" },
];

function fixtures(extra = {}) {
  return {
    get_platform_info: { os: "linux", version: "0.9.1", build: 31 },
    get_status: STATUS,
    list_lan_peers: [],
    list_devices: [],
    list_relay_nodes: NODES,
    get_local_host_capabilities: {},
    updater_get_status: { state: "idle" },
    take_pending_deep_link: null,
    ...extra,
  };
}

const env = stubPages();
before(env.start);
after(env.stop);

const nodeRows = (p) => p.page.$$eval("#hubNodeList .list-row", (rows) => rows.map((r) => ({
  id: r.dataset.nodeId, title: r.querySelector(".list-title").textContent, sub: r.querySelector(".list-sub").textContent,
  buttons: [...r.querySelectorAll("button")].map((b) => b.textContent + (b.disabled ? ":off" : "")),
})));
const openWorkbench = async (p) => {
  await p.page.click("#openHubWorkbench");
  await waitUntil(async () => (await nodeRows(p)).length === 2, "node list");
};

test("key extraction from import links", async () => {
  const p = await env.page(fixtures());
  const cases = await p.page.evaluate(() => [
    "grellin://node/import?host=h:28416&ak=s3cret&pk=1",
    "  tarnwick://server/import?AK=a%2Bb+c  ",
    "grellin://node/import?access_key=&accesskey=first&grellin_access_key=second&x=1#frag",
    "grellin://node/import?ak=only",
    "grellin://node/import?ak=%E0%A4%A&x",
    "grellin://node/import?ak=&x=1",
    "grellin://node/import",
    "grellin://node/import?x=ak",
  ].map((l) => TarnwickWorkbench.extractSecretFromImportUri(l)));
  assert.deepEqual(cases, [
    { uri: "grellin://node/import?host=h:28416&pk=1", key: "s3cret" },
    { uri: "tarnwick://server/import", key: "a+b c" },
    { uri: "grellin://node/import?x=1#frag", key: "first" },
    { uri: "grellin://node/import", key: "only" },
    { uri: "grellin://node/import?x", key: "%E0%A4%A" },
    null, null, null,
  ]);
  p.assertClean();
  await p.close();
});

test("self-hosted pane: nodes, probes, actions, the import and manual forms", async () => {
  let status = { ...STATUS };
  const probes = { n2: [{ reachable: false, error: null }, { reachable: true, rtt_ms: 8.26, signal_addr: "lab:28416", hub_version: "1.4",
                                                          hub_mode: "self_hosted", region: "<eu>", relay_rate_mbps: 0, supports_ws443: true }] };
  const p = await env.page(fixtures({
    get_status: () => status,
    probe_hub_node: ({ nodeId }) => probes[nodeId].shift(),
    select_hub_node: () => { throw "节点不可用"; },
    delete_relay_node: ({ id }) => status,
    import_p2p_server_uri: () => status,
    configure_p2p_server: () => status,
    clear_p2p_server: () => (status = { ...STATUS, p2p_server: { hub_mode: "direct_only", configured: false } }),
  }));
  await openWorkbench(p);
  assert.equal(await p.page.getAttribute("#hubTabSelf", "aria-selected"), "true", "the current mode's tab");
  // The manual form from the status: never the key.
  assert.deepEqual(await p.page.evaluate(() => ["Name", "Signal", "Relay", "Wss", "Pubkey", "Key"]
    .map((f) => document.getElementById("hubManual" + f).value)), ["office", SELF.signal_addr, SELF.relay_addr, SELF.wss_url, PUBKEY, ""]);
  assert.equal(await text(p, "#hubNodeCount"), "2 台");
  assert.deepEqual(await nodeRows(p), [
    { id: "n1", title: "office 当前生效", sub: "hub.office.test:28416 · 12.3 ms", buttons: ["测速", "删除"] },
    { id: "n2", title: "<b>lab</b>:28416", sub: "<b>lab</b>:28416", buttons: ["测速", "启用", "删除"] },
  ]);

  // A timed-out probe shows the warning; a later good one replaces it.
  await p.page.click("[data-node-id=n2] [data-node-probe]");
  await waitToast(p, "!探测超时，节点不可达");
  assert.equal((await nodeRows(p))[1].sub, "<b>lab</b>:28416 · ⚠ 不可达：探测超时");
  await p.page.click("[data-node-id=n2] [data-node-probe]");
  await waitToast(p, "探测成功：lab:28416（8.3 ms · v1.4 · 私有自建 · <eu> · 中继不限速 · WS443）");
  assert.equal((await nodeRows(p))[1].sub, "<b>lab</b>:28416 · 8.3 ms · v1.4 · 私有自建 · <eu> · 中继不限速 · WS443");
  // A failed select re-enables its button.
  await p.page.click("[data-node-id=n2] [data-node-select]");
  await waitToast(p, "!节点不可用");
  assert.deepEqual((await nodeRows(p))[1].buttons, ["测速", "启用", "删除"]);
  p.stub.fixtures.list_relay_nodes = NODES.filter((n) => n.id !== "n2");
  await p.page.click("[data-node-id=n2] [data-node-delete]");
  await waitToast(p, "已删除该自建 Grellin 节点");
  assert.equal(await p.page.evaluate(() => "n2" in TarnwickPage.state.hubProbeResults), false);
  assert.equal(await text(p, "#hubNodeCount"), "1 台");

  // Pasting a link with its key: the key moves into the masked field, the paste itself is dropped.
  await p.page.focus("#hubImportUri");
  await p.page.evaluate(() => {
    const dt = new DataTransfer();
    dt.setData("text/plain", "grellin://node/import?host=h:28416&ak=s3cret");
    document.getElementById("hubImportUri").dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
  });
  assert.equal(await p.page.inputValue("#hubImportUri"), "grellin://node/import?host=h:28416");
  assert.equal(await p.page.inputValue("#hubImportKey"), "s3cret");
  assert.equal(await p.page.getAttribute("#hubImportKey", "type"), "password");
  await waitToast(p, "已自动提取链接中的访问密钥至下方掩码输入框");
  // Typed over: leaving the field (a change) extracts again, into the key field.
  await p.page.fill("#hubImportKey", "typed");
  await p.page.fill("#hubImportUri", "grellin://node/import?host=h:28416&key=1&grellin_access_key=k2");
  await p.page.click("#hubImportSubmit");
  await waitToast(p, "已导入并激活自建 Grellin 节点");
  assert.deepEqual(sent(p, "import_p2p_server_uri"), [{ req: { uri: "grellin://node/import?host=h:28416&key=1", access_key: "k2" } }]);
  assert.deepEqual([await p.page.inputValue("#hubImportUri"), await p.page.inputValue("#hubImportKey")], ["", ""]);
  await p.page.click("#hubImportSubmit");
  await waitToast(p, "!请粘贴 grellin://node/import?... 或 tarnwick://server/import?... 导入链接");

  // The manual form: trimmed, empty optional fields as none; the key cleared after success.
  await p.page.click("#hubManualSection summary");
  await p.page.fill("#hubManualName", "");
  await p.page.fill("#hubManualRelay", " ");
  await p.page.fill("#hubManualKey", " k3 ");
  await p.page.click("#hubManualSubmit");
  await waitToast(p, "已保存并启用自建 Grellin 节点");
  assert.deepEqual(sent(p, "configure_p2p_server"), [{ req: {
    signal_addr: SELF.signal_addr, relay_addr: null, server_pubkey_hex: PUBKEY, access_key: "k3", name: null, wss_url: SELF.wss_url } }]);
  assert.equal(await p.page.inputValue("#hubManualKey"), "");
  assert.equal(await text(p, "#hubManualSubmit"), "保存并启用该节点");
  await p.page.click("#hubClearSelf");
  await waitToast(p, "已移除当前自建 Grellin 节点并切换至仅直连模式");
  assert.equal(await p.page.inputValue("#hubManualSignal"), "");
  assert.equal(await text(p, "#directOnlyBadge"), "当前生效");
  assert.equal(await p.page.isVisible("#stripActivateBuiltin"), true, "the dashboard redrew");
  p.assertClean();
  await p.close();
});

test("built-in and direct-only panes, probes of the built-in hub, tabs by keyboard", async () => {
  // The status poll reads what the commands changed.
  let status = { ...STATUS, p2p_server: BUILTIN };
  const p = await env.page(fixtures({
    get_status: () => status,
    probe_hub_node: () => { throw "dns failure"; },
    set_hub_mode: ({ req }) => (status = { ...STATUS, p2p_server: { ...BUILTIN, hub_mode: req.mode } }),
  }));
  await openWorkbench(p);
  const pane = () => p.page.evaluate(() => ["builtinBadge", "builtinAddr", "builtinNat", "builtinRtt", "builtinFair", "builtinActivate"]
    .map((id) => document.getElementById(id).textContent));
  assert.deepEqual(await pane(), ["当前在线", "grellin.example.test:28416", "198.51.100.7:40001 (full_cone)", "已连通（点击探测 RTT）",
    "P2P 直连不限速 · 盲中继上限 20 Mbps", "当前已启用内置 Grellin"]);
  assert.equal(await p.page.isDisabled("#builtinActivate"), true);
  // In built-in mode no node is the current one.
  assert.deepEqual((await nodeRows(p)).map((r) => r.title), ["office", "<b>lab</b>:28416"]);
  assert.deepEqual((await nodeRows(p))[0].buttons, ["测速", "启用", "删除"]);

  await p.page.click("#builtinProbe");
  await waitToast(p, "!dns failure");
  assert.equal(await text(p, "#builtinRtt"), "⚠ 不可达：dns failure");
  p.stub.fixtures.probe_hub_node = ({ nodeId }) => ({ reachable: true, rtt_ms: Number.NaN, relay_rate_mbps: 0, supports_ws443: true, hub_mode: "managed", nodeId });
  await p.page.click("#builtinProbe");
  await waitToast(p, "内置 Grellin 可达：-- ms · 官方托管 · 中继不限速 · WS443");
  assert.deepEqual(sent(p, "probe_hub_node").at(-1), { nodeId: "ostermoor-builtin" });
  assert.equal(await text(p, "#builtinFair"), "P2P 直连不限速 · 中继不限速 · WS443");

  // Tabs: Left, Right with wrap-around, Home, End; only the selected one is in the Tab order.
  await p.page.focus("#hubTabBuiltin");
  const selected = () => p.page.evaluate(() => [TarnwickPage.state.hubModalTab, document.activeElement.id,
    [...document.querySelectorAll("[data-hub-tab]")].filter((t) => t.tabIndex === 0).length]);
  for (const [key, want] of [["ArrowLeft", "direct_only"], ["ArrowRight", "built_in"], ["End", "direct_only"], ["Home", "built_in"], ["ArrowRight", "self_hosted"]]) {
    await p.page.keyboard.press(key);
    const [tab, , inOrder] = await selected();
    assert.equal(tab, want, key);
    assert.equal(inOrder, 1);
  }
  await p.page.click("#hubTabDirect");
  assert.equal(await text(p, "#directOnlyBadge"), "零外网信令");
  await p.page.click("#directOnlyActivate");
  await waitToast(p, "已切换至仅直连模式（零服务端）");
  assert.deepEqual(sent(p, "set_hub_mode"), [{ req: { mode: "direct_only", preferred_region: null } }]);
  assert.deepEqual([await text(p, "#directOnlyActivate"), await p.page.isDisabled("#directOnlyActivate")], ["当前已处于仅直连模式", true]);
  assert.deepEqual((await pane()).slice(0, 3), ["未启用", "grellin.ostermoor.net:28416", "--"]);
  await p.page.evaluate(() => TarnwickWorkbench.openP2pModal("no-such-tab"));
  assert.equal(await p.page.evaluate(() => TarnwickPage.state.hubModalTab), "built_in");
  p.assertClean();
  await p.close();
});

test("the dashboard's entry points: the strip activates the built-in hub, a ServerImport link fills the form", async () => {
  let status = { ...STATUS, p2p_server: { hub_mode: "direct_only", configured: false } };
  const p = await env.page(fixtures({
    get_status: () => status,
    set_hub_mode: () => { throw "offline"; },
  }));
  await p.page.click("#stripActivateBuiltin");
  await waitToast(p, "!offline");
  assert.equal(await p.page.isDisabled("#stripActivateBuiltin"), false);
  assert.deepEqual(await openModals(p), [], "the strip button does not open the workbench");
  p.stub.fixtures.set_hub_mode = () => (status = { ...STATUS, p2p_server: BUILTIN });
  await p.page.click("#stripActivateBuiltin");
  await waitToast(p, "已切换至 Ostermoor 官方内置 Grellin");
  assert.deepEqual(sent(p, "set_hub_mode").at(-1), { req: { mode: "built_in", preferred_region: null } });
  assert.equal(await p.page.isVisible("#stripActivateBuiltin"), false);

  // A link over the open settings panel: both stay open, the manual form is filled, nothing saved.
  await p.page.click("#openSettings");
  await p.page.evaluate(() => TarnwickPage.handleIncomingDeepLink({ ServerImport: {
    host: "203.0.113.5:28416", server_pubkey: "cd".repeat(32), relay_addr: null, wss_url: "wss://x/<r>", access_key: null } }));
  assert.deepEqual(await openModals(p), ["modal-settings", "modal-p2p-server"]);
  assert.equal(await p.page.getAttribute("#hubTabSelf", "aria-selected"), "true");
  assert.equal(await p.page.evaluate(() => document.getElementById("hubManualSection").open), true);
  assert.deepEqual(await p.page.evaluate(() => ["Name", "Signal", "Relay", "Wss", "Pubkey", "Key"]
    .map((f) => document.getElementById("hubManual" + f).value)), ["", "203.0.113.5:28416", "", "wss://x/<r>", "cd".repeat(32), ""]);
  assert.equal(await p.page.evaluate(() => document.activeElement.id), "hubManualKey");
  await waitToast(p, "已解析 Grellin 节点导入链接；若该节点启用了访问密钥，请填写 GRELLIN_ACCESS_KEY 后点击「保存并启用该节点」");
  await p.page.evaluate(() => TarnwickPage.handleIncomingDeepLink({ ServerImport: { host: "h:1", server_pubkey: "ee", access_key: "lk" } }));
  assert.equal(await p.page.inputValue("#hubManualKey"), "lk");
  assert.equal(await p.page.getAttribute("#hubManualKey", "type"), "password");
  await waitToast(p, "已解析 Grellin 节点导入链接，确认后点击「保存并启用该节点」即可激活");
  assert.deepEqual(p.stub.commands().filter((c) => c === "configure_p2p_server" || c === "import_p2p_server_uri"), []);
  p.assertClean();
  await p.close();
});

test("screenshots: the three tabs of the workbench", async () => {
  const p = await env.page(fixtures(), { colorScheme: "dark" });
  await openWorkbench(p);
  for (const [tab, name] of [["#hubTabBuiltin", "builtin"], ["#hubTabSelf", "self-hosted"], ["#hubTabDirect", "direct-only"]]) {
    await p.page.click(tab);
    if (name === "self-hosted") await p.page.click("#hubManualSection summary");
    await screenshot(p.page, "workbench-" + name);
  }
  assert.deepEqual(await p.page.$$eval("#modal-p2p-server button, #modal-p2p-server input",
    (els) => els.filter((e) => !(e.getAttribute("aria-label") || e.textContent.trim() || (e.labels && e.labels.length)))
      .map((e) => e.outerHTML.slice(0, 80))), []);
  p.assertClean();
  await p.close();
});
