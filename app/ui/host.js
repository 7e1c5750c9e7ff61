// This machine as a host on the home view: the hub readiness, the host card with its code,
// password and switches, the sessions list and the collaboration strip with its local checks.
(function () {
  "use strict";

  const P = window.TarnwickPage;
  const ipc = window.KeloIPC;
  const state = P.state;
  const $ = (id) => document.getElementById(id);
  const {
    isObject, textOr, escapeHtml, setHtmlIfChanged, setText, setAttr, setHidden, setDisabled, setClassName, setClass, showToast, copyText, errorText, safeRender, screen,
    formatCountdown, formatDeviceIdInput, clientOs, osLabel, osGlyph, modeLabel, shortPathInfo,
    sessionAllowsPty, sessionAllowsFile, sessionAllowsForward, isVideoSession, isModalOpen,
    allSessions, renderNavCounts, openSettingsAt, openViewportForSession, closeViewportOverlay,
    EYE_OPEN, EYE_CLOSED,
  } = P;
  // The connect card's script comes after this one; its functions are reached through P when called.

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
    setText(pillEl, pill);
    setClass(pillEl, "warn", pillWarn);
    setText($("hubStripText"), strip);
    setText($("hubPublishLine"), line);
    const enginePill = $("enginePill");
    const engineChanged = $("enginePillText").textContent !== engine || enginePill.classList.contains("live") !== live;
    setText($("enginePillText"), engine);
    setAttr(enginePill, "title", engine);
    setClass(enginePill, "live", live);
    if (engineChanged && live) {
      // The dot beats a few times after a change and then rests (restarting the animation).
      enginePill.classList.remove("pulsing");
      void enginePill.offsetWidth;
      enginePill.classList.add("pulsing");
    }
    setHidden($("stripActivateBuiltin"), !(mode === "direct_only" || (mode === "self_hosted" && hub.configured !== true)));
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
    setText($("hostCardTitle"), textOr(s.device_name, "--") + "（本机）");
    setText($("hostOsBadge"), osLabel(s.os));
    setText($("hostPortBadge"), "UDP " + textOr(s.listen_port, "--"));
    const idText = typeof s.device_id === "string" || typeof s.device_id === "number" ? String(s.device_id) : "";
    setText($("hostDeviceId"), formatDeviceIdInput(idText) || idText || "--- --- ---");
    setText($("hostDirectAddr"), textOr(s.direct_addr, "--"));
    setText($("hostFingerprint"), "Ed25519 指纹: " + textOr(s.ed25519_fingerprint, "--"));
    setText($("hostTempCode"), state.tempCodeMasked ? "••••-••••" : textOr(s.temp_code_formatted, textOr(s.temp_code, "--")));
    const pw = typeof s.temp_password === "string" ? s.temp_password : "";
    setText($("hostTempPassword"), state.tempPasswordMasked ? maskDots(pw) : pw || "------");
    for (const [id, masked, what] of [["maskCodeBtn", state.tempCodeMasked, "验证码"], ["maskPasswordBtn", state.tempPasswordMasked, "密码"]]) {
      setHtmlIfChanged($(id), masked ? EYE_CLOSED : EYE_OPEN);
      setAttr($(id), "aria-label", (masked ? "显示" : "隐藏") + what);
      setAttr($(id), "aria-pressed", masked ? "true" : "false");
    }
    setText($("customPasswordBtn"), s.temp_password_custom === true ? "自定义 ✓" : "自定义");
    $("assistSwitch").checked = s.assist_enabled === true;
    $("lanDiscoverySwitch").checked = s.lan_discovery_enabled === true;
    // 2. hub readiness, then the connect card's heading
    renderHubReadiness(s);
    safeRender("connect heading", P.updateHeroConnectCopy);
    // 3.–6. banners and badges
    const sessions = allSessions();
    renderBanners(s, sessions);
    setHidden($("lanBastionBadge"), s.inbound_tunnel_scope !== "lan_subnet");
    const badge = unattendedBadge(s);
    setText($("unattendedBadge"), badge.text);
    setClassName($("unattendedBadge"), "link-badge" + (badge.tone ? " " + badge.tone : ""));
    // 7. counts and the sidebar's remote-control group
    const outbound = sessions.filter((x) => x.direction === "outbound");
    // Drawn before it is hidden, so that a focused entry whose session ended hands its focus on.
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
    setHidden($("remoteGroup"), outbound.length === 0);
    renderNavCounts();
    safeRender("late notices", renderLateNotices);
    // 8. dependent views
    if (isModalOpen("modal-settings")) screen("renderSettingsCollabStatus", false);
    if (isModalOpen("modal-p2p-server")) screen("renderHubModalState");
    if (state.currentView === "sessions") safeRender("sessions list", renderSessionList);
    if (state.currentView === "lan") safeRender("LAN list", P.renderLanPeers);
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

  // What names a control of the sessions list across a redraw: its session and what it does.
  function sessionControlKey(el) {
    const row = el.closest(".session-row");
    if (!row) return null;
    const act = el.dataset.jump ? "[data-jump=\"" + CSS.escape(el.dataset.jump) + "\"]"
      : el.hasAttribute("data-quillton") ? "[data-quillton]" : el.hasAttribute("data-disconnect") ? "[data-disconnect]" : null;
    return act ? { session: row.dataset.sessionId, act } : null;
  }

  // The rows carry the live round-trip time, so every status answer may draw them anew: a control
  // the person had focused gets the focus back in its new row, never leaving it on the page's body.
  function renderSessionList() {
    const list = $("sessionList");
    const at = document.activeElement;
    const key = at instanceof HTMLElement && list && list.contains(at) ? sessionControlKey(at) : null;
    drawSessionList();
    if (!key || document.activeElement === at) return;
    const row = [...list.querySelectorAll(".session-row")].find((r) => r.dataset.sessionId === key.session);
    const again = row && row.querySelector(key.act);
    if (again && !again.disabled) again.focus({ preventScroll: true });
  }

  function drawSessionList() {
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

  // ---- connects that ended after the person left them ----

  // Sessions whose connect ended while the person was elsewhere: opened only when they ask, from
  // the notice under the sidebar's sessions. `seen`: a status has listed it (a later one that
  // does not has seen it end).
  const LATE_MAX = 4;
  let late = [];
  // What the status line is about to read out.
  let lateNews = [];

  function renderLateNotices() {
    const listed = new Set(allSessions().map((x) => String(x.session_id)));
    const shown = state.vp.open ? String(state.vp.sessionId) : null;
    late = late.filter((n) => !(n.seen && !listed.has(n.sessionId)) && n.sessionId !== shown);
    for (const n of late) if (listed.has(n.sessionId)) n.seen = true;
    const box = $("lateNotices");
    setHtmlIfChanged(box, late.map((n) => {
      const name = "「" + n.name + "」";
      return '<div class="late-notice" data-late-session="' + escapeHtml(n.sessionId) + '">' +
        '<div class="late-notice-title">' + escapeHtml(name) + "已连接</div>" +
        '<div class="late-notice-sub">' + escapeHtml(modeLabel(n.mode)) + " · 完成时你已离开，未自动打开</div>" +
        '<div class="late-notice-actions"><button type="button" class="btn btn-primary mini" data-late-open aria-label="' +
        escapeHtml("打开" + name + "的会话") + '">打开</button><button type="button" class="btn btn-ghost mini" data-late-dismiss aria-label="' +
        escapeHtml("忽略" + name + "的提示") + '">忽略</button></div></div>';
    }).join(""));
    setHidden(box, late.length === 0);
  }

  // A connect the person had left ended with `snap`: it opens nothing and takes no focus; the
  // sidebar offers it, and the news is announced (as a toast too when a viewport covers the page).
  function announceLateSession(snap, shell) {
    if (!isObject(snap) || snap.session_id === undefined || snap.session_id === null) return;
    const sessionId = String(snap.session_id);
    // A second connect to the same host the person waited on may have opened this very session
    // already: there is nothing left to offer.
    if (state.vp.open && String(state.vp.sessionId) === sessionId) return;
    const name = textOr(snap.peer_name, "--");
    late = late.filter((n) => n.sessionId !== sessionId);
    late.unshift({ sessionId, name, mode: textOr(snap.mode, "control"), shell: textOr(shell, "auto"), seen: false });
    late = late.slice(0, LATE_MAX);
    safeRender("late notices", renderLateNotices);
    const text = "「" + name + "」的" + modeLabel(snap.mode) + "已连接，未自动打开：可在侧栏「正在远控」下打开";
    if (state.vp.open) {
      showToast(text, false, { actionLabel: "打开", onAction: () => openLate(sessionId) });
    } else {
      // A new text each time, so that the same news twice is still read out; connects that end
      // together are read out together, none replacing another before it was heard.
      const live = $("lateAnnounce");
      lateNews.push(text);
      if (lateNews.length > 1) return;
      live.textContent = "";
      setTimeout(() => (live.textContent = lateNews.splice(0).join("；")), 50);
    }
  }

  function openLate(sessionId) {
    const n = late.find((x) => x.sessionId === sessionId);
    late = late.filter((x) => x.sessionId !== sessionId);
    safeRender("late notices", renderLateNotices);
    openSessionAt(sessionId, "video", n ? n.shell : undefined);
  }

  // The notice's buttons. Dismissed, the focus goes to that session's sidebar entry (else the
  // next notice, else the sessions view's item): never to the page's body.
  function onLateNoticeClick(e) {
    const b = e.target instanceof Element ? e.target.closest("button") : null;
    const row = b ? b.closest(".late-notice") : null;
    if (!row) return;
    const sessionId = row.dataset.lateSession;
    if (b.hasAttribute("data-late-open")) {
      openLate(sessionId);
      return;
    }
    if (!b.hasAttribute("data-late-dismiss")) return;
    late = late.filter((x) => x.sessionId !== sessionId);
    safeRender("late notices", renderLateNotices);
    const next = [...$("remoteSessionList").querySelectorAll("[data-session-id]")].find((x) => x.dataset.sessionId === sessionId) ||
      $("lateNotices").querySelector("[data-late-open]") || document.querySelector(".nav-item[data-view=sessions]");
    if (next) next.focus();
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
    await P.openQuilltonForPeer({
      deviceId: textOr(snap.peer_device_id, ""),
      mode: "terminal",
      shell: "auto",
      directAddr: DIRECT_PATHS.has(snap.path) ? textOr(snap.peer_addr, "") : "",
      triggerBtn: button,
    });
  }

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
    $("lateNotices").addEventListener("click", onLateNoticeClick);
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
    setText($("collabTitle"), f.title);
    // Linux has no sharing pane to open; the badges' tooltips say what to start instead.
    setHidden($("capSharing"), os !== "macos");
    const caps = isObject(state.localCaps) ? state.localCaps : null;
    const set = (id, text, muted, title) => {
      setText($(id), text);
      setClass($(id), "muted", !!muted);
      setAttr($(id), "title", title || null);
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
      setDisabled(agentBtn, true);
      setText(agentBtn, "已由系统服务自启");
      setAttr(agentBtn, "title", "系统级 " + f.daemon + " 已接管开机自启，无需重复安装用户级 " + f.agent);
      setClass(agentBtn, "btn-primary", false);
    } else {
      setDisabled(agentBtn, state.launchAgentBusy);
      setText(agentBtn, agentOn ? "关闭后台自启" : "开启后台自启");
      setAttr(agentBtn, "title", null);
      setClass(agentBtn, "btn-primary", agentOn);
    }
    setDisabled($("capRefresh"), state.localCapsLoading);
    setAttr($("capRefresh"), "aria-busy", state.localCapsLoading ? "true" : "false");
  }

  async function copyHostQuilltonUri() {
    try {
      if (!ipc.isDesktopShell()) {
        const id = hostDeviceIdFormatted().replace(/\D/g, "");
        if (!id) return showToast("当前未获取到本机 9 位设备 ID", true);
        const addr = isObject(state.status) ? textOr(state.status.direct_addr, "") : "";
        await copyText(P.buildCanonicalQuilltonUri({ id, mode: "terminal", direct_addr: addr || undefined }), "已复制本机 Quillton 安全接入串（不含密钥）");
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
    return P.openQuilltonForPeer({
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

  P.registerScreens({ announceLateSession });

  Object.assign(P, {
    hubOf,
    hubMode,
    hubIsBuiltin,
    activeHubLabel,
    oneDecimal,
    emptyRow,
    statusAction,
    renderHostStatus,
    renderSessionList,
    openSessionAt,
    bindHostCard,
    renderMacCollabStrip,
    bindCollabStrip,
    refreshLocalCaps,
    refreshLocalCapsDebounced,
  });
})();
