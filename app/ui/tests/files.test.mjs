// The file workbench over the stub shell and Playwright's clock, drawn into a container of the
// test's own beside the viewport's picture: parents, listings with the root fall-back, selection,
// pointer drags between the panes, onto the picture and out of the window, drops from the file
// manager, batch results and the transfer queue with its throttle and floating bar.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { screenshot } from "./support/browser.mjs";
import { sent, startupFixtures, stubPages, waitToast, waitUntil } from "./support/stub-page.mjs";

const env = stubPages();
before(env.start);
after(env.stop);

const PLATFORM = {
  os: "linux", version: "0.9.1", build: 31, default_desktop_dir: "/home/u/Desktop", default_downloads_dir: "/home/u/Downloads",
  default_documents_dir: "/home/u/Documents", default_home_dir: "/home/u",
};
// The page's icons inside an element, by name, in document order.
const iconsIn = (p, sel) => p.page.$$eval(sel + " svg[data-icon]", (els) => els.map((e) => e.dataset.icon));

const file = (dir, name, size = 1024) => ({ name, path: dir + "/" + name, is_dir: false, size });
const folder = (dir, name) => ({ name, path: dir + "/" + name, is_dir: true, size: 0 });
const LOCAL = {
  "/home/u/Desktop": [folder("/home/u/Desktop", "proj"), file("/home/u/Desktop", "a.txt", 10), file("/home/u/Desktop", "b.bin", 2048),
    file("/home/u/Desktop", "c.md"), file("/home/u/Desktop", "d.png")],
  "/home/u/Downloads": [],
};
const REMOTE = {
  "": [folder("", "home"), folder("", "srv")],
  "/": [folder("", "home"), folder("", "srv")],
  "/srv": [folder("/srv", "www"), file("/srv", "notes.txt", 4096)],
};

function fixtures(extra = {}) {
  return {
    ...startupFixtures(PLATFORM),
    local_list_dir: ({ path }) => {
      if (!(path in LOCAL)) throw "没有这个目录: " + path;
      return { path, entries: LOCAL[path] };
    },
    // "~" cannot be listed on this host: the pane falls back to the top level.
    remote_list_dir_info: ({ path }) => {
      if (!(path in REMOTE)) throw "cannot list " + path;
      return { path, entries: REMOTE[path] };
    },
    remote_upload_paths: ({ localPaths }) => ({ succeeded: localPaths.length, failed: 0, total_bytes: 3072, items: [] }),
    remote_download_items: ({ items }) => ({ succeeded: items.length, failed: 0, total_bytes: 4096, items: [] }),
    reveal_local_path: null,
    local_create_dir: null,
    ...extra,
  };
}

// The tab in the left 760 pixels over an open file session; the picture's stage fills the rest.
async function tabPage(fx, { shown = true, session = true } = {}) {
  const p = await env.page(fx, { clock: true, viewport: { width: 1280, height: 800 } });
  await p.page.evaluate(({ shown, session }) => {
    const box = document.createElement("div");
    box.id = "fxBox";
    box.style.cssText = "position:fixed;left:0;top:0;bottom:0;width:760px;overflow:auto;background:#151922;z-index:150";
    document.body.appendChild(box);
    window.__filesShown = shown;
    window.__opened = 0;
    TarnwickFiles.mountFileTab(box, { isShown: () => window.__filesShown, openFilesTab: () => window.__opened++ });
    if (session) {
      const vp = TarnwickPage.state.vp;
      vp.open = true;
      vp.sessionId = "s1";
      vp.sessionGen += 1;
      vp.snapshot = { session_id: "s1", mode: "file", peer_os: "linux" };
      document.getElementById("viewportOverlay").hidden = false;
    }
  }, { shown, session });
  return p;
}
const loaded = async (p) => {
  await p.page.evaluate(() => TarnwickFiles.ensureFileWorkbenchLoaded());
  await waitUntil(() => p.page.evaluate(() => TarnwickPage.state.vp.localLoaded), "local pane");
};
const names = (p, pane) => p.page.$$eval(`#fxBox [data-fx=${pane}-list] .fx-row .fx-name`, (els) => els.map((e) => e.textContent));
const selected = (p, pane) => p.page.$$eval(`#fxBox [data-fx=${pane}-list] .fx-row.selected .fx-name`, (els) => els.map((e) => e.textContent));
const row = (pane, i) => `#fxBox [data-fx=${pane}-list] .fx-row[data-idx="${i}"] .fx-name`;
const center = async (p, sel) => {
  const b = await p.page.locator(sel).boundingBox();
  return [b.x + b.width / 2, b.y + b.height / 2];
};
// A row drag with the real mouse: press on `from`, move in steps to `to`, release.
async function drag(p, from, to, { release = true } = {}) {
  const [x0, y0] = await center(p, from);
  const [x1, y1] = Array.isArray(to) ? to : await center(p, to);
  await p.page.mouse.move(x0, y0);
  await p.page.mouse.down();
  await p.page.mouse.move(x0 + 10, y0 + 2, { steps: 2 });
  await p.page.mouse.move(x1, y1, { steps: 4 });
  if (release) await p.page.mouse.up();
}
const emitDrag = (p, payload) => p.stub.emit(p.page, "tarnwick://os-drag", payload);
const emitXfer = (p, payload) => p.stub.emit(p.page, "tarnwick://file-transfer-event", payload);

