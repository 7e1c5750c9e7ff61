// Chromium for the page tests: Debian's browser through playwright-core (never a downloaded one),
// headless, a fresh profile per launch, background networking off; a guard that fails a test on
// any request off the page's origin and on any uncaught page error; screenshots in the build tree.
import { chromium } from "playwright-core";
import { existsSync, mkdirSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";

export const REPO = resolve(dirname(fileURLToPath(import.meta.url)), "../../../..");
export const BUILD_DIR = resolve(process.env.TW_BUILD_DIR || join(REPO, "build"));
export const SHOT_DIR = join(BUILD_DIR, "page-screenshots");

function chromiumPath() {
  if (process.env.TW_CHROMIUM) return process.env.TW_CHROMIUM;
  // Debian's /usr/bin/chromium is a wrapper script; the binary behind it starts faster.
  return existsSync("/usr/lib/chromium/chromium") ? "/usr/lib/chromium/chromium" : "/usr/bin/chromium";
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: [
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-default-apps",
      "--disable-sync",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-features=Translate,MediaRouter,OptimizationHints,AutofillServerCommunication",
      "--disable-gpu",
    ],
  });
}

// A page in a fresh context whose requests may go only to `origins`. Returns the page and
// `assertClean()`, which fails on any guarded request or uncaught page error so far.
const PAGE_WAIT_MS = 120000;

export async function openPage(browser, origins, options = {}) {
  const allowed = new Set([].concat(origins));
  const context = await browser.newContext({
    viewport: options.viewport || { width: 1280, height: 800 },
    colorScheme: options.colorScheme || "light",
    locale: "zh-CN",
    serviceWorkers: "block",
  });
  const problems = [];
  await context.route("**/*", (route) => {
    const url = route.request().url();
    const u = new URL(url);
    if (allowed.has(u.origin) || u.protocol === "data:" || u.protocol === "blob:") {
      return options.onRoute ? options.onRoute(route) : route.continue();
    }
    problems.push("request off the page's origin: " + url);
    return route.abort("blockedbyclient");
  });
  // Every toast the page shows, in order ("!" before an error's), kept after it has gone: on a
  // loaded machine a test may look only after a toast's few seconds are over.
  await context.addInitScript(() => {
    window.__twToastLog = [];
    new MutationObserver((records) => {
      for (const r of records) {
        for (const n of r.addedNodes) {
          if (n.nodeType !== 1 || !n.classList.contains("toast")) continue;
          const text = n.querySelector(".toast-text");
          window.__twToastLog.push((n.classList.contains("toast-error") ? "!" : "") + (text ? text.textContent : ""));
        }
      }
    }).observe(document, { childList: true, subtree: true });
  });
  // Playwright's own 30 s for an action or a load is short on two busy cores, where a click waits
  // for the element to be still and a load for every script: every page waits for what it checks
  // as long as the tests' own deadlines do.
  context.setDefaultTimeout(PAGE_WAIT_MS);
  context.setDefaultNavigationTimeout(PAGE_WAIT_MS);
  const page = await context.newPage();
  page.on("pageerror", (e) => problems.push("uncaught page error: " + (e.stack || e.message)));
  return {
    page,
    context,
    problems,
    assertClean() {
      assert.deepEqual(problems, []);
    },
    async close() {
      await context.close();
    },
  };
}

// The toasts shown so far, and the last one ("!" before an error's), whether or not still on screen.
export const shownToasts = (page) => page.evaluate(() => window.__twToastLog.slice());
export const lastShownToast = async (page) => (await shownToasts(page)).at(-1) ?? null;
// The same without the error mark.
export const lastShownToastText = async (page) => {
  const last = await lastShownToast(page);
  return last === null ? null : last.replace(/^!/, "");
};

export async function screenshot(page, name) {
  mkdirSync(SHOT_DIR, { recursive: true });
  const path = join(SHOT_DIR, name + ".png");
  await page.screenshot({ path });
  return path;
}
