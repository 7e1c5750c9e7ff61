// The remote viewport: the host's newest picture pulled on frame-ready, decoded off the main work
// and drawn letterboxed into the canvas; the host's cursor; the toolbar (its connection statistics
// are stats.js). Local mouse, wheel and keys, and where the focus goes, are viewport-input.js. It registers its entry points
// with the page shell and reaches the tools drawer through the drawer's own registration.
(function () {
  "use strict";

  const P = window.TarnwickPage;
  const ipc = window.KeloIPC;
  const state = P.state;
  const vp = state.vp;
  const $ = (id) => document.getElementById(id);

  const S = window.TarnwickStats;
  const I = window.TarnwickViewportInput;
  const { isObject, textOr, finiteOr } = P;
  const { isControl, isHeadless, canForwardInput, sameSession, releaseHeldKeys, dropPendingPointerInput } = I;
  const { focusCanvas, focusPicture, coverPage, restoreFocus } = I;
  const { renderTelemetry, toggleStatsPopover, closeStatsPopover } = S;
  const num = (v) => finiteOr(v, null);
  const clamp01 = (v) => Math.min(1, Math.max(0, v));

  const LETTERBOX = "#05090e";
  const MAX_DECODES = 2;
  const TICK_BEFORE_EVENTS_MS = 25;
  const TICK_WITH_EVENTS_MS = 120;
  const CURSOR_SHAPES = {
    1: "default", 2: "text", 3: "pointer", 4: "ew-resize", 5: "ns-resize",
    6: "nwse-resize", 7: "nesw-resize", 8: "progress", 9: "crosshair",
  };
  const QUALITY_PRESETS = ["balanced60", "smooth60", "lossless_text444", "ultra120"];
  const TOOLS = {
    terminal: {
      button: "vpToolTerminal",
      on: "打开或关闭远程终端",
      off: "当前「{mode}」模式未授权远程终端（请使用远程控制或远程终端模式连接）",
      open: "打开远程终端",
    },
    files: {
      button: "vpToolFiles",
      on: "打开或关闭远端文件浏览器",
      off: "当前「{mode}」模式未授权文件传输（请使用远程控制、远程终端或文件传输模式连接）",
      open: "打开文件传输",
    },
    forward: {
      button: "vpToolForward",
      on: "打开或关闭 TCP 端口映射 (-L)",
      off: "当前「{mode}」模式未授权端口映射（请使用远程控制、远程终端或端口映射模式连接）",
      open: "打开端口映射",
    },
  };

  Object.assign(vp, {
    canvasEl: null,
    canvasCtx: null,
    canvasRect: { left: 0, top: 0 },
    canvasCssWidth: 1,
    canvasCssHeight: 1,
    lastDrawGeom: null,
    videoRect: null,
    lastBitmap: null,
    remoteCursor: null,
    pendingMove: null,
    pendingWheel: null,
    pointerFlushTimer: 0,
  });

  // The tools drawer, once its script registered; every call is optional until then.
  let drawerImpl = null;
  function drawer(fn, ...args) {
    if (!drawerImpl || typeof drawerImpl[fn] !== "function") return undefined;
    try {
      return drawerImpl[fn](...args);
    } catch (err) {
      console.error("[viewport] drawer " + fn + " failed", err);
      return undefined;
    }
  }

  const isVideo = () => P.isVideoSession(vp.snapshot);

  // ---- canvas ----

  function canvasContext() {
    if (vp.canvasCtx) return vp.canvasCtx;
    const canvas = vp.canvasEl;
    let ctx = null;
    try {
      ctx = canvas.getContext("2d", { alpha: false, desynchronized: true });
    } catch (_) {
      ctx = null;
    }
    vp.canvasCtx = ctx || canvas.getContext("2d");
    return vp.canvasCtx;
  }

  function paintLetterbox() {
    const canvas = vp.canvasEl;
    if (canvas.width <= 1 && canvas.height <= 1) return;
    const ctx = canvasContext();
    ctx.fillStyle = LETTERBOX;
    ctx.fillRect(0, 0, canvas.width, canvas.height);
  }

  function computeVideoRect() {
    const g = vp.lastDrawGeom;
    if (!g) {
      vp.videoRect = null;
      return;
    }
    const ratio = vp.canvasEl.width / Math.max(1, vp.canvasCssWidth);
    vp.videoRect = { x: g.dx / ratio, y: g.dy / ratio, w: g.dw / ratio, h: g.dh / ratio };
  }

  function resizeCanvasToWrap() {
    const canvas = vp.canvasEl;
    const area = $("vpStage");
    if (!canvas || !area) return;
    const rect = area.getBoundingClientRect();
    const cssW = Math.max(1, rect.width);
    const cssH = Math.max(1, rect.height);
    const ratio = Math.min(2, window.devicePixelRatio || 1);
    const backW = Math.max(1, Math.floor(cssW * ratio));
    const backH = Math.max(1, Math.floor(cssH * ratio));
    canvas.style.width = cssW + "px";
    canvas.style.height = cssH + "px";
    vp.canvasCssWidth = cssW;
    vp.canvasCssHeight = cssH;
    vp.canvasRect = { left: rect.left, top: rect.top };
    if (canvas.width !== backW || canvas.height !== backH) {
      canvas.width = backW;
      canvas.height = backH;
      vp.lastDrawGeom = null;
      vp.videoRect = null;
      if (vp.open && vp.lastBitmap) drawBitmapToCanvas(vp.lastBitmap);
      else paintLetterbox();
    } else {
      computeVideoRect();
    }
  }

  function drawBitmapToCanvas(bitmap) {
    const canvas = vp.canvasEl;
    if (!canvas || !bitmap) return;
    if (canvas.width <= 1 && canvas.height <= 1) resizeCanvasToWrap();
    const bw = bitmap.width;
    const bh = bitmap.height;
    if (!(bw > 0 && bh > 0)) return;
    const ctx = canvasContext();
    const cw = canvas.width;
    const ch = canvas.height;
    const scale = Math.min(cw / bw, ch / bh);
    const dw = Math.round(bw * scale);
    const dh = Math.round(bh * scale);
    const dx = Math.floor((cw - dw) / 2);
    const dy = Math.floor((ch - dh) / 2);
    const g = vp.lastDrawGeom;
    if (!g || g.cw !== cw || g.ch !== ch || g.dx !== dx || g.dy !== dy || g.dw !== dw || g.dh !== dh) {
      ctx.fillStyle = LETTERBOX;
      if (dy > 0) ctx.fillRect(0, 0, cw, dy);
      if (ch - dy - dh > 0) ctx.fillRect(0, dy + dh, cw, ch - dy - dh);
      if (dx > 0) ctx.fillRect(0, dy, dx, dh);
      if (cw - dx - dw > 0) ctx.fillRect(dx + dw, dy, cw - dx - dw, dh);
      vp.lastDrawGeom = { cw, ch, dx, dy, dw, dh };
      computeVideoRect();
    }
    ctx.imageSmoothingEnabled = true;
    ctx.imageSmoothingQuality = "medium";
    ctx.drawImage(bitmap, dx, dy, dw, dh);
    if (isObject(vp.snapshot) && vp.snapshot.mode === "view") drawRemoteCursorOverlay(ctx);
  }

  // View sessions show the host's cursor painted into the picture.
  function drawRemoteCursorOverlay(ctx) {
    const c = vp.remoteCursor;
    const g = vp.lastDrawGeom;
    if (!c || !c.visible || !g) return;
    const scale = Math.max(1, vp.canvasEl.width / Math.max(1, vp.canvasCssWidth));
    ctx.save();
    ctx.beginPath();
    ctx.rect(g.dx, g.dy, g.dw, g.dh);
    ctx.clip();
    ctx.translate(g.dx + c.norm_x * g.dw, g.dy + c.norm_y * g.dh);
    ctx.scale(scale, scale);
    ctx.lineJoin = "round";
    if (c.cursor_id === 9) {
      ctx.beginPath();
      ctx.moveTo(-8, 0);
      ctx.lineTo(8, 0);
      ctx.moveTo(0, -8);
      ctx.lineTo(0, 8);
      ctx.strokeStyle = "#0b1219";
      ctx.lineWidth = 3;
      ctx.stroke();
      ctx.strokeStyle = "#48f2e2";
      ctx.lineWidth = 1.5;
      ctx.stroke();
    } else {
      ctx.beginPath();
      ctx.moveTo(0, 0);
      ctx.lineTo(0, 16.5);
      ctx.lineTo(4.4, 12.6);
      ctx.lineTo(7.4, 19.2);
      ctx.lineTo(9.9, 18.0);
      ctx.lineTo(6.9, 11.4);
      ctx.lineTo(12.2, 11.4);
      ctx.closePath();
      ctx.fillStyle = "#ffffff";
      ctx.fill();
      ctx.strokeStyle = "#0b1219";
      ctx.lineWidth = 1.6;
      ctx.stroke();
    }
    ctx.restore();
  }

  function releasePicture() {
    if (vp.lastBitmap && typeof vp.lastBitmap.close === "function") vp.lastBitmap.close();
    vp.lastBitmap = null;
  }

  // ---- frames ----

  // A poll reply is a frame only when it is longer than the 12-byte header: the id (u64, little
  // endian), 4 bytes not read, then one JPEG picture.
  function parseFrameReply(reply) {
    let bytes = null;
    if (reply instanceof ArrayBuffer) bytes = new Uint8Array(reply);
    else if (ArrayBuffer.isView(reply)) bytes = new Uint8Array(reply.buffer, reply.byteOffset, reply.byteLength);
    else if (Array.isArray(reply) && reply.length > 12) bytes = Uint8Array.from(reply, (b) => Number(b) & 0xff);
    if (!bytes || bytes.length <= 12) return null;
    const view = new DataView(bytes.buffer, bytes.byteOffset, 8);
    const id = view.getUint32(0, true) + view.getUint32(4, true) * 4294967296;
    if (!Number.isSafeInteger(id)) return null;
    return { id, data: bytes.subarray(12) };
  }

  function stopViewportLoop() {
    clearTimeout(vp.pollTimerId);
    vp.pollTimerId = 0;
    if (vp.rafId) cancelAnimationFrame(vp.rafId);
    vp.rafId = 0;
    if (vp.cursorRafId) cancelAnimationFrame(vp.cursorRafId);
    vp.cursorRafId = 0;
  }

  function armTick() {
    vp.pollTimerId = setTimeout(() => {
      vp.pollTimerId = 0;
      if (!vp.open || !vp.sessionId || !isVideo()) return;
      pollAndDrawNextFrame();
      armTick();
    }, vp.eventDrivenFrames ? TICK_WITH_EVENTS_MS : TICK_BEFORE_EVENTS_MS);
  }

  function startViewportLoop() {
    stopViewportLoop();
    pollAndDrawNextFrame();
    armTick();
  }

  function handleFrameReadyEvent(payload) {
    vp.eventDrivenFrames = true;
    if (!isObject(payload) || !vp.open || !isVideo()) return;
    const sid = payload.session_id;
    if (sid !== undefined && sid !== null && !sameSession(sid, vp.sessionId)) return;
    const id = num(payload.frame_id);
    if (id === null || id === 0 || id > vp.lastFrameId) pollAndDrawNextFrame();
  }

  async function pollAndDrawNextFrame() {
    if (!vp.open || !vp.sessionId) return;
    if (vp.fetchingFrame) {
      vp.fetchAgain = true;
      return;
    }
    const sid = vp.sessionId;
    const gen = vp.sessionGen;
    vp.fetchingFrame = true;
    let gotNew = false;
    try {
      const reply = await ipc.pollLatestFrame(sid, vp.lastFrameId);
      if (vp.open && gen === vp.sessionGen && sameSession(sid, vp.sessionId)) {
        const frame = parseFrameReply(reply);
        if (frame && frame.id > vp.lastFrameId) {
          vp.lastFrameId = frame.id;
          gotNew = true;
          enqueueFrameDecode({ sid, gen, id: frame.id, data: frame.data });
        }
      }
    } catch (err) {
      console.debug("[viewport] frame poll failed", err);
    }
    if (gen !== vp.sessionGen) return;
    vp.fetchingFrame = false;
    if (!vp.open || !sameSession(sid, vp.sessionId)) return;
    if (vp.fetchAgain) {
      vp.fetchAgain = false;
      pollAndDrawNextFrame();
    } else if (gotNew && !vp.eventDrivenFrames && !vp.rafId) {
      vp.rafId = requestAnimationFrame(() => {
        vp.rafId = 0;
        pollAndDrawNextFrame();
      });
    }
  }

  const frameIsCurrent = (f) => vp.open && f.gen === vp.sessionGen && sameSession(f.sid, vp.sessionId);

  function enqueueFrameDecode(frame) {
    if (vp.inFlightDecodes >= MAX_DECODES) {
      if (!vp.queuedDecodeFrame || frame.id > vp.queuedDecodeFrame.id) vp.queuedDecodeFrame = frame;
      return;
    }
    decodeFrame(frame);
  }

  async function decodeFrame(frame) {
    vp.inFlightDecodes += 1;
    let bitmap = null;
    try {
      bitmap = await createImageBitmap(new Blob([frame.data], { type: "image/jpeg" }));
    } catch (err) {
      console.debug("[viewport] frame decode failed", err);
    }
    vp.inFlightDecodes = Math.max(0, vp.inFlightDecodes - 1);
    if (bitmap) {
      if (!frameIsCurrent(frame) || frame.id <= vp.lastDrawnFrameId) {
        bitmap.close();
      } else {
        vp.lastDrawnFrameId = frame.id;
        const previous = vp.lastBitmap;
        vp.lastBitmap = bitmap;
        try {
          drawBitmapToCanvas(bitmap);
        } catch (err) {
          console.debug("[viewport] drawing failed", err);
        }
        if (previous && previous !== bitmap) previous.close();
        showWaiting(false);
      }
    }
    const next = vp.queuedDecodeFrame;
    if (next) {
      vp.queuedDecodeFrame = null;
      if (frameIsCurrent(next) && next.id > vp.lastDrawnFrameId) decodeFrame(next);
    }
  }

  // ---- the remote cursor ----

  function applyCursorStyle() {
    const canvas = vp.canvasEl;
    if (!canvas) return;
    const c = vp.remoteCursor;
    let shape = "default";
    if (vp.open && isControl(vp.snapshot) && c) shape = c.visible ? CURSOR_SHAPES[c.cursor_id] || "default" : "none";
    if (canvas.style.cursor !== shape) canvas.style.cursor = shape;
  }

  function handleCursorUpdateEvent(payload) {
    if (!vp.open || !isObject(payload)) return;
    const sid = payload.session_id;
    if (sid !== undefined && sid !== null && !sameSession(sid, vp.sessionId)) return;
    const prev = vp.remoteCursor;
    const norm = (v, old) => (num(v) !== null ? clamp01(v) : old !== undefined ? old : 0);
    const id = num(payload.cursor_id);
    vp.remoteCursor = {
      visible: payload.visible !== false,
      norm_x: norm(payload.norm_x, prev ? prev.norm_x : undefined),
      norm_y: norm(payload.norm_y, prev ? prev.norm_y : undefined),
      cursor_id: id !== null ? id : prev ? prev.cursor_id : 1,
    };
    applyCursorStyle();
    if (isObject(vp.snapshot) && vp.snapshot.mode === "view" && vp.lastBitmap && !vp.cursorRafId) {
      vp.cursorRafId = requestAnimationFrame(() => {
        vp.cursorRafId = 0;
        if (vp.open && vp.lastBitmap) drawBitmapToCanvas(vp.lastBitmap);
      });
    }
  }

  // ---- the waiting panel and the no-picture card ----

  function showWaiting(on) {
    const panel = $("vpWaiting");
    if (panel) panel.hidden = !on;
  }

  function renderWaitingPanel() {
    const snap = vp.snapshot;
    const panel = $("vpWaiting");
    if (!panel || !isObject(snap)) return;
    const path = P.pathLabel(snap.path);
    if (isVideo()) {
      P.setHtmlIfChanged(
        panel,
        '<div class="vp-wait"><span class="vp-spinner" aria-hidden="true"></span><span class="vp-wait-text">' +
          P.escapeHtml("已建立 SPAKE2 加密连接（" + path + "），正在接收实时桌面画面...") + "</span></div>",
      );
      return;
    }
    const headless = isHeadless(snap);
    const mode = P.modeLabel(snap.mode);
    const badge = headless ? "Headless 无头宿主机" : mode + " · 纯服务通道";
    const title = headless ? "远端为无头宿主机（无物理屏幕采集 · 0% 画面开销）" : "纯服务安全会话（零录屏 · 0% 画面采集开销）";
    const line = headless
      ? "已通过 " + path + " 建立 SPAKE2 加密隧道，可使用远程终端、文件传输与 -L 端口映射进行运维。"
      : "已通过 " + path + " 建立最小权限加密连接，远端不启动画面采集与编码，右侧工作台已就绪。";
    const buttons = Object.keys(TOOLS)
      .filter((tool) => P.sessionAllowsDrawerTab(snap.mode, tool))
      .map((tool) => '<button type="button" class="vp-card-btn" data-open-tool="' + tool + '">' + P.escapeHtml(TOOLS[tool].open) + "</button>")
      .join("");
    P.setHtmlIfChanged(
      panel,
      '<div class="vp-card" role="group" aria-labelledby="vpCardTitle"><span class="vp-card-badge">' + P.escapeHtml(badge) +
        '</span><h2 class="vp-card-title" id="vpCardTitle">' + P.escapeHtml(title) + '</h2><p class="vp-card-line">' +
        P.escapeHtml(line) + '</p><div class="vp-card-actions">' + buttons + "</div></div>",
    );
  }

  // ---- toolbar ----

  function applyViewportCapabilities() {
    const snap = vp.snapshot;
    if (!isObject(snap)) return;
    const control = isControl(snap) && !isHeadless(snap);
    const peerOs = textOr(snap.peer_os, "");
    $("vpQuality").hidden = !isVideo();
    $("vpCadBtn").hidden = !(control && peerOs !== "macos");
    $("vpLockBtn").hidden = !control;
    $("vpLockBtn").title =
      peerOs === "macos" ? "锁屏 (macOS ⌃⌘Q)" : peerOs === "windows" ? "锁屏 (Windows LockWorkStation)" : "锁定远端屏幕";
    $("vpInputDivider").hidden = $("vpQuality").hidden && $("vpCadBtn").hidden && $("vpLockBtn").hidden;
    const mode = P.modeLabel(snap.mode);
    for (const [tool, t] of Object.entries(TOOLS)) {
      const allowed = P.sessionAllowsDrawerTab(snap.mode, tool);
      const text = allowed ? t.on : t.off.replace("{mode}", mode);
      for (const el of [$(t.button), document.querySelector('[data-drawer-tab="' + tool + '"]')]) {
        if (!el) continue;
        el.disabled = !allowed;
        el.title = text;
      }
    }
    renderWaitingPanel();
  }

  function modePillText(snap) {
    if (isHeadless(snap)) return "无头运维";
    if (isControl(snap)) return "控制中";
    return P.modeLabel(snap.mode);
  }

  function renderToolbar() {
    const snap = vp.snapshot;
    const name = textOr(snap.peer_name, textOr(snap.peer_addr, "--"));
    const peer = $("vpPeerName");
    peer.textContent = name;
    peer.title = textOr(snap.peer_name, "--") + " · " + textOr(snap.peer_addr, "--");
    const pill = $("vpModePill");
    pill.textContent = modePillText(snap);
    pill.classList.toggle("view-only", pill.textContent !== "控制中");
    const preset = QUALITY_PRESETS.includes(snap.preset) ? snap.preset : "balanced60";
    $("vpQuality").value = preset;
  }

  function renderWarning() {
    const bar = $("vpWarning");
    const w = isObject(vp.snapshot) ? textOr(vp.snapshot.permission_warning, "") : "";
    P.setText(bar, w ? "⚠ " + w : "");
    const changed = bar.hidden !== !w;
    P.setHidden(bar, !w);
    if (changed && vp.open) resizeCanvasToWrap();
  }

  async function refreshActiveViewportTelemetry() {
    if (!vp.open || !vp.sessionId || vp.sessionEnded || state.telemetryRefreshInFlight) return;
    state.telemetryRefreshInFlight = true;
    const sid = vp.sessionId;
    const gen = vp.sessionGen;
    let snap;
    try {
      snap = await ipc.getSessionSnapshot(sid);
    } catch (err) {
      console.debug("[viewport] telemetry failed", err);
      return;
    } finally {
      state.telemetryRefreshInFlight = false;
    }
    if (!vp.open || gen !== vp.sessionGen || !sameSession(sid, vp.sessionId)) return;
    if (!isObject(snap)) {
      P.showToast("远端会话已断开", true);
      // A terminal on screen stays readable until the user closes the viewport.
      if (drawer("keepEndedSession")) stopViewportLoop();
      else closeViewportOverlay(false, true);
      P.refreshStatus();
      return;
    }
    const headlessBefore = isHeadless(vp.snapshot);
    vp.snapshot = Object.assign({}, snap, { session_id: sid });
    if (isHeadless(vp.snapshot) !== headlessBefore) {
      applyViewportCapabilities();
      if (!isVideo()) {
        stopViewportLoop();
        showWaiting(true);
      }
    }
    applyCursorStyle();
    renderTelemetry();
    renderWarning();
    drawer("onTelemetry");
  }

  async function syncFullscreenButton() {
    await P.syncFullscreenState();
    const on = state.isFullscreen;
    const btn = $("vpFullscreenBtn");
    btn.title = on ? "退出全屏" : "切换全屏";
    btn.setAttribute("aria-label", btn.title);
    btn.setAttribute("aria-pressed", on ? "true" : "false");
    btn.dataset.icon = on ? "exit" : "enter";
    if (vp.open) resizeCanvasToWrap();
  }

  async function toggleFullscreen() {
    try {
      await ipc.window.toggleFullscreen();
    } catch (err) {
      console.warn("[viewport] full screen failed", err);
    }
    await syncFullscreenButton();
  }

  async function changeQuality(preset) {
    const sid = vp.sessionId;
    if (!sid) return;
    try {
      await ipc.setSessionQuality(sid, preset);
      if (sameSession(sid, vp.sessionId) && isObject(vp.snapshot)) vp.snapshot.preset = preset;
      P.showToast("已切换实时画质", false);
    } catch (err) {
      if (sameSession(sid, vp.sessionId) && isObject(vp.snapshot)) renderToolbar();
      P.showToast(P.errorText(err), true);
    }
  }

  async function sendSpecial(kind, toast) {
    if (!canForwardInput()) return;
    const sid = vp.sessionId;
    try {
      await ipc.sendRemoteInput(sid, { input_kind: kind, data: null });
      P.showToast(toast, false);
    } catch (err) {
      P.showToast(P.errorText(err), true);
    }
  }

  // ---- opening and closing ----

  function resetForNewSession(requestedShell, peerOs) {
    releaseHeldKeys();
    vp.sessionGen += 1;
    dropPendingPointerInput();
    I.resetPointer();
    releasePicture();
    vp.termShell = requestedShell;
    drawer("resetForSession", requestedShell, peerOs);
    vp.lastFrameId = 0;
    vp.lastDrawnFrameId = 0;
    vp.fetchingFrame = false;
    vp.fetchAgain = false;
    vp.queuedDecodeFrame = null;
    vp.remoteCursor = null;
    vp.lastDrawGeom = null;
    vp.videoRect = null;
    paintLetterbox();
  }

  function chooseFocus(snap, jumpTab, isNew) {
    const video = isVideo();
    const mode = snap.mode;
    const allowsTool = (tab) => P.sessionAllowsDrawerTab(mode, tab);
    if (!jumpTab && !isNew && vp.drawerOpen) {
      // The same session shown again without a chosen tool: the drawer stays as it was.
      if (vp.drawerTab === "terminal" && drawer("terminalLive")) drawer("fitAndFocusTerminalSoon");
      else if (!vp.drawerExpanded && video) focusPicture();
    } else if (jumpTab === "video" && video) {
      drawer("closeDrawer", true);
      resizeCanvasToWrap();
      focusPicture();
    } else if (jumpTab && jumpTab !== "video" && TOOLS[jumpTab] && allowsTool(jumpTab)) {
      drawer("openDrawerTab", jumpTab, { forceOpen: true, expand: video ? undefined : true, focus: true });
    } else if (mode === "terminal") {
      drawer("openDrawerTab", "terminal", { forceOpen: true, expand: true, focus: true });
    } else if (mode === "file") {
      drawer("openDrawerTab", "files", { forceOpen: true, expand: true, focus: true });
    } else if (mode === "forward") {
      drawer("openDrawerTab", "forward", { forceOpen: true, expand: true, focus: true });
    } else if (isHeadless(snap) && allowsTool("terminal")) {
      drawer("openDrawerTab", "terminal", { forceOpen: true, expand: true, focus: true });
    } else if (vp.drawerOpen && vp.drawerTab === "terminal" && drawer("terminalLive")) {
      drawer("fitAndFocusTerminalSoon");
    } else {
      focusPicture();
    }
    // Whatever the choice, the focus is inside the overlay now (a terminal that opens later takes
    // it from there): never on the page behind, which is inert.
    const overlay = $("viewportOverlay");
    if (!overlay.contains(document.activeElement)) overlay.focus({ preventScroll: true });
  }

  function openViewportForSession(snapshot, options) {
    if (!isObject(snapshot) || snapshot.session_id === undefined || snapshot.session_id === null) return;
    const opts = options || {};
    let shell = "auto";
    if (typeof opts.preferredShell === "string" && opts.preferredShell) shell = opts.preferredShell;
    else if (snapshot.mode === "terminal" && $("connectShell")) shell = $("connectShell").value || "auto";

    const isNew = !sameSession(snapshot.session_id, vp.sessionId);
    if (isNew) resetForNewSession(shell, textOr(snapshot.peer_os, null));
    if (!vp.open) I.rememberOpener();

    vp.open = true;
    vp.sessionId = snapshot.session_id;
    vp.snapshot = snapshot;
    vp.remoteOs = textOr(snapshot.peer_os, null);
    applyCursorStyle();
    drawer("prepareOnOpen", vp.remoteOs);

    renderToolbar();
    $("vpWarning").hidden = true;
    closeStatsPopover();
    applyViewportCapabilities();
    renderTelemetry();

    const video = isVideo();
    if (video && (isNew || vp.lastDrawnFrameId === 0)) showWaiting(true);
    else showWaiting(!video);
    if (isNew) drawer("closeDrawer", true);
    drawer("updateDrawerButtons");

    $("viewportOverlay").hidden = false;
    coverPage(true);
    syncFullscreenButton();
    resizeCanvasToWrap();
    if (!isNew && vp.lastBitmap) drawBitmapToCanvas(vp.lastBitmap);

    chooseFocus(snapshot, typeof opts.jumpTab === "string" ? opts.jumpTab : null, isNew);

    if (video) startViewportLoop();
    else stopViewportLoop();
    P.scheduleStatusPoll();
  }

  function closeViewportOverlay(disconnect, clearLocalSession) {
    const sid = vp.sessionId;
    releaseHeldKeys();
    dropPendingPointerInput();
    I.resetPointer();
    drawer("cancelPointerDrags");
    vp.open = false;
    I.showKeysHint(false);
    closeStatsPopover();
    stopViewportLoop();
    if (vp.canvasEl) vp.canvasEl.style.cursor = "default";
    $("viewportOverlay").hidden = true;
    coverPage(false);
    restoreFocus();
    if (state.isFullscreen || document.fullscreenElement) {
      Promise.resolve()
        .then(() => ipc.window.setFullscreen(false))
        .catch(() => {})
        .then(() => P.syncFullscreenState())
        .catch(() => {});
    }
    if (disconnect || clearLocalSession) {
      vp.sessionGen += 1;
      releasePicture();
      vp.remoteCursor = null;
      vp.queuedDecodeFrame = null;
      vp.fetchingFrame = false;
      vp.fetchAgain = false;
      vp.lastFrameId = 0;
      vp.lastDrawnFrameId = 0;
      vp.lastDrawGeom = null;
      vp.videoRect = null;
      drawer("forgetSession", !!disconnect);
      vp.sessionId = null;
      vp.snapshot = null;
      drawer("closeDrawer", true);
    }
    if (disconnect && sid) {
      ipc
        .disconnectSessions(sid)
        .then((next) => {
          if (isObject(next)) state.status = next;
          P.renderHostStatus();
          P.showToast("已断开远控连接", false);
        })
        .catch((err) => console.warn("[viewport] disconnect failed", err));
    }
    P.scheduleStatusPoll();
  }

  // Escape in the drawer closes it (the drawer gives the focus back); on the toolbar it returns to
  // where keys go: the picture, else the drawer, else the no-picture card. The terminal keeps its
  // Escape for the shell (its keys stop before they get here), and a modal or the statistics
  // popover above take theirs first.
  function onOverlayEscape(e) {
    if (e.key !== "Escape" || e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey || !vp.open) return;
    if (document.querySelector(".modal-backdrop.open, .vp-stats-popover.open")) return;
    const at = document.activeElement;
    if (!(at instanceof Element)) return;
    if (vp.drawerOpen && $("vpDrawer").contains(at)) {
      e.preventDefault();
      drawer("closeDrawer", false);
      return;
    }
    if (!at.closest("#viewportOverlay .vp-toolbar")) return;
    e.preventDefault();
    if (isVideo() && vp.canvasEl && vp.canvasEl.getClientRects().length > 0) {
      focusPicture();
    } else if (vp.drawerOpen) {
      drawer("focusInside");
    } else {
      const card = $("vpWaiting").querySelector("button");
      if (card && !$("vpWaiting").hidden) card.focus({ preventScroll: true });
    }
  }

  // ---- wiring ----

  function bind() {
    const canvas = $("remoteCanvas");
    vp.canvasEl = canvas;
    I.bind(canvas);

    $("vpStatsPill").addEventListener("click", toggleStatsPopover);
    $("vpQuality").addEventListener("change", (e) => changeQuality(e.target.value));
    $("vpCadBtn").addEventListener("click", () => sendSpecial("send_sas", "已发送 Ctrl+Alt+Del (SAS)"));
    $("vpLockBtn").addEventListener("click", () => {
      const mac = isObject(vp.snapshot) && vp.snapshot.peer_os === "macos";
      sendSpecial("lock_screen", mac ? "已发送锁屏指令 (macOS ⌃⌘Q)" : "已发送远端锁屏指令");
    });
    // A button pressed by key (a click without a pointer has no click count) hands the keyboard
    // to the drawer it opens; a pointer press leaves the focus where the person put it.
    for (const [tool, t] of Object.entries(TOOLS)) {
      $(t.button).addEventListener("click", (e) => drawer("openDrawerTab", tool, { focus: e.detail === 0 }));
    }
    $("vpWaiting").addEventListener("click", (e) => {
      const b = e.target instanceof Element ? e.target.closest("[data-open-tool]") : null;
      if (b) drawer("openDrawerTab", b.dataset.openTool, { forceOpen: true, expand: true, focus: e.detail === 0 });
    });
    document.addEventListener("keydown", onOverlayEscape);
    $("vpFullscreenBtn").addEventListener("click", toggleFullscreen);
    $("vpHideBtn").addEventListener("click", () => closeViewportOverlay(false));
    $("vpDisconnectBtn").addEventListener("click", () => closeViewportOverlay(true));

    const onResize = () => {
      if (vp.open) resizeCanvasToWrap();
    };
    window.addEventListener("resize", onResize);
    document.addEventListener("fullscreenchange", () => {
      if (vp.open) syncFullscreenButton();
    });
    if (typeof ResizeObserver === "function") new ResizeObserver(onResize).observe($("vpStage"));
  }

  const api = {
    openViewportForSession,
    closeViewportOverlay,
    resizeCanvasToWrap,
    refreshActiveViewportTelemetry,
    applyViewportCapabilities,
    handleFrameReadyEvent,
    handleCursorUpdateEvent,
    clientToNormCoords: I.clientToNormCoords,
    focusCanvas,
    returnPoint: I.returnPoint,
    giveFocusBack: I.giveFocusBack,
    inputMark: I.inputMark,
    pressedSince: I.pressedSince,
    showKeysHint: I.showKeysHint,
    registerDrawer(impl) {
      drawerImpl = impl;
    },
  };
  window.TarnwickViewport = Object.freeze(api);
  P.registerScreens({
    openViewportForSession,
    closeViewportOverlay,
    handleFrameReadyEvent,
    handleCursorUpdateEvent,
    refreshActiveViewportTelemetry,
  });
  // The scripts sit at the end of the body: the overlay's elements exist already.
  bind();
})();
