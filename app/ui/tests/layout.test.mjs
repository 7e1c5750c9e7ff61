// The page at the window sizes people use, from the smallest the window allows (800 × 600) up:
// every shown button of the home view, the connected viewport with each drawer tab, and the
// settings panel lies inside the window, with screenshots at three sizes. And the page is still
// when nothing changes: one definition per animation name, no animation left running on an idle
// page, none at all under reduced motion, and no change to the document from polls that bring
// nothing new. Toasts keep off the controls in view at every size; forced colours keep the ring.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { screenshot } from "./support/browser.mjs";
import { sent, stubPages, waitUntil } from "./support/stub-page.mjs";
import { CONTROL, connectedFixtures } from "./support/connected.mjs";

const env = stubPages();
before(env.start);
after(env.stop);

const SIZES = [
  { width: 800, height: 600 },
  { width: 1024, height: 768 },
  { width: 1600, height: 1000 },
];

// Every button a person could see and click: rendered, not hidden by an ancestor, not inside a
// closed details box or a hidden pane.
const outsideButtons = (page) =>
  page.evaluate(() => {
    const w = window.innerWidth;
    const h = window.innerHeight;
    const out = [];
    for (const b of document.querySelectorAll("button, select, summary, .fwd-chip")) {
      const r = b.getBoundingClientRect();
      if (r.width === 0 || r.height === 0 || getComputedStyle(b).visibility === "hidden") continue;
      // A button in a scrolling box counts where the box shows it, reachable by scrolling.
      let box = b.parentElement;
      let clip = { left: 0, top: 0, right: w, bottom: h };
      let scrolls = false;
      while (box && box !== document.body) {
        const cs = getComputedStyle(box);
        if (/(auto|scroll)/.test(cs.overflowY + cs.overflowX)) {
          scrolls = true;
          break;
        }
        box = box.parentElement;
      }
      if (scrolls) {
        const br = box.getBoundingClientRect();
        clip = { left: Math.max(0, br.left), top: Math.max(0, br.top), right: Math.min(w, br.right), bottom: Math.min(h, br.bottom) };
        // Horizontally it must fit; vertically the box scrolls to it.
        if (r.left < clip.left - 0.5 || r.right > clip.right + 0.5) out.push(b.id || b.textContent.trim().slice(0, 24));
        continue;
      }
      if (r.left < -0.5 || r.top < -0.5 || r.right > w + 0.5 || r.bottom > h + 0.5) out.push(b.id || b.textContent.trim().slice(0, 24));
    }
    return out;
  });

async function openViewport(p) {
  await p.page.evaluate((s) => TarnwickPage.openViewportForSession(s, { jumpTab: "video" }), CONTROL);
  await waitUntil(() => p.page.isVisible("#viewportOverlay"), "the viewport");
}

async function openTab(p, id) {
  await p.page.click("#" + id);
  await waitUntil(() => p.page.evaluate((t) => document.getElementById(t).getAttribute("aria-selected") === "true", id), id);
}