// Every character the page shows that the fonts of this machine cannot draw: drawn in a canvas with
// the page's own font stack, it comes out the same as a code point no font has (the missing-glyph
// box). Debian's default fonts have no emoji.
const missingGlyphs = (p) =>
  p.page.evaluate(() => {
    const font = "16px " + getComputedStyle(document.body).fontFamily;
    const canvas = document.createElement("canvas");
    canvas.width = 48;
    canvas.height = 32;
    const g = canvas.getContext("2d", { willReadFrequently: true });
    const draw = (ch) => {
      g.clearRect(0, 0, 48, 32);
      g.font = font;
      g.fillText(ch, 4, 24);
      return g.getImageData(0, 0, 48, 32).data.join();
    };
    const box = draw("\u0378");
    const chars = new Set(Array.from(document.body.innerText).filter((c) => c.trim()));
    return [...chars].filter((c) => draw(c) === box);
  });

test("icons are drawn without an emoji font: rows, chips, the ghost, the banner and the hints", async () => {
  const p = await tabPage(fixtures());
  await loaded(p);
  await waitUntil(async () => (await names(p, "remote")).length === 2, "remote root");
  // The check itself finds an emoji that this machine cannot draw.
  await p.page.evaluate(() => document.getElementById("fxBox").insertAdjacentHTML("beforeend", "<span id=probeEmoji>\u{1F4C1}</span>"));
  assert.deepEqual(await missingGlyphs(p), ["\u{1F4C1}"]);
  await p.page.evaluate(() => document.getElementById("probeEmoji").remove());

  // Rows, the drop overlay with its chips, the drag-out banner, the ghost and the pane hint.
  const items = [{ path: "/data/x", name: "x", is_dir: true, size: 0 }, { path: "/data/y.txt", name: "y.txt", is_dir: false, size: 5 }];
  await p.page.evaluate(() => (window.__filesShown = false));
  await emitDrag(p, { kind: "enter", x: 1000, y: 300, paths: ["/data/x", "/data/y.txt"], items });
  await drag(p, row("remote", 1), [1278, 400], { release: false });
  assert.equal(await p.page.isVisible("#fxDragOutBanner"), true);
  assert.deepEqual(await missingGlyphs(p), []);
  assert.deepEqual(await iconsIn(p, "#fxGhost"), ["folder"]);
  const icons = await p.page.$$eval(".fx-icon, .fx-drop-chip, #fxGhost .fx-ghost-title, #fxDragOutBanner", (els) =>
    els.filter((e) => e.getClientRects().length).map((e) => (e.querySelector("svg[data-icon]") ? "svg" : e.textContent)));
  assert.ok(icons.length >= 6, JSON.stringify(icons));
  assert.deepEqual(icons.filter((i) => i !== "svg"), []);
  await screenshot(p.page, "files-icons-no-emoji-font");
  await p.page.mouse.up();
  p.assertClean();
  await p.close();
});

test("parents of paths", async () => {
  const p = await tabPage(fixtures(), { session: false });
  const table = [
    ["C:\\Users\\", "C:\\"], ["C:\\Users", "C:\\"], ["C:\\", ""], ["C:", ""], ["/Users", "/"], ["/", ""], ["docs", ""],
    ["/home/u/Desktop/", "/home/u"], ["~/Desktop", "~"], ["~", ""], ["", ""], ["D:\\a\\b", "D:\\a"], ["\\share", ""],
  ];
  const got = await p.page.evaluate((t) => t.map(([path]) => TarnwickFiles.parentDirPath(path)), table);
  assert.deepEqual(got, table.map((r) => r[1]));
  p.assertClean();
  await p.close();
});

