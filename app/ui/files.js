// The file workbench: this machine on the left, the host on the right, rows moved between them
// with buttons, double clicks, pointer drags (onto the other pane, the picture or out of the
// window) and drops from the system's file manager; its transfer queue is transfers.js. It renders
// into the container the tools drawer gives it (`mountFileTab`).
(function () {
  "use strict";

  const P = window.TarnwickPage;
  const ipc = window.KeloIPC;
  const state = P.state;
  const vp = state.vp;
  const T = window.TarnwickTransfers;
  const { isObject, asList, textOr, escapeHtml, showToast, errorText, hasSession, nonNegative: num } = P;
  const { handleFileTransferEvent, renderTransferQueueNow, clearFinishedTransfers, formatSpeed } = T;

  const CLICK_SUPPRESS_MS = 180;
  const DRAG_THRESHOLD_PX = 6;
  const EDGE_PX = 4;
  const CHIP_LIMIT = 6;
  const REMOTE_DESKTOP = "~/Desktop";

  Object.assign(vp, {
    localDir: "",
    localEntries: [],
    localSelected: new Set(),
    localLastIdx: -1,
    localLoaded: false,
    remoteDir: "",
    remoteEntries: [],
    remoteSelected: new Set(),
    remoteLastIdx: -1,
    remoteLoaded: false,
    remoteError: "",
    osDrag: { active: false, paths: [], items: [] },
    pointerDrag: idleDrag(0),
  });

  function idleDrag(suppressClickUntil) {
    return {
      tracking: false, active: false, pointerId: null, captureEl: null, sourcePane: null, startX: 0, startY: 0,
      items: [], dropTarget: null, suppressClickUntil, seedIdx: -1, seedPath: null,
    };
  }

  let root = null;
  let hooks = {};
  const q = (sel) => (root ? root.querySelector(sel) : null);
  const $ = (id) => document.getElementById(id);
  const viewportOnSession = () => vp.open && hasSession();
  const now = () => Date.now();
  const filesTabShown = () => {
    if (!root) return false;
    if (typeof hooks.isShown === "function") return !!hooks.isShown();
    return !root.hidden && root.getClientRects().length > 0;
  };

  // ---- paths ----

  function parentDirPath(path) {
    const s = String(path == null ? "" : path).replace(/[/\\]+$/, "");
    if (s === "" || /^[A-Za-z]:$/.test(s)) return "";
    const cut = Math.max(s.lastIndexOf("/"), s.lastIndexOf("\\"));
    if (cut < 0) return "";
    if (cut === 0) return s[0] === "/" ? "/" : "";
    const parent = s.slice(0, cut);
    return /^[A-Za-z]:$/.test(parent) ? parent + "\\" : parent;
  }

  const LOCAL_SHORTCUTS = { desktop: ["default_desktop_dir", "~/Desktop"], downloads: ["default_downloads_dir", "~/Downloads"],
    documents: ["default_documents_dir", "~/Documents"], home: ["default_home_dir", "~"] };
  function localShortcutDir(kind) {
    const entry = LOCAL_SHORTCUTS[kind];
    if (!entry) return "";
    const platform = isObject(state.platform) ? state.platform : {};
    return textOr(platform[entry[0]], "") || entry[1];
  }
  function remoteShortcutDir(kind) {
    return kind === "home" ? "~" : kind === "desktop" ? "~/Desktop" : kind === "downloads" ? "~/Downloads" : "";
  }
  const effectiveLocalDownloadDir = () => String(vp.localDir || "").trim() || localShortcutDir("downloads");
  const effectiveRemoteUploadDir = () => String(vp.remoteDir || "").trim() || REMOTE_DESKTOP;
  const baseName = (path) => {
    const s = String(path == null ? "" : path).replace(/[/\\]+$/, "");
    const cut = Math.max(s.lastIndexOf("/"), s.lastIndexOf("\\"));
    return cut >= 0 ? s.slice(cut + 1) || s : s;
  };

  function setStatus(text) {
    const el = q("[data-fx=status]");
    if (el) el.textContent = text;
  }

  // ---- listings ----

  function cleanEntries(list) {
    return asList(list).map((e) => ({
      name: textOr(e.name, baseName(e.path)), path: textOr(e.path, ""), is_dir: e.is_dir === true, size: num(e.size),
      // The host marks names that are not UTF-8: no request can name them back, so they are shown
      // and never asked for.
      transferable: e.transferable !== false,
    }));
  }

  async function loadLocalDir(path) {
    const wanted = String(path == null ? "" : path).trim();
    try {
      const r = await ipc.localListDir(wanted);
      const listing = isObject(r) ? r : {};
      vp.localDir = typeof listing.path === "string" ? listing.path : wanted;
      vp.localEntries = cleanEntries(listing.entries);
      vp.localSelected = new Set();
      vp.localLastIdx = -1;
      vp.localLoaded = true;
      const field = q("[data-fx=local-path]");
      if (field) field.value = vp.localDir;
      renderLocalFiles();
    } catch (err) {
      const text = "读取本机目录失败: " + errorText(err);
      setStatus(text);
      showToast(text, true);
    }
  }

  async function loadRemoteDir(path) {
    if (!hasSession()) return;
    const wanted = String(path == null ? "" : path).trim();
    const sid = vp.sessionId;
    const gen = vp.sessionGen;
    const current = () => sid === vp.sessionId && gen === vp.sessionGen;
    setStatus("正在读取远端目录: " + (wanted === "" ? "(根目录/盘符)" : wanted) + " ...");
    let listing;
    try {
      listing = await ipc.remoteListDirInfo(sid, wanted);
    } catch (err) {
      let fallback = null;
      if (wanted === "~" && current()) {
        try {
          fallback = await ipc.remoteListDirInfo(sid, "");
        } catch (_) {
          fallback = null;
        }
      }
      if (!isObject(fallback)) {
        if (!current()) return;
        const reason = hostRefusalText(errorText(err));
        const text = "读取远端目录失败: " + reason;
        // The pane says why it has nothing, rather than calling the folder empty.
        vp.remoteEntries = [];
        vp.remoteSelected = new Set();
        vp.remoteLastIdx = -1;
        vp.remoteError = reason;
        renderRemoteFiles();
        setStatus(text);
        showToast(text, true);
        return;
      }
      listing = fallback;
    }
    if (!current()) return;
    const l = isObject(listing) ? listing : {};
    vp.remoteDir = typeof l.path === "string" ? l.path : wanted;
    vp.remoteEntries = cleanEntries(l.entries);
    vp.remoteSelected = new Set();
    vp.remoteLastIdx = -1;
    vp.remoteLoaded = true;
    vp.remoteError = "";
    const field = q("[data-fx=remote-path]");
    if (field) field.value = vp.remoteDir;
    renderRemoteFiles();
    setStatus("远端已加载 " + vp.remoteEntries.length + " 项 · 支持双栏拖拽互传或从系统拖入文件/文件夹");
  }

  // The host's refusals arrive in English; those the page knows are shown in its language.
  const HOST_REFUSALS = [
    [/the host runs as root and no local user is signed in/i,
      "被控端以 root 身份运行且当前没有已登录的本地用户，无法代其访问文件；请先在被控端登录图形桌面后再试"],
  ];
  function hostRefusalText(text) {
    const raw = String(text == null ? "" : text);
    for (const [pattern, translated] of HOST_REFUSALS) {
      if (pattern.test(raw)) return translated;
    }
    return raw;
  }

  function ensureFileWorkbenchLoaded() {
    if (!vp.localLoaded) loadLocalDir(localShortcutDir("desktop"));
    if (hasSession()) loadRemoteDir(vp.remoteLoaded ? vp.remoteDir : "~");
  }

  // A change of viewport session: the host pane starts over.
  function resetRemotePane() {
    vp.remoteDir = "";
    vp.remoteEntries = [];
    vp.remoteSelected = new Set();
    vp.remoteLastIdx = -1;
    vp.remoteLoaded = false;
    vp.remoteError = "";
    const field = q("[data-fx=remote-path]");
    if (field) field.value = "";
    renderRemoteFiles();
  }

  // ---- rows ----

  const paneState = (pane) =>
    pane === "local"
      ? { entries: vp.localEntries, selected: vp.localSelected, last: vp.localLastIdx }
      : { entries: vp.remoteEntries, selected: vp.remoteSelected, last: vp.remoteLastIdx };

  function rowsMarkup(pane) {
    const local = pane === "local";
    const { entries, selected } = paneState(pane);
    if (entries.length === 0) {
      if (!local && vp.remoteError) {
        return '<div class="empty fx-refused" role="alert">无法读取远端目录<br><span class="muted">' + escapeHtml(vp.remoteError) + "</span></div>";
      }
      return local
        ? '<div class="empty" role="listitem">此本机目录为空<br><span class="muted">可将远端文件或文件夹直接拖放到此处下载</span></div>'
        : '<div class="empty" role="listitem">此远端目录为空<br><span class="muted">可将本机文件或系统文件管理器中的文件拖放到此处上传</span></div>';
    }
    const tip = local ? "（按住拖动到右侧即可上传）" : "（按住拖动到左侧即可下载）";
    const out = new Array(entries.length);
    for (let i = 0; i < entries.length; i++) {
      const e = entries[i];
      const name = escapeHtml(e.name);
      out[i] =
        '<div class="fx-row' + (selected.has(e.path) ? " selected" : "") + (e.is_dir ? " dir" : "") + '" role="listitem" tabindex="0" data-idx="' + i +
        '" title="' + escapeHtml(e.path + tip) + '">' +
        '<span class="fx-grip" aria-hidden="true">⋮⋮</span><span class="fx-icon" aria-hidden="true">' + P.icon(e.is_dir ? "folder" : "file") + "</span>" +
        // A list item cannot carry a selected state; the selection is read out as text.
        '<span class="fx-name">' + name + "</span>" + (selected.has(e.path) ? '<span class="visually-hidden">（已选中）</span>' : "") +
        (e.transferable
          ? '<span class="fx-size">' + (e.is_dir ? "文件夹" : escapeHtml(P.formatBytes(e.size))) + "</span>"
          : '<span class="fx-size fx-untransferable" title="' + UNTRANSFERABLE_WHY + '">无法传输</span>') +
        (e.is_dir && e.transferable ? '<button type="button" class="fx-mini" data-fx-act="enter" aria-label="进入 ' + name + '">进入</button>' : "") +
        (!e.transferable ? "" : local
          ? '<button type="button" class="fx-mini" data-fx-act="xfer" title="上传到远端当前目录" aria-label="上传 ' + name + '">↑</button>'
          : '<button type="button" class="fx-mini" data-fx-act="xfer" title="下载到本机当前目录" aria-label="下载 ' + name + '">↓</button>') +
        "</div>";
    }
    return out.join("");
  }

  const UNTRANSFERABLE_WHY = "名称不是有效的 UTF-8 文本，无法按名称打开，不能传输";
  const skippedText = (n) => "已跳过 " + n + " 项：名称不是有效的 UTF-8 文本，不能传输";
  // What a transfer may ask for; the rest is named in the status line.
  function movable(entries) {
    const out = entries.filter((e) => e.transferable !== false);
    if (out.length < entries.length) setStatus(skippedText(entries.length - out.length));
    return out;
  }

  function renderLocalFiles() {
    const list = q("[data-fx=local-list]");
    if (list) P.setHtmlIfChanged(list, rowsMarkup("local"));
    updatePaneSelectionBadges();
  }
  function renderRemoteFiles() {
    const list = q("[data-fx=remote-list]");
    if (list) P.setHtmlIfChanged(list, rowsMarkup("remote"));
    updatePaneSelectionBadges();
  }
  const renderPane = (pane) => (pane === "local" ? renderLocalFiles() : renderRemoteFiles());

  function updatePaneSelectionBadges() {
    for (const pane of ["local", "remote"]) {
      const { entries, selected } = paneState(pane);
      const count = q("[data-fx=" + pane + "-count]");
      if (count) count.textContent = selected.size > 0 ? "已选 " + selected.size + " 项" : entries.length + " 项";
      const button = q("[data-fx=" + pane + "-batch]");
      if (button) {
        const base = pane === "local" ? "↑ 上传" : "↓ 下载";
        button.disabled = selected.size === 0;
        button.textContent = selected.size > 0 ? base + " (" + selected.size + ")" : base;
      }
    }
  }

  function setSelection(pane, selected, anchor) {
    if (pane === "local") {
      vp.localSelected = selected;
      if (anchor !== undefined) vp.localLastIdx = anchor;
    } else {
      vp.remoteSelected = selected;
      if (anchor !== undefined) vp.remoteLastIdx = anchor;
    }
  }

  function handlePaneRowSelection(pane, idx, ev) {
    const { entries, selected, last } = paneState(pane);
    const entry = entries[idx];
    if (!entry) return;
    const toggle = !!(ev && (ev.metaKey || ev.ctrlKey));
    if (ev && ev.shiftKey) {
      const next = toggle ? new Set(selected) : new Set();
      if (last < 0 || last >= entries.length) next.add(entry.path);
      else for (let i = Math.min(last, idx); i <= Math.max(last, idx); i++) next.add(entries[i].path);
      setSelection(pane, next);
    } else if (toggle) {
      const next = new Set(selected);
      if (next.has(entry.path)) next.delete(entry.path);
      else next.add(entry.path);
      setSelection(pane, next, idx);
    } else {
      setSelection(pane, new Set([entry.path]), idx);
    }
    renderPane(pane);
  }

  function activateRow(pane, idx) {
    const entry = paneState(pane).entries[idx];
    if (!entry) return;
    if (!entry.transferable) return void setStatus(skippedText(1));
    if (entry.is_dir) {
      if (pane === "local") loadLocalDir(entry.path);
      else loadRemoteDir(entry.path);
    } else transferEntries(pane, [entry]);
  }

  function transferEntries(pane, all) {
    const entries = movable(all);
    if (entries.length === 0) return;
    if (pane === "local") triggerBatchUpload(entries.map((e) => e.path), "");
    else triggerBatchDownload(entries.map((e) => ({ path: e.path, is_dir: e.is_dir, size: e.size })), "", "");
  }

  const selectedEntries = (pane) => {
    const { entries, selected } = paneState(pane);
    return entries.filter((e) => selected.has(e.path));
  };

  // ---- batch transfers ----

  function reportBatch(verb, summary, place) {
    const s = isObject(summary) ? summary : {};
    const ok = num(s.succeeded);
    const failed = num(s.failed);
    if (failed === 0) {
      const message = verb + "完成：" + ok + " 个文件（" + P.formatBytes(num(s.total_bytes)) + "）→ " + place;
      setStatus(message + " · BLAKE3 校验通过");
      showToast(message, false);
    } else {
      const text = verb + "完成：成功 " + ok + "，失败 " + failed;
      setStatus(text);
      showToast(text, true);
    }
  }

  async function triggerBatchUpload(paths, remoteDir) {
    const list = (Array.isArray(paths) ? paths : []).filter((p) => typeof p === "string" && p !== "");
    if (!hasSession() || list.length === 0) return;
    const folder = String(remoteDir == null ? "" : remoteDir).trim() || effectiveRemoteUploadDir();
    setStatus("正在压缩并上传 " + list.length + " 项 → " + folder + " ...");
    try {
      reportBatch("上传", await ipc.remoteUploadPaths(vp.sessionId, list, folder), folder);
      if (vp.remoteLoaded) loadRemoteDir(vp.remoteDir);
    } catch (err) {
      const text = "上传失败: " + errorText(err);
      setStatus(text);
      showToast(text, true);
    }
  }

  async function triggerBatchDownload(items, localDir, shortName) {
    const list = asList(items).filter((i) => typeof i.path === "string" && i.path !== "");
    if (!hasSession() || list.length === 0) return;
    const folder = String(localDir == null ? "" : localDir).trim() || effectiveLocalDownloadDir();
    const name = textOr(shortName, "") || folder;
    setStatus("正在下载 " + list.length + " 项 → " + name + " ...");
    try {
      const specs = list.map((i) => ({ path: i.path, is_dir: i.is_dir === true, size: num(i.size) }));
      reportBatch("下载", await ipc.remoteDownloadItems(vp.sessionId, specs, folder), name);
      if (vp.localLoaded) loadLocalDir(vp.localDir);
    } catch (err) {
      const text = "下载失败: " + errorText(err);
      setStatus(text);
      showToast(text, true);
    }
  }

  async function createLocalFolder() {
    const answer = window.prompt("新建本机文件夹名称：");
    const name = typeof answer === "string" ? answer.trim() : "";
    if (!name) return;
    const parent = effectiveLocalDownloadDir();
    try {
      await ipc.localCreateDir(parent, name);
      await loadLocalDir(vp.localDir || parent);
      showToast("已创建本机文件夹：" + name, false);
    } catch (err) {
      showToast("新建文件夹失败: " + errorText(err), true);
    }
  }

  async function revealLocal(path, prefix) {
    try {
      await ipc.revealLocalPath(path);
    } catch (err) {
      showToast(prefix + errorText(err), true);
    }
  }

  // ---- drop visuals ----

  function overlayEl() {
    let el = $("fxDropOverlay");
    if (el) return el;
    const stage = $("vpStage") || $("viewportOverlay");
    if (!stage) return null;
    el = document.createElement("div");
    el.id = "fxDropOverlay";
    el.className = "fx-drop-overlay";
    el.hidden = true;
    el.innerHTML = '<div class="fx-drop-card"><div class="fx-drop-title"></div><div class="fx-drop-folder"></div><div class="fx-drop-chips"></div></div>';
    stage.appendChild(el);
    return el;
  }

  function showCanvasDropOverlay(title, folder, items) {
    const el = overlayEl();
    if (!el) return;
    el.querySelector(".fx-drop-title").textContent = title;
    el.querySelector(".fx-drop-folder").textContent = "目标远端目录：" + folder;
    const list = Array.isArray(items) ? items : [];
    const chips = list.slice(0, CHIP_LIMIT).map((i) => {
      const size = !i.is_dir && num(i.size) > 0 ? " (" + P.formatBytes(num(i.size)) + ")" : "";
      return '<span class="fx-drop-chip">' + P.icon(i.is_dir ? "folder" : "file") + escapeHtml(textOr(i.name, baseName(i.path)) + size) + "</span>";
    });
    if (list.length > CHIP_LIMIT) chips.push('<span class="fx-drop-chip">+' + (list.length - CHIP_LIMIT) + " 项</span>");
    P.setHtmlIfChanged(el.querySelector(".fx-drop-chips"), chips.join(""));
    el.hidden = false;
  }

  function bannerEl() {
    let el = $("fxDragOutBanner");
    if (el) return el;
    el = document.createElement("div");
    el.id = "fxDragOutBanner";
    el.className = "fx-dragout-banner";
    el.setAttribute("role", "status");
    el.hidden = true;
    el.innerHTML = P.icon("monitor") + "<span>拖出窗口释放将自动下载到本机桌面 · 按 Esc 取消</span>";
    document.body.appendChild(el);
    return el;
  }

  function setPaneHint(pane, text, iconName) {
    const el = q("[data-fx=" + pane + "-hint]");
    if (el) P.setHtmlIfChanged(el, (iconName ? P.icon(iconName) : "") + escapeHtml(text));
  }

  function clearDropVisuals() {
    const overlay = $("fxDropOverlay");
    if (overlay) overlay.hidden = true;
    const banner = $("fxDragOutBanner");
    if (banner) banner.hidden = true;
    if (root) {
      root.querySelectorAll(".fx-drop-target").forEach((e) => e.classList.remove("fx-drop-target"));
      root.querySelectorAll(".fx-pane.fx-ready, .fx-pane.fx-hover").forEach((e) => e.classList.remove("fx-ready", "fx-hover"));
      const strip = q("[data-fx=quickdrop]");
      if (strip) strip.classList.remove("lit");
    }
    setPaneHint("local", "⬇ 松开即可下载到此本机目录");
    setPaneHint("remote", "⬆ 松开即可上传到此远端目录");
  }

  // What is under a window point: a pane, one of its rows (with its entry), a quick-drop chip or
  // the picture.
  function hitAt(x, y) {
    const el = document.elementFromPoint(x, y);
    if (!(el instanceof Element)) return {};
    const quick = root && root.contains(el) ? el.closest("[data-quick]") : null;
    if (quick) return { quick };
    const paneEl = root && root.contains(el) ? el.closest(".fx-pane") : null;
    if (paneEl) {
      const pane = paneEl.dataset.pane;
      const row = el.closest(".fx-row");
      const entry = row ? paneState(pane).entries[Number(row.dataset.idx)] : null;
      return { pane, paneEl, row, entry };
    }
    const stage = $("vpStage");
    if (stage && stage.contains(el) && vp.open) return { canvas: true };
    return {};
  }

  const isOutside = (x, y) => x <= EDGE_PX || y <= EDGE_PX || x >= window.innerWidth - EDGE_PX || y >= window.innerHeight - EDGE_PX;
  const paneEl = (pane) => q(".fx-pane[data-pane=" + pane + "]");
  const QUICK = { desktop: "本机桌面", downloads: "本机下载", documents: "本机文档" };

  function evaluatePointerDropTarget(x, y) {
    clearDropVisuals();
    const d = vp.pointerDrag;
    if (d.sourcePane === "local") {
      const ready = paneEl("remote");
      if (ready) ready.classList.add("fx-ready");
      if (isOutside(x, y)) return null;
      const hit = hitAt(x, y);
      if (hit.pane === "remote" && hit.entry && hit.entry.is_dir) {
        hit.row.classList.add("fx-drop-target");
        setPaneHint("remote", "⬆ 松开上传到远端文件夹：" + hit.entry.name);
        return { kind: "upload", folder: hit.entry.path, label: "上传到远端文件夹：" + hit.entry.name };
      }
      if (hit.pane === "remote") {
        const folder = effectiveRemoteUploadDir();
        hit.paneEl.classList.add("fx-hover");
        setPaneHint("remote", "⬆ 松开上传到远端目录：" + folder);
        return { kind: "upload", folder, label: "上传到远端：" + folder };
      }
      if (hit.canvas) {
        showCanvasDropOverlay("松开即可上传 " + d.items.length + " 个项目到远端桌面", REMOTE_DESKTOP, d.items);
        return { kind: "upload", folder: REMOTE_DESKTOP, label: "上传到远端桌面 (~/Desktop)" };
      }
      return null;
    }
    const ready = paneEl("local");
    if (ready) ready.classList.add("fx-ready");
    const strip = q("[data-fx=quickdrop]");
    if (strip) strip.classList.add("lit");
    if (isOutside(x, y)) {
      bannerEl().hidden = false;
      return { kind: "download", folder: localShortcutDir("desktop"), label: "拖出窗口释放 → 下载到本机桌面", shortName: "本机桌面" };
    }
    const hit = hitAt(x, y);
    if (hit.quick) {
      const kind = hit.quick.dataset.quick;
      const name = QUICK[kind] || kind;
      hit.quick.classList.add("fx-drop-target");
      return { kind: "download", folder: localShortcutDir(kind), label: "下载到 " + name, shortName: name };
    }
    if (hit.pane === "local" && hit.entry && hit.entry.is_dir) {
      hit.row.classList.add("fx-drop-target");
      setPaneHint("local", "⬇ 松开下载到本机文件夹：" + hit.entry.name);
      return { kind: "download", folder: hit.entry.path, label: "下载到本机文件夹：" + hit.entry.name, shortName: hit.entry.name };
    }
    if (hit.pane === "local") {
      const folder = effectiveLocalDownloadDir();
      hit.paneEl.classList.add("fx-hover");
      setPaneHint("local", "⬇ 松开下载到本机目录：" + folder);
      return { kind: "download", folder, label: "下载到本机：" + folder, shortName: folder };
    }
    return null;
  }

  function ghostEl() {
    let el = $("fxGhost");
    if (el) return el;
    el = document.createElement("div");
    el.id = "fxGhost";
    el.className = "fx-ghost";
    el.setAttribute("aria-hidden", "true");
    el.innerHTML = '<div class="fx-ghost-title"></div><div class="fx-ghost-sub"></div>';
    el.hidden = true;
    document.body.appendChild(el);
    return el;
  }

  function updateDragGhost(x, y) {
    const d = vp.pointerDrag;
    const el = ghostEl();
    const first = d.items[0] || {};
    const title = d.items.length > 1 ? first.name + " 等 " + d.items.length + " 项" : first.name;
    P.setHtmlIfChanged(el.querySelector(".fx-ghost-title"),
      P.icon(d.items.length > 1 ? "files" : first.is_dir ? "folder" : "file") + escapeHtml(title));
    const t = d.dropTarget;
    el.querySelector(".fx-ghost-sub").textContent = t
      ? (t.kind === "download" ? "⬇ " : "⬆ ") + t.label
      : d.sourcePane === "remote"
        ? "拖至左侧本机窗格 / 快捷目标释放下载（Esc 取消）"
        : "拖至右侧远端窗格或远控桌面释放上传（Esc 取消）";
    el.hidden = false;
    const w = el.offsetWidth;
    const h = el.offsetHeight;
    const left = Math.max(8, Math.min(x + 14, window.innerWidth - 24 - w));
    const top = Math.max(8, Math.min(y + 14, window.innerHeight - 24 - h));
    el.style.transform = "translate(" + left + "px," + top + "px)";
  }

  // ---- pointer drags between the panes ----

  function onPointerDown(e) {
    if (e.button !== 0 || !hasSession()) return;
    const t = e.target instanceof Element ? e.target : null;
    if (!t || t.closest("button, input, a, select, textarea")) return;
    const row = t.closest(".fx-row");
    const pane = row ? row.closest(".fx-pane") : null;
    if (!row || !pane) return;
    const idx = Number(row.dataset.idx);
    const entry = paneState(pane.dataset.pane).entries[idx];
    if (!entry) return;
    vp.pointerDrag = Object.assign(idleDrag(vp.pointerDrag.suppressClickUntil), {
      tracking: true, pointerId: e.pointerId, sourcePane: pane.dataset.pane, startX: e.clientX, startY: e.clientY,
      seedIdx: idx, seedPath: entry.path, captureEl: row.closest(".fx-list"),
    });
  }

  function beginDrag(d) {
    d.active = true;
    try {
      d.captureEl.setPointerCapture(d.pointerId);
    } catch (_) {
      // A pointer that is already gone: the drag goes on without capture.
    }
    const pane = d.sourcePane;
    const { entries, selected } = paneState(pane);
    if (selected.has(d.seedPath) && selected.size > 1) {
      d.items = entries.filter((e) => selected.has(e.path));
    } else {
      const seed = entries[d.seedIdx];
      d.items = seed ? [seed] : [];
      setSelection(pane, new Set(seed ? [seed.path] : []), d.seedIdx);
      renderPane(pane);
    }
    const dragged = new Set(d.items.map((i) => i.path));
    const list = q("[data-fx=" + pane + "-list]");
    if (list) {
      list.querySelectorAll(".fx-row").forEach((r) => {
        const e = entries[Number(r.dataset.idx)];
        if (e && dragged.has(e.path)) r.classList.add("fx-dragging");
      });
    }
    document.body.classList.add("fx-drag-active");
  }

  function onPointerMove(e) {
    const d = vp.pointerDrag;
    if (!d.tracking || e.pointerId !== d.pointerId) return;
    if (!d.active) {
      if (Math.hypot(e.clientX - d.startX, e.clientY - d.startY) < DRAG_THRESHOLD_PX) return;
      beginDrag(d);
    }
    e.preventDefault();
    d.dropTarget = evaluatePointerDropTarget(e.clientX, e.clientY);
    updateDragGhost(e.clientX, e.clientY);
  }

  function endDrag(suppress) {
    const d = vp.pointerDrag;
    if (d.captureEl && d.pointerId !== null) {
      try {
        if (d.captureEl.hasPointerCapture(d.pointerId)) d.captureEl.releasePointerCapture(d.pointerId);
      } catch (_) {
        // Released already.
      }
    }
    vp.pointerDrag = idleDrag(suppress ? now() + CLICK_SUPPRESS_MS : d.suppressClickUntil);
    const ghost = $("fxGhost");
    if (ghost) ghost.hidden = true;
    document.body.classList.remove("fx-drag-active");
    if (root) root.querySelectorAll(".fx-dragging").forEach((r) => r.classList.remove("fx-dragging"));
    clearDropVisuals();
  }

  function onPointerUp(e) {
    const d = vp.pointerDrag;
    if (!d.tracking || e.pointerId !== d.pointerId) return;
    if (!d.active) {
      endDrag(false);
      return;
    }
    const target = d.dropTarget;
    const items = movable(d.items);
    endDrag(true);
    if (!target || items.length === 0) return;
    if (target.kind === "upload") triggerBatchUpload(items.map((i) => i.path), target.folder);
    else triggerBatchDownload(items.map((i) => ({ path: i.path, is_dir: i.is_dir, size: i.size })), target.folder, target.shortName);
  }

  function cancelActivePointerDrag() {
    if (vp.pointerDrag.tracking) endDrag(vp.pointerDrag.active);
  }

  // ---- drags from the operating system ----

  function resolveOsDropTarget(x, y) {
    const shown = filesTabShown();
    if (shown) {
      const hit = hitAt(x, y);
      if (hit.pane === "remote" && hit.entry && hit.entry.is_dir) return { kind: "upload", folder: hit.entry.path, name: hit.entry.name, row: hit.row };
      if (hit.pane === "remote") return { kind: "upload", folder: effectiveRemoteUploadDir(), paneEl: hit.paneEl };
      if (hit.pane === "local") return { kind: "local", paneEl: hit.paneEl };
    }
    const folder = shown && String(vp.remoteDir || "").trim() ? String(vp.remoteDir).trim() : REMOTE_DESKTOP;
    return { kind: "canvas", folder };
  }

  function osItems(paths, items) {
    const meta = asList(items);
    return meta.length ? meta : paths.map((p) => ({ path: p, name: baseName(p), is_dir: false, size: 0 }));
  }

  function renderOsDragHoverAt(x, y) {
    clearDropVisuals();
    if (!viewportOnSession()) return;
    const d = vp.osDrag;
    const n = Math.max(d.items.length, d.paths.length);
    const t = resolveOsDropTarget(x, y);
    if (t.kind === "upload" && t.row) {
      t.row.classList.add("fx-drop-target");
      setPaneHint("remote", "⬆ 松开上传 " + n + " 项至远端文件夹：" + t.name);
    } else if (t.kind === "upload") {
      t.paneEl.classList.add("fx-hover");
      setPaneHint("remote", "⬆ 松开上传 " + n + " 项至远端目录：" + t.folder);
    } else if (t.kind === "local") {
      t.paneEl.classList.add("fx-hover");
      setPaneHint("local", "松开即可在本机窗格定位此目录", "folder-open");
    } else {
      showCanvasDropOverlay("松开即可上传 " + Math.max(1, n) + " 个本地项目到远端", t.folder, osItems(d.paths, d.items));
    }
  }

  function forgetOsDrag() {
    vp.osDrag = { active: false, paths: [], items: [] };
    clearDropVisuals();
  }

  function handleOsDragEvent(payload) {
    if (!isObject(payload)) return;
    const x = Number(payload.x);
    const y = Number(payload.y);
    const paths = Array.isArray(payload.paths) ? payload.paths.filter((p) => typeof p === "string" && p !== "") : [];
    const at = Number.isFinite(x) && Number.isFinite(y);
    if (payload.kind === "enter") {
      vp.osDrag = { active: true, paths, items: asList(payload.items) };
      if (at) renderOsDragHoverAt(x, y);
    } else if (payload.kind === "over") {
      if (at) renderOsDragHoverAt(x, y);
    } else if (payload.kind === "leave") {
      forgetOsDrag();
    } else if (payload.kind === "drop") {
      const dropped = paths.length ? paths : vp.osDrag.paths;
      const target = viewportOnSession() && at ? resolveOsDropTarget(x, y) : viewportOnSession() ? { kind: "canvas", folder: REMOTE_DESKTOP } : null;
      forgetOsDrag();
      if (dropped.length === 0) return;
      if (!target) {
        showToast("请先连接到远端设备，再将文件或文件夹拖入窗口上传", true);
        return;
      }
      if (target.kind === "local") {
        loadLocalDir(dropped[0]);
        showToast("已定位本机目录：" + dropped[0], false);
        return;
      }
      triggerBatchUpload(dropped, target.folder || REMOTE_DESKTOP);
    }
  }

  function clearOsDragHighlights() {
    forgetOsDrag();
  }

  // ---- mounting ----

  const LOCAL_CHIPS = [["desktop", "桌面"], ["downloads", "下载"], ["documents", "文档"], ["home", "主目录"], ["root", "根/盘符"]];
  const REMOTE_CHIPS = [["home", "主目录"], ["desktop", "桌面"], ["downloads", "下载"], ["root", "根/盘符"]];
  const chipsMarkup = (pane, chips) =>
    chips.map(([k, l]) => '<button type="button" class="fx-chip" data-fx-shortcut="' + pane + ":" + k + '">' + l + "</button>").join("");

  function paneMarkup(pane) {
    const local = pane === "local";
    return (
      '<section class="fx-pane" data-pane="' + pane + '" aria-label="' + (local ? "本机文件" : "远端文件") + '">' +
      '<header class="fx-pane-head"><span class="badge">' + (local ? "本机" : "远端") + '</span><span class="fx-count" data-fx="' + pane + '-count">0 项</span><span class="fx-spacer"></span>' +
      (local
        ? '<button type="button" class="fx-mini" data-fx="local-new">+ 新建</button><button type="button" class="fx-mini" data-fx="local-open">打开目录</button>'
        : "") +
      '<button type="button" class="fx-mini" data-fx="' + pane + '-reload" aria-label="刷新" title="刷新">↻</button>' +
      '<button type="button" class="fx-mini fx-primary" data-fx="' + pane + '-batch" disabled>' + (local ? "↑ 上传" : "↓ 下载") + "</button></header>" +
      '<div class="fx-chips">' + chipsMarkup(pane, local ? LOCAL_CHIPS : REMOTE_CHIPS) + "</div>" +
      '<form class="fx-path" data-fx="' + pane + '-form"><input type="text" data-fx="' + pane + '-path" aria-label="' + (local ? "本机路径" : "远端路径") +
      '" autocomplete="off" spellcheck="false"><button type="submit" class="fx-mini">前往</button><button type="button" class="fx-mini" data-fx="' + pane + '-up">上级</button>' +
      (local ? "" : '<button type="button" class="fx-mini" data-fx="remote-root">根</button>') + "</form>" +
      '<div class="fx-list" role="list" data-fx="' + pane + '-list"></div>' +
      '<div class="fx-drop-hint" data-fx="' + pane + '-hint">' + (local ? "⬇ 松开即可下载到此本机目录" : "⬆ 松开即可上传到此远端目录") + "</div></section>"
    );
  }

  const TEMPLATE =
    '<div class="fx-tab"><div class="fx-panes">' + paneMarkup("local") + paneMarkup("remote") + "</div>" +
    '<div class="fx-quickdrop" data-fx="quickdrop"><span class="muted">快捷下载到：</span>' +
    '<span class="fx-chip" data-quick="desktop">本机桌面</span><span class="fx-chip" data-quick="downloads">本机下载</span><span class="fx-chip" data-quick="documents">本机文档</span></div>' +
    '<section class="fx-queue"><header class="fx-queue-head"><span>传输队列</span><span class="muted" data-fx="queue-summary"></span><span class="fx-spacer"></span>' +
    '<button type="button" class="fx-mini" data-fx="queue-clear">清空已完成</button></header><div class="fx-queue-list" role="list" data-fx="queue-list"></div></section>' +
    '<div class="fx-status muted" role="status" data-fx="status"></div></div>';

  function onClick(e) {
    const t = e.target instanceof Element ? e.target : null;
    if (!t) return;
    const shortcut = t.closest("[data-fx-shortcut]");
    if (shortcut) {
      const [pane, kind] = shortcut.dataset.fxShortcut.split(":");
      if (pane === "local") loadLocalDir(localShortcutDir(kind));
      else loadRemoteDir(remoteShortcutDir(kind));
      return;
    }
    const reveal = t.closest("[data-fx-reveal]");
    if (reveal) {
      const r = vp.transfers[Number(reveal.dataset.fxReveal)];
      if (r && r.targetPath) revealLocal(r.targetPath, "定位文件失败: ");
      return;
    }
    const named = t.closest("[data-fx]");
    const action = named ? named.dataset.fx : "";
    if (action === "local-new") return void createLocalFolder();
    if (action === "local-open") return void revealLocal(effectiveLocalDownloadDir(), "打开本机目录失败: ");
    if (action === "local-reload") return void loadLocalDir(vp.localDir);
    if (action === "remote-reload") return void loadRemoteDir(vp.remoteDir);
    if (action === "local-up") return void loadLocalDir(parentDirPath(vp.localDir));
    if (action === "remote-up") return void loadRemoteDir(parentDirPath(vp.remoteDir));
    if (action === "remote-root") return void loadRemoteDir("");
    if (action === "local-batch") return void transferEntries("local", selectedEntries("local"));
    if (action === "remote-batch") return void transferEntries("remote", selectedEntries("remote"));
    if (action === "queue-clear") return void clearFinishedTransfers();
    const row = t.closest(".fx-row");
    const pane = row ? row.closest(".fx-pane") : null;
    if (!row || !pane) return;
    const idx = Number(row.dataset.idx);
    const act = t.closest("[data-fx-act]");
    if (act) {
      const entry = paneState(pane.dataset.pane).entries[idx];
      if (!entry) return;
      if (act.dataset.fxAct === "enter") activateRow(pane.dataset.pane, idx);
      else transferEntries(pane.dataset.pane, [entry]);
      return;
    }
    if (now() < vp.pointerDrag.suppressClickUntil) return;
    handlePaneRowSelection(pane.dataset.pane, idx, e);
  }

  function onDoubleClick(e) {
    const t = e.target instanceof Element ? e.target : null;
    if (!t || t.closest("button, input")) return;
    const row = t.closest(".fx-row");
    const pane = row ? row.closest(".fx-pane") : null;
    if (row && pane && now() >= vp.pointerDrag.suppressClickUntil) activateRow(pane.dataset.pane, Number(row.dataset.idx));
  }

  // A focused row: Space selects it as a click would (with the same modifiers), Enter opens or
  // transfers it as a double click would.
  function onKeyDown(e) {
    const t = e.target instanceof Element ? e.target : null;
    const row = t && t.classList.contains("fx-row") ? t : null;
    const pane = row ? row.closest(".fx-pane") : null;
    if (!row || !pane) return;
    if (e.key === " ") {
      e.preventDefault();
      handlePaneRowSelection(pane.dataset.pane, Number(row.dataset.idx), e);
      const again = q("[data-fx=" + pane.dataset.pane + "-list] .fx-row[data-idx='" + row.dataset.idx + "']");
      if (again) again.focus();
    } else if (e.key === "Enter") {
      e.preventDefault();
      activateRow(pane.dataset.pane, Number(row.dataset.idx));
    }
  }

  function callHook(name) {
    if (typeof hooks[name] !== "function") return;
    try {
      hooks[name]();
    } catch (err) {
      console.error("[files] " + name + " failed", err);
    }
  }

  // `container`: where the tab is drawn; `opts`: {isShown(), openFilesTab()} from the drawer
  // that holds it.
  function mountFileTab(container, opts) {
    if (!(container instanceof Element)) return;
    if (root && root !== container) root.innerHTML = "";
    root = container;
    hooks = isObject(opts) ? opts : {};
    container.innerHTML = TEMPLATE;
    if (!container.dataset.fxBound) {
      container.dataset.fxBound = "1";
      container.addEventListener("click", onClick);
      container.addEventListener("dblclick", onDoubleClick);
      container.addEventListener("keydown", onKeyDown);
      container.addEventListener("pointerdown", onPointerDown);
      container.addEventListener("submit", (e) => {
        e.preventDefault();
        const form = e.target instanceof Element ? e.target.dataset.fx : "";
        if (form === "local-form") loadLocalDir(q("[data-fx=local-path]").value);
        else if (form === "remote-form") loadRemoteDir(q("[data-fx=remote-path]").value);
      });
    }
    const lf = q("[data-fx=local-path]");
    if (lf) lf.value = vp.localDir;
    const rf = q("[data-fx=remote-path]");
    if (rf) rf.value = vp.remoteDir;
    renderLocalFiles();
    renderRemoteFiles();
    renderTransferQueueNow();
  }

  // Row drags follow the pointer wherever it goes; Escape and a lost focus end them.
  document.addEventListener("pointermove", onPointerMove);
  document.addEventListener("pointerup", onPointerUp);
  document.addEventListener("pointercancel", (e) => {
    if (vp.pointerDrag.tracking && e.pointerId === vp.pointerDrag.pointerId) endDrag(vp.pointerDrag.active);
  });
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && vp.pointerDrag.tracking) {
      e.preventDefault();
      e.stopPropagation();
      endDrag(vp.pointerDrag.active);
    }
  }, true);
  window.addEventListener("blur", cancelActivePointerDrag);
  // A file dropped anywhere never replaces the page: the shell reports OS drops as events.
  for (const name of ["dragover", "drop"]) document.addEventListener(name, (e) => e.preventDefault());

  T.attachFileTab({ query: q, isShown: filesTabShown, openFilesTab: () => callHook("openFilesTab") });

  const api = {
    mountFileTab,
    ensureFileWorkbenchLoaded,
    resetRemotePane,
    loadLocalDir,
    loadRemoteDir,
    parentDirPath,
    localShortcutDir,
    remoteShortcutDir,
    effectiveLocalDownloadDir,
    effectiveRemoteUploadDir,
    handlePaneRowSelection,
    triggerBatchUpload,
    triggerBatchDownload,
    handleFileTransferEvent,
    handleOsDragEvent,
    cancelActivePointerDrag,
    clearOsDragHighlights,
    renderTransferQueue: renderTransferQueueNow,
    formatSpeed,
  };
  window.TarnwickFiles = Object.freeze(api);
  P.registerScreens({
    mountFileTab, ensureFileWorkbenchLoaded, resetRemotePane, handleFileTransferEvent, handleOsDragEvent, cancelActivePointerDrag,
    clearOsDragHighlights,
    renderTransferQueue: renderTransferQueueNow,
  });
})();