describe("every control inside the window", () => {
  for (const size of SIZES) {
    const tag = size.width + "x" + size.height;
    test(tag + ": home, viewport with each drawer tab, settings", async () => {
      const p = await env.page(connectedFixtures(), { viewport: size });
      await waitUntil(() => p.page.evaluate(() => document.getElementById("remoteGroup").hidden === false), "the session list");
      await p.page.evaluate(() => (document.getElementById("directSection").open = true));
      assert.deepEqual(await outsideButtons(p.page), [], "home view");
      await screenshot(p.page, "layout-home-" + tag);

      await openViewport(p);
      assert.deepEqual(await outsideButtons(p.page), [], "viewport");
      // The toolbar's last button is the one that ends the session: it must be there to click.
      await p.page.click("#vpDisconnectBtn", { trial: true });
      for (const [tab, name] of [["vpToolTerminal", "terminal"], ["drawerTabFiles", "files"], ["drawerTabForward", "forward"]]) {
        if (tab.startsWith("vp")) await p.page.click("#" + tab);
        else await openTab(p, tab);
        await waitUntil(() => p.page.evaluate((n) => TarnwickPage.state.vp.drawerTab === n && TarnwickPage.state.vp.drawerOpen, name), name);
        if (name === "forward") await waitUntil(() => p.page.isVisible("[data-fwd=list] .btn"), "the forward list");
        if (name === "files") await waitUntil(() => p.page.evaluate(() => document.querySelectorAll("#filesPanes button").length > 0), "the file panes");
        assert.deepEqual(await outsideButtons(p.page), [], "drawer " + name);
        await screenshot(p.page, "layout-drawer-" + name + "-" + tag);
      }
      await p.page.click("#vpHideBtn");
      await waitUntil(async () => !(await p.page.isVisible("#viewportOverlay")), "the viewport hidden");

      await p.page.click("#openSettings");
      await waitUntil(() => p.page.isVisible("#modal-settings"), "settings");
      assert.deepEqual(await outsideButtons(p.page), [], "settings");
      await screenshot(p.page, "layout-settings-" + tag);
      p.assertClean();
      await p.close();
    });
  }
});

describe("motion", () => {
  test("each animation name is defined once, and an idle page runs no animation", async () => {
    const p = await env.page(connectedFixtures());
    const names = await p.page.evaluate(() => {
      const seen = [];
      const walk = (rules) => {
        for (const r of rules) {
          if (r instanceof CSSKeyframesRule) seen.push(r.name);
          else if (r.cssRules) walk(r.cssRules);
        }
      };
      for (const sheet of document.styleSheets) {
        try {
          walk(sheet.cssRules);
        } catch (_) {
          // another origin's sheet: none here
        }
      }
      return seen;
    });
    assert.ok(names.length >= 3, JSON.stringify(names));
    assert.deepEqual(names.filter((n, i) => names.indexOf(n) !== i), [], "names defined twice");

    // The live dot beats after the status changes, then rests: nothing endless is left.
    const running = () =>
      p.page.evaluate(() => document.getAnimations().map((a) => ({ name: a.animationName, iterations: a.effect.getTiming().iterations, el: a.effect.target && (a.effect.target.id || a.effect.target.className) })));
    await waitUntil(() => p.page.evaluate(() => document.getElementById("enginePill").classList.contains("live")), "the live pill");
    const beats = await running();
    assert.ok(beats.some((a) => a.name === "tw-live-pulse"), "the dot beats after a change: " + JSON.stringify(beats));
    assert.deepEqual(beats.filter((a) => a.iterations === Infinity), []);
    // A status poll that brings the same state does not start it again.
    await p.page.evaluate(() => document.getAnimations().forEach((a) => a.finish()));
    await p.page.evaluate(() => TarnwickPage.renderHostStatus());
    assert.deepEqual(await running(), []);
    // A change of state does.
    await p.page.evaluate(() => {
      TarnwickPage.state.status = { ...TarnwickPage.state.status, p2p_server: { hub_mode: "direct_only" } };
      TarnwickPage.renderHostStatus();
    });
    assert.deepEqual((await running()).map((a) => a.name), ["tw-live-pulse"]);
    p.assertClean();
    await p.close();
  });

  test("reduced motion: animations end at once", async () => {
    const p = await env.page(connectedFixtures());
    await p.page.emulateMedia({ reducedMotion: "reduce" });
    await p.page.evaluate(() => {
      TarnwickPage.state.status = { ...TarnwickPage.state.status, p2p_server: { hub_mode: "direct_only" } };
      TarnwickPage.renderHostStatus();
    });
    // The same change beats the dot for 3 × 1.8 s without the preference (above); here whatever
    // still runs is due to end within a millisecond of page time. That is read from the
    // animations' own timing: a loaded machine can take seconds to draw the few frames it needs.
    assert.equal(await p.page.evaluate(() => document.getElementById("enginePill").classList.contains("pulsing")), true);
    const ends = await p.page.evaluate(() => document.getAnimations().map((a) => a.effect.getComputedTiming().endTime));
    assert.ok(ends.every((t) => t <= 1), "animations due to end at (ms) " + JSON.stringify(ends));
    await waitUntil(() => p.page.evaluate(() => document.getAnimations().length === 0), "the animations' end");
    assert.deepEqual(await p.page.evaluate(() => document.getAnimations().map((a) => a.animationName)), []);
    p.assertClean();
    await p.close();
  });
});