test("listings: the desktop, the host's root when ~ fails, hostile names, 20,000 entries, failures", async () => {
  const big = Array.from({ length: 20000 }, (_, i) => file("/big", "f" + i, i));
  const hostile = [file("/odd", "<img src=x onerror=alert(1)>"), file("/odd", "tab\there\u0007"), file("/odd", "\u202Egnp.exe")];
  const p = await tabPage(fixtures({
    local_list_dir: ({ path }) => {
      if (path === "/big") return { path, entries: big };
      if (path === "/odd") return { path, entries: hostile };
      if (!(path in LOCAL)) throw "没有这个目录: " + path;
      return { path, entries: LOCAL[path] };
    },
  }));
  await loaded(p);
  await waitUntil(async () => (await names(p, "remote")).length === 2, "remote root");
  assert.deepEqual(await names(p, "local"), ["proj", "a.txt", "b.bin", "c.md", "d.png"]);
  assert.deepEqual(sent(p, "remote_list_dir_info").map((a) => a.path), ["~", ""]);
  assert.equal(await p.page.inputValue("#fxBox [data-fx=remote-path]"), "");
  assert.equal(await p.page.textContent("#fxBox [data-fx=status]"), "远端已加载 2 项 · 支持双栏拖拽互传或从系统拖入文件/文件夹");
  assert.equal(await p.page.textContent("#fxBox [data-fx=local-count]"), "5 项");
  assert.equal(await p.page.getAttribute(row("local", 1) + " >> xpath=..", "title"), "/home/u/Desktop/a.txt（按住拖动到右侧即可上传）");
  assert.deepEqual(await p.page.$$eval(`#fxBox [data-fx=local-list] .fx-row[data-idx="2"] > :not(.fx-grip)`, (els) => els.map((e) => e.textContent)),
    ["", "b.bin", "2.0 KB", "↑"]);
  assert.deepEqual(await iconsIn(p, `#fxBox [data-fx=local-list] .fx-row[data-idx="2"]`), ["file"]);
  assert.deepEqual(await iconsIn(p, `#fxBox [data-fx=local-list] .fx-row[data-idx="0"]`), ["folder"]);
  assert.deepEqual(await p.page.$$eval(`#fxBox [data-fx=remote-list] .fx-row[data-idx="1"] button`, (els) => els.map((e) => e.textContent + "/" + e.getAttribute("aria-label"))),
    ["进入/进入 srv", "↓/下载 srv"]);

  // Into a host folder with its "进入" button, up with "上级", back to the root with "根".
  await p.page.click(`#fxBox [data-fx=remote-list] .fx-row[data-idx="1"] button:text-is("进入")`);
  await waitUntil(async () => (await names(p, "remote")).join() === "www,notes.txt", "srv listed");
  await p.page.click("#fxBox [data-fx=remote-up]");
  await waitUntil(() => p.page.evaluate(() => TarnwickPage.state.vp.remoteDir === "/"), "/ listed");
  await p.page.click("#fxBox [data-fx=remote-root]");
  await waitUntil(() => p.page.evaluate(() => TarnwickPage.state.vp.remoteDir === ""), "the top level listed");
  assert.deepEqual(sent(p, "remote_list_dir_info").map((a) => a.path).slice(-3), ["/srv", "/", ""]);

  await p.page.fill("#fxBox [data-fx=local-path]", "/odd");
  await p.page.press("#fxBox [data-fx=local-path]", "Enter");
  await waitUntil(async () => (await names(p, "local")).length === 3, "odd names");
  assert.deepEqual(await names(p, "local"), hostile.map((e) => e.name));
  assert.equal(await p.page.$$eval("#fxBox img", (els) => els.length), 0);

  await p.page.fill("#fxBox [data-fx=local-path]", " /big ");
  // Drawing 20,000 rows can hold a loaded machine's page for longer than Playwright's 30 s: the
  // key press and the read wait for as long as the drawing takes.
  await p.page.press("#fxBox [data-fx=local-path]", "Enter", { timeout: 180000 });
  await waitUntil(() => p.page.evaluate(() => document.querySelector("#fxBox [data-fx=local-count]")?.textContent === "20000 项"),
    "20,000 rows", 180000);

  await p.page.fill("#fxBox [data-fx=local-path]", "/nowhere");
  await p.page.press("#fxBox [data-fx=local-path]", "Enter");
  await waitToast(p, "!读取本机目录失败: 没有这个目录: /nowhere");
  assert.equal(await p.page.textContent("#fxBox [data-fx=local-count]"), "20000 项", "the pane keeps its rows");
  await p.page.fill("#fxBox [data-fx=remote-path]", "/gone");
  await p.page.press("#fxBox [data-fx=remote-path]", "Enter");
  await waitToast(p, "!读取远端目录失败: cannot list /gone");
  p.assertClean();
  await p.close();
});

