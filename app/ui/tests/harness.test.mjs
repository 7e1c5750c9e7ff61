// The stub shell the page tests build on, exercised through the real bridge in Chromium.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage } from "./support/browser.mjs";
import { startDevshell } from "./support/devshell.mjs";
import { installStubShell, stubFrame } from "./support/stub-shell.mjs";
import { waitUntil } from "./support/stub-page.mjs";

let browser;
let shell;
before(async () => {
  [browser, shell] = await Promise.all([launchBrowser(), startDevshell({ assetsOnly: true })]);
});
after(async () => {
  await Promise.all([browser?.close(), shell?.stop()]);
});

test("stub shell: fixtures, rejections, frames, events and the record of calls", async () => {
  const p = await openPage(browser, shell.origin);
  const stub = await installStubShell(p.context, {
    get_status: { device_id: "123 456 789" },
    poll_latest_frame: (args) => stubFrame([args.afterFrameId, 0xff, 0xd8]),
    list_devices: () => { throw { code: 7 }; },
    list_lan_peers: () => { throw 42; },
  });
  await p.page.goto(shell.url);
  // The page's own start-up runs against the same stub; wait for it (its error toast, then its
  // ready message to the window), then take a fresh record.
  await p.page.waitForFunction(() => document.querySelector(".toast-error"));
  await waitUntil(() => stub.calls.some((c) => c.window === "ready"), "the page's ready message");
  stub.calls.length = 0;
  const pageListeners = await stub.listenerCount(p.page, "tarnwick://frame-ready");
  const got = await p.page.evaluate(async () => {
    const settle = (pr) => pr.then((ok) => ({ ok }), (err) => ({ err }));
    const frame = await KeloIPC.pollLatestFrame("s", 9);
    const seen = [];
    const stop = await KeloIPC.listenAsync("tarnwick://frame-ready", (x) => seen.push(x));
    window.__seen = seen;
    window.__stop = stop;
    return {
      status: await settle(KeloIPC.getStatus()),
      frame: frame instanceof ArrayBuffer ? Array.from(new Uint8Array(frame)) : "not bytes",
      devices: await settle(KeloIPC.listDevices()),
      peers: await settle(KeloIPC.listLanPeers()),
      missing: await settle(KeloIPC.rotateTempCode()),
    };
  });
  assert.deepEqual(got, {
    status: { ok: { device_id: "123 456 789" } },
    frame: [9, 0xff, 0xd8],
    devices: { err: { code: 7 } },
    peers: { err: 42 },
    missing: { err: "command rotate_temp_code not found" },
  });
  await stub.emit(p.page, "tarnwick://frame-ready", { session_id: "s", frame_id: 3 });
  await stub.emit(p.page, "tarnwick://cursor-update", {});
  assert.deepEqual(await p.page.evaluate(() => window.__seen), [{ session_id: "s", frame_id: 3 }]);
  assert.equal(await stub.listenerCount(p.page, "tarnwick://frame-ready"), pageListeners + 1);
  await p.page.evaluate(() => window.__stop());
  assert.equal(await stub.listenerCount(p.page, "tarnwick://frame-ready"), pageListeners);
  assert.deepEqual(stub.calls.slice(0, 2), [
    { command: "poll_latest_frame", args: { sessionId: "s", afterFrameId: 9 } },
    { listen: "tarnwick://frame-ready" },
  ]);
  // The page's own status poll may add a get_status of its own while a loaded machine runs this.
  const commands = stub.commands().filter((c, i, all) => c !== "get_status" || all.indexOf(c) === i);
  assert.deepEqual(commands, ["poll_latest_frame", "get_status", "list_devices", "list_lan_peers", "rotate_temp_code"]);
  p.assertClean();
  await p.close();
});

test("the guards catch requests off the page's origin and uncaught page errors", async () => {
  const p = await openPage(browser, shell.origin);
  await p.page.goto(shell.url);
  await p.page.evaluate(() => setTimeout(() => { throw new Error("boom"); }, 0));
  await waitUntil(() => p.problems.some((x) => x.startsWith("uncaught page error: Error: boom")),
    "the page error among the problems");
  // The policy does not hold top-level navigation back; the guard does.
  await p.page.evaluate(() => { location.href = "http://198.51.100.7/"; });
  await waitUntil(() => p.problems.includes("request off the page's origin: http://198.51.100.7/"),
    "the request among the problems");
  assert.throws(() => p.assertClean());
  await p.close();
});