// Each shown toast that covers a visible control of the layer in view (the viewport here) or the
// control that has the focus, as "toast text → control".
const toastsOverControls = (page) =>
  page.evaluate(() => {
    const layer = document.getElementById("viewportOverlay").hidden ? document.getElementById("appRoot") : document.getElementById("viewportOverlay");
    const controls = [...layer.querySelectorAll("button, input, select, summary, .fx-chip")];
    if (document.activeElement && document.activeElement !== document.body) controls.push(document.activeElement);
    const out = [];
    for (const t of document.querySelectorAll(".toast:not(.leaving)")) {
      const a = t.getBoundingClientRect();
      for (const c of controls) {
        const r = c.getBoundingClientRect();
        if (r.width === 0 || r.height === 0) continue;
        if (Math.min(a.right, r.right) - Math.max(a.left, r.left) > 0 && Math.min(a.bottom, r.bottom) - Math.max(a.top, r.top) > 0) {
          out.push(t.textContent + " → " + (c.id || c.textContent.trim().slice(0, 20) || c.outerHTML.slice(0, 40)));
        }
      }
    }
    return out;
  });

describe("toasts", () => {
  test("800 × 600 on the files tab: toasts cover neither their cause nor a button in view, across sizes 640 to 2560", async () => {
    const p = await env.page(connectedFixtures({ local_list_dir: () => { throw "权限不足"; } }), { viewport: { width: 800, height: 600 } });
    await openViewport(p);
    await p.page.click("#vpToolFiles");
    await waitUntil(() => p.page.evaluate(() => document.querySelectorAll("#filesPanes [data-fx=queue-clear]").length === 1), "the file panes");
    await p.page.focus("#filesPanes [data-fx=queue-clear]");
    await p.page.evaluate(() => {
      TarnwickPage.showToast("读取本机目录失败: 权限不足（这是一条足够长的错误提示，会换行显示）", true);
      TarnwickPage.showToast("已刷新", false);
    });
    assert.deepEqual(await toastsOverControls(p.page), []);
    await screenshot(p.page, "layout-toasts-files-800x600");
    // Resized while the toasts and the drawer stay open: they move out of the way each time, and
    // every button stays inside the window.
    for (const size of [{ width: 640, height: 480 }, { width: 1024, height: 768 }, { width: 1366, height: 768 }, { width: 2560, height: 1440 }, { width: 800, height: 600 }]) {
      await p.page.setViewportSize(size);
      await p.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      assert.deepEqual(await toastsOverControls(p.page), [], size.width + "x" + size.height);
      assert.deepEqual(await outsideButtons(p.page), [], size.width + "x" + size.height);
    }
    await screenshot(p.page, "layout-toasts-files-after-resizes");
    p.assertClean();
    await p.close();
  });

  test("forced colours: focus rings and buttons stay visible", async () => {
    const p = await env.page(connectedFixtures());
    await p.page.emulateMedia({ forcedColors: "active" });
    await p.page.focus("#codeInput");
    await p.page.keyboard.press("Tab");
    await p.page.keyboard.press("Shift+Tab");
    const ring = await p.page.evaluate(() => {
      const cs = getComputedStyle(document.activeElement);
      return { id: document.activeElement.id, outline: cs.outlineStyle, width: parseFloat(cs.outlineWidth) };
    });
    assert.equal(ring.outline, "solid", JSON.stringify(ring));
    assert.ok(ring.width >= 2, JSON.stringify(ring));
    await screenshot(p.page, "layout-forced-colors");
    p.assertClean();
    await p.close();
  });
});