test("selection: plain, Ctrl, Shift without an anchor and Ctrl+Shift adding a range", async () => {
  const p = await tabPage(fixtures());
  await loaded(p);
  await p.page.click(row("local", 2), { modifiers: ["Shift"] });
  assert.deepEqual(await selected(p, "local"), ["b.bin"], "no anchor: only the clicked row");
  await p.page.click(row("local", 0));
  await p.page.click(row("local", 4), { modifiers: ["Control"] });
  assert.deepEqual(await selected(p, "local"), ["proj", "d.png"]);
  await p.page.click(row("local", 2), { modifiers: ["Control", "Shift"] });
  assert.deepEqual(await selected(p, "local"), ["proj", "b.bin", "c.md", "d.png"]);
  assert.equal(await p.page.textContent("#fxBox [data-fx=local-count]"), "已选 4 项");
  assert.equal(await p.page.textContent("#fxBox [data-fx=local-batch]"), "↑ 上传 (4)");
  await p.page.click(row("local", 1), { modifiers: ["Shift"] });
  assert.deepEqual(await selected(p, "local"), ["a.txt", "b.bin", "c.md", "d.png"], "Shift alone replaces, from the anchor");
  // The keyboard: Space selects the focused row, Enter on a folder opens it.
  await p.page.focus(`#fxBox [data-fx=local-list] .fx-row[data-idx="3"]`);
  await p.page.keyboard.press("Space");
  assert.deepEqual(await selected(p, "local"), ["c.md"]);
  await p.page.click("#fxBox [data-fx=local-batch]");
  // The host pane shows its top level: uploads go to the host's desktop.
  await waitToast(p, "上传完成：1 个文件（3.0 KB）→ ~/Desktop");
  assert.deepEqual(sent(p, "remote_upload_paths").at(-1), { sessionId: "s1", localPaths: ["/home/u/Desktop/c.md"], remoteDir: "~/Desktop" });
  p.assertClean();
  await p.close();
});

test("pointer drags: 5 pixels is a click, 6 a drag; selected rows go together; targets and Escape", async () => {
  const p = await tabPage(fixtures());
  await loaded(p);
  await p.page.click(`#fxBox [data-fx=remote-list] .fx-row[data-idx="1"] button:text-is("进入")`);
  await waitUntil(async () => (await names(p, "remote")).join() === "www,notes.txt", "srv listed");
  const ghost = () => p.page.evaluate(() => { const g = document.getElementById("fxGhost"); return g && !g.hidden ? g.innerText : null; });

  const [x, y] = await center(p, row("local", 1));
  await p.page.mouse.move(x, y);
  await p.page.mouse.down();
  await p.page.mouse.move(x + 3, y + 4);
  assert.equal(await ghost(), null, "5 pixels: no drag yet");
  await p.page.mouse.up();
  assert.deepEqual(await selected(p, "local"), ["a.txt"], "it was a click");
  await p.page.mouse.move(x, y);
  await p.page.mouse.down();
  await p.page.mouse.move(x + 6, y);
  assert.match(await ghost(), /^a\.txt\n拖至右侧远端窗格或远控桌面释放上传（Esc 取消）$/);
  assert.deepEqual(await iconsIn(p, "#fxGhost"), ["file"]);
  // Escape ends it: released over the host pane, nothing is sent.
  await p.page.keyboard.press("Escape");
  const [rx, ry] = await center(p, "#fxBox [data-fx=remote-list]");
  await p.page.mouse.move(rx, ry + 60, { steps: 3 });
  await p.page.mouse.up();
  assert.equal(sent(p, "remote_upload_paths").length, 0);
  assert.equal(await ghost(), null);
  await p.page.clock.runFor(200);

  // Two selected rows dragged by one of them onto a host folder row: both go into that folder.
  await p.page.click(row("local", 3), { modifiers: ["Control"] });
  assert.deepEqual(await selected(p, "local"), ["a.txt", "c.md"]);
  await drag(p, row("local", 3), row("remote", 0), { release: false });
  assert.match(await ghost(), /^a\.txt 等 2 项\n⬆ 上传到远端文件夹：www$/);
  assert.deepEqual(await iconsIn(p, "#fxGhost"), ["files"]);
  assert.equal(await p.page.textContent("#fxBox [data-fx=remote-hint]"), "⬆ 松开上传到远端文件夹：www");
  await p.page.mouse.up();
  await waitToast(p, "上传完成：2 个文件（3.0 KB）→ /srv/www");
  assert.deepEqual(sent(p, "remote_upload_paths").at(-1).localPaths, ["/home/u/Desktop/a.txt", "/home/u/Desktop/c.md"]);
  assert.equal(await p.page.textContent("#fxBox [data-fx=remote-hint]"), "⬆ 松开即可上传到此远端目录");

  // An unselected row dragged onto the host pane goes alone, into the shown folder, and becomes the selection.
  await drag(p, row("local", 4), "#fxBox [data-fx=remote-hint]");
  await waitToast(p, "上传完成：1 个文件（3.0 KB）→ /srv");
  assert.deepEqual(sent(p, "remote_upload_paths").at(-1), { sessionId: "s1", localPaths: ["/home/u/Desktop/d.png"], remoteDir: "/srv" });
  assert.deepEqual(await selected(p, "local"), ["d.png"]);

  // Onto the picture: the drop overlay, then the host's desktop.
  await drag(p, row("local", 2), [1000, 400], { release: false });
  assert.equal(await p.page.innerText("#fxDropOverlay"), "松开即可上传 1 个项目到远端桌面\n目标远端目录：~/Desktop\nb.bin (2.0 KB)");
  assert.deepEqual(await iconsIn(p, "#fxDropOverlay"), ["file"]);
  await p.page.mouse.up();
  await waitToast(p, "上传完成：1 个文件（3.0 KB）→ ~/Desktop");
  assert.equal(await p.page.isHidden("#fxDropOverlay"), true);

  // A host row released at the window's edge downloads to this machine's desktop.
  await drag(p, row("remote", 1), [1278, 400], { release: false });
  assert.equal(await p.page.isVisible("#fxDragOutBanner"), true);
  assert.match(await ghost(), /^notes\.txt\n⬇ 拖出窗口释放 → 下载到本机桌面$/);
  assert.deepEqual(await iconsIn(p, "#fxDragOutBanner"), ["monitor"]);
  await p.page.mouse.up();
  await waitToast(p, "下载完成：1 个文件（4.0 KB）→ 本机桌面");
  assert.deepEqual(sent(p, "remote_download_items").at(-1), {
    sessionId: "s1", items: [{ path: "/srv/notes.txt", is_dir: false, size: 4096 }], localDir: "/home/u/Desktop" });
  // Onto a quick-drop chip and onto a local folder row.
  await drag(p, row("remote", 0), "#fxBox [data-quick=documents]");
  await waitToast(p, "下载完成：1 个文件（4.0 KB）→ 本机文档");
  assert.deepEqual(sent(p, "remote_download_items").at(-1).items, [{ path: "/srv/www", is_dir: true, size: 0 }]);
  assert.equal(sent(p, "remote_download_items").at(-1).localDir, "/home/u/Documents");
  await drag(p, row("remote", 1), row("local", 0));
  await waitToast(p, "下载完成：1 个文件（4.0 KB）→ proj");
  assert.equal(sent(p, "remote_download_items").at(-1).localDir, "/home/u/Desktop/proj");
  // A click right after a drag does not change the selection.
  const before = await selected(p, "remote");
  await p.page.click(row("remote", 0));
  assert.deepEqual(await selected(p, "remote"), before);
  await p.page.clock.runFor(200);
  await p.page.click(row("remote", 0));
  assert.deepEqual(await selected(p, "remote"), ["www"]);
  p.assertClean();
  await p.close();
});

