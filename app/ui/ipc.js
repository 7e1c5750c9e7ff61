// The page's one way to the application: `KeloIPC`, a method per command, event subscriptions,
// window controls and the client-side checks of forward and endpoint requests. The shell's
// interfaces are looked up at every call, so a reloaded shell never leaves a stale handle behind.
(function (root) {
  "use strict";

  // The one global the window shell (and the development shell's page-side shim) provides:
  //   invoke(command, args)  -> promise of the result (JSON value, or an ArrayBuffer for raw bytes)
  //   listen(event, handler) -> promise of the unsubscribe function; handler(payload)
  //   window.{minimize, toggleMaximize, close, startDragging, isFullscreen, setFullscreen(on)}
  const SHELL_GLOBAL = "__TARNWICK_SHELL__";

  const PREVIEW_ERROR = "当前为浏览器预览模式，请在 Tarnwick 原生桌面客户端中运行后再使用此功能";
  const DEFAULT_RELEASE_PAGE = "https://tarnwick.app/download";
  const LAUNCH_AGENT_PLIST = "~/Library/LaunchAgents/io.tarnwick.agent.plist";
  const AUTOSTART_ENTRY = "~/.config/autostart/io.tarnwick.Tarnwick.desktop";
  const DAEMON_LABEL = "io.tarnwick.daemon";

  let batchInputUnsupported = false;

  function shell() {
    const s = root[SHELL_GLOBAL];
    return s && typeof s.invoke === "function" ? s : null;
  }

  function isDesktopShell() {
    return shell() !== null;
  }

  function invoke(command, args) {
    const s = shell();
    if (!s) return Promise.reject(PREVIEW_ERROR);
    try {
      return Promise.resolve(s.invoke(command, args == null ? {} : args));
    } catch (err) {
      return Promise.reject(err);
    }
  }

  // ---- events ----

  function subscribe(name, handler) {
    const s = shell();
    if (!s || typeof s.listen !== "function") return null;
    try {
      return Promise.resolve(s.listen(name, (payload) => handler(payload)));
    } catch (err) {
      return Promise.reject(err);
    }
  }

  function listen(name, handler) {
    const pending = subscribe(name, handler);
    if (!pending) return function () {};
    let cancelled = false;
    let unlisten = null;
    pending.then(
      (fn) => {
        if (cancelled) {
          if (typeof fn === "function") fn();
        } else {
          unlisten = fn;
        }
      },
      (err) => console.error("[KeloIPC] subscription to " + name + " failed", err),
    );
    return function () {
      if (cancelled) return;
      cancelled = true;
      if (typeof unlisten === "function") unlisten();
    };
  }

  function listenAsync(name, handler) {
    const pending = subscribe(name, handler);
    if (!pending) return Promise.resolve(function () {});
    return pending;
  }

  // ---- window controls ----

  function shellWindow() {
    const s = shell();
    return s && s.window ? s.window : null;
  }

  function windowCall(op) {
    const w = shellWindow();
    if (!w || typeof w[op] !== "function") return Promise.resolve();
    try {
      return Promise.resolve(w[op]());
    } catch (err) {
      return Promise.reject(err);
    }
  }

  async function isFullscreen() {
    const w = shellWindow();
    if (w && typeof w.isFullscreen === "function") {
      try {
        return !!(await w.isFullscreen());
      } catch (_) {
        // fall back to the document's own full-screen state
      }
    }
    return !!root.document && !!root.document.fullscreenElement;
  }

  async function setFullscreen(on) {
    const want = !!on;
    const w = shellWindow();
    if (w && typeof w.setFullscreen === "function") {
      try {
        await w.setFullscreen(want);
        return want;
      } catch (_) {
        // the document's full screen below
      }
    }
    const doc = root.document;
    try {
      if (want && doc && !doc.fullscreenElement && doc.documentElement.requestFullscreen) {
        await doc.documentElement.requestFullscreen();
      } else if (!want && doc && doc.fullscreenElement && doc.exitFullscreen) {
        await doc.exitFullscreen();
      }
    } catch (_) {
      // refused by the browser (no user gesture); the caller sees the state it asked for
    }
    return want;
  }

  async function toggleFullscreen() {
    return setFullscreen(!(await isFullscreen()));
  }

  // ---- client-side checks ----

  const FULL_LOOPBACK_V6 = /^(0{1,4}:){7}0{0,3}1$/;
  const OCTET = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)$/;

  function normalizeLoopbackHost(host) {
    const h = String(host == null ? "" : host).trim().toLowerCase();
    if (h === "localhost") return "127.0.0.1";
    if (h.includes("[") || h.includes("]")) {
      if (!h.startsWith("[") || !h.endsWith("]")) return null;
      const inner = h.slice(1, -1);
      return inner === "::1" || FULL_LOOPBACK_V6.test(inner) ? "[::1]" : null;
    }
    if (h === "::1" || FULL_LOOPBACK_V6.test(h)) return "[::1]";
    const parts = h.split(".");
    if (parts.length === 4 && parts[0] === "127" && parts.every((p) => OCTET.test(p))) return h;
    return null;
  }

  function isLoopbackHost(host) {
    return normalizeLoopbackHost(host) !== null;
  }

  function portNumber(value) {
    if (typeof value === "number") return Number.isInteger(value) ? value : NaN;
    const text = String(value == null ? "" : value).trim();
    return /^\d+$/.test(text) ? Number(text) : NaN;
  }

  function validatePortForwardRule(rule) {
    const r = rule && typeof rule === "object" ? rule : {};
    const bindHost = String(r.bind_host == null ? "" : r.bind_host).trim() || "127.0.0.1";
    const targetHost = String(r.target_host == null ? "" : r.target_host).trim();
    if (!targetHost) throw new Error("目标主机地址不能为空");
    const bindPort = portNumber(r.bind_port);
    if (!(bindPort >= 0 && bindPort <= 65535)) {
      throw new Error("本地监听端口必须在 0-65535 之间（0 表示自动分配）");
    }
    const targetPort = portNumber(r.target_port);
    if (!(targetPort >= 1 && targetPort <= 65535)) {
      throw new Error("远端目标端口必须在 1-65535 之间");
    }
    const allowLan = !!r.allow_lan_exposure;
    if (!isLoopbackHost(bindHost) && !allowLan) {
      throw new Error(
        "安全红线拦截：本地监听地址 " + bindHost + " 非回环地址（默认强制 127.0.0.1），必须先勾选二次确认。",
      );
    }
    return Object.assign({}, r, {
      bind_host: bindHost,
      target_host: targetHost,
      bind_port: bindPort,
      target_port: targetPort,
      allow_lan_exposure: allowLan,
    });
  }

  function checkLocalEndpoint(scheme, bindAddr, port) {
    const s = String(scheme == null ? "" : scheme).trim().toLowerCase();
    if (s !== "vnc" && s !== "http" && s !== "https") {
      throw new Error("安全拦截：仅允许通过本地隧道拉起 vnc / http / https 协议");
    }
    const host = String(bindAddr == null ? "" : bindAddr).trim() || "127.0.0.1";
    if (!isLoopbackHost(host)) {
      throw new Error("安全拦截：仅允许打开本机回环地址 (127.0.0.1 / [::1]) 端点，拒绝 " + host);
    }
    const p = portNumber(port);
    if (!(p >= 1 && p <= 65535)) throw new Error("无效的本地隧道端口");
    return { scheme: s, bindAddr: host, port: p };
  }

  // ---- the batch fall-back ----

  const UNSUPPORTED_COMMAND = /not found|unrecognized|unimplemented|unknown[\s_-]?command/i;

  function errorText(err) {
    if (typeof err === "string") return err;
    if (err && typeof err.message === "string") return err.message;
    try {
      return JSON.stringify(err);
    } catch (_) {
      return String(err);
    }
  }

  async function sendRemoteInputBatch(sessionId, events) {
    if (!Array.isArray(events) || events.length === 0) return;
    if (!batchInputUnsupported) {
      try {
        return await invoke("send_remote_input_batch", { sessionId, events });
      } catch (err) {
        if (!UNSUPPORTED_COMMAND.test(errorText(err))) throw err;
        batchInputUnsupported = true;
      }
    }
    for (const event of events) {
      await invoke("send_remote_input", { sessionId, event });
    }
  }

  // ---- preview answers ----

  function browserOs() {
    const nav = root.navigator || {};
    const p = String((nav.userAgentData && nav.userAgentData.platform) || nav.platform || "").toLowerCase();
    if (p.includes("mac")) return "macos";
    if (p.includes("win")) return "windows";
    return "linux";
  }

  function previewCapabilities() {
    const os = browserOs();
    const serviceLabel =
      os === "windows" ? "TarnwickService" : os === "linux" ? "tarnwickd.service" : DAEMON_LABEL;
    return {
      os,
      available_shells: os === "windows" ? ["pwsh", "powershell", "cmd"] : ["zsh", "bash", "sh"],
      ssh_port_22_listening: false,
      vnc_port_5900_listening: false,
      rdp_port_3389_listening: false,
      launch_daemon_installed: false,
      launch_agent_installed: false,
      background_service_label: serviceLabel,
      daemon_install_cmd:
        os === "linux"
          ? "sudo systemctl enable --now tarnwickd.service"
          : "sudo launchctl bootstrap system /Library/LaunchDaemons/" + DAEMON_LABEL + ".plist",
    };
  }

  function previewUpdaterStatus() {
    return {
      state: "idle",
      current_version: "0.8.0",
      current_build: 22,
      platform: browserOs() === "macos" ? "macos-arm64" : "windows-x64",
      feed_url: "",
      auto_check_updates: true,
      direct_only_paused: false,
      hub_mode: "built_in",
      skipped_version: null,
      last_checked_at: null,
      latest_version: null,
      latest_build: null,
      published_at: null,
      release_notes: null,
      mandatory: false,
      download_url: null,
      sha256: null,
      sha256_short: null,
      size: null,
      format: null,
      homepage_url: null,
      download_page_url: null,
      platform_status: null,
      active_sessions_count: 0,
      is_skipped: false,
      show_badge: false,
      busy: false,
      can_cancel: false,
      last_failed_op: null,
      progress: null,
      message_zh: "当前为浏览器预览模式（v0.8.0 build 22）",
      message_en: "Browser preview mode (v0.8.0 build 22)",
      error_zh: null,
      error_en: null,
    };
  }

  function releasePageUrl(url) {
    const u = String(url == null ? "" : url).trim();
    return /^https:\/\//i.test(u) ? u : DEFAULT_RELEASE_PAGE;
  }

  // ---- command methods ----

  function camel(command) {
    return command.replace(/_([a-z])/g, (_, c) => c.toUpperCase());
  }

  // Commands whose method passes its parameters on under these names, in order.
  const PLAIN = {
    get_platform_info: [],
    get_status: [],
    set_assist_enabled: ["enabled"],
    set_lan_discovery_enabled: ["enabled"],
    set_hub_mode: ["req"],
    select_hub_node: ["nodeId"],
    list_relay_nodes: [],
    delete_relay_node: ["id"],
    configure_p2p_server: ["req"],
    import_p2p_server_uri: ["req"],
    clear_p2p_server: [],
    rotate_temp_code: [],
    rotate_temp_password: [],
    set_auth_mode: ["mode"],
    parse_omni_target: ["input", "mode"],
    set_unattended_access: ["req"],
    get_host_quillton_uri: [],
    set_inbound_tunnel_policy: ["req"],
    list_trusted_peers: [],
    revoke_trusted_peer: ["pubkeyHex"],
    list_lan_peers: [],
    list_devices: [],
    upsert_device: ["req"],
    delete_device: ["id"],
    connect_by_code: ["req"],
    connect_by_unattended_id: ["req"],
    connect_session: ["req"],
    get_session_snapshot: ["sessionId"],
    open_quillton_handoff: ["req"],
    poll_latest_frame: ["sessionId", "afterFrameId"],
    send_remote_input: ["sessionId", "event"],
    set_session_quality: ["sessionId", "preset"],
    write_remote_terminal: ["sessionId", "termId", "data"],
    resize_remote_terminal: ["sessionId", "termId", "cols", "rows"],
    close_remote_terminal: ["sessionId", "termId"],
    poll_remote_terminal: ["sessionId", "termId"],
    ack_remote_terminal: ["sessionId", "termId", "bytes"],
    local_create_dir: ["parentDir", "name"],
    reveal_local_path: ["path"],
    remote_list_dir: ["sessionId", "path"],
    remote_upload_file: ["sessionId", "localSrc", "remoteDir"],
    list_active_remote_forwards: ["sessionId"],
    stop_remote_port_forward: ["sessionId", "ruleId"],
    open_macos_privacy_settings: ["kind"],
    install_windows_service: [],
    updater_cancel_download: [],
    take_pending_deep_link: [],
  };

  const api = {
    isDesktopShell,
    invoke,
    listen,
    listenAsync,
    isLoopbackHost,
    validatePortForwardRule,
    window: {
      minimize: () => windowCall("minimize"),
      toggleMaximize: () => windowCall("toggleMaximize"),
      close: () => windowCall("close"),
      startDragging: () => windowCall("startDragging"),
      // The page's first render is complete (the window shell shows the window then).
      ready: () => windowCall("ready"),
      isFullscreen,
      setFullscreen,
      toggleFullscreen,
    },
  };

  for (const [command, names] of Object.entries(PLAIN)) {
    api[camel(command)] = function () {
      const args = {};
      names.forEach((name, i) => {
        args[name] = arguments[i] === undefined ? null : arguments[i];
      });
      return invoke(command, args);
    };
  }

  const noneIfEmpty = (v) => (v === undefined || v === null || v === "" ? null : v);
  const textOrEmpty = (v) => (v === undefined || v === null ? "" : String(v));

  Object.assign(api, {
    setTempPassword: (password) => invoke("set_temp_password", { req: { password } }),
    probeHubNode: (nodeId) => invoke("probe_hub_node", { nodeId: noneIfEmpty(nodeId) }),
    disconnectSessions: (sessionId) =>
      invoke("disconnect_sessions", { sessionId: noneIfEmpty(sessionId) }),
    listAuditLogs: (limit) =>
      invoke("list_audit_logs", { limit: limit === undefined || limit === null ? 30 : limit }),
    openRemoteTerminal: (sessionId, cols, rows, shellName) =>
      invoke("open_remote_terminal", {
        sessionId,
        cols: cols == null ? 100 : cols,
        rows: rows == null ? 28 : rows,
        shell: noneIfEmpty(shellName),
      }),
    localListDir: (path) => invoke("local_list_dir", { path: textOrEmpty(path) }),
    remoteListDirInfo: (sessionId, path) =>
      invoke("remote_list_dir_info", { sessionId, path: textOrEmpty(path) }),
    remoteUploadPaths: (sessionId, localPaths, remoteDir) =>
      invoke("remote_upload_paths", { sessionId, localPaths, remoteDir: textOrEmpty(remoteDir) }),
    remoteDownloadFile: (sessionId, remotePath, localDest) =>
      invoke("remote_download_file", { sessionId, remotePath, localDest: noneIfEmpty(localDest) }),
    remoteDownloadItems: (sessionId, items, localDir) =>
      invoke("remote_download_items", { sessionId, items, localDir: noneIfEmpty(localDir) }),
    startRemotePortForward: (sessionId, rule) => {
      let checked;
      try {
        checked = validatePortForwardRule(rule);
      } catch (err) {
        return Promise.reject(err);
      }
      return invoke("start_remote_port_forward", { sessionId, rule: checked });
    },
    sendRemoteInputBatch,
    openLocalForwardEndpoint: (scheme, bindAddr, port) => {
      let checked;
      try {
        checked = checkLocalEndpoint(scheme, bindAddr, port);
      } catch (err) {
        return Promise.reject(err);
      }
      if (!isDesktopShell()) {
        return Promise.resolve(checked.scheme + "://" + checked.bindAddr + ":" + checked.port);
      }
      return invoke("open_local_forward_endpoint", checked);
    },
    toggleMacosLaunchAgent: (install) => {
      const on = !!install;
      if (!isDesktopShell()) {
        const linux = browserOs() === "linux";
        const name = linux ? "Linux" : "macOS";
        return Promise.resolve({
          installed: on,
          plist_path: linux ? AUTOSTART_ENTRY : LAUNCH_AGENT_PLIST,
          message: on ? "浏览器预览模式：已模拟开启 " + name + " 登录后台自启" : "浏览器预览模式：已模拟关闭 " + name + " 登录后台自启",
        });
      }
      return invoke("toggle_macos_launch_agent", { install: on });
    },
    getLocalHostCapabilities: () =>
      isDesktopShell()
        ? invoke("get_local_host_capabilities", {})
        : Promise.resolve(previewCapabilities()),
    updaterGetStatus: () =>
      isDesktopShell() ? invoke("updater_get_status", {}) : Promise.resolve(previewUpdaterStatus()),
    updaterCheck: (manual) =>
      invoke("updater_check", { manual: manual === undefined || manual === null ? true : !!manual }),
    updaterDownloadAndInstall: (req) =>
      invoke("updater_download_and_install", {
        req: {
          force_with_active_sessions: !!(req && req.force_with_active_sessions),
          dry_run: !!(req && req.dry_run),
        },
      }),
    updaterSkipVersion: (version) => invoke("updater_skip_version", { version: textOrEmpty(version) }),
    updaterSetPrefs: (autoCheck) =>
      invoke("updater_set_prefs", { req: { auto_check_updates: !!autoCheck } }),
    updaterOpenReleasePage: (url) => {
      const target = releasePageUrl(url);
      if (!isDesktopShell()) {
        if (typeof root.open === "function") root.open(target, "_blank", "noopener,noreferrer");
        return Promise.resolve(target);
      }
      return invoke("updater_open_release_page", { url: target });
    },
  });

  const EVENTS = {
    onFrameReady: "tarnwick://frame-ready",
    onCursorUpdate: "tarnwick://cursor-update",
    onPtyData: "tarnwick://pty-data",
    onFileTransferEvent: "tarnwick://file-transfer-event",
    onDeepLink: "tarnwick://deep-link",
    onUpdateStatus: "tarnwick://update-status",
    onUpdateProgress: "tarnwick://update-progress",
  };
  for (const [method, event] of Object.entries(EVENTS)) {
    api[method] = (handler) => listen(event, handler);
  }

  root.KeloIPC = Object.freeze(api);
})(typeof window !== "undefined" ? window : globalThis);
