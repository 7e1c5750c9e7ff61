// The page script: start-up, global state, preferences, theme and window chrome, navigation, the
// shared page functions, the modal framework and status polling. Screens fill the containers of
// index.html. Every value from the backend is read defensively and reaches markup only through
// escapeHtml; a failing render is logged and never blanks the page.
(function () {
  "use strict";

  const ipc = window.KeloIPC;
  const $ = (id) => document.getElementById(id);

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

  function setHtmlIfChanged(element, markup) {
    if (!element) return false;
    if (state.htmlCache.get(element) === markup) return false;
    element.innerHTML = markup;
    state.htmlCache.set(element, markup);
    return true;
  }

  function showToast(text, isError, options) {
    const opts = options || {};
    const stack = $("toastStack");
    const toast = document.createElement("div");
    toast.className = "toast" + (isError ? " toast-error" : "");
    toast.setAttribute("role", isError ? "alert" : "status");
    toast.title = "点击关闭提示";
    const body = document.createElement("span");
    body.className = "toast-text";
    body.textContent = typeof text === "string" ? text : errorText(text);
    toast.appendChild(body);
    let action = null;
    if (opts.actionLabel && typeof opts.onAction === "function") {
      action = document.createElement("button");
      action.type = "button";
      action.className = "toast-action";
      action.textContent = String(opts.actionLabel);
      toast.appendChild(action);
    }
    let dismissed = false;
    let timer = 0;
    const dismiss = () => {
      if (dismissed) return;
      dismissed = true;
      clearTimeout(timer);
      toast.classList.add("leaving");
      setTimeout(() => toast.remove(), 220);
    };
    toast.addEventListener("click", dismiss);
    if (action) {
      action.addEventListener("click", (e) => {
        e.stopPropagation();
        dismiss();
        opts.onAction();
      });
    }
    const duration =
      typeof opts.durationMs === "number" && opts.durationMs >= 0
        ? opts.durationMs
        : isError || action
          ? 6500
          : 3400;
    timer = setTimeout(dismiss, duration);
    stack.appendChild(toast);
    return { element: toast, dismiss };
  }

  async function writeClipboardText(text) {
    const value = String(text === undefined || text === null ? "" : text);
    try {
      if (navigator.clipboard && typeof navigator.clipboard.writeText === "function") {
        await navigator.clipboard.writeText(value);
        return true;
      }
    } catch (_) {
      // refused (no permission, no focus): the copy command below
    }
    const previous = document.activeElement;
    const area = document.createElement("textarea");
    area.value = value;
    area.readOnly = true;
    area.setAttribute("aria-hidden", "true");
    area.tabIndex = -1;
    area.style.cssText = "position:fixed;left:-9999px;top:0;opacity:0;";
    document.body.appendChild(area);
    area.select();
    area.setSelectionRange(0, value.length);
    let copied = false;
    try {
      copied = document.execCommand("copy") === true;
    } catch (_) {
      copied = false;
    }
    area.remove();
    if (previous && typeof previous.focus === "function") previous.focus();
    return copied;
  }

  async function copyText(text, label) {
    const ok = await writeClipboardText(text);
    if (ok) showToast(label || "已复制到剪贴板", false);
    else showToast("复制失败，请手动选中复制", true);
    return ok;
  }

  const EYE_OPEN = '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12z"/><circle cx="12" cy="12" r="3"/></svg>';
  const EYE_CLOSED = '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M3 3l18 18M10.6 5.1A10 10 0 0 1 12 5c6.5 0 10 7 10 7a17 17 0 0 1-3.2 4.2M6.6 6.6C3.8 8.4 2 12 2 12s3.5 7 10 7a9.7 9.7 0 0 0 5.4-1.6M9.9 9.9a3 3 0 0 0 4.2 4.2"/></svg>';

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
    root.classList.toggle("is-desktop-shell", ipc.isDesktopShell());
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
      $("settingsVaultBadge").textContent = textOr(platform.credential_vault, "--");
      $("settingsDownloadsDir").textContent = textOr(platform.default_downloads_dir, "--");
      $("sidebarVersion").textContent = "v" + version + " · Grellin";
      const build = Number(platform.build);
      $("aboutTitle").textContent =
        "Tarnwick v" + version + (Number.isFinite(build) && build !== 0 ? " (build " + build + ")" : "");
    }
    safeRender("collaboration strip", renderMacCollabStrip);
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
      safeRender("LAN list", renderLanList);
      refreshLanPeers();
    } else if (view === "devices") {
      refreshDevices();
    } else if (view === "sessions") {
      safeRender("sessions list", renderSessionList);
      refreshStatus();
    }
  }

  // ---- modals ----

  // Bottom to top: the hub-node workbench counts as above the settings modal.
  const MODALS = ["modal-settings", "modal-add-device", "modal-p2p-server"];
  const modalReturnFocus = new Map();
  let settingsGuard = null;
  let settingsCleanup = null;

  const isModalOpen = (id) => {
    const m = $(id);
    return !!m && m.classList.contains("open");
  };

  function topmostModal() {
    for (let i = MODALS.length - 1; i >= 0; i--) if (isModalOpen(MODALS[i])) return MODALS[i];
    return null;
  }

  function openModal(id) {
    const m = $(id);
    if (!m || m.classList.contains("open")) return;
    modalReturnFocus.set(id, document.activeElement);
    m.hidden = false;
    m.classList.add("open");
    const dialog = m.querySelector("[role=dialog]");
    const first = m.querySelector("[autofocus]");
    (first || dialog || m).focus();
  }

  // False when the settings panel's guard kept the settings modal open.
  function closeModal(id, options) {
    const m = $(id);
    if (!m || !m.classList.contains("open")) return true;
    const force = !!(options && options.force);
    if (id === "modal-settings" && !force && typeof settingsGuard === "function" && settingsGuard() === false) {
      return false;
    }
    m.classList.remove("open");
    m.hidden = true;
    if (id === "modal-settings" && typeof settingsCleanup === "function") {
      safeRender("settings clean-up", settingsCleanup);
    }
    if (id === "modal-p2p-server") screen("forgetWorkbenchSecrets");
    const back = modalReturnFocus.get(id);
    modalReturnFocus.delete(id);
    if (back && document.contains(back) && typeof back.focus === "function") back.focus();
    return true;
  }

  function closeAllModals(force) {
    let all = true;
    for (const id of [...MODALS].reverse()) all = closeModal(id, { force: !!force }) && all;
    return all;
  }

  // The settings panel registers whether it may close now, and its clean-up.
  function setSettingsGuard(guard, cleanup) {
    settingsGuard = typeof guard === "function" ? guard : null;
    settingsCleanup = typeof cleanup === "function" ? cleanup : null;
  }

  function closeStatsPopover() {
    const pop = document.querySelector(".vp-stats-popover.open");
    if (pop) pop.classList.remove("open");
  }

  const FOCUSABLE =
    "a[href], button:not([disabled]), input:not([disabled]):not([type=hidden]), select:not([disabled]), " +
    "textarea:not([disabled]), summary, [tabindex]:not([tabindex='-1'])";

  function focusableIn(root) {
    return [...root.querySelectorAll(FOCUSABLE)].filter((el) => {
      if (el.tabIndex < 0 || el.closest("[inert]")) return false;
      // Shown only: hidden ancestors, closed details (but their summary) and empty boxes drop out.
      if (!el.getClientRects().length) return false;
      const closed = el.closest("details:not([open])");
      return !closed || el.tagName === "SUMMARY" && el.parentElement === closed;
    });
  }

  function bindModals() {
    for (const id of MODALS) {
      const backdrop = $(id);
      if (!backdrop) continue;
      let pressedOnBackdrop = false;
      backdrop.addEventListener("mousedown", (e) => {
        pressedOnBackdrop = e.target === backdrop;
      });
      backdrop.addEventListener("click", (e) => {
        const closesBackdrop = e.target === backdrop && pressedOnBackdrop;
        pressedOnBackdrop = false;
        if (closesBackdrop) closeModal(id);
      });
    }
    document.addEventListener("click", (e) => {
      const button = e.target instanceof Element ? e.target.closest("[data-close-modal]") : null;
      if (button) {
        const holder = button.closest(".modal-backdrop");
        const id = holder ? holder.id : topmostModal();
        if (id) closeModal(id);
      }
      const pop = document.querySelector(".vp-stats-popover.open");
      if (pop && e.target instanceof Element && !e.target.closest(".vp-stats-anchor")) closeStatsPopover();
    });
    // Focus stays inside the topmost modal: Tab wraps at its ends, and focus that lands outside
    // (a click behind the backdrop is impossible, but scripts and the browser may move it) is
    // brought back.
    document.addEventListener("keydown", (e) => {
      if (e.key !== "Tab" || e.altKey || e.ctrlKey || e.metaKey) return;
      const top = topmostModal();
      if (!top) return;
      const dialog = $(top).querySelector("[role=dialog]") || $(top);
      const items = focusableIn(dialog);
      if (!items.length) {
        e.preventDefault();
        dialog.focus();
        return;
      }
      const first = items[0];
      const last = items[items.length - 1];
      const at = document.activeElement;
      if (!dialog.contains(at)) {
        e.preventDefault();
        (e.shiftKey ? last : first).focus();
      } else if (e.shiftKey && (at === first || at === dialog)) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && at === last) {
        e.preventDefault();
        first.focus();
      }
    });
    document.addEventListener("focusin", (e) => {
      const top = topmostModal();
      if (!top || !(e.target instanceof Node) || $(top).contains(e.target)) return;
      // Toasts sit above the modals and stay reachable by pointer only.
      if (e.target instanceof Element && e.target.closest("#toastStack")) return;
      const dialog = $(top).querySelector("[role=dialog]") || $(top);
      const items = focusableIn(dialog);
      (items[0] || dialog).focus();
    });
    document.addEventListener("keydown", (e) => {
      if (e.key !== "Escape") return;
      const top = topmostModal();
      if (top) {
        e.preventDefault();
        closeModal(top);
      } else {
        closeStatsPopover();
      }
    });
  }

  // ---- rendering of shell parts ----

  function allSessions() {
    return isObject(state.status) ? asList(state.status.active_sessions) : [];
  }

  function renderNavCounts() {
    $("lanCount").textContent = String(state.lanPeers.length);
    $("devicesCount").textContent = String(state.devices.length);
    $("sessionsCount").textContent = String(allSessions().length);
  }

  // ---- hub state (derived) ----

  function hubOf(s) {
    return isObject(s) && isObject(s.p2p_server) ? s.p2p_server : {};
  }
  function hubMode(s) {
    const hub = hubOf(s);
    if (typeof hub.hub_mode === "string" && hub.hub_mode) return hub.hub_mode;
    return hub.configured === true ? "self_hosted" : "built_in";
  }
  const hubIsBuiltin = (s) => hubMode(s) === "built_in" || hubOf(s).hub_kind === "built_in";
  function activeHubLabel(s) {
    if (hubIsBuiltin(s)) return "内置 Grellin";
    const name = textOr(hubOf(s).name, "");
    return name ? "自建 " + name : "自建 Grellin";
  }

  function maskDots(text) {
    const n = typeof text === "string" ? text.length : 0;
    return "•".repeat(n === 0 ? 6 : Math.min(12, Math.max(6, n)));
  }

  function oneDecimal(v) {
    const n = Number(v);
    return Number.isFinite(n) ? n.toFixed(1) : "--";
  }

  // ---- host dashboard ----

  function renderHubReadiness(s) {
    const hub = hubOf(s);
    const mode = hubMode(s);
    const builtin = hubIsBuiltin(s);
    const label = activeHubLabel(s);
    const port = textOr(s.listen_port, "--");
    const assist = s.assist_enabled === true;
    let pill, pillWarn = false, strip, line, engine, live = true;
    if (mode === "direct_only") {
      pill = "仅直连（零服务端）";
      strip = "仅直连模式已开启：所有外部 Grellin 信令均已关闭，只能通过局域网、IPv6 或 DDNS 直连本机 UDP " + port;
      line = "仅直连模式不发布跨网段盲码槽，局域网可使用下方直连地址 + 8 位码连接";
      engine = assist ? "仅直连 · UDP " + port : "已暂停被控";
      live = assist;
    } else if (hub.configured === true && hub.connected === true) {
      pill = builtin ? "内置 Grellin 已就绪" : "自建 Grellin 已就绪 (" + textOr(hub.name, "--") + ")";
      strip =
        "已连接 " + label + " · 信令 " + textOr(hub.signal_addr, "--") +
        (textOr(hub.reflexive_addr, "") ? " · 公网映射 " + hub.reflexive_addr : "") + " · " +
        (builtin ? "E2EE v2 端到端零知识加密" : hub.has_access_key === true ? "加密信令 · 私有密钥已验证" : "加密信令 · 自建开放模式");
      if (assist && hub.code_published === true) {
        line = "已发布至 " + label + " 盲信箱（剩余 " + formatCountdown(hub.code_expires_in_secs) +
          "）· 对方只需输入此 8 位码即可 P2P 穿透直连";
      } else if (!assist) {
        line = "已关闭「允许他人连接本机」，盲码槽已从 Grellin 注销（完全隐身）";
      } else {
        line = "正在同步盲码槽到 " + label + "...";
      }
      engine = (builtin ? "内置 Grellin" : "自建 Grellin") + " 在线 · UDP " + port;
    } else if (hub.configured === true) {
      pill = builtin ? "内置 Grellin 连接中" : "自建 Grellin 连接中";
      pillWarn = !builtin;
      const err = textOr(hub.last_error, "");
      strip = "当前使用 " + label + "（" + textOr(hub.signal_addr, "--") + "），正在建立信令连接" + (err ? "（" + err + "）" : "...");
      line = "正在等待 " + label + " 响应，局域网仍可使用下方直连地址";
      engine = "QUIC " + port + " · " + (builtin ? "内置" : "自建") + " Grellin 连接中";
    } else {
      pill = "未导入自建 Grellin";
      pillWarn = true;
      strip = "当前为自建 Grellin 模式，但尚未导入节点：请在右侧粘贴 grellin:// 导入链接，或切回内置 Grellin";
      line = "导入自建 Grellin 或切回内置 Grellin 后，对方只需输入此 8 位码即可跨网段穿透直连";
      engine = assist ? "QUIC " + port + " 监听中" : "已暂停被控";
      live = assist;
    }
    const pillEl = $("hubReadyPill");
    pillEl.textContent = pill;
    pillEl.classList.toggle("warn", pillWarn);
    $("hubStripText").textContent = strip;
    $("hubPublishLine").textContent = line;
    const enginePill = $("enginePill");
    const engineChanged = $("enginePillText").textContent !== engine || enginePill.classList.contains("live") !== live;
    $("enginePillText").textContent = engine;
    enginePill.title = engine;
    enginePill.classList.toggle("live", live);
    if (engineChanged && live) {
      // The dot beats a few times after a change and then rests (restarting the animation).
      enginePill.classList.remove("pulsing");
      void enginePill.offsetWidth;
      enginePill.classList.add("pulsing");
    }
    $("stripActivateBuiltin").hidden = !(mode === "direct_only" || (mode === "self_hosted" && hub.configured !== true));
    if (mode === "direct_only" && state.lastRenderedHubMode !== "direct_only") $("directSection").open = true;
    state.lastRenderedHubMode = mode;
  }

  function renderBanners(s, sessions) {
    const parts = [];
    if (s.os === "macos" && (s.screen_capture_granted !== true || s.accessibility_granted !== true)) {
      const missing = [];
      if (s.screen_capture_granted !== true) missing.push("屏幕录制（共享桌面画面）");
      if (s.accessibility_granted !== true) missing.push("辅助功能（接收远端鼠标键盘）");
      parts.push(
        '<div class="banner banner-warn" id="macPermBanner"><span>' +
          escapeHtml("本机尚未授予：" + missing.join("、") + "。如需让其他电脑控制本机请授权；连接他人或使用远程终端/文件不受影响。") +
          "</span>" +
          (s.screen_capture_granted !== true ? '<button type="button" class="btn btn-ghost mini" data-privacy="screen">屏幕录制设置</button>' : "") +
          (s.accessibility_granted !== true ? '<button type="button" class="btn btn-ghost mini" data-privacy="accessibility">辅助功能设置</button>' : "") +
          "</div>",
      );
    }
    const inbound = sessions.filter((x) => x.direction === "inbound");
    if (inbound.length > 0) {
      const bastion = s.inbound_tunnel_scope === "lan_subnet";
      const text =
        inbound.map((x) => textOr(x.peer_addr, "--") + " (" + modeLabel(x.mode) + " · " + oneDecimal(x.rtt_ms) + "ms)").join(" / ") +
        (bastion ? " · ⚠ 局域网跳板机模式已开启，可转发私网服务" : "");
      parts.push(
        '<div class="banner banner-live" id="inboundBanner"><strong>当前有远端正在连接本机</strong><span>' + escapeHtml(text) + "</span>" +
          (bastion ? '<button type="button" class="bastion-badge" data-open-bastion>局域网跳板已开启</button>' : "") +
          '<button type="button" class="btn btn-danger mini" data-disconnect-all>立即断开全部</button></div>',
      );
    }
    setHtmlIfChanged($("homeBanners"), parts.join(""));
  }

  function unattendedBadge(s) {
    const mode = hubMode(s);
    if (s.unattended_enabled !== true) return { text: "开启无人值守 →", tone: "" };
    if (mode === "direct_only") return { text: "仅直连（跨网段需 Grellin）", tone: "" };
    if (hubOf(s).configured !== true) return { text: "需启用 Grellin 节点", tone: "" };
    if (s.unattended_slot_online === true) return { text: "9 位 ID 在线 · " + activeHubLabel(s), tone: "ok" };
    return { text: "同步至 " + activeHubLabel(s) + "...", tone: "warn" };
  }

  function renderHostStatus() {
    const s = state.status;
    if (!isObject(s)) return;
    // 1. the host card
    $("hostCardTitle").textContent = textOr(s.device_name, "--") + "（本机）";
    $("hostOsBadge").textContent = osLabel(s.os);
    $("hostPortBadge").textContent = "UDP " + textOr(s.listen_port, "--");
    const idText = typeof s.device_id === "string" || typeof s.device_id === "number" ? String(s.device_id) : "";
    $("hostDeviceId").textContent = formatDeviceIdInput(idText) || idText || "--- --- ---";
    $("hostDirectAddr").textContent = textOr(s.direct_addr, "--");
    $("hostFingerprint").textContent = "Ed25519 指纹: " + textOr(s.ed25519_fingerprint, "--");
    $("hostTempCode").textContent = state.tempCodeMasked ? "••••-••••" : textOr(s.temp_code_formatted, textOr(s.temp_code, "--"));
    const pw = typeof s.temp_password === "string" ? s.temp_password : "";
    $("hostTempPassword").textContent = state.tempPasswordMasked ? maskDots(pw) : pw || "------";
    for (const [id, masked, what] of [["maskCodeBtn", state.tempCodeMasked, "验证码"], ["maskPasswordBtn", state.tempPasswordMasked, "密码"]]) {
      setHtmlIfChanged($(id), masked ? EYE_CLOSED : EYE_OPEN);
      $(id).setAttribute("aria-label", (masked ? "显示" : "隐藏") + what);
      $(id).setAttribute("aria-pressed", masked ? "true" : "false");
    }
    $("customPasswordBtn").textContent = s.temp_password_custom === true ? "自定义 ✓" : "自定义";
    $("assistSwitch").checked = s.assist_enabled === true;
    $("lanDiscoverySwitch").checked = s.lan_discovery_enabled === true;
    // 2. hub readiness, then the connect card's heading
    renderHubReadiness(s);
    safeRender("connect heading", updateHeroConnectCopy);
    // 3.–6. banners and badges
    const sessions = allSessions();
    renderBanners(s, sessions);
    $("lanBastionBadge").hidden = s.inbound_tunnel_scope !== "lan_subnet";
    const badge = unattendedBadge(s);
    $("unattendedBadge").textContent = badge.text;
    $("unattendedBadge").className = "link-badge" + (badge.tone ? " " + badge.tone : "");
    // 7. counts and the sidebar's remote-control group
    const outbound = sessions.filter((x) => x.direction === "outbound");
    $("remoteGroup").hidden = outbound.length === 0;
    setHtmlIfChanged(
      $("remoteSessionList"),
      outbound
        .map((x) => {
          const pill = isVideoSession(x) ? Math.round(Number(x.fps) || 0) + "fps" : modeLabel(x.mode);
          return (
            '<div role="listitem"><button type="button" class="nav-item remote-entry" data-session-id="' +
            // The glyph is drawn by the style sheet, so the entry's text is its name and its pill.
            escapeHtml(x.session_id) + '"><span class="os-glyph" aria-hidden="true" data-glyph="' + escapeHtml(osGlyph(x.peer_os)) +
            '"></span><span class="nav-label">' + escapeHtml(textOr(x.peer_name, "--")) +
            '</span> <span class="count-pill">' + escapeHtml(pill) + "</span></button></div>"
          );
        })
        .join(""),
    );
    renderNavCounts();
    // 8. dependent views
    if (isModalOpen("modal-settings")) screen("renderSettingsCollabStatus", false);
    if (isModalOpen("modal-p2p-server")) screen("renderHubModalState");
    if (state.currentView === "sessions") safeRender("sessions list", renderSessionList);
    if (state.currentView === "lan") safeRender("LAN list", renderLanList);
  }

  function emptyRow(text) {
    return '<div class="empty">' + escapeHtml(text) + "</div>";
  }

  // ---- sessions view ----

  function jumpButtons(x) {
    const mode = x.mode;
    const video = isVideoSession(x);
    const tools = [
      ["video", "画面", video, "当前会话未启用桌面画面"],
      ["terminal", "终端", sessionAllowsPty(mode), "当前会话模式未授权终端"],
      ["files", "文件", sessionAllowsFile(mode), "当前会话模式未授权文件传输"],
      ["forward", "映射", sessionAllowsForward(mode), "当前会话模式未授权端口映射"],
    ];
    let hot = null;
    if (video) hot = "video";
    else if (mode === "terminal") hot = "terminal";
    else if (mode === "file") hot = "files";
    else if (mode === "forward") hot = "forward";
    else if (x.headless_host === true && sessionAllowsPty(mode)) hot = "terminal";
    return tools
      .map(([tool, label, ok, why]) =>
        '<button type="button" class="btn mini' + (tool === hot ? " btn-primary" : "") + '" data-jump="' + tool + '"' +
        (ok ? "" : ' disabled title="' + escapeHtml(why) + '"') + ">" + label + "</button>")
      .join("");
  }

  function renderSessionList() {
    const sessions = allSessions();
    setHtmlIfChanged(
      $("sessionList"),
      sessions.length === 0
        ? emptyRow("当前没有活跃的远程连接会话。")
        : sessions
            .map((x) => {
              const out = x.direction === "outbound";
              const path = shortPathInfo(x.path);
              let line = textOr(x.peer_addr, "--") + " · " + oneDecimal(x.rtt_ms) + "ms";
              if (out) {
                if (isVideoSession(x)) {
                  const fps = Number(x.fps), mbps = Number(x.bitrate_mbps);
                  line += " · " + (Number.isFinite(fps) ? fps.toFixed(0) : "--") + " FPS · " +
                    (Number.isFinite(mbps) ? mbps.toFixed(2) : "--") + " Mbps · FEC 恢复 " + textOr(x.fec_recovered_packets, "0");
                } else if (x.headless_host === true) line += " · 无头宿主机（零录屏）";
                else line += " · 纯服务通道（零录屏）";
              }
              const quill = out && (textOr(x.peer_device_id, "") || textOr(x.peer_addr, ""))
                ? '<button type="button" class="btn btn-ghost mini" data-quillton>Quillton</button>' : "";
              return (
                '<div class="list-row session-row" data-session-id="' + escapeHtml(textOr(x.session_id, "")) + '">' +
                '<span class="os-glyph" aria-hidden="true">' + escapeHtml(osGlyph(x.peer_os)) + "</span>" +
                '<div class="list-main"><div class="list-title">' + escapeHtml(textOr(x.peer_name, textOr(x.peer_addr, "--"))) +
                ' <span class="tone' + (out ? "" : " tone-relay") + '">' + (out ? "主控端 → 远端" : "远端 → 本机") + "</span>" +
                ' <span class="tone">' + escapeHtml(modeLabel(x.mode)) + "</span>" +
                ' <span class="tone tone-' + escapeHtml(path.tone) + '">' + escapeHtml(path.full) + "</span></div>" +
                '<div class="list-sub mono">' + escapeHtml(line) + "</div></div>" +
                '<div class="row-actions">' + (out ? jumpButtons(x) : "") + quill +
                '<button type="button" class="btn btn-ghost mini danger" data-disconnect>断开</button></div></div>'
              );
            })
            .join(""),
    );
  }

  function sessionById(id) {
    return allSessions().find((x) => String(x.session_id) === String(id)) || null;
  }

  async function openSessionAt(sessionId, tool, shell) {
    try {
      const snap = await ipc.getSessionSnapshot(sessionId);
      if (isObject(snap)) openViewportForSession(snap, { jumpTab: tool, preferredShell: shell });
    } catch (err) {
      showToast(errorText(err), true);
    }
  }

  async function disconnectOne(sessionId) {
    let next;
    try {
      next = await ipc.disconnectSessions(sessionId);
    } catch (err) {
      console.warn("[sessions] disconnect failed", err);
      return;
    }
    if (isObject(next)) state.status = next;
    if (String(state.vp.sessionId) === String(sessionId)) closeViewportOverlay(false, true);
    safeRender("host status", renderHostStatus);
    showToast("已断开该会话", false);
  }

  async function disconnectAll() {
    let next;
    try {
      next = await ipc.disconnectSessions(null);
    } catch (err) {
      console.warn("[sessions] disconnect all failed", err);
      return;
    }
    if (isObject(next)) state.status = next;
    closeViewportOverlay(false, true);
    safeRender("host status", renderHostStatus);
    showToast("已断开全部会话", false);
  }

  const DIRECT_PATHS = new Set(["lan_direct", "direct_url", "ipv6_direct"]);
  async function quilltonForSession(sessionId, button) {
    let snap;
    try {
      snap = await ipc.getSessionSnapshot(sessionId);
    } catch (err) {
      showToast(errorText(err), true);
      return;
    }
    if (!isObject(snap)) return;
    await openQuilltonForPeer({
      deviceId: textOr(snap.peer_device_id, ""),
      mode: "terminal",
      shell: "auto",
      directAddr: DIRECT_PATHS.has(snap.path) ? textOr(snap.peer_addr, "") : "",
      triggerBtn: button,
    });
  }

  // ---- the viewport (viewport.js) ----

  const openViewportForSession = (snapshot, options) => screen("openViewportForSession", snapshot, options);
  const closeViewportOverlay = (disconnect, clearLocalSession) =>
    screen("closeViewportOverlay", !!disconnect, !!clearLocalSession);

  // ---- host-card actions ----

  async function statusAction(call, toast) {
    let next;
    try {
      next = await call();
    } catch (err) {
      console.warn("[host] action failed", err);
      return false;
    }
    if (isObject(next)) state.status = next;
    safeRender("host status", renderHostStatus);
    if (toast) showToast(toast, false);
    return true;
  }

  function hideCustomPasswordRow() {
    $("customPasswordInput").value = "";
    $("customPasswordRow").hidden = true;
  }

  async function saveCustomPassword() {
    const input = $("customPasswordInput");
    const pw = input.value.trim();
    if (pw.length < 4) {
      showToast("临时访问密码至少需要 4 位字符", true);
      input.focus();
      return;
    }
    let next;
    try {
      next = await ipc.setTempPassword(pw);
    } catch (err) {
      showToast(errorText(err) || "保存临时密码失败", true);
      return;
    }
    hideCustomPasswordRow();
    if (isObject(next)) state.status = next;
    safeRender("host status", renderHostStatus);
    showToast("已保存自定义临时访问密码并刷新盲码槽", false);
  }

  function hostDeviceIdFormatted() {
    const s = state.status;
    const id = isObject(s) && (typeof s.device_id === "string" || typeof s.device_id === "number") ? String(s.device_id) : "";
    return formatDeviceIdInput(id);
  }

  function bindHostCard() {
    $("assistSwitch").addEventListener("click", (e) => {
      e.preventDefault();
      const on = !(isObject(state.status) && state.status.assist_enabled === true);
      statusAction(() => ipc.setAssistEnabled(on), on ? "已开启允许远程连接" : "已关闭允许连接并注销服务端盲码槽（完全隐身）");
    });
    $("rotateCodeBtn").addEventListener("click", () => statusAction(() => ipc.rotateTempCode(), "已刷新 8 位临时验证码并注销旧码"));
    $("rotatePasswordBtn").addEventListener("click", async () => {
      let next;
      try {
        next = await ipc.rotateTempPassword();
      } catch (err) {
        console.warn("[host] rotate password failed", err);
        return;
      }
      hideCustomPasswordRow();
      if (isObject(next)) state.status = next;
      safeRender("host status", renderHostStatus);
      showToast("已随机刷新临时访问密码并更新盲码槽", false);
    });
    $("customPasswordBtn").addEventListener("click", () => {
      const row = $("customPasswordRow");
      if (!row.hidden) return hideCustomPasswordRow();
      row.hidden = false;
      $("customPasswordInput").value = "";
      $("customPasswordInput").focus();
    });
    $("customPasswordRow").addEventListener("submit", (e) => {
      e.preventDefault();
      saveCustomPassword();
    });
    $("customPasswordInput").addEventListener("keydown", (e) => {
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        hideCustomPasswordRow();
      }
    });
    $("customPasswordCancel").addEventListener("click", hideCustomPasswordRow);
    $("maskCodeBtn").addEventListener("click", () => {
      state.tempCodeMasked = !state.tempCodeMasked;
      safeRender("host status", renderHostStatus);
    });
    $("maskPasswordBtn").addEventListener("click", () => {
      state.tempPasswordMasked = !state.tempPasswordMasked;
      safeRender("host status", renderHostStatus);
    });
    for (const id of ["hostDeviceId", "hostTempPassword"]) {
      $(id).addEventListener("click", () => {
        const sel = window.getSelection();
        const range = document.createRange();
        range.selectNodeContents($(id));
        sel.removeAllRanges();
        sel.addRange(range);
      });
    }
    const st = () => (isObject(state.status) ? state.status : {});
    const code = () => textOr(st().temp_code_formatted, textOr(st().temp_code, ""));
    $("copyCodeBtn").addEventListener("click", () => copyText(code(), "已复制 8 位临时验证码"));
    $("copyCodeAndPasswordBtn").addEventListener("click", () =>
      copyText("验证码: " + code() + "\n临时密码: " + textOr(st().temp_password, ""), "已复制 8 位验证码与临时密码"));
    $("copyDirectAddrBtn").addEventListener("click", () => copyText(textOr(st().direct_addr, ""), "已复制本机直连地址"));
    $("copyDeviceIdBtn").addEventListener("click", () => {
      const id = hostDeviceIdFormatted();
      if (id) copyText(id, "已复制本机 9 位设备 ID (" + id + ")");
    });
    $("stripOpenWorkbench").addEventListener("click", () => screen("openP2pModal"));
    $("stripActivateBuiltin").addEventListener("click", (e) => screen("activateHubMode", "built_in", e.currentTarget));
    $("unattendedBadge").addEventListener("click", () => openSettingsAt("collabUnattendedSection"));
    $("homeBanners").addEventListener("click", (e) => {
      const t = e.target instanceof Element ? e.target : null;
      if (!t) return;
      const privacy = t.closest("[data-privacy]");
      if (privacy) {
        ipc.openMacosPrivacySettings(privacy.dataset.privacy).catch((err) => showToast(errorText(err), true));
      } else if (t.closest("[data-open-bastion]")) openSettingsAt("collabTunnelPolicySection");
      else if (t.closest("[data-disconnect-all]")) disconnectAll();
    });
    $("disconnectAllBtn").addEventListener("click", disconnectAll);
    $("sessionList").addEventListener("click", (e) => {
      const t = e.target instanceof Element ? e.target.closest("button") : null;
      const row = t ? t.closest("[data-session-id]") : null;
      if (!t || !row || t.disabled) return;
      const id = row.dataset.sessionId;
      if (t.hasAttribute("data-jump")) openSessionAt(id, t.dataset.jump);
      else if (t.hasAttribute("data-quillton")) quilltonForSession(id, t);
      else if (t.hasAttribute("data-disconnect")) disconnectOne(id);
    });
  }

  // ---- collaboration strip (macOS and Linux hosts) ----

  // The host's OS as the strip knows it: the platform record, else the browser's own.
  function collabHostOs() {
    if (isObject(state.platform)) return state.platform.os;
    const p = String(navigator.platform || "");
    return /mac/i.test(p) ? "macos" : /linux/i.test(p) ? "linux" : "windows";
  }

  // Where start at login and the background service come from, named as each system names them.
  const COLLAB_FACILITIES = {
    macos: {
      title: "macOS 本机协同与服务就绪", daemon: "LaunchDaemon", agent: "LaunchAgent",
      sshHint: "可在「共享设置」中开启「远程登录」启用 SSH :22", vncHint: "可在「共享设置」中开启「屏幕共享」启用 VNC :5900",
    },
    linux: {
      title: "Linux 本机协同与服务就绪", daemon: "systemd 服务", agent: "XDG autostart",
      sshHint: "可启用 OpenSSH 服务（sudo systemctl enable --now ssh）启用 SSH :22",
      vncHint: "可在桌面环境中开启「屏幕共享」或启动 VNC 服务启用 VNC :5900",
    },
  };

  function renderMacCollabStrip() {
    const strip = $("macCollabStrip");
    const os = collabHostOs();
    const show = os === "macos" || os === "linux";
    strip.hidden = !show;
    if (!show) return;
    const f = COLLAB_FACILITIES[os];
    $("collabTitle").textContent = f.title;
    // Linux has no sharing pane to open; the badges' tooltips say what to start instead.
    $("capSharing").hidden = os !== "macos";
    const caps = isObject(state.localCaps) ? state.localCaps : null;
    const set = (id, text, muted, title) => {
      $(id).textContent = text;
      $(id).classList.toggle("muted", !!muted);
      if (title) $(id).title = title;
      else $(id).removeAttribute("title");
    };
    if (!caps) {
      set("capTerminal", "CH-4 终端 · 检测中");
      set("capSsh", "SSH :22", true);
      set("capVnc", "屏幕共享 :5900", true);
      set("capLogin", "后台自启 · 检测中", true);
    } else {
      const shells = Array.isArray(caps.available_shells) ? caps.available_shells.map(String) : [];
      if (shells.length) set("capTerminal", "CH-4 终端 · " + shells.slice(0, 3).join(" / "), false, "本机可用 Shell: " + shells.join(", "));
      else set("capTerminal", "CH-4 终端 · 未检测到 Shell", true);
      if (caps.ssh_port_22_listening === true) set("capSsh", "SSH :22 已监听", false, "本机 127.0.0.1:22 已就绪，支持 CH-5 隧道直连 SSH");
      else set("capSsh", "SSH :22 未开启", true, f.sshHint);
      if (caps.vnc_port_5900_listening === true) set("capVnc", "屏幕共享 :5900 已监听", false, "本机 127.0.0.1:5900 已就绪，支持 CH-5 隧道直连原生屏幕共享");
      else set("capVnc", "屏幕共享 :5900 未开启", true, f.vncHint);
      if (caps.launch_daemon_installed === true) set("capLogin", "后台自启 · " + f.daemon, false, "系统级 " + f.daemon + " 已安装");
      else if (caps.launch_agent_installed === true) set("capLogin", "后台自启 · " + f.agent, false, "用户级 " + f.agent + " 已安装（登录自动静默启动）");
      else {
        const cmd = textOr(caps.daemon_install_cmd, "");
        set("capLogin", "后台自启 · 未开启", true, cmd ? "也可使用系统级 " + f.daemon + "：" + cmd : "点击下方按钮开启当前用户 " + f.agent + " 后台自启");
      }
    }
    const agentBtn = $("capLaunchAgent");
    const daemon = !!caps && caps.launch_daemon_installed === true;
    const agentOn = !!caps && caps.launch_agent_installed === true;
    if (daemon) {
      agentBtn.disabled = true;
      agentBtn.textContent = "已由系统服务自启";
      agentBtn.title = "系统级 " + f.daemon + " 已接管开机自启，无需重复安装用户级 " + f.agent;
      agentBtn.classList.remove("btn-primary");
    } else {
      agentBtn.disabled = state.launchAgentBusy;
      agentBtn.textContent = agentOn ? "关闭后台自启" : "开启后台自启";
      agentBtn.removeAttribute("title");
      agentBtn.classList.toggle("btn-primary", agentOn);
    }
    $("capRefresh").disabled = state.localCapsLoading;
    $("capRefresh").setAttribute("aria-busy", state.localCapsLoading ? "true" : "false");
  }

  async function copyHostQuilltonUri() {
    try {
      if (!ipc.isDesktopShell()) {
        const id = hostDeviceIdFormatted().replace(/\D/g, "");
        if (!id) return showToast("当前未获取到本机 9 位设备 ID", true);
        const addr = isObject(state.status) ? textOr(state.status.direct_addr, "") : "";
        await copyText(buildCanonicalQuilltonUri({ id, mode: "terminal", direct_addr: addr || undefined }), "已复制本机 Quillton 安全接入串（不含密钥）");
        return;
      }
      const uri = await ipc.getHostQuilltonUri();
      await copyText(typeof uri === "string" ? uri : textOr(isObject(uri) ? uri.uri : "", ""), "已复制本机 Quillton 安全接入串（不含密钥）");
    } catch (err) {
      showToast("复制 Quillton 接入串失败: " + errorText(err), true);
    }
  }

  function testHostQuillton() {
    const s = state.status;
    const id = hostDeviceIdFormatted();
    if (!isObject(s) || !id) return showToast("正在读取本机设备信息，请稍后再试", true);
    if (s.unattended_enabled !== true) {
      return showToast("本机尚未开启 9 位 ID 无人值守，请先开启后再使用 Quillton 测试接入", true, {
        actionLabel: "前往设置",
        onAction: () => openSettingsAt("collabUnattendedSection"),
      });
    }
    return openQuilltonForPeer({
      deviceId: id, mode: "terminal", shell: "auto", directAddr: textOr(s.direct_addr, ""),
      triggerBtn: $("capTestQuillton"), successToast: "已在本机 Quillton 中打开远程终端测试",
    });
  }

  async function toggleLaunchAgent() {
    const caps = isObject(state.localCaps) ? state.localCaps : {};
    if (state.launchAgentBusy || caps.launch_daemon_installed === true) return;
    const on = caps.launch_agent_installed !== true;
    state.launchAgentBusy = true;
    safeRender("collaboration strip", renderMacCollabStrip);
    try {
      const r = await ipc.toggleMacosLaunchAgent(on);
      showToast(isObject(r) && textOr(r.message, "") ? r.message : on ? "已开启后台自启" : "已关闭后台自启", false);
      state.launchAgentBusy = false;
      await refreshLocalCaps(false, false);
    } catch (err) {
      showToast("切换后台自启失败: " + errorText(err), true);
    } finally {
      state.launchAgentBusy = false;
      safeRender("collaboration strip", renderMacCollabStrip);
    }
  }

  function bindCollabStrip() {
    $("capCopyQuillton").addEventListener("click", copyHostQuilltonUri);
    $("capTestQuillton").addEventListener("click", testHostQuillton);
    $("capSharing").addEventListener("click", () =>
      ipc.openMacosPrivacySettings("sharing").catch((err) => showToast(errorText(err), true)));
    $("capLaunchAgent").addEventListener("click", toggleLaunchAgent);
    $("capRefresh").addEventListener("click", () => refreshLocalCaps(false, true));
  }

  // ---- connect card ----

  const CONNECT_MODES = ["control", "view", "terminal", "file", "forward"];
  const SUBMIT_LABELS = { terminal: "连接远程终端", file: "连接文件传输", forward: "连接端口映射" };
  const submitLabel = () => SUBMIT_LABELS[$("connectMode").value] || "立即连接";

  function updateHeroConnectCopy() {
    const s = state.status;
    const mode = isObject(s) ? hubMode(s) : "built_in";
    const unattended = state.connectTab === "unattended";
    let title, desc;
    if (mode === "direct_only") {
      title = unattended ? "仅直连模式（零服务端）· 跨网段无人值守已停用" : "仅直连模式（零服务端）· 请使用下方直连地址";
      desc = unattended
        ? "仅直连模式不使用任何外部节点，9 位 ID 寻址需先启用内置或自建 Grellin。"
        : "Grellin 信令已关闭：请展开下方「高级」直连，或启用内置 Grellin 后使用 8 位码。";
    } else {
      title = unattended ? "输入 9 位固定设备 ID 与无人值守密钥，随时直连" : "输入 8 位临时验证码，免地址极速远控";
      if (mode === "self_hosted") {
        const hub = hubOf(s);
        desc = hub.configured === true
          ? "经自建 Grellin" + (textOr(hub.name, "") ? "（" + hub.name + "）" : "") + " 盲撮合，端到端加密，节点看不到任何内容。"
          : "尚未配置自建节点：请在 Grellin 节点工作台导入私有节点，或切回内置 Grellin。";
      } else {
        desc = unattended
          ? "经内置 Grellin 持久盲槽寻址对方主机，端到端加密。"
          : "经内置 Grellin 盲撮合与 P2P 穿透，端到端加密，无需知道对方地址。";
      }
    }
    $("connectCardTitle").textContent = title;
    $("connectCardDesc").textContent = desc;
  }

  function clearConnectError() {
    $("connectError").textContent = "";
  }
  function connectError(text) {
    $("connectError").textContent = text;
  }

  function switchConnectTab(tab, focus) {
    state.connectTab = tab === "unattended" ? "unattended" : "code";
    const code = state.connectTab === "code";
    $("codeForm").hidden = !code;
    $("unattendedForm").hidden = code;
    for (const [id, on] of [["tabCode", code], ["tabUnattended", !code]]) {
      $(id).setAttribute("aria-selected", on ? "true" : "false");
      $(id).tabIndex = on ? 0 : -1;
      $(id).classList.toggle("active", on);
    }
    if (focus) $(code ? "tabCode" : "tabUnattended").focus();
    clearConnectError();
    safeRender("connect heading", updateHeroConnectCopy);
  }

  function syncModeFields() {
    const mode = $("connectMode").value;
    $("connectShellField").hidden = mode !== "terminal";
    $("connectQualityField").hidden = !(mode === "control" || mode === "view");
    $("connectKeymapField").hidden = !(mode === "control" || mode === "view");
    for (const id of ["codeSubmit", "unattendedSubmit"]) {
      if (!$(id).disabled) $(id).textContent = submitLabel();
    }
  }

  function formatCodeInput(raw) {
    const v = String(raw || "").replace(/[^0-9a-z]/gi, "").toUpperCase().slice(0, 8);
    return v.length > 4 ? v.slice(0, 4) + "-" + v.slice(4) : v;
  }

  function connectOptions() {
    return {
      mode: CONNECT_MODES.includes($("connectMode").value) ? $("connectMode").value : "control",
      preset: $("connectQuality").value || "balanced60",
      keymap_mode: $("connectKeymap").value || "smart_cross_platform",
    };
  }
  const preferredShell = () => ($("connectMode").value === "terminal" ? $("connectShell").value || "auto" : "auto");

  function remask(inputId, eyeId) {
    $(inputId).type = "password";
    const eye = $(eyeId);
    if (eye) {
      eye.setAttribute("aria-pressed", "false");
      eye.setAttribute("aria-label", "显示密码");
      eye.innerHTML = EYE_OPEN;
    }
  }

  // Runs one connect with its button busy; the form keeps its values on failure.
  async function runConnect(button, busyLabel, idleLabel, call, onSuccess, failText) {
    if (button.disabled) return;
    button.disabled = true;
    button.textContent = busyLabel;
    try {
      const snap = await call();
      onSuccess();
      if (isObject(snap)) {
        refreshStatus();
        openViewportForSession(snap, { jumpTab: "video", preferredShell: preferredShell() });
      }
      return snap;
    } catch (err) {
      const text = errorText(err) || failText;
      connectError(text === "--" ? failText : text);
      showToast(text === "--" ? failText : text, true);
      return null;
    } finally {
      button.disabled = false;
      button.textContent = idleLabel();
    }
  }

  function peerToast(prefix, snap) {
    if (isObject(snap)) showToast(prefix + textOr(snap.peer_name, "--") + "（" + pathLabel(snap.path) + "）", false);
  }

  async function connectByCode() {
    clearConnectError();
    const code = $("codeInput").value.replace(/[\s-]/g, "").toUpperCase();
    if (code.length !== 8) return connectError("请输入完整的 8 位临时验证码（例如 BWC6-6FSS）");
    const password = $("codePassword").value.trim();
    if (password.length < 4) {
      connectError("请输入对方设备的临时访问密码（至少 4 位）");
      $("codePassword").focus();
      return;
    }
    const snap = await runConnect($("codeSubmit"), "盲撮合 & P2P 穿透中...", submitLabel,
      () => ipc.connectByCode({ code, password, ...connectOptions() }),
      () => {
        $("codeInput").value = "";
        $("codePassword").value = "";
        remask("codePassword", "codePasswordEye");
      }, "连接失败");
    peerToast("已加密连接 ", snap);
  }

  async function connectByUnattendedId() {
    clearConnectError();
    const id = $("unattendedId").value.replace(/[\s-]/g, "");
    if (!/^\d{9}$/.test(id)) return connectError("请输入完整的 9 位数字设备 ID（例如 613 293 305）");
    const passcode = $("unattendedPasscode").value.trim();
    if (!passcode) {
      connectError("请输入对方主机的无人值守访问密钥");
      $("unattendedPasscode").focus();
      return;
    }
    const snap = await runConnect($("unattendedSubmit"), "持久盲槽寻址中...", submitLabel,
      () => ipc.connectByUnattendedId({
        device_id: id, passcode, ...connectOptions(),
        trust_device: $("unattendedTrust").checked, hub_node_id: state.pendingUnattendedHubNodeId || null,
      }),
      () => {
        setHubOverride(null);
        $("unattendedPasscode").value = "";
        remask("unattendedPasscode", "unattendedPasscodeEye");
      }, "无人值守连接失败");
    peerToast("已无人值守加密连接 ", snap);
  }

  async function connectDirect(override) {
    clearConnectError();
    const target = (override ? override.target : $("directTarget").value).trim();
    const code = (override ? override.code : $("directCode").value).trim().toUpperCase();
    const password = (override ? override.password : $("directPassword").value).trim();
    if (!target || !code || password.length < 4) {
      return connectError("直连模式需要填写对方 IP:端口、8 位验证码与临时访问密码（至少 4 位）");
    }
    const opts = connectOptions();
    if (override) opts.mode = override.mode;
    const snap = await runConnect($("directSubmit"), "握手中...", () => "直连",
      () => ipc.connectSession({ target, passcode: code, temp_password: password, ...opts }),
      () => {
        if (override) return;
        $("directCode").value = "";
        $("directPassword").value = "";
        remask("directPassword", "directPasswordEye");
      }, "连接失败");
    peerToast("已加密直连 ", snap);
  }

  async function startSelfTest() {
    let s = state.status;
    if (!isObject(s)) {
      try {
        s = await ipc.getStatus();
      } catch (err) {
        showToast(errorText(err), true);
        return;
      }
      if (!isObject(s)) return;
      state.status = s;
    }
    switchView("home");
    await connectDirect({
      target: "127.0.0.1:" + textOr(s.listen_port, ""),
      code: textOr(s.temp_code, ""),
      password: textOr(s.temp_password, ""),
      mode: "view",
    });
  }

  // ---- hub-node override for the next unattended connect ----

  function resolveHubNodeMeta(id) {
    if (id === "ostermoor-builtin") return { label: "内置 Grellin", orphaned: false };
    const node = state.relayNodes.find((n) => String(n.id) === String(id));
    if (node) return { label: "自建 · " + textOr(node.name, textOr(node.signal_addr, "--")), orphaned: false };
    return { label: "⚠ 节点已移除", orphaned: true };
  }

  function setHubOverride(id) {
    const v = typeof id === "string" ? id.trim() : "";
    state.pendingUnattendedHubNodeId = v || null;
    safeRender("hub override", renderUnattendedHubOverridePill);
  }

  function renderUnattendedHubOverridePill() {
    const id = state.pendingUnattendedHubNodeId;
    $("hubOverridePill").hidden = !id;
    if (!id) return;
    const meta = resolveHubNodeMeta(id);
    $("hubOverrideText").textContent = "指定节点：" + meta.label;
    $("hubOverridePill").classList.toggle("warn", meta.orphaned);
  }

  // ---- fill and reuse ----

  function openDirectSection(target) {
    $("directSection").open = true;
    $("directTarget").value = target;
    $("directCode").focus();
  }

  function fillFromValue(value) {
    const v = String(value || "").trim();
    switchView("home");
    const digits = v.replace(/[\s-]/g, "");
    if (!v.includes(":") && /^\d{9}$/.test(digits)) {
      switchConnectTab("unattended");
      $("unattendedId").value = formatDeviceIdInput(digits);
      $("unattendedPasscode").focus();
      showToast("已填入 9 位设备 ID " + formatDeviceIdInput(digits) + "，请输入无人值守访问密钥", false);
    } else {
      openDirectSection(v);
      showToast("已填入直连地址 " + v + "，请输入对方 8 位验证码", false);
    }
  }

  function findActiveOutboundSessionForPeer(req) {
    const r = req || {};
    const id = String(r.deviceId || "").replace(/\D/g, "");
    const addr = String(r.directAddr || "").trim().toLowerCase();
    const mode = r.mode || "control";
    const permits = (x) => {
      if (mode === "control") return x.mode === "control" && x.headless_host !== true;
      if (mode === "view") return isVideoSession(x);
      if (mode === "terminal") return sessionAllowsPty(x.mode);
      if (mode === "file") return sessionAllowsFile(x.mode);
      if (mode === "forward") return sessionAllowsForward(x.mode);
      return false;
    };
    const session = allSessions().find((x) => {
      if (x.direction !== "outbound" || !permits(x)) return false;
      const peerId = String(textOr(x.peer_device_id, "")).replace(/\D/g, "");
      if (id.length === 9 && peerId === id) return true;
      return addr !== "" && String(textOr(x.peer_addr, "")).trim().toLowerCase() === addr;
    });
    if (!session) return null;
    const tool = mode === "terminal" ? "terminal" : mode === "file" ? "files" : mode === "forward" ? "forward" : "video";
    return { session, tool };
  }

  const SHELL_FOR_OS = { macos: "zsh", windows: "pwsh" };

  function hasShellOption(shell) {
    return Array.from($("connectShell").options).some((o) => o.value === shell);
  }

  function prepareDeviceConnect(device, mode) {
    if (!isObject(device)) return;
    const name = textOr(device.name, "--");
    const live = findActiveOutboundSessionForPeer({ deviceId: device.device_id, directAddr: device.direct_addr, mode });
    if (live) {
      openSessionAt(live.session.session_id, live.tool);
      showToast("已切换至「" + name + "」当前活跃会话", false);
      return;
    }
    $("connectMode").value = mode;
    syncModeFields();
    let shellHint = "";
    if (mode === "terminal") {
      const shell = SHELL_FOR_OS[device.os] || "auto";
      if (hasShellOption(shell)) $("connectShell").value = shell;
      state.vp.termShell = shell;
      if (shell !== "auto") shellHint = "（Shell: " + shell + "）";
    }
    switchView("home");
    const id = formatDeviceIdInput(device.device_id);
    const label = modeLabel(mode);
    if (id.replace(/\D/g, "").length === 9) {
      setHubOverride(typeof device.hub_node_id === "string" ? device.hub_node_id : "");
      switchConnectTab("unattended");
      $("unattendedId").value = id;
      $("unattendedPasscode").focus();
      const hub = state.pendingUnattendedHubNodeId ? " · " + resolveHubNodeMeta(state.pendingUnattendedHubNodeId).label : "";
      showToast("已载入「" + name + "」" + label + shellHint + hub + "，请输入无人值守访问密钥", false);
    } else if (textOr(device.direct_addr, "")) {
      openDirectSection(device.direct_addr);
      showToast("已载入「" + name + "」直连" + label + shellHint + "，请输入对方 8 位验证码", false);
    } else {
      showToast("该设备未配置 9 位 ID 或直连地址，请先编辑完善", true);
    }
  }

  // ---- terminal-app hand-off ----

  function buildCanonicalQuilltonUri(parts) {
    const p = parts || {};
    const params = [];
    if (p.id) params.push("id=" + encodeURIComponent(p.id));
    params.push("mode=" + encodeURIComponent(p.mode || "terminal"));
    if (p.shell) params.push("shell=" + encodeURIComponent(p.shell));
    if (p.direct_addr) params.push("direct_addr=" + encodeURIComponent(p.direct_addr));
    params.push("source=tarnwick");
    return "quillton://tarnwick/pty?" + params.join("&");
  }

  async function openQuilltonForPeer(options) {
    const o = options || {};
    const btn = o.triggerBtn instanceof HTMLElement ? o.triggerBtn : null;
    if (btn && btn.disabled) return;
    const digits = String(o.deviceId || "").replace(/[\s-]/g, "");
    const id = /^\d{9}$/.test(digits) ? digits : "";
    const mode = o.mode || "terminal";
    const shellRaw = String(o.shell || "").trim();
    const shell = shellRaw === "" || shellRaw.toLowerCase() === "auto" ? null : shellRaw;
    const addr = String(o.directAddr || "").trim() || null;
    if (!id && !addr) return showToast("缺少 9 位设备 ID 或直连地址，无法生成 Quillton 接入串", true);
    if (btn) {
      btn.disabled = true;
      btn.setAttribute("aria-busy", "true");
    }
    try {
      if (!ipc.isDesktopShell()) {
        await copyText(buildCanonicalQuilltonUri({ id, mode, shell, direct_addr: addr }), "已复制 Quillton 接入链接（不含密钥）");
        return;
      }
      const r = await ipc.openQuilltonHandoff({ device_id: id, mode, shell, direct_addr: addr });
      const res = isObject(r) ? r : {};
      if (res.launched === true) showToast(o.successToast || "已在 Quillton 中打开该设备终端", false);
      else if (textOr(res.uri, "")) await copyText(res.uri, textOr(res.message, "已复制 Quillton 接入链接"));
      else showToast(textOr(res.message, "已复制 Quillton 接入链接"), false);
    } catch (err) {
      if (!id && addr) {
        await copyText(buildCanonicalQuilltonUri({ mode, shell, direct_addr: addr }), "已复制 Quillton 直连接入链接（不含密钥）");
      } else {
        showToast("唤起 Quillton 失败: " + errorText(err), true);
      }
    } finally {
      if (btn) {
        btn.disabled = false;
        btn.removeAttribute("aria-busy");
      }
    }
  }

  // ---- LAN view ----

  function renderLanList() {
    const on = isObject(state.status) && state.status.lan_discovery_enabled === true;
    let markup;
    if (!on) {
      markup = emptyRow("局域网发现已关闭：本机不广播、不应答任何探测（隐私优先）。如需自动发现同网段设备，请打开上方「允许局域网广播与发现」。");
    } else if (state.lanPeers.length === 0) {
      markup = emptyRow("正在监听 224.0.0.251:28419，暂未发现局域网内的 Tarnwick 设备");
    } else {
      markup = state.lanPeers
        .map((p) =>
          '<div class="list-row"><span class="os-glyph" aria-hidden="true">' + escapeHtml(osGlyph(p.os)) +
          '</span><div class="list-main"><div class="list-title">' + escapeHtml(textOr(p.hostname, "--")) +
          '</div><div class="list-sub mono">' +
          escapeHtml(textOr(p.direct_addr, "--") + " · ID " + textOr(p.device_id, "--") + " · fp:" + textOr(p.fingerprint_prefix, "--")) +
          '</div></div><span class="tone tone-lan">⚡ LAN 自动发现</span><button type="button" class="btn mini" data-fill-direct="' + escapeHtml(textOr(p.direct_addr, "")) +
          '">直连此主机</button></div>')
        .join("");
    }
    setHtmlIfChanged($("lanList"), markup);
  }

  async function toggleLanDiscovery() {
    const on = !(isObject(state.status) && state.status.lan_discovery_enabled === true);
    const ok = await statusAction(() => ipc.setLanDiscoveryEnabled(on), null);
    if (!ok) return;
    if (on) {
      await refreshLanPeers();
      showToast("已开启局域网发现广播", false);
    } else {
      showToast("已关闭局域网广播（本机在局域网隐身）", false);
    }
    if (state.currentView === "lan") safeRender("LAN list", renderLanList);
  }

  // ---- saved devices ----

  function filteredDevices() {
    const q = state.searchQuery.trim().toLowerCase();
    if (!q) return state.devices;
    return state.devices.filter((d) =>
      [d.name, d.direct_addr, d.device_id].some((v) => String(textOr(v, "")).toLowerCase().includes(q)));
  }

  function renderSavedDevices() {
    const list = filteredDevices();
    setHtmlIfChanged(
      $("deviceList"),
      list.length === 0
        ? emptyRow("还没有匹配的设备。推荐直接使用对方的 8 位临时验证码连接，或点击「+ 添加设备」保存常用设备。")
        : list
            .map((d) => {
              const id = formatDeviceIdInput(d.device_id);
              const addr = textOr(d.direct_addr, "");
              let tag = "";
              if (textOr(d.hub_node_id, "")) {
                const meta = resolveHubNodeMeta(d.hub_node_id);
                tag = ' <span class="tone' + (meta.orphaned ? " tone-relay" : "") + '"' +
                  (meta.orphaned ? ' title="该设备绑定的自建 Grellin 节点已被移除，请点击「编辑」重新选择"' : "") + ">" +
                  escapeHtml(meta.label) + "</span>";
              }
              const quick = [["control", "远控"], ["terminal", "终端"], ["file", "文件"], ["forward", "映射"]]
                .map(([m, l]) => '<button type="button" class="btn mini" data-device-mode="' + m + '">' + l + "</button>").join("");
              return (
                '<div class="list-row" data-device-id="' + escapeHtml(textOr(d.id, "")) + '"><span class="os-glyph" aria-hidden="true">' +
                escapeHtml(osGlyph(d.os)) + '</span><div class="list-main"><div class="list-title">' + escapeHtml(textOr(d.name, "--")) + tag +
                '</div><div class="list-sub mono">' + escapeHtml((addr || "--") + (id ? " · ID " + id : "")) + '</div></div><div class="row-actions">' +
                quick +
                (id || addr ? '<button type="button" class="btn btn-ghost mini" data-device-quillton>Quillton</button>' : "") +
                (addr ? '<button type="button" class="btn btn-ghost mini" data-fill-direct="' + escapeHtml(addr) + '">直连</button>' : "") +
                '<button type="button" class="btn btn-ghost mini" data-device-edit>编辑</button>' +
                '<button type="button" class="btn btn-ghost mini danger" data-device-delete>删除</button></div></div>'
              );
            })
            .join(""),
    );
  }

  const deviceByRow = (row) => state.devices.find((d) => String(textOr(d.id, "")) === row.dataset.deviceId) || null;

  async function deleteDevice(device) {
    try {
      state.devices = asList(await ipc.deleteDevice(device.id));
    } catch (err) {
      showToast(errorText(err), true);
      return;
    }
    safeRender("nav counts", renderNavCounts);
    safeRender("device list", renderSavedDevices);
    showToast("已删除保存的设备", false);
  }

  function fillDeviceHubSelect() {
    const select = $("devHub");
    const previous = select.value;
    const options = [["", "跟随全局设置"], ["ostermoor-builtin", "内置 Grellin（官方）"]].concat(
      state.relayNodes.map((n) => [String(textOr(n.id, "")), "自建 · " + textOr(n.name, textOr(n.signal_addr, "--"))]));
    select.innerHTML = options.map(([v, l]) => '<option value="' + escapeHtml(v) + '">' + escapeHtml(l) + "</option>").join("");
    select.value = options.some((o) => o[0] === previous) ? previous : "";
    return options;
  }

  async function openDeviceDialog(device) {
    await refreshRelayNodes();
    const options = fillDeviceHubSelect();
    const select = $("devHub");
    const has = (v) => options.some((o) => o[0] === v);
    if (isObject(device)) {
      state.editingDeviceId = device.id;
      $("addDeviceTitle").textContent = "编辑已保存设备";
      $("devSubmit").textContent = "保存修改";
      $("devName").value = textOr(device.name, "");
      $("devOs").value = ["windows", "macos", "linux"].includes(device.os) ? device.os : "windows";
      $("devAddr").value = textOr(device.direct_addr, "");
      $("devDeviceId").value = formatDeviceIdInput(device.device_id);
      select.value = has(textOr(device.hub_node_id, "")) ? device.hub_node_id : "";
    } else {
      resetDeviceForm();
    }
    openModal("modal-add-device");
    $("devName").focus();
  }

  function resetDeviceForm() {
    state.editingDeviceId = null;
    $("addDeviceTitle").textContent = "保存常用直连 / 伙伴设备";
    $("devSubmit").textContent = "保存到本地数据库";
    $("devName").value = "";
    $("devOs").value = "windows";
    $("devAddr").value = "";
    $("devDeviceId").value = "";
  }

  async function submitDevice() {
    const name = $("devName").value;
    if (!name.trim()) {
      $("devName").focus();
      return;
    }
    const editing = state.editingDeviceId ? state.devices.find((d) => d.id === state.editingDeviceId) : null;
    const addr = $("devAddr").value.trim();
    const devId = $("devDeviceId").value.trim();
    const req = {
      id: editing ? editing.id : null,
      name,
      os: $("devOs").value,
      direct_addr: addr || null,
      device_id: devId || null,
      is_favorite: editing ? editing.is_favorite === true : false,
      mac_addr: editing ? editing.mac_addr || null : null,
      pubkey_fingerprint: editing ? editing.pubkey_fingerprint || null : null,
      hub_node_id: $("devHub").value || null,
    };
    try {
      state.devices = asList(await ipc.upsertDevice(req));
    } catch (err) {
      showToast(errorText(err), true);
      return;
    }
    resetDeviceForm();
    closeAllModals();
    safeRender("nav counts", renderNavCounts);
    safeRender("device list", renderSavedDevices);
    showToast(editing ? "已更新设备配置" : "已保存到本地设备簿", false);
  }

  // ---- deep links ----

  function parseTargetHostPort(text) {
    const t = String(text === undefined || text === null ? "" : text).trim();
    let host, port;
    if (t.startsWith("[")) {
      const close = t.indexOf("]");
      if (close < 2 || t[close + 1] !== ":") return null;
      host = t.slice(1, close);
      port = t.slice(close + 2);
    } else {
      const at = t.lastIndexOf(":");
      if (at <= 0) return null;
      host = t.slice(0, at);
      if (host.includes(":")) return null;
      port = t.slice(at + 1);
    }
    if (!/^\d+$/.test(port)) return null;
    const n = Number(port);
    if (n < 1 || n > 65535) return null;
    return { host, port: n };
  }

  // Applies a link's mode, shell and forward target; returns the mode that counts.
  function applyLinkOptions(p) {
    const m = String(textOr(p.mode, "")).trim().toLowerCase();
    const mode = CONNECT_MODES.includes(m) ? m : "control";
    if (CONNECT_MODES.includes(m)) {
      $("connectMode").value = m;
      syncModeFields();
    }
    const shell = String(textOr(p.shell, "")).trim().toLowerCase();
    if (shell) {
      state.vp.termShell = shell;
      if (hasShellOption(shell)) $("connectShell").value = shell;
    }
    const target = parseTargetHostPort(p.target);
    if (target) {
      state.pendingForwardTarget = target;
      screen("applyForwardTarget", target);
    }
    return { mode, shell };
  }

  // A link never connects by itself. It closes the dialogs in its way, except the settings panel
  // while it shows a generated key nobody copied yet: that key would be gone for good.
  function closeModalsForLink() {
    const keepSettings = isModalOpen("modal-settings") && state.onceGeneratedPasscode && !state.onceKeyCopied;
    for (const id of ["modal-p2p-server", "modal-add-device"]) closeModal(id, { force: true });
    if (!keepSettings) closeModal("modal-settings", { force: true });
  }

  // What the page remembers of a link: an import link's access key goes only to the form.
  function withoutSecrets(link) {
    const p = link.ServerImport;
    if (!isObject(p) || !Object.prototype.hasOwnProperty.call(p, "access_key")) return link;
    const rest = { ...p };
    delete rest.access_key;
    return { ...link, ServerImport: rest };
  }

  function handleIncomingDeepLink(link) {
    if (!isObject(link)) return;
    state.deepLinksHandled += 1;
    state.lastDeepLink = { link: withoutSecrets(link), devicesKnown: state.devices.length, statusKnown: isObject(state.status) };
    const variant = ["Connect", "Direct", "Assist", "ServerImport"].find((k) => Object.prototype.hasOwnProperty.call(link, k));
    if (!variant || !isObject(link[variant])) return;
    const p = link[variant];
    if (variant === "Connect") {
      closeModalsForLink();
      const { mode, shell } = applyLinkOptions(p);
      const id = formatDeviceIdInput(p.device_id);
      const label = modeLabel(mode);
      const live = findActiveOutboundSessionForPeer({ deviceId: p.device_id, mode });
      if (live) {
        openSessionAt(live.session.session_id, live.tool, shell || undefined);
        showToast("已切换至活跃会话 " + id + "（" + label + "）", false);
        return;
      }
      const saved = state.devices.find((d) => formatDeviceIdInput(d.device_id) === id && id !== "");
      setHubOverride(saved && typeof saved.hub_node_id === "string" ? saved.hub_node_id : "");
      switchView("home");
      switchConnectTab("unattended");
      $("unattendedId").value = id;
      $("unattendedPasscode").focus();
      showToast("已从深链载入设备 ID " + id + "（" + label + "），请输入无人值守访问密钥", false);
    } else if (variant === "Direct") {
      let host = String(textOr(p.host, "")).trim();
      if (!host) return;
      if (host.includes(":") && !host.startsWith("[")) host = "[" + host + "]";
      const portNum = Number(p.port);
      const port = Number.isInteger(portNum) && portNum >= 1 && portNum <= 65535 ? portNum : 28418;
      const address = host + ":" + port;
      closeModalsForLink();
      const { mode, shell } = applyLinkOptions(p);
      const label = modeLabel(mode);
      const live = findActiveOutboundSessionForPeer({ directAddr: address, mode });
      if (live) {
        openSessionAt(live.session.session_id, live.tool, shell || undefined);
        showToast("已切换至直连活跃会话 " + address + "（" + label + "）", false);
        return;
      }
      switchView("home");
      openDirectSection(address);
      showToast("已从深链载入直连目标 " + address + "（" + label + "），请输入对方 8 位验证码", false);
    } else if (variant === "Assist") {
      const token = formatCodeInput(textOr(p.ephemeral_token, ""));
      closeModalsForLink();
      switchView("home");
      switchConnectTab("code");
      $("codeInput").value = token;
      $("codeInput").focus();
      showToast("已从深链载入临时协助验证码，确认后点击立即连接", false);
    } else if (variant === "ServerImport") {
      screen("fillServerImportLink", p);
    }
  }

  // ---- connect-card, LAN and device bindings ----

  function bindConnect() {
    const tabs = ["code", "unattended"];
    document.querySelectorAll("[data-connect-tab]").forEach((tab) => {
      tab.addEventListener("click", () => switchConnectTab(tab.dataset.connectTab));
      tab.addEventListener("keydown", (e) => {
        const at = tabs.indexOf(state.connectTab);
        let next = null;
        if (e.key === "ArrowLeft") next = tabs[(at + tabs.length - 1) % tabs.length];
        else if (e.key === "ArrowRight") next = tabs[(at + 1) % tabs.length];
        else if (e.key === "Home") next = tabs[0];
        else if (e.key === "End") next = tabs[tabs.length - 1];
        if (next === null) return;
        e.preventDefault();
        switchConnectTab(next, true);
      });
    });
    $("connectMode").addEventListener("change", syncModeFields);
    $("codeInput").addEventListener("input", (e) => {
      e.target.value = formatCodeInput(e.target.value);
    });
    $("unattendedId").addEventListener("input", (e) => {
      e.target.value = formatDeviceIdInput(e.target.value);
      if (state.pendingUnattendedHubNodeId) setHubOverride(null);
    });
    $("directCode").addEventListener("input", (e) => {
      const at = e.target.selectionStart;
      e.target.value = e.target.value.toUpperCase();
      if (typeof at === "number") e.target.setSelectionRange(at, at);
    });
    $("codeForm").addEventListener("submit", (e) => {
      e.preventDefault();
      connectByCode();
    });
    $("unattendedForm").addEventListener("submit", (e) => {
      e.preventDefault();
      connectByUnattendedId();
    });
    $("directForm").addEventListener("submit", (e) => {
      e.preventDefault();
      connectDirect(null);
    });
    for (const [input, eye] of [["codePassword", "codePasswordEye"], ["unattendedPasscode", "unattendedPasscodeEye"], ["directPassword", "directPasswordEye"]]) {
      $(eye).innerHTML = EYE_OPEN;
      $(eye).addEventListener("click", () => setPasswordVisibility(input, eye, $(input).type === "password"));
    }
    $("hubOverrideClear").addEventListener("click", () => setHubOverride(null));
    $("lanDiscoverySwitch").addEventListener("click", (e) => {
      e.preventDefault();
      toggleLanDiscovery();
    });
    $("lanRefresh").addEventListener("click", async () => {
      try {
        state.lanPeers = asList(await ipc.listLanPeers());
      } catch (err) {
        console.warn("[lan] refresh failed", err);
        return;
      }
      safeRender("nav counts", renderNavCounts);
      safeRender("LAN list", renderLanList);
      showToast("已刷新局域网列表（发现 " + state.lanPeers.length + " 台设备）", false);
    });
    document.addEventListener("click", (e) => {
      const t = e.target instanceof Element ? e.target.closest("[data-fill-direct]") : null;
      if (t) fillFromValue(t.dataset.fillDirect);
    });
    $("deviceList").addEventListener("click", (e) => {
      const t = e.target instanceof Element ? e.target.closest("button") : null;
      const row = t ? t.closest("[data-device-id]") : null;
      const device = row ? deviceByRow(row) : null;
      if (!device) return;
      if (t.dataset.deviceMode) prepareDeviceConnect(device, t.dataset.deviceMode);
      else if (t.hasAttribute("data-device-quillton")) {
        openQuilltonForPeer({ deviceId: textOr(device.device_id, ""), directAddr: textOr(device.direct_addr, ""), mode: "terminal", shell: "auto", triggerBtn: t });
      } else if (t.hasAttribute("data-device-edit")) openDeviceDialog(device);
      else if (t.hasAttribute("data-device-delete")) deleteDevice(device);
    });
    $("addDeviceBody").addEventListener("submit", (e) => {
      e.preventDefault();
      submitDevice();
    });
    syncModeFields();
    switchConnectTab("code");
  }

  // The settings panel at one of its sections (the settings screen owns the panel).
  function openSettingsAt(sectionId) {
    if (screens.openSettingsModal) screen("openSettingsModal", sectionId);
    else openModal("modal-settings");
  }

  // ---- backend refreshes (each logs its own failure and keeps the last data) ----

  async function refreshStatus() {
    if (state.statusRefreshInFlight) return;
    state.statusRefreshInFlight = true;
    try {
      const s = await ipc.getStatus();
      if (isObject(s)) {
        state.status = s;
        safeRender("host status", renderHostStatus);
      }
    } catch (err) {
      console.warn("[status] refresh failed", err);
    } finally {
      state.statusRefreshInFlight = false;
    }
  }

  async function refreshLanPeers() {
    try {
      state.lanPeers = asList(await ipc.listLanPeers());
      safeRender("nav counts", renderNavCounts);
      if (state.currentView === "lan") safeRender("LAN list", renderLanList);
    } catch (err) {
      console.warn("[lan] refresh failed", err);
    }
  }

  async function refreshDevices() {
    try {
      state.devices = asList(await ipc.listDevices());
      safeRender("nav counts", renderNavCounts);
      safeRender("device list", renderSavedDevices);
    } catch (err) {
      console.warn("[devices] refresh failed", err);
    }
  }

  // The saved self-hosted nodes, and everything that names them (the device dialog's select, the
  // override pill, the workbench's list, the saved-devices list).
  async function refreshRelayNodes() {
    if (!ipc.isDesktopShell()) return;
    try {
      state.relayNodes = asList(await ipc.listRelayNodes()).filter((n) => n.hub_kind !== "built_in");
    } catch (err) {
      console.warn("[hub] refresh failed", err);
      return;
    }
    safeRender("device hub select", fillDeviceHubSelect);
    safeRender("hub override", renderUnattendedHubOverridePill);
    screen("renderHubNodeList");
    if (state.currentView === "devices") safeRender("device list", renderSavedDevices);
  }

  // One refresh at a time; `feedback` toasts the outcome.
  async function refreshLocalCaps(_force, feedback) {
    if (state.localCapsLoading) return;
    state.localCapsLoading = true;
    safeRender("collaboration strip", renderMacCollabStrip);
    try {
      const caps = await ipc.getLocalHostCapabilities();
      if (isObject(caps)) state.localCaps = caps;
      state.lastLocalCapsRefreshAt = Date.now();
      if (feedback) showToast("已刷新本机服务与 Shell 就绪状态", false);
    } catch (err) {
      console.warn("[caps] refresh failed", err);
      if (feedback) showToast("刷新本机状态失败: " + errorText(err), true);
    } finally {
      state.localCapsLoading = false;
      safeRender("collaboration strip", renderMacCollabStrip);
    }
  }

  // Focus and visibility: only on a host that shows the strip, and not right after a successful
  // refresh.
  const CAPS_DEBOUNCE_MS = 2000;
  function refreshLocalCapsDebounced() {
    const hostOs = isObject(state.status) ? state.status.os : clientOs();
    if ((hostOs !== "macos" && hostOs !== "linux") || state.localCapsLoading) return;
    if (Date.now() - state.lastLocalCapsRefreshAt < CAPS_DEBOUNCE_MS) return;
    refreshLocalCaps(false, false);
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
        await refreshLanPeers();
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
    refreshLocalCapsDebounced();
    refreshViewportTelemetry();
    scheduleStatusPoll();
  }

  // ---- events ----

  function subscribeEvents() {
    ipc.listen("tarnwick://frame-ready", (p) => screen("handleFrameReadyEvent", p));
    ipc.listen("tarnwick://cursor-update", (p) => screen("handleCursorUpdateEvent", p));
    ipc.listen("tarnwick://deep-link", handleIncomingDeepLink);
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
      if (entry) openSessionAt(entry.dataset.sessionId, null);
    });
    $("themeToggle").addEventListener("click", toggleTheme);
    $("settingsThemeSelect").addEventListener("change", (e) => setThemePref(e.target.value));
    $("openSettings").addEventListener("click", () => openSettingsAt());
    $("openHubWorkbench").addEventListener("click", () => screen("openP2pModal"));
    $("openAddDevice").addEventListener("click", () => openDeviceDialog(null));
    $("lanBastionBadge").addEventListener("click", () => openSettingsAt("collabTunnelPolicySection"));
    $("selfTestConnect").addEventListener("click", startSelfTest);
    $("hostSelfTest").addEventListener("click", startSelfTest);
    $("deviceSearch").addEventListener("input", (e) => {
      state.searchQuery = e.target.value;
      safeRender("device list", renderSavedDevices);
    });
    bindHostCard();
    bindCollabStrip();
    bindConnect();
    bindModals();
    bindWindowDragRegions();
    document.addEventListener("visibilitychange", onVisibilityChange);
    window.addEventListener("focus", () => {
      if (ipc.isDesktopShell()) refreshLocalCapsDebounced();
    });
    document.addEventListener("fullscreenchange", syncFullscreenState);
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
      await Promise.all([refreshLocalCaps(true), refreshUpdaterStatus()]);
      showToast("当前为浏览器预览，请运行编译后的 tarnwick-app", true);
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
      showToast("初始化引擎失败: " + errorText(err), true);
    }
    applyThemeAndChrome();
    if (platformOk) {
      await Promise.all([
        refreshStatus(),
        refreshLanPeers(),
        refreshDevices(),
        refreshRelayNodes(),
        refreshLocalCaps(true),
        refreshUpdaterStatus(),
      ]);
    }

    // 5. a link that arrived before the page was ready, once the data is known
    try {
      const link = await ipc.takePendingDeepLink();
      if (link) handleIncomingDeepLink(link);
    } catch (_) {
      // nothing pending that can be read
    }

    // 6. polling
    scheduleStatusPoll();
    setInterval(() => {
      if (document.visibilityState === "visible") refreshViewportTelemetry();
    }, 1000);
  }

  window.TarnwickPage = Object.freeze({
    state,
    registerScreens,
    screen,
    isObject,
    asList,
    textOr,
    safeRender,
    hubOf,
    hubMode,
    hubIsBuiltin,
    activeHubLabel,
    oneDecimal,
    isModalOpen,
    refreshRelayNodes,
    escapeHtml,
    setHtmlIfChanged,
    showToast,
    writeClipboardText,
    copyText,
    setPasswordVisibility,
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
    openModal,
    closeModal,
    closeAllModals,
    setSettingsGuard,
    scheduleStatusPoll,
    refreshStatus,
    renderHostStatus,
    openViewportForSession,
    closeViewportOverlay,
    syncFullscreenState,
    updateHeroConnectCopy,
    switchConnectTab,
    renderLanPeers: renderLanList,
    refreshLanPeers,
    refreshDevices,
    renderSavedDevices,
    renderUnattendedHubOverridePill,
    findActiveOutboundSessionForPeer,
    prepareDeviceConnect,
    openQuilltonForPeer,
    buildCanonicalQuilltonUri,
    handleIncomingDeepLink,
    parseTargetHostPort,
  });

  document.addEventListener("DOMContentLoaded", () => {
    init().catch((err) => {
      console.error("[init] failed", err);
      showToast("初始化引擎失败: " + errorText(err), true);
    });
  });
})();
