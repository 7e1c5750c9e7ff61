// The tools drawer beside the viewport's canvas (its tabs, width, full width) and its terminal tab:
// a shell on the host drawn by the vendored terminal widget. Registers with the viewport, which
// resets it on every change of session; holds the port-forward tab of forwards.js in its pane.
(function () {
  "use strict";

  const P = window.TarnwickPage;
  const V = window.TarnwickViewport;
  const T = window.TarnwickTypeAhead;
  const ipc = window.KeloIPC;
  const state = P.state;
  const vp = state.vp;
  const $ = (id) => document.getElementById(id);

  const { isObject, textOr, storageSet } = P;

  const FONT_KEY = "tw_term_font_size";
  const WIDTH_KEY = "tw_drawer_width";
  const FONT_MIN = 11;
  const FONT_MAX = 20;
  const FONT_DEFAULT = 13;
  const MIN_WIDTH = 380;
  const FALLBACK_SIZE = { cols: 100, rows: 28 };
  const FIT_DEBOUNCE_MS = 40;
  const MAX_EARLY_EVENTS = 256;
  // Flow control of the terminal's output: the application sends no more once 512 KiB wait for
  // the page's acknowledgement. What the widget has written is acknowledged in steps of at least
  // ACK_STEP bytes, and only while no more than ACK_LOW_WATERMARK bytes wait to be written, so
  // output resumes when the widget is nearly idle and a flood never piles up in the page.
  const ACK_STEP = 65536;
  const ACK_LOW_WATERMARK = 131072;
  const WIDGET_SCRIPT = "/vendor/xterm.js";
  const DIRECT_PATHS = new Set(["lan_direct", "direct_url", "ipv6_direct"]);
  const EXIT_LINE = "[远端进程已退出 — 按 Enter 或点击「重连」启动新终端]";
  const EXIT_SETTLE_MS = 1500;
  const SESSION_ENDED_LINE = "[远端会话已结束 — 以上内容保留至关闭远控视图，如需继续请重新连接]";

  const SHELLS = {
    windows: [["auto", "自动 (首选 PowerShell)"], ["pwsh", "PowerShell 7"], ["powershell", "Windows PowerShell"],
      ["cmd", "CMD"], ["wsl", "WSL (Linux)"]],
    macos: [["auto", "自动 (登录 Shell)"], ["zsh", "Zsh (macOS 默认)"], ["bash", "Bash"], ["fish", "Fish"],
      ["pwsh", "PowerShell 7"], ["sh", "sh"]],
    other: [["auto", "自动 (登录 Shell)"], ["bash", "Bash (Linux 默认)"], ["zsh", "Zsh"], ["fish", "Fish"],
      ["pwsh", "PowerShell 7"], ["sh", "sh"]],
  };

  const THEME = {
    background: "#070d14", cursorAccent: "#070d14", foreground: "#e4f2f8", cursor: "#48f2e2",
    selectionBackground: "rgba(72, 242, 226, 0.28)", selectionInactiveBackground: "rgba(72, 242, 226, 0.14)",
    black: "#111d29", red: "#ff6b63", green: "#4ce890", yellow: "#f4c259", blue: "#4da3ff", magenta: "#c78dff",
    cyan: "#48f2e2", white: "#d8ecf5", brightBlack: "#587082", brightRed: "#ff8d87", brightGreen: "#7bf2ae",
    brightYellow: "#ffd87d", brightBlue: "#7abaff", brightMagenta: "#dcb5ff", brightCyan: "#7dfaf0",
    brightWhite: "#ffffff",
  };
  const FONTS =
    '"SF Mono", "Cascadia Mono", "JetBrains Mono", Menlo, Monaco, Consolas, "PingFang SC", "Microsoft YaHei", monospace';

  Object.assign(vp, {
    drawerExpanded: false,
    termId: null,
    termOpening: false,
    termClosed: false,
    termShell: vp.termShell || "auto",
    termRemoteOs: null,
    termBaseTitle: "",
    termWidget: null,
    fitAddon: null,
    termResizeObserver: null,
    termResizeTimer: 0,
    termWriteQueue: Promise.resolve(),
    termWriteFor: "",
    pendingPtyEvents: new Map(),
    termFlow: null,
    sessionEnded: false,
    termTypeAhead: [],
    termHintShown: false,
  });
  let dragging = false;

  const resizeCanvas = () => V.resizeCanvasToWrap();
  const snapshotOs = () => (isObject(vp.snapshot) ? textOr(vp.snapshot.peer_os, null) : null);

  // ---- drawer: tabs, width, full width ----

  function updateDrawerButtons() {
    const open = vp.drawerOpen;
    const body = $("vpBody");
    body.classList.toggle("drawer-open", open);
    body.classList.toggle("drawer-expanded", open && vp.drawerExpanded);
    $("vpDrawer").hidden = !open;
    document.querySelectorAll(".vp-tool[data-tool]").forEach((b) => {
      const active = open && vp.drawerTab === b.dataset.tool;
      b.classList.toggle("active", active);
      b.setAttribute("aria-pressed", active ? "true" : "false");
    });
    document.querySelectorAll("[data-drawer-tab]").forEach((b) => {
      const current = vp.drawerTab === b.dataset.drawerTab;
      b.classList.toggle("active", current);
      b.setAttribute("aria-selected", current ? "true" : "false");
      b.tabIndex = current ? 0 : -1;
    });
    document.querySelectorAll("[data-drawer-pane]").forEach((pane) => {
      pane.hidden = pane.dataset.drawerPane !== vp.drawerTab;
    });
    P.screen("renderTransferQueue");
  }

  function updateDualFilesLayout() {
    const effective = vp.drawerExpanded ? window.innerWidth : vp.drawerWidth;
    const panes = $("filesPanes");
    if (panes) panes.classList.toggle("stacked", effective < 620);
  }

  function applyDrawerWidth(px) {
    const bound = Math.max(420, Math.floor(0.85 * window.innerWidth));
    const n = Number(px);
    const wanted = Number.isFinite(n) ? Math.round(n) : Number.isFinite(vp.drawerWidth) ? vp.drawerWidth : 580;
    vp.drawerWidth = Math.min(bound, Math.max(MIN_WIDTH, wanted));
    if (!vp.drawerExpanded) $("vpDrawer").style.width = vp.drawerWidth + "px";
    updateDualFilesLayout();
  }

  function setDrawerExpanded(on) {
    vp.drawerExpanded = !!on;
    const drawer = $("vpDrawer");
    drawer.style.width = vp.drawerExpanded ? "" : vp.drawerWidth + "px";
    $("drawerEdge").hidden = vp.drawerExpanded;
    const expand = $("drawerExpandBtn");
    expand.textContent = vp.drawerExpanded ? "◧ 分屏" : "⤢ 全宽";
    expand.setAttribute("aria-pressed", vp.drawerExpanded ? "true" : "false");
    const files = $("filesExpandBtn");
    files.textContent = vp.drawerExpanded ? "◧ 分屏双栏" : "⤢ 全宽双栏";
    files.setAttribute("aria-pressed", vp.drawerExpanded ? "true" : "false");
    $("vpBody").classList.toggle("drawer-expanded", vp.drawerOpen && vp.drawerExpanded);
    updateDualFilesLayout();
    requestAnimationFrame(() => {
      resizeCanvas();
      fitTerminalToContainer();
    });
  }

  // Where the focus goes back to when the drawer closes (the viewport decides both).
  let returnTo = null;

  // `leaveFullWidth`: the viewport's resets also drop the full-width state.
  function closeDrawer(leaveFullWidth) {
    const wasOpen = vp.drawerOpen;
    vp.drawerOpen = false;
    if (leaveFullWidth && vp.drawerExpanded) setDrawerExpanded(false);
    updateDrawerButtons();
    resizeCanvas();
    const to = returnTo;
    returnTo = null;
    if (wasOpen) V.giveFocusBack(to, $("vpDrawer"), document.querySelector('.vp-tool[data-tool="' + vp.drawerTab + '"]'));
  }

  function openDrawerTab(tab, options) {
    const opts = options || {};
    if (isObject(vp.snapshot) && !P.sessionAllowsDrawerTab(vp.snapshot.mode, tab)) {
      P.showToast("当前「" + P.modeLabel(vp.snapshot.mode) + "」模式未授权该工具", true);
      return;
    }
    if (vp.drawerOpen && vp.drawerTab === tab && !opts.forceOpen) {
      closeDrawer(false);
      return;
    }
    // A tool chosen by key from the toolbar is where Escape brings the person back to, even when
    // the drawer was open on another tool already.
    if (!vp.drawerOpen || opts.focus) returnTo = V.returnPoint();
    vp.drawerOpen = true;
    vp.drawerTab = tab;
    if (opts.expand === true || opts.expand === false) setDrawerExpanded(opts.expand);
    updateDrawerButtons();
    resizeCanvas();
    if (tab === "terminal") {
      ensureRemoteTerminalOpen(false);
    } else if (tab === "files") {
      if (!vp.drawerExpanded && vp.drawerWidth < 720 && window.innerWidth >= 1040) {
        applyDrawerWidth(Math.min(760, Math.floor(0.64 * window.innerWidth)));
        resizeCanvas();
      }
      updateDualFilesLayout();
      P.screen("ensureFileWorkbenchLoaded");
    } else if (tab === "forward") {
      P.screen("renderForwardPresets");
      P.screen("refreshRemoteForwards");
    }
    if (opts.focus) focusInside();
  }

  // The keyboard into the open drawer: the terminal itself on its tab (keys typed before its shell
  // is open wait for it), else the current tab, the drawer's first stop. Keys kept during a connect
  // go to that connect's terminal alone; any other terminal that takes the keyboard ends them.
  function focusInside() {
    if (!vp.open || !vp.drawerOpen) return;
    if (vp.drawerTab === "terminal" && vp.termWidget && !vp.sessionEnded) {
      vp.termWidget.focus();
      if (document.getElementById("terminalArea").contains(document.activeElement)) {
        takeCapturedTypeAhead();
        return;
      }
    }
    dropCapture();
    const tab = document.querySelector('[data-drawer-tab="' + vp.drawerTab + '"]');
    if (tab && !tab.disabled) tab.focus({ preventScroll: true });
  }

  function startEdgeDrag(e) {
    if (e.button !== 0 || vp.drawerExpanded) return;
    e.preventDefault();
    dragging = true;
    document.body.classList.add("drawer-dragging");
  }

  function onDragMove(e) {
    if (!dragging) return;
    applyDrawerWidth(window.innerWidth - e.clientX);
    resizeCanvas();
    scheduleTerminalFit();
  }

  function endEdgeDrag() {
    if (!dragging) return;
    dragging = false;
    document.body.classList.remove("drawer-dragging");
    storageSet(WIDTH_KEY, vp.drawerWidth);
    fitTerminalToContainer();
  }

  // ---- terminal: status, shell choices ----

  function sizeLabel(size) {
    $("termSizeLabel").textContent = size ? size.cols + "×" + size.rows : "--×--";
  }

  function setTerminalStatus(kind, text) {
    const dot = $("termStatusDot");
    dot.dataset.kind = kind;
    dot.hidden = kind === "idle";
    const label = $("termStatusText");
    label.textContent = text;
    label.title = text;
  }

  function populateShellOptions(os) {
    const choices = os === "windows" ? SHELLS.windows : os === "macos" ? SHELLS.macos : SHELLS.other;
    if (!choices.some(([value]) => value === vp.termShell)) vp.termShell = "auto";
    P.setHtmlIfChanged(
      $("termShellSelect"),
      choices.map(([value, label]) => '<option value="' + value + '">' + P.escapeHtml(label) + "</option>").join(""),
    );
    $("termShellSelect").value = vp.termShell;
  }

  // ---- terminal: the widget ----

  function setPseudoConsole(os) {
    if (!vp.termWidget) return;
    try {
      vp.termWidget.options.windowsPty = os === "windows" ? { backend: "conpty" } : {};
    } catch (_) {
      // an older widget without the option
    }
  }

  function ensureTerminalWidget(os) {
    if (vp.termWidget) {
      setPseudoConsole(os);
      return true;
    }
    if (typeof window.Terminal !== "function") {
      P.showToast("终端组件未加载（缺少 " + WIDGET_SCRIPT + "）", true);
      return false;
    }
    const mount = $("terminalMount");
    mount.innerHTML = "";
    const term = new window.Terminal({
      cursorBlink: true,
      cursorStyle: "block",
      fontFamily: FONTS,
      fontSize: vp.termFontSize,
      lineHeight: 1.24,
      scrollback: 5000,
      convertEol: false,
      macOptionIsMeta: true,
      rightClickSelectsWord: false,
      screenReaderMode: false,
      windowsPty: os === "windows" ? { backend: "conpty" } : {},
      theme: THEME,
    });
    vp.termWidget = term;
    vp.fitAddon = null;
    if (window.FitAddon && typeof window.FitAddon.FitAddon === "function") {
      vp.fitAddon = new window.FitAddon.FitAddon();
      term.loadAddon(vp.fitAddon);
    }
    term.open(mount);
    term.attachCustomKeyEventHandler(onTerminalKey);
    term.onData((data) => {
      if (vp.termId) enqueuePtyWrite(data);
      else if (vp.termOpening) keepTypeAhead(data);
    });
    term.onResize(({ cols, rows }) => {
      sizeLabel({ cols, rows });
      if (vp.termId && vp.sessionId) {
        ipc.resizeRemoteTerminal(vp.sessionId, vp.termId, cols, rows).catch(() => {});
      }
    });
    term.onTitleChange((title) => {
      const t = String(title || "").trim();
      if (t && !vp.termClosed && vp.termId) setTerminalStatus("live", t);
    });
    if (typeof ResizeObserver === "function") {
      vp.termResizeObserver = new ResizeObserver(() => scheduleTerminalFit());
      vp.termResizeObserver.observe($("terminalArea"));
    }
    return true;
  }

  function disposeTerminalInstance() {
    clearTimeout(vp.termResizeTimer);
    vp.termResizeTimer = 0;
    if (vp.termResizeObserver) vp.termResizeObserver.disconnect();
    vp.termResizeObserver = null;
    if (vp.termWidget) {
      try {
        vp.termWidget.dispose();
      } catch (_) {
        // a widget that fails to tear down is dropped all the same
      }
    }
    vp.termWidget = null;
    vp.fitAddon = null;
    $("terminalMount").innerHTML = "";
  }

  function fitTerminalToContainer() {
    if (!vp.termWidget || !vp.fitAddon || !vp.drawerOpen || vp.drawerTab !== "terminal") return null;
    const rect = $("terminalMount").getBoundingClientRect();
    if (rect.width < 40 || rect.height < 40) return null;
    try {
      vp.fitAddon.fit();
    } catch (err) {
      console.debug("[terminal] fit failed", err);
      return null;
    }
    const size = { cols: vp.termWidget.cols, rows: vp.termWidget.rows };
    if (!(size.cols > 0 && size.rows > 0)) return null;
    sizeLabel(size);
    return size;
  }

  function scheduleTerminalFit() {
    clearTimeout(vp.termResizeTimer);
    vp.termResizeTimer = setTimeout(() => {
      vp.termResizeTimer = 0;
      fitTerminalToContainer();
    }, FIT_DEBOUNCE_MS);
  }

  // `mark`: the person's presses counted when the focus was asked for (V.inputMark(), now when
  // absent); a person who has pressed a key or a pointer since and so put the focus somewhere (the
  // toolbar, a button of the drawer) keeps it there, however late this frame comes.
  function fitAndFocusTerminalSoon(mark) {
    const asked = mark === undefined ? V.inputMark() : mark;
    requestAnimationFrame(() => {
      fitTerminalToContainer();
      const at = document.activeElement;
      // A keyboard user moving along the tabs keeps the focus on them.
      const onTabs = vp.drawerTabKeyNav && at instanceof Element && at.matches("[data-drawer-tab]");
      const placed = at && at !== document.body && at !== $("viewportOverlay") && !$("terminalArea").contains(at);
      const movedOn = placed && V.pressedSince(asked);
      // A drawer closed (or moved to another tab) before this frame has given the focus back.
      const shown = vp.open && vp.drawerOpen && vp.drawerTab === "terminal";
      if (vp.termWidget && !onTabs && !movedOn && shown) vp.termWidget.focus();
    });
  }

  // ---- terminal: open, close, output, input ----

  function closeActiveRemoteTerminal() {
    const sid = vp.sessionId;
    const tid = vp.termId;
    vp.termId = null;
    vp.termClosed = false;
    if (sid && tid) ipc.closeRemoteTerminal(sid, tid).catch(() => {});
  }

  async function ensureRemoteTerminalOpen(forceReopen, shellOverride) {
    if (!vp.sessionId || vp.termOpening || vp.sessionEnded) return;
    if (vp.termId && !forceReopen) {
      fitAndFocusTerminalSoon();
      return;
    }
    if (typeof shellOverride === "string" && shellOverride) vp.termShell = shellOverride;
    const os = snapshotOs() || vp.termRemoteOs;
    if (!ensureTerminalWidget(os)) return;
    if (vp.termId) closeActiveRemoteTerminal();

    vp.termOpening = true;
    vp.termClosed = false;
    vp.termTypeAhead = [];
    dropPendingPtyEvents();
    const sid = vp.sessionId;
    const gen = vp.sessionGen;
    const markAtOpen = V.inputMark();
    try {
      vp.termWidget.reset();
      let size = fitTerminalToContainer();
      if (!size) {
        size = { ...FALLBACK_SIZE };
        try {
          vp.termWidget.resize(size.cols, size.rows);
        } catch (_) {
          // the label still tells what the host was asked for
        }
      }
      sizeLabel(size);
      setTerminalStatus("connecting", "正在启动远端原生 Shell (CH-4)...");
      try {
        await vp.ptyListenerReady;
      } catch (_) {
        // without the subscription output is lost, the shell still opens
      }
      const shell = vp.termShell === "auto" ? null : vp.termShell;
      let resp;
      try {
        resp = await ipc.openRemoteTerminal(sid, size.cols, size.rows, shell);
      } catch (err) {
        if (gen !== vp.sessionGen) return;
        const text = P.errorText(err);
        // What was typed for this shell goes nowhere.
        vp.termTypeAhead = [];
        dropCapture();
        vp.termClosed = true;
        setTerminalStatus("closed", "启动失败: " + text);
        if (vp.termWidget) vp.termWidget.write("\x1b[31m无法启动远端终端: " + text + "\x1b[0m\r\n");
        P.showToast("无法打开远端终端: " + text, true);
        return;
      }
      // A paste kept during the connect is read from the clipboard: it goes in its place.
      const reading = vp.termTypeAhead.filter((t) => typeof t !== "string").map((t) => t.ready);
      if (reading.length) await Promise.all(reading);
      if (gen !== vp.sessionGen || !isObject(resp) || !textOr(resp.term_id, "")) {
        // The viewport moved on while the shell opened: that shell is nobody's.
        if (isObject(resp) && textOr(resp.term_id, "")) ipc.closeRemoteTerminal(sid, resp.term_id).catch(() => {});
        return;
      }
      vp.termId = resp.term_id;
      vp.termRemoteOs = textOr(resp.remote_os, os);
      vp.termBaseTitle = textOr(resp.shell_name, "shell") + " (" + P.osLabel(vp.termRemoteOs) + ")";
      setPseudoConsole(vp.termRemoteOs);
      populateShellOptions(vp.termRemoteOs);
      setTerminalStatus("live", vp.termBaseTitle);
      const early = vp.pendingPtyEvents.get(String(vp.termId)) || [];
      vp.pendingPtyEvents.delete(String(vp.termId));
      dropPendingPtyEvents();
      for (const event of early) applyPtyEvent(event);
      // Keys typed while the shell opened reach it now, in the order they were typed; unless the
      // person has left this terminal meanwhile (they were typed for it, not for what comes next).
      const typed = joinTypeAhead(vp.termTypeAhead);
      vp.termTypeAhead = [];
      const stillHere = vp.open && vp.drawerOpen && vp.drawerTab === "terminal";
      if (typed && stillHere) enqueuePtyWrite(typed);
      fitAndFocusTerminalSoon(markAtOpen);
    } finally {
      if (gen === vp.sessionGen) vp.termOpening = false;
    }
  }

  // Bytes of standard Base64 text, without decoding it.
  function base64Size(text) {
    const padding = text.endsWith("==") ? 2 : text.endsWith("=") ? 1 : 0;
    return Math.max(0, Math.floor(text.length / 4) * 3 - padding);
  }

  // What the page owes the application for one terminal's output.
  function outputFlow(sessionId, termId) {
    return { sessionId, termId, writing: 0, written: 0 };
  }

  function acknowledge(flow, force) {
    if (!flow.written || flow.writing > ACK_LOW_WATERMARK || (!force && flow.written < ACK_STEP)) return;
    const bytes = flow.written;
    flow.written = 0;
    ipc.ackRemoteTerminal(flow.sessionId, flow.termId, bytes).catch(() => {});
  }

  // Output the page drops still counts as taken: it must not hold the terminal back.
  function acknowledgeDropped(sessionId, termId, data) {
    const flow = outputFlow(sessionId, termId);
    flow.written = base64Size(data);
    acknowledge(flow, true);
  }

  // Buffered output that will never be shown is acknowledged as it goes.
  function dropPendingPtyEvents() {
    for (const list of vp.pendingPtyEvents.values()) {
      for (const event of list) {
        if (typeof event.data_b64 === "string" && event.data_b64) acknowledgeDropped(event.session_id, event.term_id, event.data_b64);
      }
    }
    vp.pendingPtyEvents = new Map();
  }

  function flowOfHeldTerminal() {
    const flow = vp.termFlow;
    if (flow && String(flow.sessionId) === String(vp.sessionId) && String(flow.termId) === String(vp.termId)) return flow;
    vp.termFlow = outputFlow(vp.sessionId, vp.termId);
    return vp.termFlow;
  }

  function applyPtyEvent(payload) {
    const term = vp.termWidget;
    const data = typeof payload.data_b64 === "string" ? payload.data_b64 : "";
    if (data && term) {
      const flow = flowOfHeldTerminal();
      let bytes = null;
      try {
        bytes = P.decodeBase64ToBytes(data);
      } catch (err) {
        console.debug("[terminal] undecodable output dropped", err);
        acknowledgeDropped(flow.sessionId, flow.termId, data);
      }
      if (bytes) {
        // The widget calls back once it has parsed the bytes: only then are they acknowledged.
        flow.writing += bytes.length;
        term.write(bytes, () => {
          flow.writing -= bytes.length;
          flow.written += bytes.length;
          acknowledge(flow, false);
        });
      }
    } else if (data) {
      acknowledgeDropped(payload.session_id, payload.term_id, data);
    }
    if (payload.closed === true && !vp.termClosed) {
      vp.termClosed = true;
      vp.termId = null;
      sayTerminalExited(payload.session_id, term);
    }
  }

  // A terminal also closes because its whole session ended; then the session-ended line says so,
  // and "press Enter for a new terminal" would be a promise the page cannot keep.
  // A host that stops ends its terminals as it ends the session, and on a busy machine the
  // terminal's end can reach the page a moment before the engine has seen the session go: the
  // session is asked again after that moment.
  async function sayTerminalExited(sessionId, term) {
    const alive = async () => {
      try {
        return isObject(await ipc.getSessionSnapshot(sessionId));
      } catch (err) {
        console.debug("[terminal] session check failed", err);
        return true;
      }
    };
    const still = () => !vp.sessionEnded && vp.termClosed && vp.termWidget === term;
    if (!(await alive()) || !still()) return;
    await new Promise((resolve) => setTimeout(resolve, EXIT_SETTLE_MS));
    if (!still() || !(await alive()) || !still()) return;
    setTerminalStatus("closed", (vp.termBaseTitle || "远端终端") + " · 已退出");
    if (term) term.write("\r\n\x1b[38;5;244m" + EXIT_LINE + "\x1b[0m\r\n");
  }

  function handlePtyDataEvent(payload) {
    if (!isObject(payload) || payload.session_id === undefined || payload.session_id === null) return;
    const tid = textOr(payload.term_id, "");
    if (!tid) return;
    // Output of a terminal this page does not show (another session's, one it replaced or never
    // took) is dropped, but acknowledged: unacknowledged, it would hold that terminal's output
    // pump, and so its shell, back for good.
    const drop = () => {
      if (typeof payload.data_b64 === "string" && payload.data_b64) acknowledgeDropped(payload.session_id, tid, payload.data_b64);
    };
    if (String(payload.session_id) !== String(vp.sessionId)) {
      drop();
    } else if (vp.termId && tid === String(vp.termId)) {
      applyPtyEvent(payload);
    } else if (vp.termOpening) {
      const list = vp.pendingPtyEvents.get(tid) || [];
      if (list.length < MAX_EARLY_EVENTS) list.push(payload);
      else drop();
      vp.pendingPtyEvents.set(tid, list);
    } else {
      drop();
    }
  }

  // The session ended under the terminal on screen: it stays as it is, readable and saying so,
  // until the user closes the viewport. False when no terminal is on screen.
  function keepEndedSession() {
    if (!vp.termWidget || !vp.drawerOpen || vp.drawerTab !== "terminal") return false;
    if (vp.sessionEnded) return true;
    vp.sessionEnded = true;
    vp.termId = null;
    vp.termClosed = true;
    dropPendingPtyEvents();
    setTerminalStatus("closed", (vp.termBaseTitle || "远端终端") + " · 会话已结束");
    vp.termWidget.write("\r\n\x1b[38;5;244m" + SESSION_ENDED_LINE + "\x1b[0m\r\n");
    return true;
  }

  function enqueuePtyWrite(data) {
    const sid = vp.sessionId;
    const tid = vp.termId;
    if (!sid || !tid || !data) return;
    // Writes keep their order within one terminal only: a write its host never takes must not
    // hold up the keys of the terminal that replaced it.
    const target = String(sid) + "/" + String(tid);
    if (vp.termWriteFor !== target) {
      vp.termWriteFor = target;
      vp.termWriteQueue = Promise.resolve();
    }
    vp.termWriteQueue = vp.termWriteQueue
      .then(() => {
        if (String(vp.sessionId) !== String(sid) || String(vp.termId) !== String(tid)) return undefined;
        return ipc.writeRemoteTerminal(sid, tid, data);
      })
      .catch((err) => console.warn("[terminal] write failed", err));
  }

  // ---- terminal: clipboard, keys, font ----

  // "empty" (no selection), "error" or "copied".
  async function copyTerminalSelection() {
    const term = vp.termWidget;
    const text = term && term.hasSelection() ? term.getSelection() : "";
    if (!text) return "empty";
    const ok = await P.writeClipboardText(text);
    return ok ? "copied" : "error";
  }

  async function copyWithToast(withEmptyToast) {
    const result = await copyTerminalSelection();
    if (result === "copied") P.showToast("已复制选中的终端文本", false);
    else if (result === "error") P.showToast("复制失败，请检查系统剪贴板权限", true);
    else if (withEmptyToast) P.showToast("请先在终端中拖动选中需要复制的文本", true);
    return result;
  }

  async function pasteFromClipboard() {
    if (!vp.termWidget || !vp.termId) return;
    let text;
    try {
      text = await navigator.clipboard.readText();
    } catch (_) {
      P.showToast("无法读取系统剪贴板，请使用快捷键粘贴", true);
      return;
    }
    if (text && vp.termWidget && vp.termId) vp.termWidget.paste(String(text));
  }

  function changeTerminalFontSize(n) {
    const raw = Number(n);
    if (!Number.isFinite(raw)) return;
    const size = Math.min(FONT_MAX, Math.max(FONT_MIN, Math.round(raw)));
    if (size === vp.termFontSize && vp.termWidget) return;
    vp.termFontSize = size;
    storageSet(FONT_KEY, size);
    if (vp.termWidget) {
      vp.termWidget.options.fontSize = size;
      fitTerminalToContainer();
      vp.termWidget.focus();
    }
  }

  function onTerminalKey(e) {
    if (e.type !== "keydown") return true;
    const mac = P.isMacClient();
    if (vp.termClosed && !vp.termOpening && e.key === "Enter" && !e.ctrlKey && !e.metaKey && !e.altKey) {
      e.preventDefault();
      ensureRemoteTerminalOpen(true);
      return false;
    }
    const mod = mac ? e.metaKey : e.ctrlKey;
    if (mod && !e.altKey && !(mac ? e.ctrlKey : e.metaKey)) {
      if (e.key === "=" || e.key === "+") {
        e.preventDefault();
        changeTerminalFontSize(vp.termFontSize + 1);
        return false;
      }
      if (e.key === "-") {
        e.preventDefault();
        changeTerminalFontSize(vp.termFontSize - 1);
        return false;
      }
      if (e.key === "0") {
        e.preventDefault();
        changeTerminalFontSize(FONT_DEFAULT);
        return false;
      }
    }
    const term = vp.termWidget;
    const key = String(e.key || "").toLowerCase();
    if (mac) {
      if (e.metaKey && !e.ctrlKey && !e.altKey && key === "c" && term && term.hasSelection()) {
        e.preventDefault();
        copyWithToast(false);
        return false;
      }
      if (e.metaKey && !e.ctrlKey && !e.altKey && key === "k") {
        e.preventDefault();
        if (term) term.clear();
        return false;
      }
      return true;
    }
    if (e.ctrlKey && e.shiftKey && !e.altKey && !e.metaKey && key === "c") {
      e.preventDefault();
      copyWithToast(false).then(() => term && term.clearSelection());
      return false;
    }
    if (e.ctrlKey && e.shiftKey && !e.altKey && !e.metaKey && key === "v") {
      e.preventDefault();
      pasteFromClipboard();
      return false;
    }
    if (e.ctrlKey && !e.shiftKey && !e.altKey && !e.metaKey && key === "c" && term && term.hasSelection()) {
      e.preventDefault();
      copyWithToast(false).then(() => term && term.clearSelection());
      return false;
    }
    return true;
  }

  function handleOpenInQuillton(button) {
    const snap = vp.snapshot;
    if (!isObject(snap)) {
      P.showToast("当前没有活跃的远控会话", true);
      return undefined;
    }
    return P.openQuilltonForPeer({
      deviceId: textOr(snap.peer_device_id, ""),
      os: textOr(snap.peer_os, ""),
      shell: $("termShellSelect").value,
      mode: "terminal",
      directAddr: DIRECT_PATHS.has(snap.path) ? textOr(snap.peer_addr, "") : "",
      triggerBtn: button,
    });
  }

  // ---- terminal: keys typed before its shell is open (typeahead.js keeps them) ----

  const keepTypeAhead = (data) => T.keep(vp.termTypeAhead, data);
  const joinTypeAhead = (list) => T.join(list);
  const dropCapture = () => T.drop();

  // The terminal has the keyboard now: what was kept for its session goes first in its own wait;
  // kept for another, it goes nowhere.
  function takeCapturedTypeAhead() {
    const typed = T.take(vp.sessionId);
    if (!typed) return;
    if (vp.termOpening) vp.termTypeAhead = typed.concat(vp.termTypeAhead);
  }

  // The first time a terminal of a session takes the keyboard, it says how to leave it: every key
  // in it, Escape and Tab too, goes to the shell.
  function onTerminalFocus() {
    if (vp.termHintShown || !vp.open) return;
    vp.termHintShown = true;
    V.showKeysHint(true, "terminal");
  }

  // ---- what the viewport calls ----

  function resetForSession(shell, os) {
    closeActiveRemoteTerminal();
    disposeTerminalInstance();
    vp.termShell = shell || "auto";
    vp.termRemoteOs = os || null;
    vp.termBaseTitle = "";
    vp.termOpening = false;
    vp.sessionEnded = false;
    vp.termTypeAhead = [];
    vp.termHintShown = false;
    dropPendingPtyEvents();
    setTerminalStatus("idle", "尚未打开远端 Shell");
    sizeLabel(null);
    P.screen("resetForwardTab");
    P.screen("resetRemotePane");
    closeDrawer(true);
  }

  function prepareOnOpen(os) {
    // Keys kept during a connect are for the session it opens: a viewport opened on any other
    // means the person has moved elsewhere.
    T.dropUnlessFor(vp.sessionId);
    populateShellOptions(os || vp.termRemoteOs);
    applyDrawerWidth(vp.drawerWidth);
    P.screen("renderForwardPresets");
  }

  // Each telemetry refresh also refreshes the forward list while it is shown.
  function onTelemetry() {
    if (vp.drawerOpen && vp.drawerTab === "forward") P.screen("refreshRemoteForwards");
  }

  // The viewport forgot its session: with `disconnect` the host's shell is closed too.
  function forgetSession(disconnect) {
    P.screen("forgetForwardErrors");
    if (disconnect) closeActiveRemoteTerminal();
    vp.termId = null;
    vp.termClosed = false;
    vp.termOpening = false;
    vp.sessionEnded = false;
    vp.termTypeAhead = [];
    vp.termHintShown = false;
    dropCapture();
    dropPendingPtyEvents();
    disposeTerminalInstance();
    setTerminalStatus("idle", "尚未打开远端 Shell");
    sizeLabel(null);
  }

  // The tab list is one stop of the Tab key; the arrows, Home and End move between the tabs the
  // session allows, wrapping.
  function onDrawerTabKey(e) {
    const tabs = [...document.querySelectorAll("[data-drawer-tab]")].filter((b) => !b.disabled);
    const at = tabs.indexOf(e.currentTarget);
    if (at < 0 || !tabs.length) return;
    const next = P.tabAfterKey(e.key, tabs, at);
    if (!next) return;
    e.preventDefault();
    vp.drawerTabKeyNav = true;
    openDrawerTab(next.dataset.drawerTab, { forceOpen: true });
    next.focus();
  }

  function bind() {
    document.querySelectorAll("[data-drawer-tab]").forEach((b) => {
      b.addEventListener("click", () => {
        vp.drawerTabKeyNav = false;
        openDrawerTab(b.dataset.drawerTab, { forceOpen: true });
      });
      b.addEventListener("keydown", onDrawerTabKey);
    });
    $("drawerCloseBtn").addEventListener("click", () => closeDrawer(false));
    $("drawerExpandBtn").addEventListener("click", () => setDrawerExpanded(!vp.drawerExpanded));
    $("filesExpandBtn").addEventListener("click", () => setDrawerExpanded(!vp.drawerExpanded));
    $("drawerEdge").addEventListener("mousedown", startEdgeDrag);
    window.addEventListener("mousemove", onDragMove);
    window.addEventListener("mouseup", endEdgeDrag);
    window.addEventListener("resize", () => {
      updateDualFilesLayout();
      if (vp.open) scheduleTerminalFit();
    });

    $("termShellSelect").addEventListener("change", (e) => ensureRemoteTerminalOpen(true, e.target.value));
    $("termReconnectBtn").addEventListener("click", () => ensureRemoteTerminalOpen(true, $("termShellSelect").value));
    $("termQuilltonBtn").addEventListener("click", (e) => handleOpenInQuillton(e.currentTarget));
    $("termCopyBtn").addEventListener("click", () => copyWithToast(true));
    $("termPasteBtn").addEventListener("click", () => pasteFromClipboard());
    $("termFontDown").addEventListener("click", () => changeTerminalFontSize(vp.termFontSize - 1));
    $("termFontUp").addEventListener("click", () => changeTerminalFontSize(vp.termFontSize + 1));
    $("termCtrlCBtn").addEventListener("click", () => {
      if (!vp.termId) return;
      enqueuePtyWrite("\u0003");
      if (vp.termWidget) vp.termWidget.focus();
    });
    $("termClearBtn").addEventListener("click", () => {
      if (vp.termWidget) vp.termWidget.clear();
    });

    const area = $("terminalArea");
    area.addEventListener("focusin", onTerminalFocus);
    area.addEventListener("focusout", (e) => {
      if (!area.contains(e.relatedTarget)) V.showKeysHint(false, "terminal");
    });
    // Keys typed in the terminal belong to the shell: nothing above the area sees them.
    area.addEventListener("keydown", (e) => e.stopPropagation());
    area.addEventListener("keyup", (e) => e.stopPropagation());
    area.addEventListener("mousedown", () => {
      if (vp.termWidget) setTimeout(() => vp.termWidget && vp.termWidget.focus(), 0);
    });
    area.addEventListener("contextmenu", (e) => {
      e.preventDefault();
      const term = vp.termWidget;
      if (term && term.hasSelection()) copyWithToast(false).then(() => term.clearSelection());
      else pasteFromClipboard();
    });
    setTerminalStatus("idle", "尚未打开远端 Shell");
    sizeLabel(null);
    populateShellOptions(null);
    // The port-forward tab (its own script, loaded before this one) is drawn into its pane here.
    P.screen("mountForwardTab", $("drawerPaneForward"), {
      showPicture() {
        closeDrawer(true);
        V.focusCanvas();
      },
      openTerminal: () => openDrawerTab("terminal", { forceOpen: true }),
      openInQuillton: (button) => handleOpenInQuillton(button),
    });
    // So is the file tab of files.js; its bar over the picture shows while the tab is not in view.
    P.screen("mountFileTab", $("filesPanes"), {
      isShown: () => vp.open && vp.drawerOpen && vp.drawerTab === "files",
      openFilesTab: () => openDrawerTab("files", { forceOpen: true }),
    });
    // The window's bound applies when a viewport opens; until then the stored width stands.
    $("vpDrawer").style.width = vp.drawerWidth + "px";
    updateDualFilesLayout();
    updateDrawerButtons();
  }

  V.registerDrawer({
    openDrawerTab,
    closeDrawer,
    updateDrawerButtons,
    resetForSession,
    prepareOnOpen,
    forgetSession,
    keepEndedSession,
    terminalLive: () => !!vp.termId,
    focusInside,
    fitAndFocusTerminalSoon,
    onTelemetry,
    cancelPointerDrags() {
      P.screen("cancelActivePointerDrag");
      P.screen("clearOsDragHighlights");
    },
  });
  P.registerScreens({ handlePtyDataEvent });
  window.TarnwickDrawer = Object.freeze({
    openDrawerTab,
    setDrawerExpanded,
    updateDrawerButtons,
    applyDrawerWidth,
    updateDualFilesLayout,
    populateShellOptions,
    closeActiveRemoteTerminal,
    disposeTerminalInstance,
    fitTerminalToContainer,
    scheduleTerminalFit,
    ensureRemoteTerminalOpen,
    handlePtyDataEvent,
    enqueuePtyWrite,
    changeTerminalFontSize,
    copyTerminalSelection,
    handleOpenInQuillton,
  });
  bind();
})();
