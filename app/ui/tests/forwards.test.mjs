// The port-forward tab over the stub shell and Playwright's clock, drawn into a container of the
// test's own: presets and their running chips, the form's checks in order, the rows' service
// buttons, errors toasted once per text, traffic rewritten in place and answers for a session
// the viewport left.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { screenshot } from "./support/browser.mjs";
import { sent, startupFixtures, stubPages, toasts, waitToast, waitUntil } from "./support/stub-page.mjs";

const env = stubPages();
before(env.start);
after(env.stop);

// A host that keeps its forwards in the test: starts add one (bind port 0 picks 40001, 40002, …),
// stops remove one, lists answer the current set.
function forwardHost(initial = []) {
  const host = { forwards: initial.map((f) => ({ ...f })), next: 40001 };
  host.fixtures = {
    ...startupFixtures(),
    list_active_remote_forwards: () => host.forwards.map((f) => ({ ...f })),
    start_remote_port_forward: ({ rule }) => {
      const port = rule.bind_port || host.next++;
      const host6 = rule.bind_host.includes(":") ? "[" + rule.bind_host + "]" : rule.bind_host;
      const f = {
        id: rule.id, session_id: "s1", label: rule.label, bind_addr: host6 + ":" + port, target_host: rule.target_host,
        target_port: rule.target_port, active_conns: 0, bytes_tx: 0, bytes_rx: 0, last_error: null, last_error_code: null,
      };
      host.forwards.push(f);
      return f;
    },
    stop_remote_port_forward: ({ ruleId }) => {
      host.forwards = host.forwards.filter((f) => f.id !== ruleId);
      return host.forwards.map((f) => ({ ...f }));
    },
    open_local_forward_endpoint: ({ scheme, bindAddr, port }) => scheme + "://" + bindAddr + ":" + port,
  };
  return host;
}

// The tab mounted into the test's container over a session of the given snapshot; the hooks a
// drawer would pass record their calls.
async function tabPage(host, snapshot = {}, os = "linux") {
  host.fixtures.get_platform_info = { os, version: "0.9.1", build: 31 };
  const p = await env.page(host.fixtures, { clock: true });
  await p.page.evaluate((snap) => {
    const box = document.createElement("div");
    box.id = "fwdBox";
    box.style.cssText = "position:fixed;inset:0 auto 0 0;width:440px;overflow:auto;background:#151922;z-index:50";
    document.body.appendChild(box);
    window.__hookCalls = [];
    const hook = (name) => () => window.__hookCalls.push(name);
    TarnwickForwards.mountForwardTab(box, { showPicture: hook("picture"), openTerminal: hook("terminal") });
    const vp = TarnwickPage.state.vp;
    vp.open = true;
    vp.sessionId = "s1";
    vp.sessionGen += 1;
    vp.snapshot = Object.assign({ session_id: "s1", mode: "forward", peer_os: "linux" }, snap);
    vp.remoteOs = vp.snapshot.peer_os;
    TarnwickForwards.resetForwardTab();
  }, snapshot);
  await refresh(p);
  return p;
}

const refresh = (p) => p.page.evaluate(() => TarnwickForwards.refreshRemoteForwards());
const chips = (p) => p.page.$$eval("#fwdBox .fwd-chip", (els) => els.map((e) => e.textContent + (e.classList.contains("active") ? "*" : "")));
const rows = (p) =>
  p.page.$$eval("#fwdBox .fwd-row", (els) =>
    els.map((r) => ({
      label: r.querySelector(".fwd-label").textContent,
      route: r.querySelector(".fwd-route").textContent,
      traffic: r.querySelector(".fwd-traffic").textContent,
      error: r.querySelector(".fwd-error-text")?.textContent ?? null,
      buttons: [...r.querySelectorAll("button")].map((b) => b.textContent),
    })));
