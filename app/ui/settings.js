// The settings panel: this host's unattended access (with the generated key shown once), its
// inbound tunnel policy, its trusted peers and the local audit log. The update card is update.js;
// the static rows (theme, vault, download folder, about) are filled by the shell.
(function () {
  "use strict";

  const P = window.TarnwickPage;
  const ipc = window.KeloIPC;
  const state = P.state;
  const $ = (id) => document.getElementById(id);
  const { isObject, asList, textOr, escapeHtml, setHtmlIfChanged, showToast, errorText, EYE_OPEN } = P;

  const AUDIT_LIMIT = 25;
  const GEN_CONFIRM_MS = 4000;
  const PULSE_MS = 1200;
  const SCOPES = ["loopback_only", "lan_subnet", "allowlist_only"];

  // ---- markup (drawn once; renders fill it) ----

  const COPY_ICON = '<svg viewBox="0 0 24 24" aria-hidden="true"><rect x="9" y="9" width="11" height="11" rx="2"/><path d="M5 15V5a2 2 0 0 1 2-2h8"/></svg>';

  $("settingsCollabCard").innerHTML =
    '<header class="settings-card-head"><h3 id="collabCardTitle">本机协同与安全接入</h3><span class="badge" id="collabBadge"></span></header>' +
    '<div class="banner" id="collabHubBanner"><span id="collabHubText"></span><button type="button" class="btn btn-ghost mini" id="collabHubBtn"></button></div>' +
    '<div class="settings-row"><span>本机 9 位设备 ID</span><span class="secret-row"><span class="mono" id="collabDeviceId">--</span>' +
    '<button type="button" class="icon-btn" id="collabCopyId" aria-label="复制设备 ID" title="复制设备 ID">' + COPY_ICON + "</button></span></div>" +
    '<section class="settings-sub" id="collabUnattendedSection" aria-labelledby="unattendedSectionTitle">' +
    '<div class="settings-sub-head"><h4 id="unattendedSectionTitle">9 位固定 ID 无人值守接入</h4><span class="badge" id="unattendedStateBadge"></span>' +
    '<label class="switch"><input type="checkbox" id="unattendedSwitch"> 开启无人值守</label></div>' +
    '<p class="muted">开启后本机以 9 位固定 ID 在 Grellin 持久盲槽在线，对方凭 ID 与访问密钥即可随时接入；密钥只保存在本机安全区。</p>' +
    '<form class="connect-row" id="settingsPasscodeForm" novalidate>' +
    '<label class="field grow"><span id="settingsPasscodeHint">设置自定义无人值守密钥（至少 8 位）</span>' +
    '<input id="settingsPasscodeInput" type="password" autocomplete="new-password" spellcheck="false"></label>' +
    '<button type="button" class="icon-btn eye" id="settingsPasscodeEye" aria-label="显示密码" aria-pressed="false"></button>' +
    '<button type="submit" class="btn btn-primary" id="saveUnattendedPasscode">保存密钥</button>' +
    '<button type="button" class="btn" id="genUnattendedPasscode">生成 16 位高熵密钥</button></form>' +
    '<div class="once-key" id="onceKeyBox" hidden role="region" aria-labelledby="onceKeyTitle"></div>' +
    '<button type="button" class="btn btn-ghost mini" id="copyHostQuilltonUri">复制本机 Quillton 接入串</button>' +
    "</section>" +
    '<section class="settings-sub" id="collabTunnelPolicySection" aria-labelledby="tunnelSectionTitle">' +
    '<div class="settings-sub-head"><h4 id="tunnelSectionTitle">入站端口穿透安全策略</h4><span class="badge" id="tunnelScopeBadge"></span></div>' +
    '<label class="field">远端可经本机转发到的目标<select id="tunnelScopeSelect">' +
    '<option value="loopback_only">仅本机服务 (127.0.0.1)</option>' +
    '<option value="lan_subnet">局域网跳板机（可转发到本机所在私网）</option>' +
    '<option value="allowlist_only">企业精细白名单（仅允许下列目标）</option></select></label>' +
    '<div class="confirm-box" id="bastionConfirmBox" hidden><strong>⚠ 局域网跳板机安全二次确认</strong>' +
    "<p>开启后，已通过认证的远端可经本机访问本机所在局域网内的任意主机与端口（例如 NAS、打印机、内网服务器）。仅在您完全信任所有可接入本机的设备时开启。</p>" +
    '<label class="check"><input type="checkbox" id="bastionConfirmCheck"> 我已了解风险：允许已认证的远端把本机作为局域网跳板</label>' +
    '<div class="row-actions"><button type="button" class="btn btn-danger" id="bastionConfirmBtn" disabled>确认开启跳板模式</button>' +
    '<button type="button" class="btn btn-ghost" id="bastionCancelBtn">取消</button></div></div>' +
    '<div class="allowlist-box" id="allowlistBox" hidden>' +
    '<label class="field">白名单规则（每行一条 host:port 或 CIDR:port，# 开头为注释）' +
    '<textarea id="allowlistText" class="mono" rows="5" spellcheck="false" placeholder="10.0.0.0/8:22&#10;nas.lan:5000&#10;[fd12::1]:443"></textarea></label>' +
    '<div class="row-actions"><button type="button" class="btn btn-primary" id="allowlistSave">保存白名单策略</button>' +
    '<button type="button" class="btn btn-ghost" id="allowlistCancel">取消</button></div></div>' +
    "</section>" +
    '<section class="settings-sub" id="trustedPeersSection" aria-labelledby="trustedSectionTitle">' +
    '<div class="settings-sub-head"><h4 id="trustedSectionTitle">已授权信任设备</h4><span class="badge" id="trustedPeersCount">0</span>' +
    '<button type="button" class="btn btn-ghost mini" id="trustedPeersRefresh">刷新</button></div>' +
    '<div class="list" id="trustedPeersList"></div></section>';

  $("settingsAuditCard").innerHTML =
    '<header class="settings-card-head"><h3 id="auditCardTitle">本地安全审计日志（最近 ' + AUDIT_LIMIT + " 条）</h3>" +
    '<button type="button" class="btn btn-ghost mini" id="auditRefresh">刷新</button></header>' +
    '<pre class="audit-log mono" id="auditLog" tabindex="0">正在读取...</pre>';

  // ---- rules ----

  function validateUnattendedPasscode(value) {
    const v = String(value === undefined || value === null ? "" : value);
    if ([...v].length < 8) return "无人值守访问密钥至少需要 8 位字符";
    if (new Set([...v]).size < 2) return "无人值守访问密钥不能全部为相同字符，请增加复杂度";
    return null;
  }

  const inRange = (text, max) => /^\d{1,3}$/.test(text) && Number(text) <= max;
  function isIpv4(text) {
    const parts = text.split(".");
    return parts.length === 4 && parts.every((p) => inRange(p, 255));
  }

  function isValidAllowlistEntry(entry) {
    const e = String(entry === undefined || entry === null ? "" : entry);
    if (e === "" || /\s/.test(e)) return false;
    const colon = e.lastIndexOf(":");
    if (colon <= 0 || colon === e.length - 1) return false;
    const host = e.slice(0, colon);
    const port = e.slice(colon + 1);
    if (!/^\d{1,5}$/.test(port) || Number(port) < 1 || Number(port) > 65535) return false;
    const slash = host.indexOf("/");
    if (slash >= 0) {
      const net = host.slice(0, slash);
      const prefix = host.slice(slash + 1);
      if (!/^\d{1,3}$/.test(prefix)) return false;
      if (isIpv4(net)) return Number(prefix) <= 32;
      const bare = net.startsWith("[") && net.endsWith("]") ? net.slice(1, -1) : net;
      return /^[0-9a-fA-F:]+$/.test(bare) && bare.includes(":") && Number(prefix) <= 128;
    }
    if (host.startsWith("[")) {
      if (!host.endsWith("]")) return false;
      const inner = host.slice(1, -1);
      return inner.includes(":") && /^[0-9a-fA-F:.]+$/.test(inner);
    }
    if (/^[\d.]+$/.test(host) && host.split(".").length === 4) return isIpv4(host);
    return host.length <= 253 && /^[A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?$/.test(host);
  }

  // ---- helpers ----

  const status = () => (isObject(state.status) ? state.status : null);
  const settingsOpen = () => P.isModalOpen("modal-settings");
  const savedScope = () => {
    const s = status();
    return s && SCOPES.includes(s.inbound_tunnel_scope) ? s.inbound_tunnel_scope : "loopback_only";
  };
  const savedAllowlist = () => {
    const s = status();
    return s && Array.isArray(s.inbound_tunnel_allowlist) ? s.inbound_tunnel_allowlist.map((x) => String(x)) : [];
  };
  const deviceIdFormatted = () => {
    const s = status();
    const id = s && (typeof s.device_id === "string" || typeof s.device_id === "number") ? String(s.device_id) : "";
    return P.formatDeviceIdInput(id);
  };

  function maskPasscode() {
    const input = $("settingsPasscodeInput");
    input.type = "password";
    const eye = $("settingsPasscodeEye");
    eye.setAttribute("aria-pressed", "false");
    eye.setAttribute("aria-label", "显示密码");
    setHtmlIfChanged(eye, EYE_OPEN);
  }

  function clearPasscodeInput() {
    $("settingsPasscodeInput").value = "";
    maskPasscode();
  }

  function scrollIntoViewSoon(el) {
    if (!el) return;
    requestAnimationFrame(() => {
      if (typeof el.scrollIntoView === "function") el.scrollIntoView({ block: "nearest", behavior: "smooth" });
    });
  }

  function renderAfterChange() {
    P.safeRender("host status", P.renderHostStatus);
    renderSettingsCollabStatus(false);
  }

  // ---- generate button ----

  function disarmGenerate() {
    clearTimeout(state.genPasscodeConfirmTimer);
    state.genPasscodeConfirmTimer = 0;
    state.genPasscodeArmed = false;
    $("genUnattendedPasscode").textContent = "生成 16 位高熵密钥";
    $("genUnattendedPasscode").classList.remove("armed");
  }

  function armGenerate() {
    disarmGenerate();
    state.genPasscodeArmed = true;
    $("genUnattendedPasscode").textContent = "再次点击确认轮换密钥";
    $("genUnattendedPasscode").classList.add("armed");
    state.genPasscodeConfirmTimer = setTimeout(disarmGenerate, GEN_CONFIRM_MS);
    showToast("当前已保存无人值守密钥，4 秒内再次点击将生成新密钥并覆盖旧密钥", false);
  }

  // ---- one-time key box ----

  function clearOnceKey() {
    state.onceGeneratedPasscode = null;
    state.onceQuilltonUri = null;
    state.onceKeyCopied = false;
    const box = $("onceKeyBox");
    box.hidden = true;
    box.classList.remove("pulse");
    setHtmlIfChanged(box, "");
  }

  function showOnceKey(passcode, uri) {
    if (!settingsOpen()) return clearOnceKey();
    state.onceGeneratedPasscode = String(passcode);
    state.onceQuilltonUri = typeof uri === "string" && uri ? uri : null;
    state.onceKeyCopied = false;
    const box = $("onceKeyBox");
    setHtmlIfChanged(
      box,
      '<strong id="onceKeyTitle">⚠ 仅展示一次的新生成无人值守密钥</strong>' +
        "<p>关闭此窗口后密钥将无法再次查看，请立即复制并妥善保存到密码管理器。</p>" +
        '<div class="once-key-grid"><span class="muted">设备 ID</span><span class="mono">' + escapeHtml(deviceIdFormatted() || "--") +
        '</span><span class="muted">访问密钥</span><span class="mono once-key-value" id="onceKeyValue">' + escapeHtml(state.onceGeneratedPasscode) +
        "</span></div>" +
        '<div class="row-actions"><button type="button" class="btn btn-primary mini" data-once="copy-key">复制密钥</button>' +
        '<button type="button" class="btn mini" data-once="copy-uri">复制 Quillton 导入串</button>' +
        '<button type="button" class="btn mini" data-once="copy-id">复制 ID</button>' +
        '<button type="button" class="btn btn-ghost mini" data-once="done">我已妥善保存（清除显示）</button></div>',
    );
    box.hidden = false;
    scrollIntoViewSoon(box);
  }

  async function onceBoxAction(action) {
    if (action === "copy-key") {
      if (!state.onceGeneratedPasscode) return;
      const ok = await P.copyText(state.onceGeneratedPasscode, "已复制 16 位无人值守密钥");
      if (ok && state.onceGeneratedPasscode) state.onceKeyCopied = true;
    } else if (action === "copy-uri") {
      await copyQuilltonUri(state.onceQuilltonUri, "已复制 Quillton 导入串", "获取 Quillton 导入串失败: ");
    } else if (action === "copy-id") {
      const id = deviceIdFormatted();
      if (id) await P.copyText(id, "已复制本机 9 位设备 ID (" + id + ")");
    } else if (action === "done") {
      clearOnceKey();
      showToast("已清除一次性密钥显示", false);
    }
  }

  async function copyQuilltonUri(known, okText, failPrefix) {
    try {
      let uri = known;
      if (!uri) {
        const r = await ipc.getHostQuilltonUri();
        uri = typeof r === "string" ? r : isObject(r) ? textOr(r.uri, "") : "";
      }
      await P.copyText(uri, okText);
    } catch (err) {
      showToast(failPrefix + errorText(err), true);
    }
  }

  // The panel may not close while it shows a key nobody copied: it would be gone for good.
  function settingsGuard() {
    if (!state.onceGeneratedPasscode || state.onceKeyCopied) return true;
    showToast("请先复制新密钥或点击「我已妥善保存」再关闭", true);
    const box = $("onceKeyBox");
    box.classList.remove("pulse");
    void box.offsetWidth; // restarts the animation
    box.classList.add("pulse");
    clearTimeout(settingsGuard.timer);
    settingsGuard.timer = setTimeout(() => box.classList.remove("pulse"), PULSE_MS);
    scrollIntoViewSoon(box);
    return false;
  }

  function resetBastionConfirm() {
    P.setHidden($("bastionConfirmBox"), true);
    $("bastionConfirmCheck").checked = false;
    P.setDisabled($("bastionConfirmBtn"), true);
  }

  function settingsCleanup() {
    clearOnceKey();
    disarmGenerate();
    clearPasscodeInput();
    state.settingsAllowlistDirty = false;
    state.settingsScopePending = null;
    if (state.updaterProgressRafId) {
      cancelAnimationFrame(state.updaterProgressRafId);
      state.updaterProgressRafId = 0;
    }
    resetBastionConfirm();
    renderSettingsCollabStatus(true);
  }

  // ---- opening ----

  function openSettingsModal(sectionId) {
    clearOnceKey();
    disarmGenerate();
    maskPasscode();
    state.settingsScopePending = null;
    state.settingsAllowlistDirty = false;
    state.updaterSessionConfirmPending = false;
    P.openModal("modal-settings");
    renderSettingsCollabStatus(true);
    P.screen("renderUpdaterUi");
    P.screen("refreshUpdaterStatus");
    refreshAuditLog();
    refreshTrustedPeers(false);
    if (sectionId) {
      requestAnimationFrame(() => {
        const section = $(sectionId);
        if (section && typeof section.scrollIntoView === "function") section.scrollIntoView({ block: "start", behavior: "smooth" });
      });
    }
  }

  // ---- collaboration card ----

  function hubBanner(s) {
    const hub = P.hubOf(s);
    const mode = P.hubMode(s);
    const builtin = P.hubIsBuiltin(s);
    const label = builtin ? "Ostermoor 内置 Grellin" : P.activeHubLabel(s);
    if (mode === "direct_only") {
      return { tone: "warn", button: "启用 Grellin 节点",
        text: "当前为「仅直连模式（零服务端）」：9 位 ID 持久盲槽需启用「内置 Grellin」或「自建 Grellin」后才可跨网段在线（当前仅限局域网直连）" };
    }
    if (hub.configured !== true) {
      return { tone: "warn", button: "管理 Grellin 节点",
        text: "当前处于「自建 Grellin」模式但尚未导入节点：请导入自建链接或切换回「内置 Grellin」" };
    }
    const addr = textOr(hub.signal_addr, "--");
    if (hub.connected !== true) {
      const err = textOr(hub.last_error, "");
      return { tone: "warn", button: "检查 Grellin",
        text: "当前使用 " + label + "（" + addr + "）暂未连通" + (err ? "：" + err : "，正在重试...") };
    }
    const reflexive = textOr(hub.reflexive_addr, "");
    return { tone: "ok", button: "切换 Grellin", plain: true,
      text: "当前发布于 " + label + "（" + addr + "）" + (reflexive ? " · 公网 " + reflexive : "") + "（跨网段持久盲槽可用）" };
  }

  function setBadge(id, text, tone) {
    const el = $(id);
    P.setText(el, text);
    P.setClassName(el, "badge" + (tone ? " badge-" + tone : ""));
  }

  function renderSettingsCollabStatus(forceSync) {
    const s = status();
    if (!s) return;
    const hub = P.hubOf(s);
    const mode = P.hubMode(s);
    const noHub = mode === "direct_only" || hub.configured !== true;
    // 1. hub banner
    const banner = hubBanner(s);
    P.setText($("collabHubText"), banner.text);
    P.setClassName($("collabHubBanner"), "banner " + (banner.tone === "ok" ? "banner-ok" : "banner-warn"));
    P.setText($("collabHubBtn"), banner.button);
    P.setClass($("collabHubBtn"), "btn-primary", !banner.plain);
    P.setClass($("collabHubBtn"), "btn-ghost", !!banner.plain);
    // 2. card badge
    if (noHub) setBadge("collabBadge", mode === "direct_only" ? "仅直连模式" : "需配置 Grellin", "warn");
    else if (hub.connected !== true) setBadge("collabBadge", "Grellin 连接中", "warn");
    else if (s.unattended_enabled === true && s.unattended_slot_online === true) {
      setBadge("collabBadge", P.hubIsBuiltin(s) ? "内置 Grellin 在线" : "自建 Grellin 在线", "ok");
    } else setBadge("collabBadge", "Quillton Ready", "");
    // 3. device id
    P.setText($("collabDeviceId"), deviceIdFormatted() || "--- --- ---");
    // 4. unattended switch and badge
    const on = s.unattended_enabled === true;
    $("unattendedSwitch").checked = on;
    if (!on) setBadge("unattendedStateBadge", "未开启", "");
    else if (mode === "direct_only") setBadge("unattendedStateBadge", "仅直连（需 Grellin）", "warn");
    else if (hub.configured !== true) setBadge("unattendedStateBadge", "需配置 Grellin", "warn");
    else if (s.unattended_slot_online === true) {
      const where = P.hubIsBuiltin(s) ? "内置 Grellin" : textOr(hub.name, "自建");
      setBadge("unattendedStateBadge", "持久盲槽在线 · " + where, "ok");
    } else setBadge("unattendedStateBadge", "已开启（同步中）", "warn");
    for (const id of ["unattendedSwitch", "saveUnattendedPasscode", "genUnattendedPasscode"]) {
      P.setDisabled($(id), state.unattendedBusy);
      P.setAttr($(id), "aria-busy", state.unattendedBusy ? "true" : "false");
    }
    // 5. passcode hint
    const configured = s.unattended_configured === true;
    P.setText($("settingsPasscodeHint"), configured
      ? "已保存访问密钥（输入新密钥可覆盖轮换，至少 8 位）"
      : "设置自定义无人值守密钥（至少 8 位）");
    if (!configured && state.genPasscodeArmed) disarmGenerate();
    // 6. tunnel scope badge
    const scope = savedScope();
    if (scope === "lan_subnet") setBadge("tunnelScopeBadge", "⚠ 局域网跳板", "danger");
    else if (scope === "allowlist_only") setBadge("tunnelScopeBadge", "企业白名单", "warn");
    else setBadge("tunnelScopeBadge", "仅本机 127.0.0.1", "");
    // 7. trusted-peer count
    const count = Number(s.trusted_peers_count);
    if (!state.trustedPeersLoaded) {
      P.setText($("trustedPeersCount"), Number.isFinite(count) ? String(count) : "0");
    } else if (Number.isFinite(count) && count !== state.trustedPeers.length) {
      P.setText($("trustedPeersCount"), String(count));
      if (settingsOpen() && !state.trustedPeersLoading) refreshTrustedPeers(false);
    }
    // 8. control sync
    if (forceSync || !state.settingsScopePending) {
      $("tunnelScopeSelect").value = scope;
      resetBastionConfirm();
      P.setHidden($("allowlistBox"), scope !== "allowlist_only");
      const text = $("allowlistText");
      if (forceSync) {
        text.value = savedAllowlist().join("\n");
        state.settingsAllowlistDirty = false;
      } else if (!state.settingsAllowlistDirty && document.activeElement !== text) {
        text.value = savedAllowlist().join("\n");
      }
    }
  }

  // ---- unattended access ----

  function storeStatus(next) {
    if (isObject(next)) state.status = next;
  }

  async function runUnattended(req, onDone, failPrefix) {
    disarmGenerate();
    state.unattendedBusy = true;
    renderSettingsCollabStatus(false);
    try {
      const r = await ipc.setUnattendedAccess(req);
      const res = isObject(r) ? r : {};
      storeStatus(res.status);
      onDone(res);
    } catch (err) {
      showToast(failPrefix + errorText(err), true);
    } finally {
      state.unattendedBusy = false;
      renderAfterChange();
    }
  }

  function toggleUnattended() {
    const s = status();
    if (!s || state.unattendedBusy) return;
    const enabling = s.unattended_enabled !== true;
    const input = $("settingsPasscodeInput");
    const typed = input.value.trim();
    if (enabling && typed) {
      const problem = validateUnattendedPasscode(typed);
      if (problem) {
        showToast(problem, true);
        input.focus();
        return;
      }
    }
    let req;
    if (!enabling) req = { enabled: false, passcode: null, auto_generate: false };
    else if (typed) req = { enabled: true, passcode: typed, auto_generate: false };
    else if (s.unattended_configured === true) req = { enabled: true, passcode: null, auto_generate: false };
    else req = { enabled: true, passcode: null, auto_generate: true };
    return runUnattended(req, (res) => {
      clearPasscodeInput();
      if (typeof res.generated_passcode === "string" && res.generated_passcode) {
        showOnceKey(res.generated_passcode, res.quillton_uri);
        showToast("已开启无人值守并自动生成 16 位高熵密钥，请立即妥善保存", false);
      } else {
        clearOnceKey();
        showToast(enabling ? "已开启 9 位固定 ID 无人值守接入" : "已关闭无人值守接入并注销持久盲槽", false);
      }
    }, "更新无人值守设置失败: ");
  }

  function savePasscode() {
    if (state.unattendedBusy) return;
    const input = $("settingsPasscodeInput");
    const typed = input.value.trim();
    const problem = validateUnattendedPasscode(typed);
    if (problem) {
      showToast(problem, true);
      input.focus();
      return;
    }
    return runUnattended({ enabled: true, passcode: typed, auto_generate: false }, () => {
      clearPasscodeInput();
      clearOnceKey();
      showToast("已保存自定义无人值守密钥并启用持久盲槽", false);
    }, "保存无人值守密钥失败: ");
  }

  function generatePasscode() {
    const s = status();
    if (state.unattendedBusy) return;
    if (s && s.unattended_configured === true && !state.genPasscodeArmed) return armGenerate();
    return runUnattended({ enabled: true, passcode: null, auto_generate: true }, (res) => {
      if (typeof res.generated_passcode === "string" && res.generated_passcode) {
        showOnceKey(res.generated_passcode, res.quillton_uri);
      }
      showToast("已生成 16 位高熵无人值守密钥（仅此一次展示，请妥善保存）", false);
    }, "生成密钥失败: ");
  }

  // ---- inbound tunnel policy ----

  async function applyPolicy(req) {
    const r = await ipc.setInboundTunnelPolicy(req);
    storeStatus(r);
  }

  function chooseScope(scope) {
    if (scope === "lan_subnet") {
      $("allowlistBox").hidden = true;
      if (savedScope() === "lan_subnet") {
        state.settingsScopePending = null;
        resetBastionConfirm();
        return;
      }
      state.settingsScopePending = "lan_subnet";
      $("bastionConfirmCheck").checked = false;
      $("bastionConfirmBtn").disabled = true;
      $("bastionConfirmBox").hidden = false;
      scrollIntoViewSoon($("bastionConfirmBox"));
    } else if (scope === "allowlist_only") {
      resetBastionConfirm();
      state.settingsScopePending = "allowlist_only";
      $("allowlistBox").hidden = false;
      const text = $("allowlistText");
      if (!state.settingsAllowlistDirty && text.value.trim() === "") text.value = savedAllowlist().join("\n");
      scrollIntoViewSoon($("allowlistBox"));
      text.focus();
    } else {
      applyLoopbackOnly();
    }
  }

  async function applyLoopbackOnly() {
    resetBastionConfirm();
    $("allowlistBox").hidden = true;
    state.settingsAllowlistDirty = false;
    try {
      await applyPolicy({ scope: "loopback_only", allowlist: savedAllowlist(), confirm_lan_bastion: false });
      state.settingsScopePending = null;
      P.safeRender("host status", P.renderHostStatus);
      renderSettingsCollabStatus(true);
      showToast("已切换入站端口策略：仅允许本机服务 (127.0.0.1)", false);
    } catch (err) {
      showToast("保存策略失败: " + errorText(err), true);
      state.settingsScopePending = null;
      renderSettingsCollabStatus(true);
    }
  }

  function cancelBastion() {
    resetBastionConfirm();
    state.settingsScopePending = null;
    $("tunnelScopeSelect").value = savedScope();
    $("allowlistBox").hidden = savedScope() !== "allowlist_only";
    showToast("已取消开启局域网跳板机模式", false);
  }

  async function confirmBastion() {
    if (!$("bastionConfirmCheck").checked) return showToast("请先勾选安全风险二次确认复选框", true);
    $("bastionConfirmBtn").disabled = true;
    try {
      await applyPolicy({ scope: "lan_subnet", allowlist: savedAllowlist(), confirm_lan_bastion: true });
      state.settingsScopePending = null;
      state.settingsAllowlistDirty = false;
      resetBastionConfirm();
      P.safeRender("host status", P.renderHostStatus);
      renderSettingsCollabStatus(true);
      showToast("已开启局域网跳板机模式（顶部工具栏已显示安全提醒徽章）", false);
    } catch (err) {
      showToast("开启跳板模式失败: " + errorText(err), true);
      $("bastionConfirmBtn").disabled = !$("bastionConfirmCheck").checked;
    }
  }

  function cancelAllowlist() {
    state.settingsAllowlistDirty = false;
    state.settingsScopePending = null;
    renderSettingsCollabStatus(true);
    showToast("已取消白名单编辑", false);
  }

  async function saveAllowlist() {
    if (state.settingsAllowlistSaving) return;
    const text = $("allowlistText");
    const lines = text.value.split(/\r?\n/).map((l) => l.trim()).filter((l) => l !== "" && !l.startsWith("#"));
    if (lines.length === 0) {
      showToast("请至少填写一条 host:port 或 CIDR:port 白名单规则", true);
      text.focus();
      return;
    }
    const bad = lines.find((l) => !isValidAllowlistEntry(l));
    if (bad !== undefined) {
      showToast("白名单规则格式无效：「" + bad + "」，请使用 host:port 或 CIDR:port（端口 1–65535）", true);
      text.focus();
      return;
    }
    state.settingsAllowlistSaving = true;
    $("allowlistSave").disabled = true;
    $("allowlistCancel").disabled = true;
    try {
      await applyPolicy({ scope: "allowlist_only", allowlist: lines, confirm_lan_bastion: false });
      state.settingsScopePending = null;
      state.settingsAllowlistDirty = false;
      P.safeRender("host status", P.renderHostStatus);
      renderSettingsCollabStatus(true);
      showToast("已保存企业精细白名单策略（共 " + lines.length + " 条规则）", false);
    } catch (err) {
      showToast("保存白名单策略失败: " + errorText(err), true);
    } finally {
      state.settingsAllowlistSaving = false;
      $("allowlistSave").disabled = false;
      $("allowlistCancel").disabled = false;
    }
  }

  // ---- trusted peers ----

  function shortFingerprint(fp) {
    const f = textOr(fp, "");
    if (!f) return "--";
    return [...f].length > 22 ? [...f].slice(0, 22).join("") + "…" : f;
  }

  function renderTrustedPeers() {
    const peers = state.trustedPeers;
    $("trustedPeersCount").textContent = String(peers.length);
    setHtmlIfChanged(
      $("trustedPeersList"),
      peers.length === 0
        ? '<div class="empty">暂无已授权信任设备。<div class="muted">主控端在连接时勾选「信任并绑定本机」并通过认证后，会出现在这里。</div></div>'
        : peers
            .map((p, i) => {
              const modes = Array.isArray(p.allowed_modes) ? p.allowed_modes : [];
              const tip = "指纹: " + textOr(p.fingerprint, "--") + " · 授权时间: " + P.formatPeerTimestamp(p.added_at);
              return (
                '<div class="list-row" data-peer-index="' + i + '"><div class="list-main"><div class="list-title">' +
                escapeHtml(textOr(p.label, "未命名主控设备")) +
                ' <span class="tone">ID ' + escapeHtml(textOr(p.device_id, "--")) + "</span>" +
                (p.allow_lan_bastion === true ? ' <span class="tone tone-relay">跳板权限</span>' : "") +
                '</div><div class="list-sub mono" title="' + escapeHtml(tip) + '">' +
                escapeHtml("fp:" + shortFingerprint(p.fingerprint) + " · 最近接入 " + P.formatPeerTimestamp(p.last_seen_at)) +
                "</div><div class=\"chips\">" +
                modes.map((m) => '<span class="tone">' + escapeHtml(P.modeLabel(typeof m === "string" ? m : errorText(m))) + "</span>").join("") +
                '</div></div><button type="button" class="btn btn-ghost mini danger" data-revoke>吊销</button></div>'
              );
            })
            .join(""),
    );
  }

  async function refreshTrustedPeers(feedback) {
    if (state.trustedPeersLoading) return;
    state.trustedPeersLoading = true;
    try {
      const list = await ipc.listTrustedPeers();
      state.trustedPeers = asList(list);
      state.trustedPeersLoaded = true;
      renderTrustedPeers();
      if (feedback) showToast("已刷新授权设备列表（" + state.trustedPeers.length + " 台）", false);
    } catch (err) {
      setHtmlIfChanged($("trustedPeersList"), '<div class="empty">' + escapeHtml("读取已授权设备失败：" + errorText(err)) + "</div>");
    } finally {
      state.trustedPeersLoading = false;
    }
  }

  async function revokePeer(button, peer) {
    button.disabled = true;
    try {
      const list = await ipc.revokeTrustedPeer(textOr(peer.pubkey_hex, ""));
      state.trustedPeers = asList(list);
      state.trustedPeersLoaded = true;
      renderTrustedPeers();
      P.refreshStatus();
      showToast("已吊销该信任设备的授权", false);
    } catch (err) {
      showToast("吊销失败: " + errorText(err), true);
      button.disabled = false;
    }
  }

  // ---- audit log ----

  function auditLine(e) {
    const ts = typeof e.timestamp === "string" ? e.timestamp : textOr(e.timestamp, "");
    const type = String(textOr(e.event_type, "")).toUpperCase().padEnd(10, " ");
    const peer = textOr(e.peer_id, "");
    return "[" + ts.slice(11, 19) + "] " + type + " " + textOr(e.outcome, "") + " " + (peer ? "peer=" + peer + " " : "") + textOr(e.message, "");
  }

  async function refreshAuditLog() {
    const box = $("auditLog");
    try {
      const entries = asList(await ipc.listAuditLogs(AUDIT_LIMIT));
      box.textContent = entries.length === 0 ? "暂无审计记录。" : entries.map(auditLine).join("\n");
    } catch (err) {
      box.textContent = "读取失败: " + errorText(err);
    }
  }

  // ---- bindings ----

  $("settingsPasscodeEye").innerHTML = EYE_OPEN;
  $("settingsPasscodeEye").addEventListener("click", () =>
    P.setPasswordVisibility("settingsPasscodeInput", "settingsPasscodeEye", $("settingsPasscodeInput").type === "password"));
  $("unattendedSwitch").addEventListener("click", (e) => {
    e.preventDefault();
    toggleUnattended();
  });
  $("settingsPasscodeForm").addEventListener("submit", (e) => {
    e.preventDefault();
    savePasscode();
  });
  $("genUnattendedPasscode").addEventListener("click", generatePasscode);
  $("onceKeyBox").addEventListener("click", (e) => {
    const b = e.target instanceof Element ? e.target.closest("[data-once]") : null;
    if (b) onceBoxAction(b.dataset.once);
  });
  $("copyHostQuilltonUri").addEventListener("click", () =>
    copyQuilltonUri(null, "已复制本机 Quillton 接入串", "获取 Quillton 接入串失败: "));
  $("collabCopyId").addEventListener("click", () => {
    const id = deviceIdFormatted();
    if (id) P.copyText(id, "已复制本机 9 位设备 ID (" + id + ")");
  });
  $("collabHubBtn").addEventListener("click", () => P.screen("openP2pModal"));
  $("tunnelScopeSelect").addEventListener("change", (e) => chooseScope(e.target.value));
  $("bastionConfirmCheck").addEventListener("change", (e) => {
    $("bastionConfirmBtn").disabled = !e.target.checked;
  });
  $("bastionConfirmBtn").addEventListener("click", confirmBastion);
  $("bastionCancelBtn").addEventListener("click", cancelBastion);
  $("allowlistText").addEventListener("input", () => {
    state.settingsAllowlistDirty = true;
  });
  $("allowlistSave").addEventListener("click", saveAllowlist);
  $("allowlistCancel").addEventListener("click", cancelAllowlist);
  $("trustedPeersRefresh").addEventListener("click", () => refreshTrustedPeers(true));
  $("trustedPeersList").addEventListener("click", (e) => {
    const b = e.target instanceof Element ? e.target.closest("[data-revoke]") : null;
    const row = b ? b.closest("[data-peer-index]") : null;
    const peer = row ? state.trustedPeers[Number(row.dataset.peerIndex)] : null;
    if (b && peer && !b.disabled) revokePeer(b, peer);
  });
  $("auditRefresh").addEventListener("click", refreshAuditLog);

  P.setSettingsGuard(settingsGuard, settingsCleanup);
  P.registerScreens({ openSettingsModal, renderSettingsCollabStatus });

  window.TarnwickSettings = Object.freeze({
    openSettingsModal,
    renderSettingsCollabStatus,
    validateUnattendedPasscode,
    isValidAllowlistEntry,
    refreshTrustedPeers,
    refreshAuditLog,
  });
})();