test("drops from the file manager: the left pane lists, the picture uploads, no session refuses", async () => {
  const p = await tabPage(fixtures());
  await loaded(p);
  await waitUntil(async () => (await names(p, "remote")).length === 2, "remote root");
  const items = [{ path: "/data/x", name: "x", is_dir: true, size: 0 }, { path: "/data/y.txt", name: "y.txt", is_dir: false, size: 5 }];
  const [lx, ly] = await center(p, "#fxBox [data-fx=local-hint]");
  await emitDrag(p, { kind: "enter", x: lx, y: ly, paths: ["/home/u/Downloads", "/data/y.txt"], items });
  assert.equal(await p.page.textContent("#fxBox [data-fx=local-hint]"), "松开即可在本机窗格定位此目录");
  assert.deepEqual(await iconsIn(p, "#fxBox [data-fx=local-hint]"), ["folder-open"]);
  await emitDrag(p, { kind: "drop", x: lx, y: ly, paths: ["/home/u/Downloads", "/data/y.txt"], items });
  await waitToast(p, "已定位本机目录：/home/u/Downloads");
  assert.equal(sent(p, "local_list_dir").at(-1).path, "/home/u/Downloads");
  assert.equal(sent(p, "remote_upload_paths").length, 0);

  // Over the picture with the tab hidden: the overlay, then the host's desktop.
  await p.page.evaluate(() => (window.__filesShown = false));
  await emitDrag(p, { kind: "enter", x: 1000, y: 300, paths: ["/data/x", "/data/y.txt"], items });
  assert.equal(await p.page.innerText("#fxDropOverlay"), "松开即可上传 2 个本地项目到远端\n目标远端目录：~/Desktop\nx\ny.txt (5 B)");
  assert.deepEqual(await iconsIn(p, "#fxDropOverlay"), ["folder", "file"]);
  await emitDrag(p, { kind: "drop", x: 1000, y: 300, paths: [], items: [] });
  await waitToast(p, "上传完成：2 个文件（3.0 KB）→ ~/Desktop");
  assert.deepEqual(sent(p, "remote_upload_paths").at(-1), { sessionId: "s1", localPaths: ["/data/x", "/data/y.txt"], remoteDir: "~/Desktop" });
  assert.equal(await p.page.isHidden("#fxDropOverlay"), true);

  // With the tab shown and a host folder listed, the picture takes that folder.
  await p.page.evaluate(() => (window.__filesShown = true));
  await p.page.click(`#fxBox [data-fx=remote-list] .fx-row[data-idx="1"] button:text-is("进入")`);
  await waitUntil(async () => (await names(p, "remote")).join() === "www,notes.txt", "srv listed");
  await emitDrag(p, { kind: "drop", x: 1000, y: 300, paths: ["/data/y.txt"], items: [] });
  await waitToast(p, "上传完成：1 个文件（3.0 KB）→ /srv");
  // Onto a host folder row.
  const [fx, fy] = await center(p, row("remote", 0));
  await emitDrag(p, { kind: "over", x: fx, y: fy });
  await emitDrag(p, { kind: "leave" });
  assert.equal(await p.page.textContent("#fxBox [data-fx=remote-hint]"), "⬆ 松开即可上传到此远端目录");
  await emitDrag(p, { kind: "drop", x: fx, y: fy, paths: ["/data/x"] });
  await waitToast(p, "上传完成：1 个文件（3.0 KB）→ /srv/www");

  // No session: refused, nothing sent.
  await p.page.evaluate(() => {
    const vp = TarnwickPage.state.vp;
    vp.open = false;
    vp.sessionId = null;
  });
  const uploads = sent(p, "remote_upload_paths").length;
  await emitDrag(p, { kind: "drop", x: 1000, y: 300, paths: ["/data/x"] });
  await waitToast(p, "!请先连接到远端设备，再将文件或文件夹拖入窗口上传");
  assert.equal(sent(p, "remote_upload_paths").length, uploads);
  p.assertClean();
  await p.close();
});

