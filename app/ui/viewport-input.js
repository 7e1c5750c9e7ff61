// The viewport's input and focus: local mouse, wheel and keys turned into input events for the
// host, keys still held when the picture loses the keyboard released, and where the keyboard focus
// goes while the overlay covers the page and when it leaves. viewport.js drives it.
(function () {
  "use strict";

  const P = window.TarnwickPage;
  const ipc = window.KeloIPC;
  const state = P.state;
  const vp = state.vp;
  const $ = (id) => document.getElementById(id);
  const { isObject } = P;
  const clamp01 = (v) => Math.min(1, Math.max(0, v));

  const POINTER_FLUSH_MS = 8;
  const BUTTONS = ["left", "middle", "right", "back"];

  // Buttons pressed on the canvas, released wherever the mouse goes up; the chain that keeps
  // input calls in the order they were made.
  let pressedButtons = new Set();
  let heldKeys = new Map(); // key code → the session and generation it was pressed on
  let inputChain = Promise.resolve();

  const isControl = (snap) => isObject(snap) && snap.mode === "control";
  const isHeadless = (snap) => isObject(snap) && snap.headless_host === true;
  const canForwardInput = () => vp.open && isControl(vp.snapshot) && !isHeadless(vp.snapshot);
  const sameSession = (a, b) => a !== null && a !== undefined && b !== null && b !== undefined && String(a) === String(b);

  // ---- input ----

  function clientToNormCoords(clientX, clientY) {
    const r = vp.videoRect;
    const x = clientX - vp.canvasRect.left - (r ? r.x : 0);
    const y = clientY - vp.canvasRect.top - (r ? r.y : 0);
    const w = r ? r.w : vp.canvasCssWidth;
    const h = r ? r.h : vp.canvasCssHeight;
    return { norm_x: clamp01(w > 0 ? x / w : 0), norm_y: clamp01(h > 0 ? y / h : 0) };
  }

  const moveEvent = (m) => ({
    input_kind: "mouse",
    data: { kind: "move_absolute", display_id: 0, norm_x: m.norm_x, norm_y: m.norm_y },
  });
  const wheelEvent = (w) => ({
    input_kind: "mouse",
    data: { kind: "wheel", delta_x: w.delta_x, delta_y: w.delta_y, precise: w.precise },
  });
  const wheelHasDelta = (w) => !!w && (w.delta_x !== 0 || w.delta_y !== 0);

  // Input calls go one after another, in the order they were made; failures are ignored.
  function sendInput(call) {
    inputChain = inputChain.then(call).catch((err) => console.debug("[viewport] input failed", err));
    return inputChain;
  }

  function sendBatch(events) {
    if (!events.length) return;
    const sid = vp.sessionId;
    sendInput(() => ipc.sendRemoteInputBatch(sid, events));
  }

  function dropPendingPointerInput() {
    clearTimeout(vp.pointerFlushTimer);
    vp.pointerFlushTimer = 0;
    vp.pendingMove = null;
    vp.pendingWheel = null;
  }

  function flushPendingPointerInputs() {
    clearTimeout(vp.pointerFlushTimer);
    vp.pointerFlushTimer = 0;
    const move = vp.pendingMove;
    const wheel = vp.pendingWheel;
    vp.pendingMove = null;
    vp.pendingWheel = null;
    if (!canForwardInput()) return;
    const events = [];
    if (move) events.push(moveEvent(move));
    if (wheelHasDelta(wheel)) events.push(wheelEvent(wheel));
    sendBatch(events);
  }

  function armPointerFlush() {
    if (!vp.pointerFlushTimer) vp.pointerFlushTimer = setTimeout(flushPendingPointerInputs, POINTER_FLUSH_MS);
  }

  function onPointerMove(e) {
    if (!canForwardInput()) return;
    vp.pendingMove = clientToNormCoords(e.clientX, e.clientY);
    armPointerFlush();
  }

  function onWheel(e) {
    if (!vp.open) return;
    e.preventDefault();
    if (!canForwardInput()) return;
    const precise = e.deltaMode === 0;
    if (vp.pendingWheel && vp.pendingWheel.precise !== precise) flushPendingPointerInputs();
    const w = vp.pendingWheel || { delta_x: 0, delta_y: 0, precise };
    w.delta_x += -e.deltaX || 0;
    w.delta_y += -e.deltaY || 0;
    vp.pendingWheel = w;
    armPointerFlush();
  }

  function sendButton(e, pressed) {
    clearTimeout(vp.pointerFlushTimer);
    vp.pointerFlushTimer = 0;
    const wheel = vp.pendingWheel;
    vp.pendingMove = null;
    vp.pendingWheel = null;
    const events = [];
    if (wheelHasDelta(wheel)) events.push(wheelEvent(wheel));
    events.push(moveEvent(clientToNormCoords(e.clientX, e.clientY)));
    events.push({
      input_kind: "mouse",
      data: { kind: "button", button: BUTTONS[e.button] || "forward", pressed },
    });
    sendBatch(events);
  }

  function onMouseDown(e) {
    if (!vp.open) return;
    e.preventDefault();
    vp.canvasEl.focus({ preventScroll: true });
    if (!canForwardInput()) {
      dropPendingPointerInput();
      return;
    }
    pressedButtons.add(e.button);
    sendButton(e, true);
  }

  // Bound to the window: a button pressed on the canvas is released wherever the mouse goes up.
  function onMouseUp(e) {
    if (!pressedButtons.has(e.button)) return;
    pressedButtons.delete(e.button);
    if (e.target === vp.canvasEl) e.preventDefault();
    if (!canForwardInput()) {
      dropPendingPointerInput();
      return;
    }
    sendButton(e, false);
  }

  // While a button is held the pointer is followed outside the canvas too (drags to an edge).
  function onWindowMouseMove(e) {
    if (e.target === vp.canvasEl || pressedButtons.size === 0) return;
    onPointerMove(e);
  }

  function keyEvent(e, pressed) {
    const singleChar = typeof e.key === "string" && [...e.key].length === 1;
    const text = pressed && singleChar && !e.ctrlKey && !e.metaKey ? e.key : null;
    return {
      input_kind: "key",
      data: {
        code: String(e.code || ""),
        text,
        pressed,
        repeat: pressed ? !!e.repeat : false,
        modifiers: { shift: !!e.shiftKey, ctrl: !!e.ctrlKey, alt: !!e.altKey, meta: !!e.metaKey },
      },
    };
  }

  function onKey(e, pressed) {
    if (!canForwardInput()) return;
    e.preventDefault();
    flushPendingPointerInputs();
    const sid = vp.sessionId;
    const event = keyEvent(e, pressed);
    // The release of a key pressed elsewhere (the Escape that brought the focus here from the
    // toolbar) is not the host's: it never had the press.
    if (!pressed && event.data.code && !heldKeys.has(event.data.code)) return;
    if (event.data.code) {
      if (pressed) heldKeys.set(event.data.code, { sid, gen: vp.sessionGen });
      else heldKeys.delete(event.data.code);
    }
    sendInput(() => ipc.sendRemoteInput(sid, event));
  }

  // Keys still down when the canvas loses the keyboard would stay down on the host: their key-up
  // goes to this page's other element or window. Each gets its release, to the session it was
  // pressed on while that session is still the one shown (hidden or not).
  function releaseHeldKeys() {
    const held = heldKeys;
    heldKeys = new Map();
    for (const [code, at] of held) {
      if (!sameSession(at.sid, vp.sessionId) || at.gen !== vp.sessionGen) continue;
      const event = {
        input_kind: "key",
        data: { code, text: null, pressed: false, repeat: false, modifiers: { shift: false, ctrl: false, alt: false, meta: false } },
      };
      sendInput(() => ipc.sendRemoteInput(at.sid, event));
    }
  }

  // ---- focus ----

  function focusCanvas() {
    if (vp.canvasEl) vp.canvasEl.focus({ preventScroll: true });
  }

  // The picture takes every key, Tab too, to the host; this one combination leaves it (or the
  // terminal, which takes every key to the shell) for the toolbar. The hint and the toolbar's
  // tooltip name it.
  const LEAVE_KEYS = "Ctrl+Alt+Home";
  const isLeaveKeys = (e) => e.key === "Home" && e.ctrlKey && e.altKey && !e.metaKey;
  const HINT_MS = 5000;
  const HINTS = ["vpKeysHint", "termKeysHint"];
  const hintTimers = new Map();

  // `where`: "terminal" for the hint over the drawer's terminal, else the one over the picture.
  // Only one of them shows at a time.
  function showKeysHint(on, where) {
    const id = where === "terminal" ? "termKeysHint" : "vpKeysHint";
    for (const other of HINTS) {
      const hint = $(other);
      if (!hint || (other !== id && hint.hidden)) continue;
      clearTimeout(hintTimers.get(other));
      hintTimers.delete(other);
      const show = on && other === id;
      P.setHidden(hint, !show);
      if (show) hintTimers.set(other, setTimeout(() => showKeysHint(false, where), HINT_MS));
    }
  }

  // The first control of the toolbar a person can use now.
  function focusToolbar() {
    const bar = document.querySelector("#viewportOverlay .vp-toolbar");
    const first = [...bar.querySelectorAll(TABBABLE)].find((el) => el.tabIndex >= 0 && !el.disabled && el.getClientRects().length > 0);
    (first || bar).focus({ preventScroll: true });
  }

  // Keys typed next reach the host: the focus is in the picture, and a session that takes keys
  // says once how to leave it.
  function focusPicture() {
    focusCanvas();
    showKeysHint(canForwardInput() && document.activeElement === vp.canvasEl);
  }

  function onLeaveKeys(e) {
    if (!vp.open || !isLeaveKeys(e)) return;
    const overlay = $("viewportOverlay");
    if (!overlay.contains(document.activeElement) || document.querySelector(".modal-backdrop.open")) return;
    e.preventDefault();
    e.stopPropagation();
    showKeysHint(false);
    focusToolbar();
  }

  // Whether the last thing the person did was a key rather than a pointer, and where the focus
  // was before the last pointer press (pressing a control moves the focus onto it).
  let lastInputKeyboard = false;
  let focusBeforePress = null;
  // Counts the person's keys and pointer presses: focus the page moves later (a shell that opens,
  // a terminal that fits) is moved only while nothing was pressed since the move was asked for.
  let inputCount = 0;
  document.addEventListener("keydown", () => {
    lastInputKeyboard = true;
    inputCount += 1;
  }, true);
  document.addEventListener("pointerdown", () => {
    lastInputKeyboard = false;
    focusBeforePress = document.activeElement;
    inputCount += 1;
  }, true);
  const inputMark = () => inputCount;
  const pressedSince = (mark) => inputCount !== mark;

  // Where a drawer or popover opening now gives the focus back when it closes: where the person
  // was, which for a control pressed by pointer is where the focus was before the press.
  function returnPoint() {
    const at = document.activeElement;
    if (!lastInputKeyboard && focusBeforePress && focusBeforePress !== at) return focusBeforePress;
    return at;
  }

  // A drawer or popover (`layer`) has closed: if it held the focus, or took it with it, the focus
  // goes back to `to` when that is still a usable place in the overlay, else to the picture, the
  // no-picture card or the toolbar. Nothing moves when the focus went elsewhere meanwhile, or
  // when the overlay itself is going.
  function giveFocusBack(to, layer, opener) {
    if (!vp.open) return;
    const overlay = $("viewportOverlay");
    const at = document.activeElement;
    const lost = !at || at === document.body || at === overlay || (layer && layer.contains(at)) || (opener && opener === at);
    if (!lost) return;
    const usable = (el) =>
      el instanceof HTMLElement && document.contains(el) && overlay.contains(el) && !el.disabled && !(layer && layer.contains(el)) &&
      !el.closest("[hidden]") && el.getClientRects().length > 0;
    const video = P.isVideoSession(vp.snapshot);
    const card = $("vpWaiting") && $("vpWaiting").querySelector("button");
    const target = [to, video ? vp.canvasEl : null, card].find(usable);
    if (target) target.focus({ preventScroll: true });
    else focusToolbar();
  }

  const TABBABLE =
    "a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]";

  // The controls of `root` that Tab stops at, in document order: shown, enabled, not inert.
  function tabStops(root) {
    if (!root || root.hidden) return [];
    return [...root.querySelectorAll(TABBABLE)].filter((el) =>
      el.tabIndex >= 0 && !el.disabled && !el.closest("[hidden], [inert]") && el.getClientRects().length > 0);
  }

  // Tab over the open overlay, moved by the page itself so that it never leaves the overlay for
  // the inert page behind and wraps alike in every web view. The order is the toolbar, the drawer,
  // then the picture or the no-picture card: the drawer sits after the picture in the document, and
  // the picture keeps every Tab for the host, so in document order an open drawer could not be
  // reached from the toolbar. Focus inside the drawer stays there: Tab and Shift+Tab wrap among
  // its own controls, and Escape (or Ctrl+Alt+Home) leaves it. The picture and the terminal keep
  // their Tab (they stop the key first); a modal above the overlay keeps its own.
  function onOverlayTab(e) {
    if (e.key !== "Tab" || e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey || !vp.open) return;
    if (document.querySelector(".modal-backdrop.open")) return;
    const overlay = $("viewportOverlay");
    const drawer = $("vpDrawer");
    const at = document.activeElement;
    const inDrawer = drawer.contains(at) && vp.drawerOpen;
    const drawerStops = vp.drawerOpen ? tabStops(drawer) : [];
    // A canvas without a picture (a session without video, behind its card) is no place to stop.
    const stage = tabStops($("vpStage")).filter((el) => el !== vp.canvasEl || P.isVideoSession(vp.snapshot));
    const ring = inDrawer && drawerStops.length
      ? drawerStops
      : [...tabStops(overlay.querySelector(".vp-toolbar")), ...drawerStops, ...stage];
    if (!ring.length) return;
    e.preventDefault();
    let i = ring.indexOf(at);
    if (i < 0) {
      // From an element that is no stop (the overlay itself, a scrolled box): the next stop after
      // it in the document, or the first.
      const after = ring.findIndex((el) => at && at !== document.body && (at.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING));
      i = e.shiftKey ? (after < 0 ? ring.length : after) : (after < 0 ? -1 : after - 1);
    }
    const next = ring[(i + (e.shiftKey ? -1 : 1) + ring.length) % ring.length];
    next.focus({ preventScroll: false });
  }

  // The control that had the focus when the overlay opened over the page; it gets it back when the
  // overlay goes.
  let openedFrom = null;

  // The page behind the overlay takes no focus and no clicks while the overlay covers it.
  function coverPage(covered) {
    const app = $("appRoot");
    if (app && app.inert !== covered) app.inert = covered;
  }

  function restoreFocus() {
    const overlay = $("viewportOverlay");
    const at = document.activeElement;
    if (at && at !== document.body && !overlay.contains(at)) return;
    const usable = (el) =>
      el instanceof HTMLElement && document.contains(el) && !overlay.contains(el) && !el.disabled && !el.closest("[inert]") &&
      el.getClientRects().length > 0;
    const candidates = [openedFrom];
    if (state.currentView === "home") {
      const form = state.connectTab === "unattended" ? "unattendedForm" : "codeForm";
      candidates.push(document.querySelector("#" + form + " input"), document.querySelector("#" + form + " [type=submit]"));
    }
    candidates.push(document.querySelector(".nav-item.active"));
    openedFrom = null;
    const target = candidates.find(usable);
    if (target) target.focus({ preventScroll: true });
  }

  // The control that had the focus when the overlay opened over the page.
  function rememberOpener() {
    const at = document.activeElement;
    openedFrom = at && at !== document.body && !$("viewportOverlay").contains(at) ? at : null;
  }

  function resetPointer() {
    pressedButtons = new Set();
  }

  function bind(canvas) {
    window.addEventListener("keydown", onLeaveKeys, true);
    const bar = document.querySelector("#viewportOverlay .vp-toolbar");
    bar.title = "画面与终端会接管全部按键（含 Tab），按 " + LEAVE_KEYS + " 可回到工具栏";
    $("vpKeysHint").textContent = "键盘已交给远端 · 按 " + LEAVE_KEYS + " 回到工具栏";
    $("termKeysHint").textContent = "键盘已交给远端终端 · 按 " + LEAVE_KEYS + " 回到工具栏";
    canvas.addEventListener("mousemove", onPointerMove);
    canvas.addEventListener("mousedown", onMouseDown);
    canvas.addEventListener("wheel", onWheel, { passive: false });
    canvas.addEventListener("keydown", (e) => onKey(e, true));
    canvas.addEventListener("keyup", (e) => onKey(e, false));
    document.addEventListener("keydown", onOverlayTab);
    canvas.addEventListener("blur", releaseHeldKeys);
    window.addEventListener("blur", releaseHeldKeys);
    canvas.addEventListener("contextmenu", (e) => {
      if (vp.open) e.preventDefault();
    });
    window.addEventListener("mouseup", onMouseUp, true);
    window.addEventListener("mousemove", onWindowMouseMove, true);
  }

  window.TarnwickViewportInput = Object.freeze({
    isControl,
    isHeadless,
    canForwardInput,
    sameSession,
    clientToNormCoords,
    dropPendingPointerInput,
    releaseHeldKeys,
    resetPointer,
    focusCanvas,
    focusPicture,
    focusToolbar,
    showKeysHint,
    inputMark,
    pressedSince,
    returnPoint,
    giveFocusBack,
    coverPage,
    restoreFocus,
    rememberOpener,
    bind,
  });
})();
