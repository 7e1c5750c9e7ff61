// Reaching other machines from the home view: the connect card and its flows, the self-test,
// the LAN and saved-device views with the device dialog, the terminal-app hand-off and deep links.
(function () {
  "use strict";

  const P = window.TarnwickPage;
  const ipc = window.KeloIPC;
  const state = P.state;
  const $ = (id) => document.getElementById(id);
  const {
    isObject, asList, textOr, escapeHtml, setHtmlIfChanged, showToast, copyText, errorText, safeRender, screen,
    formatDeviceIdInput, osGlyph, modeLabel, pathLabel, sessionAllowsPty, sessionAllowsFile,
    sessionAllowsForward, isVideoSession, setPasswordVisibility, switchView, openModal, closeModal,
    closeAllModals, isModalOpen, refreshStatus, allSessions, renderNavCounts, openViewportForSession,
    hubOf, hubMode, emptyRow, statusAction, openSessionAt, EYE_OPEN,
  } = P;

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
    P.setText($("connectCardTitle"), title);
    P.setText($("connectCardDesc"), desc);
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
    $("codePanel").hidden = !code;
    $("unattendedPanel").hidden = code;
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

  // The field a failed connect leaves the focus in, its text selected for typing over; unless the
  // person has gone elsewhere meanwhile (a connect can take seconds).
  function focusInvalid(id) {
    const field = $(id);
    const at = document.activeElement;
    const home = field.closest("form") || field.parentElement;
    if (at && at !== document.body && !home.contains(at)) return;
    field.focus();
    if (typeof field.select === "function") field.select();
  }

  // Runs one connect with its button busy; the form keeps its values on failure, and the focus
  // goes to `retryField` (the secret: a refusal usually needs it typed again) while the person
  // still waits on it. `mode`: the session mode asked for; keys typed during a terminal connect
  // wait for its shell (none is left in the form), and go nowhere when it fails. A connect the
  // person left meanwhile (typeahead.js says when) opens nothing and takes no focus: its session
  // is announced in the sidebar, to be opened from there. Resolves to the snapshot when its
  // viewport opened, else null.
  async function runConnect(button, busyLabel, idleLabel, call, onSuccess, failText, retryField, mode) {
    if (button.disabled) return null;
    button.disabled = true;
    button.textContent = busyLabel;
    // Any connect ends what an earlier one kept; a terminal connect keeps keys for its own shell.
    const capture = screen("beginConnectCapture", mode === "terminal");
    const shell = preferredShell();
    try {
      const snap = await call();
      const waited = screen("connectWaited", capture, true) !== false;
      // A form the person went back to keeps what they are typing there.
      const form = button.form;
      if (waited || !form || !form.contains(document.activeElement)) onSuccess();
      if (!isObject(snap)) return null;
      refreshStatus();
      if (!waited) {
        screen("announceLateSession", snap, shell);
        return null;
      }
      screen("connectCaptureFor", capture, snap.session_id);
      openViewportForSession(snap, { jumpTab: "video", preferredShell: shell });
      return snap;
    } catch (err) {
      const waited = screen("connectWaited", capture, false) !== false;
      screen("endConnectCapture", capture, true);
      const text = errorText(err) || failText;
      connectError(text === "--" ? failText : text);
      showToast(text === "--" ? failText : text, true);
      if (retryField && waited) focusInvalid(retryField);
      return null;
    } finally {
      // Taken by the terminal that opened with the viewport, or nobody's.
      screen("endConnectCapture", capture, false);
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
    if (code.length !== 8) {
      connectError("请输入完整的 8 位临时验证码（例如 BWC6-6FSS）");
      focusInvalid("codeInput");
      return;
    }
    const password = $("codePassword").value.trim();
    if (password.length < 4) {
      connectError("请输入对方设备的临时访问密码（至少 4 位）");
      $("codePassword").focus();
      return;
    }
    const options = connectOptions();
    const snap = await runConnect($("codeSubmit"), "盲撮合 & P2P 穿透中...", submitLabel,
      () => ipc.connectByCode({ code, password, ...options }),
      () => {
        $("codeInput").value = "";
        $("codePassword").value = "";
        remask("codePassword", "codePasswordEye");
      }, "连接失败", "codePassword", options.mode);
    peerToast("已加密连接 ", snap);
  }

  async function connectByUnattendedId() {
    clearConnectError();
    const id = $("unattendedId").value.replace(/[\s-]/g, "");
    if (!/^\d{9}$/.test(id)) {
      connectError("请输入完整的 9 位数字设备 ID（例如 613 293 305）");
      focusInvalid("unattendedId");
      return;
    }
    const passcode = $("unattendedPasscode").value.trim();
    if (!passcode) {
      connectError("请输入对方主机的无人值守访问密钥");
      $("unattendedPasscode").focus();
      return;
    }
    const options = connectOptions();
    const snap = await runConnect($("unattendedSubmit"), "持久盲槽寻址中...", submitLabel,
      () => ipc.connectByUnattendedId({
        device_id: id, passcode, ...options,
        trust_device: $("unattendedTrust").checked, hub_node_id: state.pendingUnattendedHubNodeId || null,
      }),
      () => {
        setHubOverride(null);
        $("unattendedPasscode").value = "";
        remask("unattendedPasscode", "unattendedPasscodeEye");
      }, "无人值守连接失败", "unattendedPasscode", options.mode);
    peerToast("已无人值守加密连接 ", snap);
  }

  async function connectDirect(override) {
    clearConnectError();
    const target = (override ? override.target : $("directTarget").value).trim();
    const code = (override ? override.code : $("directCode").value).trim().toUpperCase();
    const password = (override ? override.password : $("directPassword").value).trim();
    if (!target || !code || password.length < 4) {
      connectError("直连模式需要填写对方 IP:端口、8 位验证码与临时访问密码（至少 4 位）");
      if (!override) focusInvalid(!target ? "directTarget" : !code ? "directCode" : "directPassword");
      return;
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
      }, "连接失败", override ? null : "directPassword", opts.mode);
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
          '</div></div><span class="tone tone-lan">' + P.icon("bolt") + 'LAN 自动发现</span><button type="button" class="btn mini" data-fill-direct="' + escapeHtml(textOr(p.direct_addr, "")) +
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
    // A link leads the person somewhere else: a connect they waited on goes on without them.
    screen("leaveConnectWait");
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
        const next = P.tabAfterKey(e.key, tabs, tabs.indexOf(state.connectTab));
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

  Object.assign(P, {
    preferredShell,
    updateHeroConnectCopy,
    switchConnectTab,
    startSelfTest,
    renderLanPeers: renderLanList,
    refreshLanPeers,
    refreshDevices,
    refreshRelayNodes,
    renderSavedDevices,
    openDeviceDialog,
    renderUnattendedHubOverridePill,
    findActiveOutboundSessionForPeer,
    prepareDeviceConnect,
    openQuilltonForPeer,
    buildCanonicalQuilltonUri,
    handleIncomingDeepLink,
    parseTargetHostPort,
    bindConnect,
  });
})();