test("names the host marks as not transferable are listed, marked and never asked for", async () => {
  const odd = [
    { ...file("/odd", "caf\uFFFD.txt", 5), transferable: false },
    { ...folder("/odd", "old\uFFFD"), transferable: false },
    file("/odd", "ok.txt", 7),
  ];
  const p = await tabPage(fixtures({
    remote_list_dir_info: ({ path }) => ({ path, entries: path === "/odd" ? odd : [folder("", "odd")] }),
  }));
  await loaded(p);
  await p.page.fill("#fxBox [data-fx=remote-path]", "/odd");
  await p.page.press("#fxBox [data-fx=remote-path]", "Enter");
  await waitUntil(async () => (await names(p, "remote")).length === 3, "the odd folder");
  const rowTexts = (i) => p.page.$$eval(`#fxBox [data-fx=remote-list] .fx-row[data-idx="${i}"] > :not(.fx-grip)`, (els) => els.map((e) => e.textContent));
  assert.deepEqual(await rowTexts(0), ["", "caf\uFFFD.txt", "无法传输"]);
  assert.deepEqual(await rowTexts(1), ["", "old\uFFFD", "无法传输"], "no way into a folder no request can name");
  assert.deepEqual(await rowTexts(2), ["", "ok.txt", "7 B", "↓"]);
  assert.match(await p.page.getAttribute(`#fxBox [data-fx=remote-list] .fx-row[data-idx="0"] .fx-untransferable`, "title"), /UTF-8/);
  // Enter and a double click on a marked row ask the host for nothing and say why.
  await p.page.focus(`#fxBox [data-fx=remote-list] .fx-row[data-idx="0"]`);
  await p.page.keyboard.press("Enter");
  await p.page.dblclick(row("remote", 1));
  assert.equal(await p.page.textContent("#fxBox [data-fx=status]"), "已跳过 1 项：名称不是有效的 UTF-8 文本，不能传输");
  assert.equal(sent(p, "remote_download_items").length, 0);
  assert.deepEqual(sent(p, "remote_list_dir_info").map((a) => a.path).slice(-1), ["/odd"], "the folder was not entered");
  // A selection of all three downloads only the one that can be named.
  await p.page.click(row("remote", 0));
  await p.page.click(row("remote", 2), { modifiers: ["Shift"] });
  await p.page.click("#fxBox [data-fx=remote-batch]");
  await waitUntil(() => sent(p, "remote_download_items").length === 1, "the download");
  assert.deepEqual(sent(p, "remote_download_items")[0].items, [{ path: "/odd/ok.txt", is_dir: false, size: 7 }]);
  await screenshot(p.page, "files-untransferable");
  p.assertClean();
  await p.close();
});

