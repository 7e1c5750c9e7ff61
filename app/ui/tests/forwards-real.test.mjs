// The port-forward tab over the development shell's engine and a forward session to
// tarnwick-test-host on a private Xvfb: a forward started from the form carries bytes to an echo
// server the host reaches, its counters move, a web forward opens through the recording opener,
// the command's own red line, and a stop that closes the listening port.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer as createHttpServer } from "node:http";
import { connect, createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchBrowser, openPage, screenshot } from "./support/browser.mjs";
import { startDevshell } from "./support/devshell.mjs";
import { waitToast, waitUntil } from "./support/stub-page.mjs";
import { connectDirect, startTestHost, testHostMissing } from "./support/test-host.mjs";

const SHIM = readFileSync(new URL("./support/devshell-shim.js", import.meta.url), "utf8");
// Ports the tab opens as web pages; the web server takes the first one free on this machine.
const WEB_PORTS = [8080, 8000, 3000, 5173];

let browser, real, dir, echo, web;
before(async () => {
  dir = mkdtempSync(join(tmpdir(), "tw-page-forward-"));
  writeFileSync(join(dir, "opener"), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${dir}/opened'\n`);
  chmodSync(join(dir, "opener"), 0o755);
  echo = createServer((s) => s.pipe(s));
  await new Promise((r) => echo.listen(0, "127.0.0.1", r));
  [browser, real] = await Promise.all([launchBrowser(), startDevshell({ opener: join(dir, "opener") })]);
});
after(async () => {
  await Promise.all([browser?.close(), real?.stop(), new Promise((r) => echo.close(r)), new Promise((r) => (web ? web.close(r) : r()))]);
  if (dir) rmSync(dir, { recursive: true, force: true });
});

async function listenWeb() {
  for (const port of WEB_PORTS) {
    const server = createHttpServer((_req, res) => res.end("page through the tunnel"));
    const ok = await new Promise((resolve) => {
      server.once("error", () => resolve(false));
      server.listen(port, "127.0.0.1", () => resolve(true));
    });
    if (ok) return server;
  }
  return null;
}

// Bytes sent to a port and what comes back before the peer closes or `want` bytes arrived.
const roundTrip = (port, text) => new Promise((resolve, reject) => {
  const s = connect(port, "127.0.0.1");
  let got = "";
  s.setEncoding("utf8");
  s.on("connect", () => s.write(text));
  s.on("data", (d) => {
    got += d;
    if (got.length >= text.length) {
      s.end();
      resolve(got);
    }
  });
  s.on("error", reject);
  s.setTimeout(15000, () => {
    s.destroy();
    reject(new Error("no echo"));
  });
});
const refused = (port) => new Promise((resolve) => {
  const s = connect(port, "127.0.0.1");
  s.on("connect", () => {
    s.destroy();
    resolve(false);
  });
  s.on("error", (err) => resolve(err.code === "ECONNREFUSED"));
});

test("forwards started from the tab carry traffic, open a web page and stop", async (t) => {
  if (testHostMissing()) {
    t.skip(testHostMissing());
    return;
  }
  const ready = await startTestHost();
  try {
    const p = await openPage(browser, real.origin);
    await p.context.addInitScript({ content: `window.__TW_DEVSHELL_WS__ = ${JSON.stringify(real.ws)};\n${SHIM}` });
    await p.page.goto(real.url);
    await p.page.waitForFunction(() => window.__TW_DEVSHELL_CALLS__ && window.__TW_DEVSHELL_CALLS__.includes("take_pending_deep_link"));
    await connectDirect(p.page, ready, "forward");
    await p.page.waitForSelector(".fwd-tab [data-fwd=submit]", { state: "visible", timeout: 20000 });
    const sessionId = await p.page.evaluate(() => TarnwickPage.state.vp.sessionId);
    assert.equal(await p.page.evaluate(() => TarnwickPage.state.vp.snapshot.mode), "forward");

    const routes = () => p.page.$$eval(".fwd-tab .fwd-row .fwd-route", (els) => els.map((e) => e.textContent));
    const start = async (label, targetPort) => {
      await p.page.fill(".fwd-tab [data-fwd=label]", label);
      await p.page.fill(".fwd-tab [data-fwd=bind-port]", "0");
      await p.page.fill(".fwd-tab [data-fwd=target-port]", String(targetPort));
      await p.page.click(".fwd-tab [data-fwd=submit]");
      await waitUntil(async () => (await routes(p)).some((r) => r.endsWith("→ 127.0.0.1:" + targetPort)), "the row of " + label, 20000);
      const route = (await routes(p)).find((r) => r.endsWith("→ 127.0.0.1:" + targetPort));
      const bindPort = Number(/^127\.0\.0\.1:(\d+) → /.exec(route)[1]);
      await waitToast(p, "隧道已启动：127.0.0.1:" + bindPort + " → 127.0.0.1:" + targetPort);
      return bindPort;
    };

    const echoPort = await start("echo", echo.address().port);
    assert.equal(await roundTrip(echoPort, "through the tunnel and back"), "through the tunnel and back");
    const traffic = () => p.page.$eval(`.fwd-tab .fwd-row:has(.fwd-label:text-is("echo")) .fwd-traffic`, (e) => e.textContent);
    await waitUntil(async () => /^活跃 \d+ · ↑27 B ↓27 B$/.test(await traffic()), "counters of the echo row", 20000)
      .catch(async (err) => assert.fail(err.message + ": " + (await traffic())));

    // The command refuses a LAN bind without the confirmation in its own words.
    const lan = await p.page.evaluate((sid) => KeloIPC.invoke("start_remote_port_forward", {
      sessionId: sid,
      rule: { id: crypto.randomUUID(), label: "lan", direction: "local", proto: "tcp", bind_host: "0.0.0.0", bind_port: 0,
              target_host: "127.0.0.1", target_port: 22, allow_lan_exposure: false },
    }).then(() => "started", (e) => String(e)), sessionId);
    assert.match(lan, /^安全红线拦截：本地监听地址 0\.0\.0\.0 非回环地址（默认强制绑定 127\.0\.0\.1），必须显式勾选「允许暴露至局域网 0\.0\.0\.0」二次确认。$/);

    web = await listenWeb();
    if (web) {
      const webPort = web.address().port;
      const local = await start("web", webPort);
      const body = await fetch("http://127.0.0.1:" + local + "/").then((r) => r.text());
      assert.equal(body, "page through the tunnel");
      await p.page.click(`.fwd-tab .fwd-row:has(.fwd-label:text-is("web")) button:text-is("打开网页")`);
      await waitToast(p, "已打开本地隧道端点：http://127.0.0.1:" + local);
      assert.equal(readFileSync(join(dir, "opened"), "utf8"), "http://127.0.0.1:" + local + "\n");
    } else {
      t.diagnostic("ports " + WEB_PORTS.join(", ") + " are taken: the web page is not opened");
    }
    await p.page.fill(".fwd-tab [data-fwd=bind-host]", "0.0.0.0");
    assert.equal(await p.page.isVisible(".fwd-tab [data-fwd=lan-warning]"), true);
    await screenshot(p.page, "forward-tab-real");

    await p.page.click(`.fwd-tab .fwd-row:has(.fwd-label:text-is("echo")) button:text-is("停止")`);
    await waitToast(p, "已停止该端口映射隧道");
    assert.equal((await routes(p)).some((r) => r.startsWith("127.0.0.1:" + echoPort + " ")), false);
    await waitUntil(() => refused(echoPort), "the stopped port refuses connections", 10000);
    p.assertClean();
    await p.close();
  } finally {
    ready.stop();
  }
});