describe("idle", () => {
  // Every change to the document while it is watched, as "kind target[.attribute]": each one has
  // the page's style, layout and paint looked at again.
  const watch = (p) =>
    p.page.evaluate(() => {
      window.__twMutations = [];
      window.__twObserver?.disconnect();
      window.__twObserver = new MutationObserver((records) => {
        for (const r of records) {
          const t = r.target.nodeType === 1 ? r.target : r.target.parentElement;
          window.__twMutations.push(r.type + " " + (t && (t.id || t.className || t.nodeName)) + (r.attributeName ? "." + r.attributeName : ""));
        }
      });
      window.__twObserver.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
    });
  const mutations = (p) => p.page.evaluate(() => window.__twMutations.slice());

  test("status polls that bring nothing new leave the document alone; a failed poll too; a change writes only itself", async () => {
    const fx = connectedFixtures();
    let status = fx.get_status;
    let failing = false;
    fx.get_status = () => {
      if (failing) throw "引擎忙";
      return status;
    };
    const p = await env.page(fx, { clock: true });
    await waitUntil(() => p.page.evaluate(() => document.getElementById("remoteGroup").hidden === false), "the session list");
    const polls = () => sent(p, "get_status").length;
    const poll = async () => {
      const before = polls();
      await p.page.clock.runFor(3000);
      await waitUntil(() => polls() > before, "the poll");
      await waitUntil(() => p.page.evaluate(() => !TarnwickPage.state.statusRefreshInFlight), "the poll's answer");
      await p.stub.barrier(p.page);
    };
    for (const view of ["home", "lan", "sessions"]) {
      await p.page.click(`.nav-item[data-view=${view}]`);
      await poll();
      await watch(p);
      for (let i = 0; i < 3; i++) await poll();
      assert.deepEqual(await mutations(p), [], view + " view");
    }
    await p.page.click(".nav-item[data-view=home]");
    await p.page.click("#openSettings");
    await waitUntil(() => p.page.isVisible("#modal-settings"), "settings");
    await poll();
    await watch(p);
    for (let i = 0; i < 3; i++) await poll();
    assert.deepEqual(await mutations(p), [], "settings open");
    await p.page.keyboard.press("Escape");
    await poll();

    // The viewport open on the forward tab: the telemetry refresh (every second) and the forward
    // list it refreshes bring the same values.
    await p.page.evaluate((s) => TarnwickPage.openViewportForSession(s, { jumpTab: "forward" }), CONTROL);
    await waitUntil(() => p.page.isVisible("[data-fwd=list] .btn"), "the forward list");
    const telemetry = () => sent(p, "get_session_snapshot").length;
    const tick = async () => {
      const before = telemetry();
      await p.page.clock.runFor(1000);
      await waitUntil(() => telemetry() > before, "the telemetry refresh");
      await waitUntil(() => p.page.evaluate(() => !TarnwickPage.state.telemetryRefreshInFlight && !TarnwickPage.state.vp.forwardsRefreshInFlight), "its answers");
      await p.stub.barrier(p.page);
    };
    await tick();
    await tick();
    await watch(p);
    for (let i = 0; i < 3; i++) await tick();
    assert.deepEqual(await mutations(p), [], "viewport with the forward tab");
    await p.page.click("#vpHideBtn");
    await poll();

    // A poll that fails keeps the last status on screen, untouched; the next good one brings a
    // new password, and that is all that is written.
    await watch(p);
    failing = true;
    await poll();
    assert.deepEqual(await mutations(p), []);
    failing = false;
    status = { ...status, temp_password: "fixture-pw-2" };
    await poll();
    assert.deepEqual(await mutations(p), ["childList hostTempPassword"]);
    assert.equal(await p.page.textContent("#hostTempPassword"), "fixture-pw-2");
    p.assertClean();
    await p.close();
  });
});