test("batch results: partial failures and failed commands", async () => {
  const fx = fixtures({
    remote_upload_paths: () => ({ succeeded: 1, failed: 2, total_bytes: 10, items: [] }),
    remote_download_items: () => {
      throw "session gone";
    },
  });
  const p = await tabPage(fx);
  await p.page.evaluate(() => TarnwickFiles.triggerBatchUpload(["/a", "/b", "/c"], "  /srv "));
  await waitToast(p, "!上传完成：成功 1，失败 2");
  assert.equal(sent(p, "remote_upload_paths").at(-1).remoteDir, "/srv");
  await p.page.evaluate(() => TarnwickFiles.triggerBatchDownload([{ path: "/srv/x", is_dir: false, size: 1 }], "", ""));
  await waitToast(p, "!下载失败: session gone");
  assert.equal(sent(p, "remote_download_items").at(-1).localDir, "/home/u/Downloads");
  assert.equal(await p.page.textContent("#fxBox [data-fx=status]"), "下载失败: session gone");
  fx.remote_upload_paths = () => {
    throw "no space";
  };
  await p.page.evaluate(() => TarnwickFiles.triggerBatchUpload(["/a"], ""));
  await waitToast(p, "!上传失败: no space");
  p.assertClean();
  await p.close();
});

test("the queue: percentages, 60 records, at most ten renders a second, the floating bar and 定位", async () => {
  const p = await tabPage(fixtures(), { shown: false });
  const rows = () => p.page.$$eval("#fxBox .fx-xfer", (els) => els.map((e) => e.querySelector(".fx-xfer-name").textContent + "|" + e.querySelector(".fx-xfer-meta").textContent));
  const summary = () => p.page.textContent("#fxBox [data-fx=queue-summary]");
  const float = () => p.page.evaluate(() => {
    const f = document.getElementById("fxFloat");
    return f && !f.hidden ? [f.querySelector(".fx-float-title").textContent, f.querySelector(".fx-float-meta").textContent] : null;
  });
  assert.equal(await summary(), "就绪 · zstd 压缩 + BLAKE3 校验");
  await emitXfer(p, { direction: "upload", file_name: "no-id", status: "active" });
  await emitXfer(p, { transfer_id: "t1", direction: "upload", file_name: "zero.bin", bytes_transferred: 0, total_bytes: 0, status: "queued" });
  await emitXfer(p, { transfer_id: "t1", bytes_transferred: 0, total_bytes: 0, status: "active" });
  assert.deepEqual(await rows(p), ["zero.bin|15% · 0 B/0 B"]);
  assert.equal(await p.page.getAttribute("#fxBox .fx-xfer .fx-bar", "aria-valuenow"), "15");
  assert.equal(await summary(), "进行中 1 · 已完成 0");
  // The floating bar follows the running record while the tab is hidden.
  assert.deepEqual(await float(), ["⬆ 上传 zero.bin", "15%"]);
  await emitXfer(p, { transfer_id: "t1", bytes_transferred: 7, status: "completed", blake3: "ab".repeat(32) });
  assert.deepEqual(await rows(p), ["zero.bin|✓ 7 B · BLAKE3"]);
  assert.equal(await p.page.getAttribute("#fxBox .fx-xfer .fx-bar", "aria-valuenow"), "100");
  // Out of order: a late progress event leaves it completed.
  await emitXfer(p, { transfer_id: "t1", bytes_transferred: 3, total_bytes: 7, status: "active" });
  await p.page.clock.runFor(150);
  assert.deepEqual(await rows(p), ["zero.bin|✓ 3 B · BLAKE3"]);
  assert.equal(await summary(), "已完成 1 · BLAKE3 校验完成");
  assert.deepEqual(await float(), ["⬆ 上传 zero.bin", "✓ 完成 (3 B)"]);
  await p.page.clock.runFor(3300);
  assert.equal(await p.page.isVisible("#fxFloat"), true);
  await p.page.clock.runFor(300);
  assert.equal(await p.page.isHidden("#fxFloat"), true, "hidden 3600 ms after the end");

  // A download saved under another name can be located; failures show their text.
  await emitXfer(p, { transfer_id: "d1", direction: "download", file_name: "r.txt", status: "active", total_bytes: 100, bytes_transferred: 0 });
  assert.equal(await p.page.isVisible("#fxFloat"), true);
  await p.page.click("#fxFloat");
  assert.equal(await p.page.evaluate(() => window.__opened), 1);
  await emitXfer(p, { transfer_id: "d1", status: "completed", bytes_transferred: 100, total_bytes: 100, target_path: "/home/u/Downloads/r (1).txt" });
  await emitXfer(p, { transfer_id: "e1", direction: "upload", file_name: "<b>bad</b>", status: "error", error: "host refused <i>it</i>" });
  await emitXfer(p, { transfer_id: "e2", direction: "upload", file_name: "bad2", status: "error" });
  assert.deepEqual((await rows(p)).slice(0, 3), ["bad2|✕ 失败", "<b>bad</b>|✕ host refused <i>it</i>", "r.txt|✓ 100 B · BLAKE3"]);
  assert.equal(await summary(), "已完成 2 · 失败 2 · BLAKE3 校验完成");
  await p.page.click("#fxBox .fx-xfer button:text-is('定位')");
  await waitUntil(() => sent(p, "reveal_local_path").length === 1, "reveal");
  assert.deepEqual(sent(p, "reveal_local_path")[0], { path: "/home/u/Downloads/r (1).txt" });

  // A burst of progress: at most ten renders a second, the last state shown.
  await p.page.evaluate(() => {
    window.__renders = 0;
    new MutationObserver(() => window.__renders++).observe(document.querySelector("#fxBox [data-fx=queue-list]"), { childList: true });
  });
  await emitXfer(p, { transfer_id: "big", direction: "upload", file_name: "big.iso", status: "active", total_bytes: 1000, bytes_transferred: 0 });
  for (let i = 1; i <= 100; i++) {
    await emitXfer(p, { transfer_id: "big", status: "active", total_bytes: 1000, bytes_transferred: i * 9 });
    await p.page.clock.runFor(10);
  }
  await p.page.clock.runFor(200);
  const renders = await p.page.evaluate(() => window.__renders);
  assert.ok(renders >= 5 && renders <= 12, "renders in one second: " + renders);
  assert.match((await rows(p))[0], /^big\.iso\|90% · 900 B\/1000 B · \d+(\.\d)? (B|KB)\/s$/);

  // The 61st record pushes out the oldest; clearing keeps the running ones.
  for (let i = 0; i < 56; i++) await emitXfer(p, { transfer_id: "n" + i, file_name: "n" + i, status: i === 55 ? "queued" : "completed" });
  const all = await rows(p);
  assert.equal(all.length, 60);
  assert.equal(all[0], "n55|排队中");
  assert.equal(all.some((r) => r.startsWith("big.iso|")), true);
  assert.equal(all.some((r) => r.startsWith("zero.bin|")), false, "the oldest is gone");
  await p.page.click("#fxBox [data-fx=queue-clear]");
  assert.deepEqual((await rows(p)).map((r) => r.split("|")[0]), ["n55", "big.iso"]);
  await p.page.evaluate(() => (window.__filesShown = true));
  await loaded(p);
  await waitUntil(async () => (await names(p, "remote")).length === 2, "remote root");
  await p.page.click(row("local", 1));
  await screenshot(p.page, "files-queue-running");
  p.assertClean();
  await p.close();
});

