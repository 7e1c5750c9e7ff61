// The software-update card in the settings panel, the sidebar pill and the settings button's dot.
// The card is drawn only while the panel is open; progress events redraw only the progress
// elements, at most once per animation frame.
(function () {
  "use strict";

  const P = window.TarnwickPage;
  const ipc = window.KeloIPC;
  const state = P.state;
  const $ = (id) => document.getElementById(id);
  const { isObject, textOr, escapeHtml, setHtmlIfChanged, showToast } = P;

  const DEFAULT_RELEASE_PAGE = "https://tarnwick.app/download";
  const LANG_KEY = "tw_updater_lang";
  const STATES = {
    idle: ["待检查", "muted"],
    checking: ["检查中", "muted"],
    up_to_date: ["已是最新", "direct"],
    update_available: ["发现新版本", "p2p"],
    coming_soon: ["即将发布", "lan"],
    downloading: ["下载中", "p2p"],
    verifying: ["SHA-256 校验中", "p2p"],
    ready_to_install: ["已验证就绪", "direct"],
    installing: ["正在安装", "p2p"],
    error: ["检查异常", "warning"],
  };
  const UPDATER_STATES_ZH = Object.fromEntries(Object.entries(STATES).map(([k, v]) => [k, v[0]]));
  const RELEASE_STATES = new Set(["update_available", "coming_soon", "downloading", "verifying", "installing", "ready_to_install"]);
  const PROGRESS_STATES = new Set(["downloading", "verifying", "installing", "ready_to_install"]);
  const PHASE_STATES = { downloading: "downloading", verifying: "verifying", installing: "installing", ready: "ready_to_install", cancelled: "update_available" };

  $("settingsUpdaterCard").innerHTML =
    '<header class="settings-card-head"><h3 id="updaterCardTitle">软件更新</h3><span class="badge" id="updaterStateBadge"></span>' +
    '<span class="badge mono" id="updaterVersionBadge"></span>' +
    '<button type="button" class="btn btn-ghost mini" id="updaterLangBtn"></button></header>' +
    '<div class="banner banner-warn" id="updaterDirectOnly" hidden><span>当前为仅直连模式：后台自动检查更新已暂停，仍可手动立即检查。</span></div>' +
    '<label class="switch"><input type="checkbox" id="updaterAutoCheck"> 启动后自动检查更新</label>' +
    '<p class="muted">启动 15 秒后静默检查一次新版本（仅直连模式下暂停）。</p>' +
    '<div class="settings-row"><span id="updaterStatusLine"></span><span class="muted" id="updaterLastCheck"></span>' +
    '<button type="button" class="btn" id="updaterCheckBtn">立即检查更新</button></div>' +
    '<div class="update-box" id="updaterReleaseBox" hidden></div>' +
    '<div class="update-box update-error" id="updaterErrorBox" role="alert" hidden></div>';

  // ---- helpers ----

  const st = () => (isObject(state.updaterStatus) ? state.updaterStatus : null);
  const lang = () => (state.updaterLang === "en" ? "en" : "zh");
  const inApp = () => ipc.isDesktopShell();
  const panelOpen = () => P.isModalOpen("modal-settings");

  function pick(zh, en) {
    const a = lang() === "en" ? en : zh;
    const b = lang() === "en" ? zh : en;
    return textOr(a, textOr(b, ""));
  }

  function extractUpdaterErrorMessage(err) {
    if (err === undefined || err === null || err === "") return "更新操作失败，请稍后重试";
    if (isObject(err)) {
      if (textOr(err.message_zh, "") || textOr(err.message_en, "")) return pick(err.message_zh, err.message_en);
      if (typeof err.message === "string") return err.message;
    }
    if (err instanceof Error) return err.message;
    return typeof err === "string" ? err : P.errorText(err);
  }

  function formatUpdateBytes(n) {
    const v = Number(n);
    if (!Number.isFinite(v) || v <= 0) return "";
    if (v >= 1024 * 1024) return (v / (1024 * 1024)).toFixed(2) + " MiB";
    if (v >= 1024) return (v / 1024).toFixed(1) + " KiB";
    return Math.round(v) + " B";
  }

  function releasePage(s) {
    const u = s ? textOr(s.download_page_url, "") : "";
    return /^https:\/\//i.test(u) ? u : DEFAULT_RELEASE_PAGE;
  }

  function lastChecked(value) {
    if (value === undefined || value === null || value === "") return "尚未检查";
    const d = new Date(typeof value === "number" ? value * 1000 : String(value));
    if (Number.isNaN(d.getTime())) return "上次检查：" + String(value).slice(0, 19);
    const p = (x) => String(x).padStart(2, "0");
    return "上次检查：" + p(d.getHours()) + ":" + p(d.getMinutes()) + ":" + p(d.getSeconds());
  }

  const currentProgress = () => {
    if (isObject(state.updaterProgress)) return state.updaterProgress;
    const s = st();
    return s && isObject(s.progress) ? s.progress : null;
  };

  // ---- rendering ----

  function renderBadgeAndPill() {
    const s = st();
    const latest = s ? textOr(s.latest_version, "") : "";
    const show = !!s && s.show_badge === true && latest !== "";
    const pill = $("updatePill");
    pill.hidden = !show;
    if (show) pill.textContent = "v" + latest + " 可用";
    $("settingsUpdateDot").hidden = !show;
  }

  function versionBadge(s) {
    const platform = isObject(state.platform) ? state.platform : {};
    const version = textOr(s && s.current_version, textOr(platform.version, "0.8.0"));
    const build = textOr(s && s.current_build, textOr(platform.build, "22"));
    const plat = s ? textOr(s.platform, "") : "";
    return "v" + version + " (build " + build + ")" + (plat ? " · " + plat : "");
  }

  const PROGRESS_MARKUP =
    '<div class="update-progress" id="updaterProgress"><div class="update-progress-head"><span id="updaterProgressLabel"></span>' +
    '<span class="mono" id="updaterProgressFigure"></span></div>' +
    '<div class="progress-track" id="updaterProgressBar" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow="0" aria-labelledby="updaterProgressLabel">' +
    '<div class="progress-fill" id="updaterProgressFill"></div></div></div>';

  function releaseBoxMarkup(s) {
    const state_ = textOr(s.state, "");
    const latest = textOr(s.latest_version, "");
    const parts = [];
    const build = textOr(s.latest_build, "");
    parts.push(
      '<div class="update-title"><strong>' + escapeHtml("Tarnwick v" + latest + (build ? " (build " + build + ")" : "")) + "</strong>" +
        (textOr(s.platform, "") ? ' <span class="badge">' + escapeHtml(s.platform) + "</span>" : "") +
        (s.mandatory === true ? ' <span class="badge badge-danger">必装安全更新</span>' : "") +
        (s.is_skipped === true ? ' <span class="badge">已跳过</span>' : "") +
        (textOr(s.published_at, "") ? ' <span class="muted">' + escapeHtml(String(s.published_at).slice(0, 10)) + "</span>" : "") + "</div>",
    );
    const notes = isObject(s.release_notes) ? s.release_notes : {};
    const noteText = pick(notes.zh, notes.en).trim() ||
      (lang() === "en" ? "Includes stability and security improvements." : "本次更新包含稳定性与安全改进。");
    parts.push('<div class="update-notes">' + escapeHtml(noteText) + "</div>");
    const short = textOr(s.sha256_short, "");
    const full = textOr(s.sha256, "");
    const size = formatUpdateBytes(s.size);
    const format = textOr(s.format, "");
    if (short || size || format) {
      parts.push(
        '<div class="update-artifact mono"><span title="' + escapeHtml(full) + '">SHA-256: ' + escapeHtml(short || "--") + "</span>" +
          (full ? '<button type="button" class="btn btn-ghost mini" data-updater="copy-sha">复制 SHA-256</button>' : "") +
          (size ? "<span>" + escapeHtml(size) + "</span>" : "") +
          (format ? "<span>" + escapeHtml(format.toUpperCase()) + "</span>" : "") + "</div>",
      );
    }
    if (state_ === "coming_soon") {
      const msg = pick(s.message_zh, s.message_en);
      if (msg) parts.push('<div class="update-note">' + escapeHtml(msg) + "</div>");
    }
    if (currentProgress() && PROGRESS_STATES.has(state_)) {
      parts.push(PROGRESS_MARKUP);
      if (state_ === "downloading" || s.can_cancel === true) {
        parts.push('<div class="row-actions"><button type="button" class="btn btn-ghost mini" data-updater="cancel">取消下载</button></div>');
      }
    }
    if (state.updaterSessionConfirmPending && state_ === "update_available") {
      const n = Math.max(1, Math.floor(Number(s.active_sessions_count)) || 0);
      parts.push(
        '<div class="confirm-box" id="updaterSessionConfirm"><strong>⚠ 检测到活跃远程会话</strong><p>' +
          escapeHtml("当前存在 " + n + " 个活跃远程会话，安装更新将重启 Tarnwick 并中断当前连接。确认立即下载并安装？") +
          '</p><div class="row-actions"><button type="button" class="btn btn-ghost" data-updater="confirm-cancel">取消</button>' +
          '<button type="button" class="btn btn-danger" data-updater="confirm-install">确认断开并安装</button></div></div>',
      );
    }
    if (state_ === "update_available" || state_ === "coming_soon") {
      const busy = s.busy === true;
      const acts = [];
      if (state_ === "update_available") {
        acts.push('<button type="button" class="btn btn-primary" data-updater="install"' + (busy ? " disabled" : "") + ">" +
          (busy ? "正在处理…" : "下载并安装") + "</button>");
        if (s.mandatory !== true && s.is_skipped !== true) {
          acts.push('<button type="button" class="btn btn-ghost" data-updater="skip"' + (busy ? " disabled" : "") + ">跳过此版本</button>");
        }
        if (s.is_skipped === true) {
          acts.push('<button type="button" class="btn btn-ghost" data-updater="restore"' + (busy ? " disabled" : "") + ">恢复此版本提醒</button>");
        }
      }
      acts.push('<a class="btn btn-ghost" data-updater="release" href="' + escapeHtml(releasePage(s)) + '" target="_blank" rel="noopener noreferrer">打开发布页 / Release Page</a>');
      parts.push('<div class="row-actions">' + acts.join("") + "</div>");
    }
    return parts.join("");
  }

  function renderUpdaterUi() {
    renderBadgeAndPill();
    if (!panelOpen()) return;
    const s = st();
    $("updaterLangBtn").textContent = lang() === "en" ? "发行说明: EN" : "发行说明: 中文";
    $("updaterVersionBadge").textContent = versionBadge(s);
    const show = (id, on) => {
      $(id).hidden = !on;
    };
    if (!s) {
      show("updaterReleaseBox", false);
      show("updaterErrorBox", false);
      return;
    }
    show("updaterDirectOnly", s.direct_only_paused === true);
    $("updaterAutoCheck").checked = s.auto_check_updates === true;
    const name = textOr(s.state, "");
    const known = Object.prototype.hasOwnProperty.call(STATES, name);
    const badge = $("updaterStateBadge");
    badge.textContent = known ? STATES[name][0] : name || "--";
    badge.className = "badge badge-" + (known ? STATES[name][1] : "muted");
    $("updaterStatusLine").textContent = textOr(s.message_zh, textOr(s.message_en, ""));
    $("updaterLastCheck").textContent = lastChecked(s.last_checked_at);
    const check = $("updaterCheckBtn");
    check.disabled = s.busy === true;
    check.textContent = name === "checking" ? "正在检查…" : "立即检查更新";

    const latest = textOr(s.latest_version, "");
    const failedDownload = s.last_failed_op === "download";
    const releaseShown = latest !== "" && (RELEASE_STATES.has(name) || (name === "error" && failedDownload));
    show("updaterReleaseBox", releaseShown);
    if (releaseShown) {
      setHtmlIfChanged($("updaterReleaseBox"), releaseBoxMarkup(s));
      flushUpdaterProgressDom();
    }
    const errText = name === "error" ? textOr(s.error_zh, textOr(s.error_en, "")) : "";
    show("updaterErrorBox", errText !== "");
    if (errText) {
      const retry = failedDownload && textOr(s.download_url, "") ? "重试下载" : "重试";
      setHtmlIfChanged(
        $("updaterErrorBox"),
        "<span>" + escapeHtml(errText) + '</span><div class="row-actions"><button type="button" class="btn" data-updater="retry">' + retry +
          '</button><a class="btn btn-ghost" data-updater="release" href="' + escapeHtml(releasePage(s)) +
          '" target="_blank" rel="noopener noreferrer">打开发布页 / Release Page</a></div>',
      );
    }
  }

  function flushUpdaterProgressDom() {
    if (!panelOpen()) return;
    const bar = $("updaterProgressBar");
    if (!bar) return;
    const p = isObject(state.pendingUpdaterProgress) ? state.pendingUpdaterProgress : currentProgress();
    state.pendingUpdaterProgress = null;
    if (!isObject(p)) return;
    const raw = Number(p.percent);
    const pct = Number.isFinite(raw) ? Math.min(100, Math.max(0, raw)) : 0;
    $("updaterProgressLabel").textContent = textOr(p.message_zh, textOr(p.message_en, "正在处理…"));
    const total = Number(p.total_bytes);
    const done = Number(p.downloaded_bytes);
    let figure;
    if (Number.isFinite(total) && total > 0) {
      figure = Math.round(pct) + "% (" + (formatUpdateBytes(done) || "0 B") + " / " + formatUpdateBytes(total) + ")";
    } else if (Number.isFinite(done) && done > 0) figure = formatUpdateBytes(done);
    else figure = Math.round(pct) + "%";
    $("updaterProgressFigure").textContent = figure;
    $("updaterProgressFill").style.width = pct.toFixed(1) + "%";
    bar.setAttribute("aria-valuenow", String(Math.round(pct)));
  }

  function scheduleProgressFlush() {
    if (state.updaterProgressRafId) return;
    state.updaterProgressRafId = requestAnimationFrame(() => {
      state.updaterProgressRafId = 0;
      P.safeRender("update progress", flushUpdaterProgressDom);
    });
  }

  const render = () => P.safeRender("update panel", renderUpdaterUi);

  // ---- events ----

  function handleUpdaterStatusEvent(payload) {
    if (!isObject(payload)) return;
    state.updaterStatus = payload;
    if (isObject(payload.progress)) state.updaterProgress = payload.progress;
    else if (!PROGRESS_STATES.has(payload.state)) state.updaterProgress = null;
    if (payload.state !== "update_available") state.updaterSessionConfirmPending = false;
    render();
  }

  function handleUpdaterProgressEvent(payload) {
    if (!isObject(payload)) return;
    state.updaterProgress = payload;
    state.pendingUpdaterProgress = payload;
    const s = st();
    let changed = false;
    if (s && Object.prototype.hasOwnProperty.call(PHASE_STATES, payload.phase)) {
      const next = PHASE_STATES[payload.phase];
      if (s.state !== next) {
        state.updaterStatus = { ...s, state: next };
        changed = true;
      }
    }
    if (!panelOpen()) return;
    // The first record of a download has no bar to write into yet.
    if (changed || !$("updaterProgressBar")) render();
    else scheduleProgressFlush();
  }

  // ---- actions ----

  function storeAndRender(next) {
    if (isObject(next)) state.updaterStatus = next;
    render();
  }

  async function refreshUpdaterStatus() {
    try {
      const next = await ipc.updaterGetStatus();
      if (isObject(next)) storeAndRender(next);
    } catch (err) {
      console.warn("[updater] refresh failed", err);
    }
  }

  async function checkNow() {
    if (!inApp()) return showToast("浏览器预览模式无法发起原生更新检查", true);
    state.updaterSessionConfirmPending = false;
    try {
      const next = await ipc.updaterCheck(true);
      storeAndRender(next);
      const msg = isObject(next) ? pick(next.message_zh, next.message_en) : "";
      if (msg) showToast(msg, false);
    } catch (err) {
      await refreshUpdaterStatus();
      showToast(extractUpdaterErrorMessage(err), true);
    }
  }

  async function handleUpdaterInstallClick(force) {
    if (!inApp()) return;
    try {
      const r = await ipc.updaterDownloadAndInstall({ force_with_active_sessions: !!force, dry_run: false });
      const res = isObject(r) ? r : {};
      if (isObject(res.status)) state.updaterStatus = res.status;
      if (res.requires_session_confirm === true) {
        state.updaterSessionConfirmPending = true;
        render();
        return;
      }
      state.updaterSessionConfirmPending = false;
      render();
      const msg = pick(res.message_zh, res.message_en);
      if (msg) showToast(msg, false);
    } catch (err) {
      state.updaterSessionConfirmPending = false;
      await refreshUpdaterStatus();
      showToast(extractUpdaterErrorMessage(err), !(isObject(err) && err.code === "cancelled"));
    }
  }

  function retry() {
    const s = st();
    if (s && s.last_failed_op === "download" && textOr(s.download_url, "")) return handleUpdaterInstallClick(false);
    return checkNow();
  }

  async function cancelDownload(button) {
    if (!inApp()) return;
    if (button) button.disabled = true;
    try {
      storeAndRender(await ipc.updaterCancelDownload());
    } catch (err) {
      showToast(extractUpdaterErrorMessage(err), true);
      if (button) button.disabled = false;
    }
  }

  async function skipOrRestore(skip) {
    if (!inApp()) return;
    const s = st();
    const version = skip && s ? textOr(s.latest_version, "") : "";
    try {
      const next = await ipc.updaterSkipVersion(version);
      if (isObject(next)) state.updaterStatus = next;
      state.updaterSessionConfirmPending = false;
      render();
      showToast(skip ? "已跳过版本 v" + version : "已恢复该版本更新提醒", false);
    } catch (err) {
      showToast("更新跳过状态失败: " + extractUpdaterErrorMessage(err), true);
    }
  }

  async function toggleAutoCheck() {
    if (!inApp()) return;
    const s = st();
    const next = !(s && typeof s.auto_check_updates === "boolean") ? true : !s.auto_check_updates;
    try {
      storeAndRender(await ipc.updaterSetPrefs(next));
    } catch (err) {
      showToast("保存更新偏好失败: " + extractUpdaterErrorMessage(err), true);
    }
  }

  async function openReleasePage() {
    try {
      await ipc.updaterOpenReleasePage(releasePage(st()));
    } catch (err) {
      showToast(extractUpdaterErrorMessage(err), true);
    }
  }

  async function copySha() {
    const s = st();
    if (s && textOr(s.sha256, "")) await P.copyText(s.sha256, "已复制完整 64 位 SHA-256 校验值");
  }

  // ---- bindings ----

  $("updatePill").addEventListener("click", () => P.screen("openSettingsModal", "settingsUpdaterCard"));
  $("updaterLangBtn").addEventListener("click", () => {
    state.updaterLang = lang() === "en" ? "zh" : "en";
    P.storageSet(LANG_KEY, state.updaterLang);
    render();
  });
  $("updaterAutoCheck").addEventListener("click", (e) => {
    e.preventDefault();
    toggleAutoCheck();
  });
  $("updaterCheckBtn").addEventListener("click", checkNow);
  $("settingsUpdaterCard").addEventListener("click", (e) => {
    const t = e.target instanceof Element ? e.target.closest("[data-updater]") : null;
    if (!t || t.disabled) return;
    const action = t.dataset.updater;
    if (action === "release") {
      e.preventDefault();
      openReleasePage();
    } else if (action === "copy-sha") copySha();
    else if (action === "cancel") cancelDownload(t);
    else if (action === "install") handleUpdaterInstallClick(false);
    else if (action === "confirm-install") handleUpdaterInstallClick(true);
    else if (action === "confirm-cancel") {
      state.updaterSessionConfirmPending = false;
      render();
    } else if (action === "skip") skipOrRestore(true);
    else if (action === "restore") skipOrRestore(false);
    else if (action === "retry") retry();
  });

  P.registerScreens({ renderUpdaterUi, refreshUpdaterStatus, handleUpdaterStatusEvent, handleUpdaterProgressEvent });

  window.TarnwickUpdate = Object.freeze({
    UPDATER_STATES_ZH,
    renderUpdaterUi,
    flushUpdaterProgressDom,
    formatUpdateBytes,
    extractUpdaterErrorMessage,
    handleUpdaterStatusEvent,
    handleUpdaterProgressEvent,
    handleUpdaterInstallClick,
    refreshUpdaterStatus,
  });
})();
