// The page script: start-up, global state, preferences, theme and window chrome, navigation, the
// shared page functions and status polling (modals and toasts are layers.js). Screens fill the containers of
// index.html. Every value from the backend is read defensively and reaches markup only through
// escapeHtml; a failing render is logged and never blanks the page.
(function () {
  "use strict";

  const ipc = window.KeloIPC;
  const $ = (id) => document.getElementById(id);
  // Known before the first paint: the look that depends on where the page runs never flips.
  document.documentElement.classList.toggle("is-desktop-shell", ipc.isDesktopShell());
  document.documentElement.classList.toggle("is-preview", !ipc.isDesktopShell());
  // The page's shared surface (window.TarnwickPage). host.js and connect.js add the home view's
  // functions to it while the scripts load; the shell reaches those through P when it calls them,
  // and the surface is frozen once every script has run.
  const P = {};

  // ---- preferences ----

  const STORAGE = {
    theme: "tw_theme_pref",
    updaterLang: "tw_updater_lang",
    drawerWidth: "tw_drawer_width",
    termFontSize: "tw_term_font_size",
  };
  const DRAWER_WIDTH = { min: 380, max: 1100, fallback: 580 };
  const TERM_FONT = { min: 11, max: 20, fallback: 13 };

  function storageGet(key) {
    try {
      return window.localStorage.getItem(key);
    } catch (_) {
      return null;
    }
  }

  function storageSet(key, value) {
    try {
      window.localStorage.setItem(key, String(value));
    } catch (_) {
      // storage refused (private mode, quota): the preference lasts for this page only
    }
  }

  // Missing, empty or not a number: the default; otherwise clamped.
  function readClamped(key, range) {
    const raw = storageGet(key);
    if (raw === null || String(raw).trim() === "") return range.fallback;
    const n = Number(raw);
    if (!Number.isFinite(n)) return range.fallback;
    return Math.min(range.max, Math.max(range.min, Math.round(n)));
  }

  function readThemePref() {
    const v = storageGet(STORAGE.theme);
    return v === "light" || v === "dark" || v === "system" ? v : "system";
  }

  // ---- state ----

  const state = {
    platform: null,
    status: null,
    lanPeers: [],
    devices: [],
    relayNodes: [],
    trustedPeers: [],
    trustedPeersLoaded: false,
    trustedPeersLoading: false,
    localCaps: null,
    localCapsLoading: false,
    lastLocalCapsRefreshAt: 0,
    launchAgentBusy: false,
    updaterStatus: null,
    updaterProgress: null,
    pendingUpdaterProgress: null,
    updaterProgressRafId: 0,

    currentView: "home",
    connectTab: "code",
    searchQuery: "",
    editingDeviceId: null,
    pendingUnattendedHubNodeId: null,
    hubModalTab: "built_in",
    hubProbeResults: {},
    probingHubIds: new Set(),
    lastRenderedHubMode: null,

    tempCodeMasked: false,
    tempPasswordMasked: false,
    onceGeneratedPasscode: null,
    onceQuilltonUri: null,
    onceKeyCopied: false,
    unattendedBusy: false,
    genPasscodeArmed: false,
    genPasscodeConfirmTimer: 0,
    settingsScopePending: null,
    settingsAllowlistDirty: false,
    settingsAllowlistSaving: false,
    updaterSessionConfirmPending: false,

    statusRefreshInFlight: false,
    statusPollTimer: 0,
    telemetryRefreshInFlight: false,

    themePref: readThemePref(),
    updaterLang: storageGet(STORAGE.updaterLang) === "en" ? "en" : "zh",

    htmlCache: new WeakMap(),
    isFullscreen: false,
    deepLinksHandled: 0,
    lastDeepLink: null,

    vp: {
      open: false,
      sessionId: null,
      snapshot: null,
      remoteOs: null,
      sessionGen: 0,
      lastFrameId: 0,
      lastDrawnFrameId: 0,
      fetchingFrame: false,
      fetchAgain: false,
      inFlightDecodes: 0,
      queuedDecodeFrame: null,
      eventDrivenFrames: false,
      pollTimerId: 0,
      rafId: 0,
      cursorRafId: 0,
      drawerOpen: false,
      drawerTab: "terminal",
      drawerWidth: readClamped(STORAGE.drawerWidth, DRAWER_WIDTH),
      termFontSize: readClamped(STORAGE.termFontSize, TERM_FONT),
      ptyListenerReady: null,
    },
  };

  // ---- defensive reading ----

  const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
  const asList = (v) => (Array.isArray(v) ? v.filter(isObject) : []);
  const textOr = (v, fallback) =>
    typeof v === "string" && v !== "" ? v : typeof v === "number" && Number.isFinite(v) ? String(v) : fallback;
  const finiteOr = (v, fallback) => (typeof v === "number" && Number.isFinite(v) ? v : fallback);
  // Sizes and counts: a finite number not below zero, else 0.
  const nonNegative = (v) => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : 0);
  const hasSession = () => state.vp.sessionId !== null && state.vp.sessionId !== undefined && state.vp.sessionId !== "";

  // The text of a failure, whatever shape it came in: a text, an Error, an updater error object
  // (its Chinese message), any other value as JSON.
  function errorText(err) {
    if (typeof err === "string") return err;
    if (err instanceof Error) return err.message;
    if (isObject(err)) {
      if (typeof err.message_zh === "string" && err.message_zh) return err.message_zh;
      if (typeof err.message === "string" && err.message) return err.message;
    }
    if (err === undefined || err === null) return "--";
    try {
      return JSON.stringify(err);
    } catch (_) {
      return String(err);
    }
  }

  // Runs one renderer; its failure is logged and leaves the rest of the page alone.
  function safeRender(name, fn) {
    try {
      fn();
    } catch (err) {
      console.error("[render] " + name + " failed", err);
    }
  }

  // Screens in their own scripts register their entry points here before start-up; the shell
  // calls them by name and does nothing for a screen that is not on the page.
  const screens = Object.create(null);
  function registerScreens(fns) {
    for (const [name, fn] of Object.entries(fns || {})) if (typeof fn === "function") screens[name] = fn;
  }
  function screen(name, ...args) {
    const fn = screens[name];
    if (typeof fn !== "function") return undefined;
    try {
      return fn(...args);
    } catch (err) {
      console.error("[screen] " + name + " failed", err);
      return undefined;
    }
  }

  // ---- shared page functions ----

  const HTML_ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };
  function escapeHtml(text) {
    return String(text === undefined || text === null ? "" : text).replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
  }

  // What names a control inside a list across a redraw: its row (by the row's own id) and, inside
  // the row, its data attributes, else its place among the row's elements of its kind.
  const ROW_IDS = ["data-session-id", "data-device-id", "data-node-id", "data-fwd-id", "data-peer-index", "data-late-session"];
  const attrSelector = (name, value) => "[" + name + '="' + CSS.escape(value) + '"]';
  function placeOf(container, el) {
    const row = el.closest(ROW_IDS.map((a) => "[" + a + "]").join(","));
    const inRow = row && container.contains(row) ? row : null;
    const rowAttr = inRow ? ROW_IDS.find((a) => inRow.hasAttribute(a)) : null;
    const place = { row: rowAttr ? attrSelector(rowAttr, inRow.getAttribute(rowAttr)) : null, own: null, tag: null, index: -1, rowAttr,
      rowIndex: rowAttr ? [...container.querySelectorAll("[" + rowAttr + "]")].indexOf(inRow) : -1 };
    if (el === inRow) return place;
    const own = [...el.attributes].filter((x) => x.name.startsWith("data-") && !ROW_IDS.includes(x.name));
    if (own.length) place.own = el.tagName.toLowerCase() + own.map((x) => attrSelector(x.name, x.value)).join("");
    else {
      place.tag = el.tagName.toLowerCase();
      place.index = [...(inRow || container).querySelectorAll(place.tag)].indexOf(el);
    }
    return place;
  }
  function findPlace(container, place) {
    const scope = place.row ? container.querySelector(place.row) : container;
    if (!scope) {
      // Its row is gone (its session ended): the row now in its place, else the last one, else
      // what the list names for an empty list (the view of all of them).
      const rows = place.rowAttr ? [...container.querySelectorAll("[" + place.rowAttr + "]")] : [];
      const near = rows[Math.min(place.rowIndex, rows.length - 1)];
      if (near) return near.matches("button, a[href], [tabindex]") ? near : near.querySelector("button, a[href], [tabindex]") || near;
      const empty = container.dataset.emptyFocus;
      return empty ? document.querySelector(empty) : null;
    }
    if (place.own) return scope.querySelector(place.own);
    if (place.tag) return scope.querySelectorAll(place.tag)[place.index] || null;
    return scope;
  }

  // Lists are drawn anew as the status comes (their rows carry live figures): a control the person
  // had focused in one gets the focus back in its new row, never leaving it on the page's body.
  function setHtmlIfChanged(element, markup) {
    if (!element) return false;
    if (state.htmlCache.get(element) === markup) return false;
    const at = document.activeElement;
    const place = at instanceof Element && at !== element && element.contains(at) ? placeOf(element, at) : null;
    element.innerHTML = markup;
    state.htmlCache.set(element, markup);
    if (place && !element.contains(document.activeElement)) {
      const again = findPlace(element, place);
      if (again instanceof HTMLElement && !again.disabled) again.focus({ preventScroll: true });
    }
    return true;
  }

  // Writes that leave the document alone when the value is already there: the status poll redraws
  // from every answer, and rewriting an unchanged text or attribute still has the page laid out and
  // painted again (in the application's software-rendered view, a few percent of a core at idle).
  function setText(element, text) {
    const value = String(text);
    if (element && element.textContent !== value) element.textContent = value;
  }
  // `value` null or undefined removes the attribute.
  function setAttr(element, name, value) {
    if (!element) return;
    if (value === null || value === undefined) {
      if (element.hasAttribute(name)) element.removeAttribute(name);
    } else if (element.getAttribute(name) !== String(value)) {
      element.setAttribute(name, String(value));
    }
  }
  function setHidden(element, hidden) {
    if (element && element.hidden !== !!hidden) element.hidden = !!hidden;
  }
  function setDisabled(element, disabled) {
    if (element && element.disabled !== !!disabled) element.disabled = !!disabled;
  }
  function setClassName(element, name) {
    if (element && element.className !== name) element.className = name;
  }
  // classList.toggle with a force leaves an element that already agrees alone; add and remove
  // would rewrite the attribute.
  function setClass(element, name, on) {
    if (element && element.classList.contains(name) !== !!on) element.classList.toggle(name, !!on);
  }

  const EYE_OPEN = '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12z"/><circle cx="12" cy="12" r="3"/></svg>';
  const EYE_CLOSED = '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M3 3l18 18M10.6 5.1A10 10 0 0 1 12 5c6.5 0 10 7 10 7a17 17 0 0 1-3.2 4.2M6.6 6.6C3.8 8.4 2 12 2 12s3.5 7 10 7a9.7 9.7 0 0 0 5.4-1.6M9.9 9.9a3 3 0 0 0 4.2 4.2"/></svg>';

  // The page's own icons, drawn inline: emoji need a colour-emoji font, which a fresh system may
  // lack (they then draw as empty boxes). `data-icon` names the drawing for tests and styles.
  const ICONS = {
    folder: '<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/>',
    "folder-open": '<path d="M3 7a2 2 0 0 1 2-2h4l2 2h6a2 2 0 0 1 2 2v1"/><path d="M3 17l2.4-6.2A1.5 1.5 0 0 1 6.8 10H21l-2.6 7.3a1.5 1.5 0 0 1-1.4 1H5a2 2 0 0 1-2-2z"/>',
    file: '<path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><path d="M14 3v5h5"/>',
    files: '<path d="M15 3H9a2 2 0 0 0-2 2v11a2 2 0 0 0 2 2h8a2 2 0 0 0 2-2V7z"/><path d="M15 3v4h4"/><path d="M4 8v11a2 2 0 0 0 2 2h8"/>',
    monitor: '<rect x="3" y="4" width="18" height="12" rx="2"/><path d="M8 20h8M12 16v4"/>',
    bolt: '<path d="M13 2L4.5 13.5H11L10 22l8.5-11.5H12z"/>',
  };
  function icon(name) {
    const body = Object.prototype.hasOwnProperty.call(ICONS, name) ? ICONS[name] : ICONS.file;
    return '<svg class="tw-icon" data-icon="' + escapeHtml(name) + '" viewBox="0 0 24 24" aria-hidden="true">' + body + "</svg>";
  }

  // The tab a key moves to from the tab at `at` in a row of tabs (the arrows wrap, Home and End
  // jump), or null for any other key.
  function tabAfterKey(key, tabs, at) {
    if (key === "ArrowLeft") return tabs[(at + tabs.length - 1) % tabs.length];
    if (key === "ArrowRight") return tabs[(at + 1) % tabs.length];
    if (key === "Home") return tabs[0];
    if (key === "End") return tabs[tabs.length - 1];
    return null;
  }

  function setPasswordVisibility(inputId, buttonId, visible) {
    const input = $(inputId);
    const button = $(buttonId);
    if (!input) return;
    input.type = visible ? "text" : "password";
    if (button) {
      button.setAttribute("aria-pressed", visible ? "true" : "false");
      button.setAttribute("aria-label", visible ? "隐藏密码" : "显示密码");
      button.innerHTML = visible ? EYE_CLOSED : EYE_OPEN;
    }
    input.focus();
  }

  function formatDeviceIdInput(raw) {
    const digits = String(raw === undefined || raw === null ? "" : raw).replace(/\D/g, "").slice(0, 9);
    return digits.replace(/(\d{3})(?=\d)/g, "$1 ");
  }

  function formatBytes(n) {
    const v = Number(n);
    if (!Number.isFinite(v) || v < 0) return "--";
    if (v < 1024) return Math.round(v) + " B";
    if (v < 1024 * 1024) return (v / 1024).toFixed(1) + " KB";
    if (v < 1024 * 1024 * 1024) return (v / (1024 * 1024)).toFixed(1) + " MB";
    return (v / (1024 * 1024 * 1024)).toFixed(2) + " GB";
  }

  function formatCountdown(secs) {
    const n = Number(secs);
    const s = Number.isFinite(n) && n > 0 ? Math.floor(n) : 0;
    return Math.floor(s / 60) + "分" + String(s % 60).padStart(2, "0") + "秒";
  }

  function formatPeerTimestamp(ts) {
    if (ts === undefined || ts === null || ts === "") return "从未连接";
    let date;
    if (typeof ts === "number") date = new Date(ts < 1e12 ? ts * 1000 : ts);
    else if (/^\d+$/.test(String(ts).trim())) {
      const n = Number(String(ts).trim());
      date = new Date(n < 1e12 ? n * 1000 : n);
    } else date = new Date(String(ts));
    if (Number.isNaN(date.getTime())) return String(ts);
    const p = (x) => String(x).padStart(2, "0");
    return (
      date.getFullYear() + "-" + p(date.getMonth() + 1) + "-" + p(date.getDate()) + " " +
      p(date.getHours()) + ":" + p(date.getMinutes())
    );
  }

  function decodeBase64ToBytes(text) {
    const bin = atob(String(text || ""));
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }

  function makeUuid() {
    if (window.crypto && typeof window.crypto.randomUUID === "function") return window.crypto.randomUUID();
    const bytes = new Uint8Array(16);
    if (window.crypto && window.crypto.getRandomValues) window.crypto.getRandomValues(bytes);
    else for (let i = 0; i < 16; i++) bytes[i] = Math.floor(Math.random() * 256);
    bytes[6] = (bytes[6] & 0x0f) | 0x40;
    bytes[8] = (bytes[8] & 0x3f) | 0x80;
    const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
    return hex.slice(0, 8) + "-" + hex.slice(8, 12) + "-" + hex.slice(12, 16) + "-" + hex.slice(16, 20) + "-" + hex.slice(20);
  }

  function clientOs() {
    const os = isObject(state.platform) ? state.platform.os : null;
    if (typeof os === "string" && os) return os;
    const p = String(navigator.platform || "").toLowerCase();
    return p.includes("mac") ? "macos" : p.includes("win") ? "windows" : "linux";
  }
  const isMacClient = () => clientOs() === "macos";
  const isWinClient = () => clientOs() === "windows";

  function osLabel(os) {
    return os === "windows" ? "Windows" : os === "macos" ? "macOS" : "Linux";
  }
  function osGlyph(os) {
    return os === "windows" ? "W" : os === "macos" ? "⌘" : "L";
  }

  const MODE_LABELS = { control: "远程控制", view: "仅观看", terminal: "远程终端", file: "文件传输", forward: "端口映射" };
  function modeLabel(mode) {
    if (mode === undefined || mode === null || mode === "") return "控制";
    return Object.prototype.hasOwnProperty.call(MODE_LABELS, mode) ? MODE_LABELS[mode] : String(mode);
  }

  const PATHS = {
    lan_direct: { short: "LAN", full: "LAN 直连", tone: "lan" },
    p2p_direct: { short: "P2P", full: "P2P 直连加速", tone: "p2p" },
    ipv6_direct: { short: "IPv6", full: "IPv6 直连", tone: "direct" },
    direct_url: { short: "直连", full: "直连", tone: "direct" },
    relay_quic: { short: "中继", full: "加密盲中继", tone: "relay" },
    relay_tcp443: { short: "TLS443", full: "TLS-443 盲中继", tone: "relay" },
  };
  const OTHER_PATH = { short: "QUIC", full: "QUIC E2EE", tone: "p2p" };
  function shortPathInfo(path) {
    const info = Object.prototype.hasOwnProperty.call(PATHS, path) ? PATHS[path] : OTHER_PATH;
    return { short: info.short, full: info.full, tone: info.tone };
  }
  const pathLabel = (path) => shortPathInfo(path).full;

  const sessionAllowsVideo = (mode) => mode === "control" || mode === "view";
  const sessionAllowsPty = (mode) => mode === "control" || mode === "terminal";
  const sessionAllowsFile = (mode) => mode === "control" || mode === "terminal" || mode === "file";
  const sessionAllowsForward = (mode) => mode === "control" || mode === "terminal" || mode === "forward";
  function sessionAllowsDrawerTab(mode, tab) {
    if (tab === "terminal") return sessionAllowsPty(mode);
    if (tab === "files") return sessionAllowsFile(mode);
    if (tab === "forward") return sessionAllowsForward(mode);
    return false;
  }
  const isVideoSession = (snap) => isObject(snap) && sessionAllowsVideo(snap.mode) && snap.headless_host !== true;

  // ---- theme and chrome ----

  const darkQuery = window.matchMedia ? window.matchMedia("(prefers-color-scheme: dark)") : null;
  const ICON_MOON = '<path d="M20 14.5A8 8 0 0 1 9.5 4a8 8 0 1 0 10.5 10.5z"/>';
  const ICON_SUN =
    '<circle cx="12" cy="12" r="4"/><path d="M12 2v2M12 20v2M4.9 4.9l1.4 1.4M17.7 17.7l1.4 1.4M2 12h2M20 12h2M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4"/>';

  function effectiveTheme() {
    if (state.themePref === "dark" || state.themePref === "light") return state.themePref;
    return darkQuery && darkQuery.matches ? "dark" : "light";
  }

  function applyThemeAndChrome() {
    const root = document.documentElement;
    const platform = isObject(state.platform) ? state.platform : null;
    root.dataset.os = platform && platform.os === "windows" ? "windows" : "macos";
    root.classList.toggle("is-fullscreen", state.isFullscreen);

    const theme = effectiveTheme();
    root.dataset.theme = theme;
    const icon = $("themeIcon");
    if (icon) {
      setHtmlIfChanged(icon, theme === "dark" ? ICON_MOON : ICON_SUN);
      icon.dataset.icon = theme === "dark" ? "moon" : "sun";
    }
    const toggle = $("themeToggle");
    if (toggle) toggle.setAttribute("aria-label", theme === "dark" ? "切换到浅色主题" : "切换到深色主题");
    const select = $("settingsThemeSelect");
    if (select) select.value = state.themePref;

    if (platform) {
      const version = textOr(platform.version, "--");
      setText($("settingsVaultBadge"), textOr(platform.credential_vault, "--"));
      setText($("settingsDownloadsDir"), textOr(platform.default_downloads_dir, "--"));
      setText($("sidebarVersion"), "v" + version + " · Grellin");
      const build = Number(platform.build);
      setText($("aboutTitle"),
        "Tarnwick v" + version + (Number.isFinite(build) && build !== 0 ? " (build " + build + ")" : ""));
    }
    safeRender("collaboration strip", P.renderMacCollabStrip);
    screen("renderUpdaterUi");
  }

  function toggleTheme() {
    state.themePref = effectiveTheme() === "dark" ? "light" : "dark";
    storageSet(STORAGE.theme, state.themePref);
    applyThemeAndChrome();
  }

  function setThemePref(value) {
    state.themePref = value === "light" || value === "dark" ? value : "system";
    storageSet(STORAGE.theme, state.themePref);
    applyThemeAndChrome();
  }

  const NO_DRAG =
    "button, select, option, input, textarea, a, label, [role=button], [data-no-drag], .vp-stats-popover";

  function bindWindowDragRegions() {
    document.querySelectorAll("[data-window-drag]").forEach((region) => {
      region.addEventListener("mousedown", (e) => {
        if (e.button !== 0 || e.buttons !== 1 || e.shiftKey || e.ctrlKey || e.altKey || e.metaKey) return;
        if (e.target instanceof Element && e.target.closest(NO_DRAG)) return;
        if (state.isFullscreen || document.fullscreenElement) return;
        e.preventDefault();
        const done = e.detail === 2 ? ipc.window.toggleMaximize() : ipc.window.startDragging();
        Promise.resolve(done).catch((err) => console.warn("[window] drag failed", err));
      });
    });
  }

  async function syncFullscreenState() {
    try {
      state.isFullscreen = !!(await ipc.window.isFullscreen());
    } catch (_) {
      state.isFullscreen = !!document.fullscreenElement;
    }
    document.documentElement.classList.toggle("is-fullscreen", state.isFullscreen);
  }

  // ---- navigation ----

  const VIEW_TITLES = { home: "8 位码快连", lan: "局域网发现", devices: "已保存设备", sessions: "活跃会话" };

  function switchView(view) {
    state.currentView = view;
    document.querySelectorAll("[data-view-panel]").forEach((panel) => {
      panel.hidden = panel.dataset.viewPanel !== view;
    });
    document.querySelectorAll(".nav-item[data-view]").forEach((item) => {
      const active = item.dataset.view === view;
      item.classList.toggle("active", active);
      if (active) item.setAttribute("aria-current", "page");
      else item.removeAttribute("aria-current");
    });
    $("viewTitle").textContent = Object.prototype.hasOwnProperty.call(VIEW_TITLES, view) ? VIEW_TITLES[view] : "Tarnwick";
    if (view === "lan") {
      safeRender("LAN list", P.renderLanPeers);
      P.refreshLanPeers();
    } else if (view === "devices") {
      P.refreshDevices();
    } else if (view === "sessions") {
      safeRender("sessions list", P.renderSessionList);
      refreshStatus();
    }
  }

  // ---- rendering of shell parts ----

  function allSessions() {
    return isObject(state.status) ? asList(state.status.active_sessions) : [];
  }

  function renderNavCounts() {
    setText($("lanCount"), state.lanPeers.length);
    setText($("devicesCount"), state.devices.length);
    setText($("sessionsCount"), allSessions().length);
  }

  // ---- the viewport (viewport.js) ----

  const openViewportForSession = (snapshot, options) => screen("openViewportForSession", snapshot, options);
  const closeViewportOverlay = (disconnect, clearLocalSession) =>
    screen("closeViewportOverlay", !!disconnect, !!clearLocalSession);

  // The settings panel at one of its sections (the settings screen owns the panel).
  function openSettingsAt(sectionId) {
    if (screens.openSettingsModal) screen("openSettingsModal", sectionId);
    else P.openModal("modal-settings");
  }

  // ---- backend refreshes (each logs its own failure and keeps the last data) ----

  async function refreshStatus() {
    if (state.statusRefreshInFlight) return;
    state.statusRefreshInFlight = true;
    try {
      const s = await ipc.getStatus();
      if (isObject(s)) {
        state.status = s;
        safeRender("host status", P.renderHostStatus);
      }
    } catch (err) {
      console.warn("[status] refresh failed", err);
    } finally {
      state.statusRefreshInFlight = false;
    }
  }

  const refreshUpdaterStatus = () => Promise.resolve(screen("refreshUpdaterStatus"));

  const refreshViewportTelemetry = () => screen("refreshActiveViewportTelemetry");

  // ---- status polling ----

  function scheduleStatusPoll() {
    clearTimeout(state.statusPollTimer);
    state.statusPollTimer = 0;
    if (!ipc.isDesktopShell() || document.visibilityState !== "visible") return;
    state.statusPollTimer = setTimeout(async () => {
      state.statusPollTimer = 0;
      await refreshStatus();
      if (isObject(state.status) && state.status.lan_discovery_enabled === true && state.currentView === "lan") {
        await P.refreshLanPeers();
      }
      if (!state.statusPollTimer) scheduleStatusPoll();
    }, state.vp.open ? 10000 : 3000);
  }

  function onVisibilityChange() {
    if (document.visibilityState !== "visible") {
      clearTimeout(state.statusPollTimer);
      state.statusPollTimer = 0;
      return;
    }
    if (!ipc.isDesktopShell()) return;
    refreshStatus();
    P.refreshLocalCapsDebounced();
    refreshViewportTelemetry();
    scheduleStatusPoll();
  }

  // ---- events ----

  function subscribeEvents() {
    ipc.listen("tarnwick://frame-ready", (p) => screen("handleFrameReadyEvent", p));
    ipc.listen("tarnwick://cursor-update", (p) => screen("handleCursorUpdateEvent", p));
    ipc.listen("tarnwick://deep-link", P.handleIncomingDeepLink);
    ipc.listen("tarnwick://update-status", (p) => screen("handleUpdaterStatusEvent", p));
    ipc.listen("tarnwick://update-progress", (p) => screen("handleUpdaterProgressEvent", p));
    const logged = (name) => (err) => console.warn("[events] subscription to " + name + " failed", err);
    state.vp.ptyListenerReady = ipc.listenAsync("tarnwick://pty-data", (p) => screen("handlePtyDataEvent", p));
    state.vp.ptyListenerReady.catch(logged("tarnwick://pty-data"));
    ipc.listenAsync("tarnwick://os-drag", (p) => screen("handleOsDragEvent", p)).catch(logged("tarnwick://os-drag"));
    ipc.listenAsync("tarnwick://file-transfer-event", (p) => screen("handleFileTransferEvent", p))
      .catch(logged("tarnwick://file-transfer-event"));
  }

  // ---- handlers ----

  function bindHandlers() {
    document.querySelectorAll(".nav-item[data-view]").forEach((item) => {
      item.addEventListener("click", () => switchView(item.dataset.view));
    });
    $("remoteSessionList").addEventListener("click", (e) => {
      const entry = e.target instanceof Element ? e.target.closest("[data-session-id]") : null;
      // Reopens the session as it was left: its drawer keeps its tab and width.
      if (entry) P.openSessionAt(entry.dataset.sessionId, null);
    });
    $("themeToggle").addEventListener("click", toggleTheme);
    $("settingsThemeSelect").addEventListener("change", (e) => setThemePref(e.target.value));
    $("openSettings").addEventListener("click", () => openSettingsAt());
    $("openHubWorkbench").addEventListener("click", () => screen("openP2pModal"));
    $("openAddDevice").addEventListener("click", () => P.openDeviceDialog(null));
    $("lanBastionBadge").addEventListener("click", () => openSettingsAt("collabTunnelPolicySection"));
    $("selfTestConnect").addEventListener("click", P.startSelfTest);
    $("hostSelfTest").addEventListener("click", P.startSelfTest);
    $("deviceSearch").addEventListener("input", (e) => {
      state.searchQuery = e.target.value;
      safeRender("device list", P.renderSavedDevices);
    });
    P.bindHostCard();
    P.bindCollabStrip();
    P.bindConnect();
    P.bindModals();
    bindWindowDragRegions();
    document.addEventListener("visibilitychange", onVisibilityChange);
    window.addEventListener("focus", () => {
      if (ipc.isDesktopShell()) P.refreshLocalCapsDebounced();
    });
    document.addEventListener("fullscreenchange", syncFullscreenState);
    window.addEventListener("resize", P.placeToastsSoon);
    document.addEventListener("click", P.placeToastsSoon, true);
    document.addEventListener("keyup", P.placeToastsSoon, true);
    if (darkQuery) {
      const onSystemChange = () => {
        if (state.themePref === "system") applyThemeAndChrome();
      };
      if (darkQuery.addEventListener) darkQuery.addEventListener("change", onSystemChange);
      else if (darkQuery.addListener) darkQuery.addListener(onSystemChange);
    }
  }

  // ---- start-up ----

  async function init() {
    // 1. handlers, form state, full screen
    bindHandlers();
    await syncFullscreenState();

    // 2. outside the application: preview data and the warning
    if (!ipc.isDesktopShell()) {
      applyThemeAndChrome();
      await Promise.all([P.refreshLocalCaps(true), refreshUpdaterStatus()]);
      P.showToast("当前为浏览器预览，请运行编译后的 tarnwick-app", true);
      return;
    }

    // 3. subscriptions
    try {
      subscribeEvents();
    } catch (err) {
      console.warn("[events] subscribing failed", err);
    }

    // 4. platform facts, then the initial data in parallel
    let platformOk = true;
    try {
      const platform = await ipc.getPlatformInfo();
      state.platform = isObject(platform) ? platform : null;
    } catch (err) {
      platformOk = false;
      P.showToast("初始化引擎失败: " + errorText(err), true);
    }
    applyThemeAndChrome();
    if (platformOk) {
      await Promise.all([
        refreshStatus(),
        P.refreshLanPeers(),
        P.refreshDevices(),
        P.refreshRelayNodes(),
        P.refreshLocalCaps(true),
        refreshUpdaterStatus(),
      ]);
    }

    // 5. a link that arrived before the page was ready, once the data is known
    try {
      const link = await ipc.takePendingDeepLink();
      if (link) P.handleIncomingDeepLink(link);
    } catch (_) {
      // nothing pending that can be read
    }

    // The first render is complete: the window may show now (it waits for this, within a bound).
    signalReady();

    // 6. polling
    scheduleStatusPoll();
    setInterval(() => {
      if (document.visibilityState === "visible") refreshViewportTelemetry();
    }, 1000);
  }

  let readySent = false;
  function signalReady() {
    if (readySent) return;
    readySent = true;
    Promise.resolve(ipc.window.ready()).catch((err) => console.warn("[window] ready failed", err));
  }

  window.TarnwickPage = Object.assign(P, {
    state,
    registerScreens,
    screen,
    isObject,
    asList,
    textOr,
    finiteOr,
    nonNegative,
    hasSession,
    safeRender,
    escapeHtml,
    setHtmlIfChanged,
    setText,
    setAttr,
    setHidden,
    setDisabled,
    setClassName,
    setClass,
    setPasswordVisibility,
    tabAfterKey,
    formatDeviceIdInput,
    formatBytes,
    formatCountdown,
    formatPeerTimestamp,
    decodeBase64ToBytes,
    makeUuid,
    isMacClient,
    isWinClient,
    osLabel,
    osGlyph,
    modeLabel,
    pathLabel,
    shortPathInfo,
    sessionAllowsVideo,
    sessionAllowsPty,
    sessionAllowsFile,
    sessionAllowsForward,
    sessionAllowsDrawerTab,
    isVideoSession,
    errorText,
    applyThemeAndChrome,
    switchView,
    scheduleStatusPoll,
    refreshStatus,
    openViewportForSession,
    closeViewportOverlay,
    syncFullscreenState,
    allSessions,
    renderNavCounts,
    clientOs,
    openSettingsAt,
    EYE_OPEN,
    EYE_CLOSED,
    icon,
    storageSet,
  });

  document.addEventListener("DOMContentLoaded", () => {
    Object.freeze(P);
    init().catch((err) => {
      console.error("[init] failed", err);
      P.showToast("初始化引擎失败: " + errorText(err), true);
      if (ipc.isDesktopShell()) signalReady();
    });
  });
})();