test("a host that refuses to list says why in the pane, in the page's language when it can", async () => {
  const ROOT_REFUSAL = "I/O error: the host runs as root and no local user is signed in to act for";
  const p = await tabPage(fixtures({
    remote_list_dir_info: ({ path }) => {
      if (path === "/srv/empty") return { path, entries: [] };
      if (path === "/etc/secret") throw "I/O error: Permission denied (os error 13)";
      throw ROOT_REFUSAL;
    },
  }));
  await loaded(p);
  const pane = "#fxBox [data-fx=remote-list]";
  await waitUntil(async () => /无法读取远端目录/.test(await p.page.textContent(pane)), "the refusal in the pane");
  const refused = await p.page.textContent(pane);
  assert.match(refused, /被控端以 root 身份运行且当前没有已登录的本地用户/);
  assert.doesNotMatch(refused, /为空/);
  assert.equal(await p.page.getAttribute(pane + " .fx-refused", "role"), "alert");
  assert.match(await p.page.textContent("#fxBox [data-fx=status]"), /^读取远端目录失败: 被控端以 root 身份运行/);
  await screenshot(p.page, "files-host-refused");

  // A refusal the page has no words for is shown as the host gave it.
  await p.page.fill("#fxBox [data-fx=remote-path]", "/etc/secret");
  await p.page.press("#fxBox [data-fx=remote-path]", "Enter");
  await waitUntil(async () => /Permission denied/.test(await p.page.textContent(pane)), "the raw refusal");

  // A listing that works clears it; an empty one says so and names the file manager.
  await p.page.fill("#fxBox [data-fx=remote-path]", "/srv/empty");
  await p.page.press("#fxBox [data-fx=remote-path]", "Enter");
  await waitUntil(async () => /此远端目录为空/.test(await p.page.textContent(pane)), "the empty listing");
  const empty = await p.page.textContent(pane);
  assert.match(empty, /文件管理器/);
  assert.doesNotMatch(empty, /访达|资源管理器|无法读取/);
  p.assertClean();
  await p.close();
});
