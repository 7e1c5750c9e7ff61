// The page by keyboard and for the eye: axe-core over the home view, the connect forms, the
// viewport with each drawer tab, settings, the hub-node workbench and the update card in both
// themes (no serious or critical finding); the focus ring on every kind of button; modals that
// keep the focus; the drawer's tabs as one stop of Tab with arrows; held keys released when the
// picture loses the keyboard.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { screenshot } from "./support/browser.mjs";
import { stubPages, waitUntil, sent } from "./support/stub-page.mjs";
import { CONTROL, connectedFixtures } from "./support/connected.mjs";

const AXE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

const env = stubPages();
before(env.start);
after(env.stop);

const UPDATE = {
  state: "update_available", current_version: "0.9.1", current_build: 31, platform: "linux-amd64", auto_check_updates: true,
  latest_version: "0.9.2", latest_build: 40, published_at: "2026-01-05T08:00:00Z", release_notes: { zh: "修复若干问题。", en: "Fixes." },
  download_url: "https://downloads.example.test/t.zip", sha256: "f".repeat(64), sha256_short: "ffffffff", size: 20971520, format: "zip",
  active_sessions_count: 1, show_badge: true, busy: false, message_zh: "发现新版本 v0.9.2", message_en: "v0.9.2 is available",
};

const fixtures = () =>
  connectedFixtures({
    updater_get_status: UPDATE,
    // Start at login on: its button turns primary, the state whose text once vanished into the card.
    get_local_host_capabilities: { available_shells: ["bash", "zsh"], ssh_port_22_listening: true, launch_agent_installed: true },
    list_relay_nodes: [{ id: "builtin", hub_kind: "built_in" }, { id: "n1", name: "自建节点", signal_addr: "203.0.113.5:28416", hub_kind: "self_hosted" }],
  });

// Serious and critical findings only, each as "rule: the elements".
async function axeFindings(page) {
  if (!(await page.evaluate(() => !!window.axe))) await page.evaluate(AXE);
  const violations = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ["violations"] });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(" ") + " " + (n.failureSummary || "").split("\n").slice(1).join(" ")) }));
  });
  return violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => v.id + ": " + v.nodes.join(" | "));
}

describe("axe-core: no serious or critical finding", () => {
  for (const scheme of ["light", "dark"]) {
    test(scheme + " theme", async () => {
      const p = await env.page(fixtures(), { colorScheme: scheme, viewport: { width: 1280, height: 800 } });
      assert.equal(await p.page.getAttribute("html", "data-theme"), scheme);
      const views = [];
      const check = async (name) => {
        // The toasts of the steps before are not part of the view.
        await p.page.evaluate(() => document.querySelectorAll(".toast").forEach((t) => t.remove()));
        views.push([name, await axeFindings(p.page)]);
      };
      await waitUntil(() => p.page.evaluate(() => document.getElementById("remoteGroup").hidden === false), "the session list");
      await check("home, code form");
      await p.page.click("#tabUnattended");
      await p.page.evaluate(() => (document.getElementById("directSection").open = true));
      await check("unattended and direct forms");
      for (const view of ["lan", "devices", "sessions"]) {
        await p.page.click(`.nav-item[data-view=${view}]`);
        await check(view);
      }
      await p.page.click(".nav-item[data-view=home]");

      await p.page.evaluate((s) => TarnwickPage.openViewportForSession(s, { jumpTab: "video" }), CONTROL);
      for (const [button, tab] of [["#vpToolTerminal", "terminal"], ["#drawerTabFiles", "files"], ["#drawerTabForward", "forward"]]) {
        await p.page.click(button);
        await waitUntil(() => p.page.evaluate((t) => TarnwickPage.state.vp.drawerTab === t, tab), tab);
        if (tab === "forward") await waitUntil(() => p.page.isVisible("[data-fwd=list] .btn"), "the forward list");
        await check("viewport, drawer " + tab);
      }
      await p.page.click("#vpHideBtn");

      await p.page.click("#openSettings");
      await waitUntil(() => p.page.isVisible("#settingsUpdaterCard .btn"), "the update card");
      await check("settings with the update card");
      await p.page.click("#stripOpenWorkbench", { force: true }).catch(() => {});
      await p.page.evaluate(() => TarnwickPage.screen("openP2pModal", "self_hosted"));
      await waitUntil(() => p.page.isVisible("#modal-p2p-server"), "the workbench");
      await check("hub-node workbench, self-hosted");
      await p.page.evaluate(() => TarnwickPage.screen("openP2pModal", "built_in"));
      await check("hub-node workbench, built-in");
      await screenshot(p.page, "keyboard-workbench-" + scheme);

      if (process.env.TW_AXE_DUMP) console.error(JSON.stringify(views.filter(([, found]) => found.length), null, 1));
      assert.deepEqual(views.filter(([, found]) => found.length), []);
      p.assertClean();
      await p.close();
    });
  }
});