const rowButton = (id, label) => `#fwdBox .fwd-row[data-fwd-id="${id}"] button:text-is("${label}")`;
const clipboard = (p) => p.page.evaluate(() => navigator.clipboard.readText());
const errorToasts = async (p) => (await toasts(p)).filter((t) => t.startsWith("!"));

test("presets by host OS, a running chip highlights its row instead of starting a second forward", async () => {
  const host = forwardHost();
  const p = await tabPage(host);
  assert.deepEqual(await p.page.evaluate(() => ["windows", "macos", "linux", null].map(
    (os) => TarnwickForwards.getForwardPresetsForOs(os).map((x) => x.chip + "/" + x.label + "/" + x.port).join(" "))), [
    "Windows RDP (:3389)/Windows RDP/3389 SSH (:22)/SSH/22 Brisklow (:8080)/Brisklow/8080 MySQL (:3306)/MySQL/3306 Redis (:6379)/Redis/6379 HTTP (:80)/HTTP/80",
    "SSH (:22)/SSH/22 macOS 屏幕共享 (:5900)/macOS 屏幕共享/5900 Brisklow (:8080)/Brisklow/8080 MySQL (:3306)/MySQL/3306 Redis (:6379)/Redis/6379 PostgreSQL (:5432)/PostgreSQL/5432 HTTP (:80)/HTTP/80",
    "SSH (:22)/SSH/22 VNC (:5900)/VNC/5900 Brisklow (:8080)/Brisklow/8080 MySQL (:3306)/MySQL/3306 Redis (:6379)/Redis/6379 PostgreSQL (:5432)/PostgreSQL/5432 HTTP (:80)/HTTP/80",
    "SSH (:22)/SSH/22 VNC (:5900)/VNC/5900 Brisklow (:8080)/Brisklow/8080 MySQL (:3306)/MySQL/3306 Redis (:6379)/Redis/6379 PostgreSQL (:5432)/PostgreSQL/5432 HTTP (:80)/HTTP/80",
  ]);
  assert.equal(await p.page.textContent("#fwdBox [data-fwd=os-tag]"), "Linux 常用");
  assert.equal(await p.page.textContent("#fwdBox [data-fwd=list]"),
    "暂无活跃的端口映射隧道。点击下方快捷预设或填写表单后将立即在本机 127.0.0.1 开启加密 TCP 监听。");
  assert.equal(await p.page.getAttribute("#fwdBox .fwd-chip[data-port='22']", "title"), "一键映射 127.0.0.1:随机端口 → 127.0.0.1:22");

  await p.page.click("#fwdBox .fwd-chip[data-port='22']");
  await waitToast(p, "已启动 SSH 隧道：127.0.0.1:40001 → 127.0.0.1:22");
  await waitUntil(async () => (await chips(p))[0] === "SSH (:22)*", "the chip marked running");
  assert.equal(await p.page.getAttribute("#fwdBox .fwd-chip[data-port='22']", "title"), "已在运行 (127.0.0.1:40001)，点击高亮定位");
  const [rule] = sent(p, "start_remote_port_forward").map((a) => a.rule);
  assert.match(rule.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.deepEqual({ ...rule, id: "" }, {
    id: "", label: "SSH", direction: "local", proto: "tcp", bind_host: "127.0.0.1", bind_port: 0,
    target_host: "127.0.0.1", target_port: 22, allow_lan_exposure: false,
  });

  await p.page.click("#fwdBox .fwd-chip[data-port='22']");
  await waitToast(p, "SSH 隧道已在运行：127.0.0.1:40001 → 127.0.0.1:22");
  assert.equal(sent(p, "start_remote_port_forward").length, 1);
  const highlighted = () => p.page.$eval(`#fwdBox .fwd-row[data-fwd-id="${rule.id}"]`, (r) => r.classList.contains("fwd-highlight"));
  assert.equal(await highlighted(), true);
  await p.page.clock.runFor(1700);
  assert.equal(await highlighted(), false);

  // The tag follows the session's host; a Windows host leads with RDP.
  await p.page.evaluate(() => {
    TarnwickPage.state.vp.remoteOs = "windows";
    TarnwickForwards.renderForwardPresets();
  });
  assert.equal(await p.page.textContent("#fwdBox [data-fwd=os-tag]"), "Windows 常用");
  assert.deepEqual((await chips(p)).slice(0, 2), ["Windows RDP (:3389)", "SSH (:22)*"]);

  // A link's target fills the form's target fields; one that does not parse leaves them alone.
  await p.stub.emit(p.page, "tarnwick://deep-link", { Connect: { device_id: "111222333", mode: "forward", target: "[::1]:5432" } });
  await waitUntil(async () => (await p.page.inputValue("#fwdBox [data-fwd=target-port]")) === "5432", "target filled");
  assert.equal(await p.page.inputValue("#fwdBox [data-fwd=target-host]"), "::1");
  await p.stub.emit(p.page, "tarnwick://deep-link", { Connect: { device_id: "111222333", mode: "forward", target: "::1:22" } });
  assert.equal(await p.page.inputValue("#fwdBox [data-fwd=target-port]"), "5432");
  p.assertClean();
  await p.close();
});

test("the form's checks in order, each with its text and field, and the red line on every layer", async () => {
  const host = forwardHost();
  const p = await tabPage(host);
  const submit = () => p.page.click("#fwdBox [data-fwd=submit]");
  const focused = () => p.page.evaluate(() => document.activeElement?.dataset.fwd ?? null);
  const warning = () => p.page.isVisible("#fwdBox [data-fwd=lan-warning]");
  assert.equal(await warning(), false);

  await p.page.fill("#fwdBox [data-fwd=bind-host]", "0.0.0.0");
  assert.equal(await warning(), true);
  assert.equal(await p.page.textContent("#fwdBox [data-fwd=lan-warning]"),
    "⚠ 安全红线警告：监听地址非回环地址（如0.0.0.0）会暴露隧道给局域网其他主机。我确认显式允许暴露至局域网 0.0.0.0（二次确认）");
  await screenshot(p.page, "forward-tab-warning");
  await submit();
  await waitToast(p, "!安全红线拦截：暴露至 0.0.0.0 必须先勾选二次确认");
  assert.equal(sent(p, "start_remote_port_forward").length, 0);
  // The bridge refuses the same rule with its own text before anything is sent.
  const bridge = await p.page.evaluate(() => KeloIPC.startRemotePortForward("s1",
    { bind_host: "0.0.0.0", bind_port: 0, target_host: "127.0.0.1", target_port: 22 }).then(() => "sent", (e) => e.message));
  assert.equal(bridge, "安全红线拦截：本地监听地址 0.0.0.0 非回环地址（默认强制 127.0.0.1），必须先勾选二次确认。");
  assert.equal(sent(p, "start_remote_port_forward").length, 0);

  // Back to loopback: the warning hides and the box is cleared.
  await p.page.check("#fwdBox [data-fwd=allow-lan]");
  await p.page.fill("#fwdBox [data-fwd=bind-host]", " 127.0.0.1 ");
  assert.equal(await warning(), false);
  assert.equal(await p.page.isChecked("#fwdBox [data-fwd=allow-lan]"), false);

  const cases = [
    { bindPort: "70000", want: "!本地监听端口必须是 0-65535 之间的整数（0 表示随机分配）", focus: "bind-port" },
    { bindPort: "1.5", want: "!本地监听端口必须是 0-65535 之间的整数（0 表示随机分配）", focus: "bind-port" },
    { targetHost: "   ", want: "!请填写远端目标主机地址", focus: "target-host" },
    { targetPort: "", want: "!远端目标端口必须是 1-65535 之间的整数", focus: "target-port" },
    { targetPort: "0", want: "!远端目标端口必须是 1-65535 之间的整数", focus: "target-port" },
  ];
  for (const c of cases) {
    await p.page.fill("#fwdBox [data-fwd=bind-port]", c.bindPort ?? "18080");
    await p.page.fill("#fwdBox [data-fwd=target-host]", c.targetHost ?? "127.0.0.1");
    await p.page.fill("#fwdBox [data-fwd=target-port]", c.targetPort ?? "8080");
    await submit();
    await waitToast(p, c.want);
    assert.equal(await focused(), c.focus, JSON.stringify(c));
  }
  assert.equal(sent(p, "start_remote_port_forward").length, 0);

  // An empty bind port asks the system for one; the label is trimmed and emptied after the start.
  await p.page.fill("#fwdBox [data-fwd=label]", "  远端 Web ");
  await p.page.fill("#fwdBox [data-fwd=bind-port]", "");
  await p.page.fill("#fwdBox [data-fwd=target-port]", "8080");
  await submit();
  await waitToast(p, "隧道已启动：127.0.0.1:40001 → 127.0.0.1:8080");
  assert.equal(await p.page.inputValue("#fwdBox [data-fwd=label]"), "");
  let rule = sent(p, "start_remote_port_forward").at(-1).rule;
  assert.deepEqual([rule.label, rule.bind_host, rule.bind_port, rule.target_port, rule.allow_lan_exposure], ["远端 Web", "127.0.0.1", 0, 8080, false]);

  // Checked, the exposure goes out with the rule; an empty label gets the default.
  await p.page.fill("#fwdBox [data-fwd=bind-host]", "0.0.0.0");
  await p.page.check("#fwdBox [data-fwd=allow-lan]");
  await p.page.fill("#fwdBox [data-fwd=bind-port]", "18081");
  await submit();
  await waitToast(p, "隧道已启动：0.0.0.0:18081 → 127.0.0.1:8080");
  rule = sent(p, "start_remote_port_forward").at(-1).rule;
  assert.deepEqual([rule.label, rule.bind_host, rule.bind_port, rule.allow_lan_exposure], ["TCP 端口映射", "0.0.0.0", 18081, true]);
  await waitUntil(async () => (await rows(p)).length === 2, "two rows");

  // A start the command refuses shows its text unchanged and frees the button.
  host.fixtures.start_remote_port_forward = () => {
    throw "当前会话模式 (view) 禁止端口转发";
  };
  await submit();
  await waitToast(p, "!当前会话模式 (view) 禁止端口转发");
  await waitUntil(() => p.page.isEnabled("#fwdBox [data-fwd=submit]"), "submit enabled again");
  p.assertClean();
  await p.close();
});

test("rows: service buttons by target port, copies and opens, hostile records, stop", async () => {
  const big = 2 ** 53 - 1;
  const host = forwardHost([
    { id: "a", label: "", bind_addr: "[::1]:5022", target_host: "127.0.0.1", target_port: 22, active_conns: 1, bytes_tx: 10, bytes_rx: 2048 },
    { id: "b", label: "RDP", bind_addr: "127.0.0.1:13389", target_host: "10.0.0.5", target_port: 3389 },
    { id: "c", label: "Web", bind_addr: "127.0.0.1:18080", target_host: "127.0.0.1", target_port: 8080 },
    { id: "d", label: "LAN VNC", bind_addr: "0.0.0.0:15900", target_host: "127.0.0.1", target_port: 5900 },
    { id: "e", label: "VNC", bind_addr: "127.0.0.1:15901", target_host: "127.0.0.1", target_port: 5900 },
    { id: "f", label: "<img src=x onerror=alert(1)>", bind_addr: "[::1", target_host: "<b>h</b>", target_port: 22, bytes_tx: big, bytes_rx: big },
    { id: "g", bind_addr: "host:abc", target_port: 443 },
    { id: "h", bind_addr: "", target_port: "22", active_conns: "many" },
    { id: "i", label: "RDP LAN", bind_addr: "192.168.1.4:23389", target_host: "127.0.0.1", target_port: 3389 },
  ]);
  const p = await tabPage(host);
  await waitUntil(async () => (await rows(p)).length === 9, "nine rows");
  const r = await rows(p);
  const buttons = (i) => r[i].buttons.join("|");
  assert.deepEqual([r[0].label, r[0].route, r[0].traffic], ["TCP 隧道", "[::1]:5022 → 127.0.0.1:22", "活跃 1 · ↑10 B ↓2.0 KB"]);
  assert.equal(buttons(0), "复制地址|复制 SSH|停止");
  assert.equal(buttons(1), "复制地址|复制 RDP|停止");
  assert.equal(buttons(2), "复制地址|打开网页|停止");
  assert.equal(buttons(3), "复制地址|停止", "a LAN bind opens nothing");
  assert.equal(buttons(4), "复制地址|屏幕共享|停止");
  assert.deepEqual([r[5].label, r[5].route, r[5].traffic], ["<img src=x onerror=alert(1)>", "[::1 → <b>h</b>:22", "活跃 0 · ↑8388608.00 GB ↓8388608.00 GB"]);
  assert.equal(buttons(5), "复制地址|复制 SSH|停止");
  assert.equal(buttons(6), "复制地址|停止", "no port, no service");
  assert.deepEqual([r[7].route, r[7].traffic, buttons(7)], [" → --:22", "活跃 0 · ↑0 B ↓0 B", "复制地址|停止"]);
  assert.equal(await p.page.$$eval("#fwdBox img, #fwdBox b", (els) => els.length), 0, "markup stays text");
  assert.equal(await p.page.getAttribute(rowButton("c", "打开网页"), "title"), "在浏览器打开 http://127.0.0.1:18080");
  assert.equal(await p.page.getAttribute(rowButton("e", "屏幕共享"), "title"), "调用系统屏幕共享打开 vnc://127.0.0.1:15901");
  assert.equal(await p.page.getAttribute(rowButton("a", "复制地址"), "title"), "复制本地监听地址 [::1]:5022");

  const copies = [
    ["a", "复制 SSH", "ssh -p 5022 ::1", "已复制 SSH 命令：ssh -p 5022 ::1"],
    ["b", "复制 RDP", "127.0.0.1:13389", "已复制 RDP 地址：127.0.0.1:13389"],
    ["i", "复制 RDP", "192.168.1.4:23389", "已复制 RDP 地址：192.168.1.4:23389"],
    ["a", "复制地址", "[::1]:5022", "已复制本地隧道地址 ([::1]:5022)"],
  ];
  for (const [id, label, want, toast] of copies) {
    await p.page.click(rowButton(id, label));
    await waitToast(p, toast);
    assert.equal(await clipboard(p), want);
  }

  await p.page.click(rowButton("c", "打开网页"));
  await waitToast(p, "已打开本地隧道端点：http://127.0.0.1:18080");
  await p.page.click(rowButton("e", "屏幕共享"));
  await waitToast(p, "已打开本地隧道端点：vnc://127.0.0.1:15901");
  assert.deepEqual(sent(p, "open_local_forward_endpoint"), [
    { scheme: "http", bindAddr: "127.0.0.1", port: 18080 },
    { scheme: "vnc", bindAddr: "127.0.0.1", port: 15901 },
  ]);
  let release;
  host.fixtures.open_local_forward_endpoint = () => new Promise((_, reject) => (release = () => reject("no opener")));
  await p.page.click(rowButton("c", "打开网页"));
  await waitUntil(() => release !== undefined, "open sent");
  assert.equal(await p.page.isDisabled(rowButton("c", "打开网页")), true, "busy while opening");
  release();
  await waitToast(p, "!打开本地端点失败: no opener");
  assert.equal(await p.page.isEnabled(rowButton("c", "打开网页")), true);

  await p.page.click(rowButton("b", "停止"));
  await waitToast(p, "已停止该端口映射隧道");
  assert.deepEqual(sent(p, "stop_remote_port_forward"), [{ sessionId: "s1", ruleId: "b" }]);
  assert.equal((await rows(p)).length, 8);
  host.fixtures.stop_remote_port_forward = () => {
    throw "engine gone";
  };
  await p.page.click(rowButton("c", "停止"));
  await waitToast(p, "!停止端口映射失败: engine gone");
  assert.equal(await p.page.isEnabled(rowButton("c", "停止")), true);
  await screenshot(p.page, "forward-tab-rows");
  p.assertClean();
  await p.close();
});

test("a Windows client copies VNC, a Mac client gets the Quillton button", async () => {
  const fwds = [
    { id: "v", label: "VNC", bind_addr: "[::1]:15900", target_host: "127.0.0.1", target_port: 5900 },
    { id: "s", label: "SSH", bind_addr: "127.0.0.1:2222", target_host: "127.0.0.1", target_port: 22 },
  ];
  const win = await tabPage(forwardHost(fwds), {}, "windows");
  await waitUntil(async () => (await rows(win)).length === 2, "rows");
  await win.page.click(rowButton("v", "复制 VNC"));
  await waitToast(win, "已复制 VNC 地址：[::1]:15900");
  assert.equal(await clipboard(win), "[::1]:15900");
  win.assertClean();
  await win.close();
  const mac = await tabPage(forwardHost(fwds), {}, "macos");
  await waitUntil(async () => (await rows(mac)).length === 2, "rows");
  assert.deepEqual((await rows(mac)).map((r) => r.buttons.join("|")), ["复制地址|屏幕共享|停止", "复制地址|复制 SSH|在 Quillton 打开|停止"]);
  assert.equal(await mac.page.getAttribute(rowButton("s", "在 Quillton 打开"), "title"), "在 Quillton 中打开此设备远程终端");
  mac.assertClean();
  await mac.close();
});

test("an error is toasted once per text per forward, its line escaped, with the fall-back buttons", async () => {
  const err = (text) => ({ last_error: text, last_error_code: text ? "connect_refused" : null });
  const host = forwardHost([
    { id: "x", label: "Web", bind_addr: "127.0.0.1:18080", target_host: "127.0.0.1", target_port: 8080, ...err("<b>refused</b>") },
    { id: "v", label: "", bind_addr: "127.0.0.1:15900", target_host: "127.0.0.1", target_port: 5900, ...err("x".repeat(5000)) },
    { id: "s", label: "SSH", bind_addr: "127.0.0.1:2222", target_host: "127.0.0.1", target_port: 22, last_error: "   ", last_error_code: "mystery_code" },
  ]);
  const p = await tabPage(host, { mode: "control", headless_host: false });
  for (let i = 0; i < 4; i++) await refresh(p);
  assert.deepEqual(await errorToasts(p), ["!端口映射错误 (Web)：<b>refused</b>", "!端口映射错误 (127.0.0.1:15900)：" + "x".repeat(5000)]);
  const r = await rows(p);
  assert.deepEqual([r[0].error, r[2].error], ["⚠ <b>refused</b>", null]);
  assert.equal(await p.page.getAttribute("#fwdBox .fwd-row[data-fwd-id=x] .fwd-error", "title"), "connect_refused");
  assert.equal(r[1].buttons.includes("切回原生画面"), true, "a VNC target on a session with a picture");
  await p.page.click(rowButton("v", "切回原生画面"));
  assert.deepEqual(await p.page.evaluate(() => window.__hookCalls), ["picture"]);

  // Cleared, then back: toasted again. Another text on the same forward is toasted too.
  host.forwards[0] = { ...host.forwards[0], ...err(null) };
  await refresh(p);
  host.forwards[0] = { ...host.forwards[0], ...err("<b>refused</b>") };
  await refresh(p);
  await refresh(p);
  host.forwards[0] = { ...host.forwards[0], ...err("timed out") };
  host.forwards[2] = { ...host.forwards[2], ...err("connection reset") };
  await refresh(p);
  assert.deepEqual((await errorToasts(p)).slice(2), [
    "!端口映射错误 (Web)：<b>refused</b>", "!端口映射错误 (Web)：timed out", "!端口映射错误 (SSH)：connection reset"]);
  await p.page.click(rowButton("s", "打开远程终端"));
  assert.deepEqual(await p.page.evaluate(() => window.__hookCalls), ["picture", "terminal"]);
  // A forward that is gone takes its remembered text with it.
  host.forwards.splice(0, 1);
  await refresh(p);
  assert.deepEqual(await p.page.evaluate(() => [...TarnwickPage.state.vp.seenForwardErrors.keys()]), ["v", "s"]);
  p.assertClean();
  await p.close();
});

test("refreshes rewrite only the traffic texts; answers for a session the viewport left are dropped", async () => {
  const host = forwardHost([{ id: "w", label: "Web", bind_addr: "127.0.0.1:18080", target_host: "127.0.0.1", target_port: 8080 }]);
  const p = await tabPage(host);
  await waitUntil(async () => (await rows(p)).length === 1, "row");
  await p.page.focus(rowButton("w", "停止"));
  await p.page.evaluate(() => (document.activeElement.__marked = true));
  host.forwards[0] = { ...host.forwards[0], active_conns: 3, bytes_tx: 1536, bytes_rx: 3 * 1024 * 1024 };
  await refresh(p);
  assert.equal((await rows(p))[0].traffic, "活跃 3 · ↑1.5 KB ↓3.0 MB");
  assert.equal(await p.page.evaluate(() => document.activeElement.__marked === true), true, "the stop button kept its focus");
  await p.page.keyboard.press("Tab");
  assert.notEqual(await p.page.evaluate(() => document.activeElement.tagName), "BODY");

  // A start whose answer comes after a switch to another session shows nothing and leaves the
  // new session's list alone; so does a list answer for the old session.
  let answer;
  host.fixtures.start_remote_port_forward = () => new Promise((resolve) => (answer = resolve));
  await p.page.click("#fwdBox .fwd-chip[data-port='22']");
  await waitUntil(() => answer !== undefined, "start sent");
  assert.equal(await p.page.isDisabled("#fwdBox .fwd-chip[data-port='22']"), true, "busy chip");
  let listAnswer;
  host.fixtures.list_active_remote_forwards = () => new Promise((resolve) => (listAnswer = resolve));
  const pendingList = refresh(p);
  await waitUntil(() => listAnswer !== undefined, "list sent");
  await p.page.evaluate(() => {
    const vp = TarnwickPage.state.vp;
    vp.sessionId = "s2";
    vp.sessionGen += 1;
    TarnwickForwards.resetForwardTab();
  });
  const before = sent(p, "list_active_remote_forwards").length;
  answer({ id: "late", label: "SSH", bind_addr: "127.0.0.1:40009", target_host: "127.0.0.1", target_port: 22 });
  listAnswer([{ id: "old", label: "old", bind_addr: "127.0.0.1:1", target_host: "127.0.0.1", target_port: 1 }]);
  await pendingList;
  await new Promise((r) => setTimeout(r, 150));
  await p.page.clock.runFor(50);
  assert.equal((await toasts(p)).some((t) => t.includes("隧道")), false, JSON.stringify(await toasts(p)));
  assert.equal(sent(p, "list_active_remote_forwards").length, before, "no refresh for the old session");
  assert.deepEqual(await rows(p), []);
  assert.equal(await p.page.isEnabled("#fwdBox .fwd-chip[data-port='22']"), true);
  p.assertClean();
  await p.close();
});