// A role the element's own kind does not allow counts as a minor finding, which the tests above let
// pass; the connect card's tab panels once were forms with the tab panel role.
test("axe-core: every role the page gives is allowed on its element, with either connect tab shown", async () => {
  const p = await env.page(fixtures());
  await p.page.evaluate(AXE);
  for (const tab of ["#tabUnattended", "#tabCode"]) {
    await p.page.click(tab);
    const found = await p.page.evaluate(async () => (await window.axe.run(document, { runOnly: ["aria-allowed-role"] })).violations
      .flatMap((v) => v.nodes.map((n) => n.target.join(" "))));
    assert.deepEqual(found, [], tab);
  }
  p.assertClean();
  await p.close();
});

// The contrast ratio of two colours given as [r, g, b] in 0..255 (WCAG 2 relative luminance).
function contrast(a, b) {
  const lum = ([r, g, bl]) => {
    const c = [r, g, bl].map((v) => {
      const x = v / 255;
      return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// The focused element's ring colour (box shadow or outline) composed over what surrounds it, and
// that surrounding colour: the first opaque background among its ancestors, with the translucent
// ones on the way laid over it.
const ringAndSurround = (page, selector) =>
  page.evaluate((sel) => {
    const el = document.querySelector(sel);
    const rgba = (text) => {
      const m = /rgba?\(([^)]+)\)/.exec(text || "");
      if (!m) return null;
      const v = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
      return [v[0], v[1], v[2], v.length > 3 ? v[3] : 1];
    };
    const cs = getComputedStyle(el);
    const ring = cs.outlineStyle !== "none" && parseFloat(cs.outlineWidth) > 0 ? rgba(cs.outlineColor) : rgba(cs.boxShadow);
    const layers = [];
    for (let n = el.parentElement; n; n = n.parentElement) {
      const c = rgba(getComputedStyle(n).backgroundColor);
      if (c && c[3] > 0) layers.push(c);
      if (c && c[3] === 1) break;
    }
    let under = [255, 255, 255];
    for (const c of layers.reverse()) under = under.map((u, i) => c[i] * c[3] + u * (1 - c[3]));
    const over = ring ? ring.slice(0, 3).map((r, i) => r * ring[3] + under[i] * (1 - ring[3])) : under;
    return { ring: over, surround: under };
  }, selector);

// An element's text colour and the background it is drawn on (its own and its ancestors',
// translucent layers laid over the first opaque one), both as [r, g, b].
const textOnBackground = (page, selector) =>
  page.evaluate((sel) => {
    const rgba = (text) => {
      const m = /rgba?\(([^)]+)\)/.exec(text || "");
      if (!m) return null;
      const v = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
      return [v[0], v[1], v[2], v.length > 3 ? v[3] : 1];
    };
    const el = document.querySelector(sel);
    const layers = [];
    for (let n = el; n; n = n.parentElement) {
      const c = rgba(getComputedStyle(n).backgroundColor);
      if (c && c[3] > 0) layers.push(c);
      if (c && c[3] === 1) break;
    }
    let bg = [255, 255, 255];
    for (const c of layers.reverse()) bg = bg.map((u, i) => c[i] * c[3] + u * (1 - c[3]));
    const t = rgba(getComputedStyle(el).color);
    return { fg: t.slice(0, 3).map((v, i) => v * t[3] + bg[i] * (1 - t[3])), bg };
  }, selector);

// Every rendered text below `root` that reads under 4.5:1 (3:1 for large text) against what is
// drawn behind it, as "text (ratio)". Each colour is composed as the browser paints it: the text's
// own alpha, the backgrounds of its ancestors and every opacity on the way (a faded badge fades
// its text against the card behind it). Disabled controls are exempt, as WCAG has it.
const weakTexts = (page, root) =>
  page.evaluate((rootSel) => {
    const rgba = (text) => {
      const m = /rgba?\(([^)]+)\)/.exec(text || "");
      if (!m) return [0, 0, 0, 0];
      const v = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
      return [v[0], v[1], v[2], v.length > 3 ? v[3] : 1];
    };
    const pre = ([r, g, b, a]) => [r * a, g * a, b * a, a];
    const over = (top, under) => top.map((t, i) => t + under[i] * (1 - top[3]));
    const scale = (c, o) => c.map((x) => x * o);
    // The pixel of `el`'s text (or, without it, beside it) as painted on the page.
    const paint = (el, withText) => {
      let c = withText ? pre(rgba(getComputedStyle(el).color)) : [0, 0, 0, 0];
      for (let n = el; n instanceof Element; n = n.parentElement) {
        const cs = getComputedStyle(n);
        c = over(c, pre(rgba(cs.backgroundColor)));
        const o = Number(cs.opacity);
        if (o < 1) c = scale(c, o);
      }
      c = over(c, [255, 255, 255, 1]);
      return c.slice(0, 3);
    };
    const lum = (rgb) => {
      const x = rgb.map((v) => {
        const s = v / 255;
        return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * x[0] + 0.7152 * x[1] + 0.0722 * x[2];
    };
    const ratio = (a, b) => {
      const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
      return (hi + 0.05) / (lo + 0.05);
    };
    const weak = [];
    let measured = 0;
    for (const el of document.querySelector(rootSel).querySelectorAll("*")) {
      const own = [...el.childNodes].filter((n) => n.nodeType === 3 && n.textContent.trim()).map((n) => n.textContent.trim()).join(" ");
      if (!own || !el.getClientRects().length) continue;
      const cs = getComputedStyle(el);
      if (cs.visibility !== "visible" || el.closest("[hidden], [aria-hidden=true]")) continue;
      if (el.closest("button:disabled, input:disabled, select:disabled, option")) continue;
      const size = parseFloat(cs.fontSize);
      const large = size >= 24 || (size >= 18.66 && Number(cs.fontWeight) >= 700);
      const r = ratio(paint(el, true), paint(el, false));
      measured += 1;
      if (r < (large ? 3 : 4.5)) weak.push(own.slice(0, 40) + " (" + r.toFixed(2) + ")");
    }
    return { weak, measured };
  }, root);

describe("contrast", () => {
  // The home view (host card, collaboration strip, connect card) and the settings panel, with
  // every switch off and then on.
  test("every text of the home view, the strip and settings reads 4.5:1 in both themes and each switch state", async () => {
    const OFF = {
      get_local_host_capabilities: { available_shells: ["bash"], ssh_port_22_listening: false, vnc_port_5900_listening: false, launch_agent_installed: false },
    };
    const ON = {
      get_local_host_capabilities: { available_shells: ["bash", "zsh"], ssh_port_22_listening: true, vnc_port_5900_listening: true, launch_agent_installed: true },
    };
    const found = [];
    for (const scheme of ["light", "dark"]) {
      for (const [state, extra] of [["off", OFF], ["on", ON]]) {
        const fx = fixtures();
        Object.assign(fx, extra);
        fx.get_status = { ...fx.get_status, lan_discovery_enabled: state === "on", unattended_enabled: state === "on" };
        const p = await env.page(fx, { colorScheme: scheme, viewport: { width: 1280, height: 900 } });
        await waitUntil(() => p.page.evaluate((on) => /未开启/.test(document.getElementById("capLogin").textContent) !== on, state === "on"),
          "the strip's " + state + " state");
        await p.page.evaluate(() => document.querySelectorAll(".toast").forEach((t) => t.remove()));
        const home = await weakTexts(p.page, "#view-home");
        assert.ok(home.measured > 30, "home texts measured: " + home.measured);
        await (await p.page.$("#view-home")).screenshot({ path: await screenshot(p.page, `contrast-home-${scheme}-${state}`) });
        await p.page.click("#openSettings");
        await waitUntil(() => p.page.isVisible("#settingsUpdaterCard .btn"), "settings");
        const settings = await weakTexts(p.page, "#modal-settings");
        assert.ok(settings.measured > 30, "settings texts measured: " + settings.measured);
        await screenshot(p.page, `contrast-settings-${scheme}-${state}`);
        for (const w of [...home.weak.map((t) => "home: " + t), ...settings.weak.map((t) => "settings: " + t)]) {
          found.push(`${scheme}/${state} ${w}`);
        }
        p.assertClean();
        await p.close();
      }
    }
    assert.deepEqual(found, []);
  });

  // axe-core leaves a button whose background it cannot settle as "needs review", so this state is
  // measured here: start at login switched on turns the ghost button primary.
  test("start at login, on: the button that turns it off reads 4.5:1 in both themes", async () => {
    for (const scheme of ["light", "dark"]) {
      const p = await env.page(fixtures(), { colorScheme: scheme });
      await waitUntil(() => p.page.evaluate(() => document.getElementById("capLaunchAgent").textContent === "关闭后台自启"), "the switch on");
      const { fg, bg } = await textOnBackground(p.page, "#capLaunchAgent");
      const ratio = contrast(fg, bg);
      assert.ok(ratio >= 4.5, scheme + ": " + ratio.toFixed(2) + " " + JSON.stringify({ fg, bg }));
      await (await p.page.$("#macCollabStrip")).screenshot({ path: await screenshot(p.page, "keyboard-start-at-login-on-" + scheme) });
      p.assertClean();
      await p.close();
    }
  });
});

describe("keyboard", () => {
  test("focus rings stand out 3:1 from what surrounds them, in both themes", async () => {
    for (const scheme of ["light", "dark"]) {
      const p = await env.page(fixtures(), { colorScheme: scheme });
      const ratios = {};
      const measure = async (selector) => {
        await p.page.focus(selector);
        // :focus-visible as a keyboard user gets it: Shift+Tab back and Tab onto it again.
        await p.page.keyboard.press("Shift+Tab");
        await p.page.keyboard.press("Tab");
        const { ring, surround } = await ringAndSurround(p.page, selector);
        ratios[selector] = Math.round(contrast(ring, surround) * 100) / 100;
      };
      for (const sel of ["#openHubWorkbench", "#selfTestConnect", "#codeSubmit", "#codeInput", "#themeToggle",
                         ".nav-item[data-view=lan]", "#capLaunchAgent"]) {
        await measure(sel);
      }
      await p.page.evaluate((s) => TarnwickPage.openViewportForSession(s, { jumpTab: "files" }), CONTROL);
      await waitUntil(() => p.page.evaluate(() => document.querySelectorAll("#filesPanes .fx-mini").length > 0), "the file panes");
      for (const sel of ["#vpDisconnectBtn", "#vpQuality", "#filesPanes .fx-mini"]) await measure(sel);
      const weak = Object.entries(ratios).filter(([, r]) => !(r >= 3));
      assert.deepEqual(weak, [], scheme + " theme: " + JSON.stringify(ratios));
      p.assertClean();
      await p.close();
    }
  });


  test("ghost, plain and primary buttons show the focus ring", async () => {
    const p = await env.page(fixtures());
    const ring = (id) =>
      p.page.evaluate((i) => {
        const el = document.getElementById(i);
        el.focus();
        const cs = getComputedStyle(el);
        return cs.boxShadow !== "none" || (cs.outlineStyle !== "none" && cs.outlineWidth !== "0px");
      }, id);
    // Focus by keyboard, so that :focus-visible applies.
    await p.page.focus("#codeInput");
    await p.page.keyboard.press("Tab");
    for (const id of ["openHubWorkbench", "selfTestConnect", "customPasswordBtn", "stripOpenWorkbench", "codeSubmit", "vpDisconnectBtn"]) {
      if (id === "vpDisconnectBtn") await p.page.evaluate((s) => TarnwickPage.openViewportForSession(s, { jumpTab: "video" }), CONTROL);
      await p.page.keyboard.press("Shift+Tab");
      await p.page.keyboard.press("Tab");
      assert.equal(await ring(id), true, id);
    }
    p.assertClean();
    await p.close();
  });

  test("focus follows the viewport: the picture on a keyboard connect, Ctrl+Alt+Home to the toolbar, the page behind inert, back to the form on disconnect", async () => {
    const p = await env.page(fixtures({}));
    p.stub.fixtures.connect_by_code = CONTROL;
    p.stub.fixtures.disconnect_sessions = { ...p.stub.fixtures.get_status, active_sessions: [] };
    const active = () => p.page.evaluate(() => {
      const e = document.activeElement;
      return { id: e.id, inToolbar: !!e.closest(".vp-toolbar"), inOverlay: !!e.closest("#viewportOverlay"), inert: document.getElementById("appRoot").inert };
    });
    await p.page.focus("#codeInput");
    await p.page.keyboard.type("bwc66fss");
    await p.page.keyboard.press("Tab");
    await p.page.keyboard.type("fixture-pw");
    await p.page.keyboard.press("Enter");
    await waitUntil(() => p.page.isVisible("#viewportOverlay"), "the viewport");
    await waitUntil(async () => (await active()).inOverlay, "the focus in the viewport");
    assert.deepEqual(await active(), { id: "remoteCanvas", inToolbar: false, inOverlay: true, inert: true });
    // The session says once how to leave the picture; the toolbar's tooltip says it too.
    assert.equal(await p.page.textContent("#vpKeysHint"), "键盘已交给远端 · 按 Ctrl+Alt+Home 回到工具栏");
    assert.equal(await p.page.isVisible("#vpKeysHint"), true);
    assert.match(await p.page.getAttribute(".vp-toolbar", "title"), /按 Ctrl\+Alt\+Home 可回到工具栏/);
    await screenshot(p.page, "keyboard-connect-hint");
    // Keys typed at once reach the host, Tab among them.
    p.stub.calls.length = 0;
    await p.page.keyboard.type("ab");
    await p.page.keyboard.press("Tab");
    await waitUntil(() => sent(p, "send_remote_input").length >= 6, "the keys at the host");
    assert.deepEqual(sent(p, "send_remote_input").map((a) => (a.event.data.pressed ? "+" : "-") + a.event.data.code),
      ["+KeyA", "-KeyA", "+KeyB", "-KeyB", "+Tab", "-Tab"]);
    assert.equal((await active()).id, "remoteCanvas");
    // The combination leaves the picture for the toolbar's first control; the host gets its
    // modifiers released and never the Home key.
    p.stub.calls.length = 0;
    await p.page.keyboard.press("Control+Alt+Home");
    assert.deepEqual(await active(), { id: "vpStatsPill", inToolbar: true, inOverlay: true, inert: true });
    assert.equal(await p.page.isVisible("#vpKeysHint"), false);
    await waitUntil(() => sent(p, "send_remote_input").filter((a) => !a.event.data.pressed).length >= 2, "the releases");
    const codes = sent(p, "send_remote_input").map((a) => (a.event.data.pressed ? "+" : "-") + a.event.data.code);
    assert.deepEqual(codes.filter((c) => c.startsWith("-")).sort(), ["-AltLeft", "-ControlLeft"]);
    assert.ok(!codes.some((c) => c.endsWith("Home")), JSON.stringify(codes));
    await p.page.keyboard.press("Tab");
    assert.equal((await active()).inToolbar, true, "the first Tab: " + JSON.stringify(await active()));
    // Tab never reaches the page behind.
    for (let i = 0; i < 25; i++) {
      await p.page.keyboard.press("Tab");
      assert.equal((await active()).inOverlay, true, "Tab " + (i + 2) + ": " + JSON.stringify(await active()));
    }
    await p.page.focus("#vpDisconnectBtn");
    await p.page.keyboard.press("Enter");
    await waitUntil(async () => !(await p.page.isVisible("#viewportOverlay")), "the viewport closed");
    assert.deepEqual(await active(), { id: "codePassword", inToolbar: false, inOverlay: false, inert: false });
    assert.equal(sent(p, "disconnect_sessions").length, 1);

    // Opened from the sessions list by a button that the disconnect takes away: the focus goes to
    // the view's navigation item, never to the body.
    await p.page.evaluate(() => TarnwickPage.switchView("sessions"));
    await p.page.evaluate((s) => TarnwickPage.openViewportForSession(s, { jumpTab: "video" }), CONTROL);
    await p.page.evaluate(() => document.querySelector("#sessionList").innerHTML = "");
    await p.page.evaluate(() => TarnwickPage.closeViewportOverlay(false, true));
    assert.equal(await p.page.evaluate(() => document.activeElement.dataset.view), "sessions");
    p.assertClean();
    await p.close();
  });

  test("a modal keeps the focus: Tab and Shift+Tab wrap, focus moved behind it comes back", async () => {
    const p = await env.page(fixtures());
    await p.page.click("#openSettings");
    await waitUntil(() => p.page.isVisible("#modal-settings"), "settings");
    const inside = () => p.page.evaluate(() => document.getElementById("modal-settings").contains(document.activeElement));
    const seen = new Set();
    for (let i = 0; i < 60; i++) {
      await p.page.keyboard.press("Tab");
      assert.equal(await inside(), true, "Tab " + (i + 1) + " left the modal");
      seen.add(await p.page.evaluate(() => document.activeElement.id || document.activeElement.textContent.trim()));
    }
    // It went round: the close button and the finish button were both reached.
    assert.ok(seen.has("完成") && seen.size > 4, JSON.stringify([...seen]));
    for (let i = 0; i < 20; i++) {
      await p.page.keyboard.press("Shift+Tab");
      assert.equal(await inside(), true, "Shift+Tab " + (i + 1));
    }
    await p.page.evaluate(() => document.getElementById("codeInput").focus());
    assert.equal(await inside(), true, "focus moved behind the modal");
    // The workbench above settings holds the focus in its turn; closing it gives settings back.
    await p.page.evaluate(() => TarnwickPage.screen("openP2pModal", "built_in"));
    for (let i = 0; i < 15; i++) {
      await p.page.keyboard.press("Tab");
      assert.equal(await p.page.evaluate(() => document.getElementById("modal-p2p-server").contains(document.activeElement)), true);
    }
    await p.page.keyboard.press("Escape");
    assert.equal(await inside(), true);
    await p.page.keyboard.press("Escape");
    assert.equal(await p.page.evaluate(() => document.activeElement.id), "openSettings");
    p.assertClean();
    await p.close();
  });

  test("the drawer's tabs: one Tab stop, arrows move and open, Home and End, refused tools skipped", async () => {
    const FORWARD_ONLY = { ...CONTROL, session_id: "s-fwd", mode: "forward" };
    const p = await env.page({ ...fixtures(), get_session_snapshot: ({ sessionId }) => [CONTROL, FORWARD_ONLY].find((s) => s.session_id === sessionId) || null });
    await p.page.evaluate((s) => TarnwickPage.openViewportForSession(s, { jumpTab: "forward" }), CONTROL);
    await waitUntil(() => p.page.evaluate(() => TarnwickPage.state.vp.drawerTab === "forward"), "forward tab");
    const stops = await p.page.$$eval("[data-drawer-tab]", (els) => els.map((e) => e.tabIndex));
    assert.deepEqual(stops, [-1, -1, 0]);
    await p.page.focus("#drawerTabForward");
    const at = () => p.page.evaluate(() => [document.activeElement.id, TarnwickPage.state.vp.drawerTab]);
    await p.page.keyboard.press("ArrowRight");
    assert.deepEqual(await at(), ["drawerTabTerminal", "terminal"]);
    // The terminal that opens behind the tab does not take the focus from it.
    await waitUntil(() => p.page.evaluate(() => !!TarnwickPage.state.vp.termId), "the terminal");
    await new Promise((r) => setTimeout(r, 100));
    assert.deepEqual(await at(), ["drawerTabTerminal", "terminal"]);
    await p.page.keyboard.press("ArrowRight");
    assert.deepEqual(await at(), ["drawerTabFiles", "files"]);
    await p.page.keyboard.press("End");
    assert.deepEqual(await at(), ["drawerTabForward", "forward"]);
    await p.page.keyboard.press("Home");
    assert.deepEqual(await at(), ["drawerTabTerminal", "terminal"]);
    await p.page.keyboard.press("ArrowLeft");
    assert.deepEqual(await at(), ["drawerTabForward", "forward"]);
    // One stop: Tab leaves the tab list for the drawer's next control.
    await p.page.keyboard.press("Tab");
    assert.equal(await p.page.evaluate(() => document.activeElement.id), "drawerExpandBtn");
    await p.page.keyboard.press("Shift+Tab");
    assert.equal(await p.page.evaluate(() => document.activeElement.id), "drawerTabForward");

    // A forward-only session: the other tabs are refused and the arrows pass them by.
    await p.page.evaluate((s) => TarnwickPage.openViewportForSession(s, {}), FORWARD_ONLY);
    await waitUntil(() => p.page.evaluate(() => TarnwickPage.state.vp.drawerTab === "forward"), "forward tab");
    await p.page.focus("#drawerTabForward");
    await p.page.keyboard.press("ArrowRight");
    assert.deepEqual(await at(), ["drawerTabForward", "forward"]);
    p.assertClean();
    await p.close();
  });

  test("keys held when the picture loses the keyboard are released on the host", async () => {
    const p = await env.page(fixtures({}));
    p.stub.calls.length = 0;
    await p.page.evaluate((s) => TarnwickPage.openViewportForSession(s, { jumpTab: "video" }), CONTROL);
    await p.page.focus("#remoteCanvas");
    await p.page.keyboard.down("Shift");
    await p.page.keyboard.down("KeyA");
    await p.page.keyboard.up("KeyA");
    await p.page.keyboard.down("ControlLeft");
    // Moving to a toolbar button by mouse takes the keyboard from the picture.
    await p.page.focus("#vpQuality");
    await waitUntil(() => sent(p, "send_remote_input").length >= 6, "the releases");
    const keys = sent(p, "send_remote_input").map((a) => (a.event.data.pressed ? "+" : "-") + a.event.data.code);
    assert.deepEqual(keys.slice(0, 4), ["+ShiftLeft", "+KeyA", "-KeyA", "+ControlLeft"]);
    assert.deepEqual(keys.slice(4).sort(), ["-ControlLeft", "-ShiftLeft"]);
    assert.ok(sent(p, "send_remote_input").every((a) => a.sessionId === "s-1"));
    // Nothing is held any more: a second loss of focus sends nothing.
    await p.page.focus("#remoteCanvas");
    await p.page.focus("#vpQuality");
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(sent(p, "send_remote_input").length, 6);
    await p.page.keyboard.up("ControlLeft");
    await p.page.keyboard.up("Shift");
    p.assertClean();
    await p.close();
  });
});
