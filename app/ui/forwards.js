// The port-forward tab: the open session's running forwards with their traffic, errors and
// service buttons, one-click presets for the host's usual ports and a form for any forward. It
// renders into the container the tools drawer gives it (`mountForwardTab`).
(function () {
  "use strict";

  const P = window.TarnwickPage;
  const ipc = window.KeloIPC;
  const vp = P.state.vp;
  const { isObject, asList, textOr, escapeHtml, showToast, copyText, errorText, hasSession, finiteOr: num } = P;

  Object.assign(vp, {
    forwards: [],
    seenForwardErrors: new Map(),
    forwardsRefreshInFlight: false,
    forwardSubmitting: false,
    lastForwardStructKey: "",
  });

  const HIGHLIGHT_MS = 1600;
  const WEB_PORTS = new Set([80, 443, 3000, 5173, 8000, 8080, 8443]);
  const TLS_PORTS = new Set([443, 8443]);
  const EMPTY_TEXT =
    "暂无活跃的端口映射隧道。点击下方快捷预设或填写表单后将立即在本机 127.0.0.1 开启加密 TCP 监听。";

  const COMMON_TAIL = [
    ["Brisklow (:8080)", "Brisklow", 8080],
    ["MySQL (:3306)", "MySQL", 3306],
    ["Redis (:6379)", "Redis", 6379],
  ];
  const PRESETS = {
    windows: [["Windows RDP (:3389)", "Windows RDP", 3389], ["SSH (:22)", "SSH", 22], ...COMMON_TAIL, ["HTTP (:80)", "HTTP", 80]],
    macos: [
      ["SSH (:22)", "SSH", 22],
      ["macOS 屏幕共享 (:5900)", "macOS 屏幕共享", 5900],
      ...COMMON_TAIL,
      ["PostgreSQL (:5432)", "PostgreSQL", 5432],
      ["HTTP (:80)", "HTTP", 80],
    ],
  };
  PRESETS.other = PRESETS.macos.map((p) => (p[2] === 5900 ? ["VNC (:5900)", "VNC", 5900] : p));

  // Where the tab is drawn and how it reaches the picture and the terminal tab.
  let root = null;
  let hooks = {};
  // Busy controls, by what they act on, so a rebuilt list keeps them disabled.
  const busyChips = new Set();
  const busyStops = new Set();
  const busyOpens = new Set();
  let refreshAgain = false;

  const q = (sel) => (root ? root.querySelector(sel) : null);
  const sessionMark = () => ({ id: vp.sessionId, gen: vp.sessionGen });
  const stillCurrent = (m) => m.id !== null && m.id !== undefined && m.id === vp.sessionId && m.gen === vp.sessionGen;
  const portOf = (v) => {
    const n = typeof v === "number" ? v : /^\d+$/.test(String(v == null ? "" : v).trim()) ? Number(String(v).trim()) : NaN;
    return Number.isInteger(n) && n >= 0 && n <= 65535 ? n : 0;
  };

  // ---- pure helpers ----

  function parseBindAddrHostPort(addr) {
    const text = String(addr == null ? "" : addr).trim();
    if (!text) return { host: "127.0.0.1", port: 0 };
    const bracketed = /^(\[[^\]]*\]):([^:]*)$/.exec(text);
    if (bracketed) return { host: bracketed[1], port: portOf(bracketed[2]) };
    const colon = text.lastIndexOf(":");
    if (colon > 0) return { host: text.slice(0, colon), port: portOf(text.slice(colon + 1)) };
    return { host: text, port: 0 };
  }

  function getForwardPresetsForOs(os) {
    const table = os === "windows" ? PRESETS.windows : os === "macos" ? PRESETS.macos : PRESETS.other;
    return table.map(([chip, label, port]) => ({ chip, label, port }));
  }

  function findActiveLoopbackForwardForPort(port) {
    return (
      vp.forwards.find(
        (f) =>
          num(f.target_port, -1) === port &&
          ipc.isLoopbackHost(parseBindAddrHostPort(f.bind_addr).host) &&
          ipc.isLoopbackHost(textOr(f.target_host, "")),
      ) || null
    );
  }

  const targetText = (f) => textOr(f.target_host, "--") + ":" + textOr(f.target_port, "--");
  const errorOf = (f) => (typeof f.last_error === "string" ? f.last_error.trim() : "");

  // The buttons that open or copy a forward's endpoint, by its target port (first match).
  function serviceButtons(f) {
    const { host, port } = parseBindAddrHostPort(f.bind_addr);
    const bindAddr = textOr(f.bind_addr, "");
    const target = num(f.target_port, 0);
    const loopback = ipc.isLoopbackHost(host);
    const bare = host.replace(/^\[/, "").replace(/\]$/, "");
    const v6 = bare.includes(":");
    const loopbackAddr = v6 ? "[::1]:" + port : bare + ":" + port;
    if (port <= 0) return [];
    if (target === 5900 && loopback) {
      if (P.isWinClient()) {
        return [{ kind: "copy", label: "复制 VNC", text: loopbackAddr, toast: "已复制 VNC 地址：" + loopbackAddr }];
      }
      return [{ kind: "open", label: "屏幕共享", scheme: "vnc", host, port, title: "调用系统屏幕共享打开 vnc://" + bindAddr }];
    }
    if (WEB_PORTS.has(target) && loopback) {
      const scheme = TLS_PORTS.has(target) ? "https" : "http";
      return [{ kind: "open", label: "打开网页", scheme, host, port, title: "在浏览器打开 " + scheme + "://" + bindAddr }];
    }
    if (target === 22) {
      const command = "ssh -p " + port + " " + (loopback && v6 ? "::1" : bare);
      const out = [{ kind: "copy", label: "复制 SSH", text: command, toast: "已复制 SSH 命令：" + command }];
      if (P.isMacClient()) out.push({ kind: "quillton", label: "在 Quillton 打开", title: "在 Quillton 中打开此设备远程终端" });
      return out;
    }
    if (target === 3389) {
      const address = loopback ? loopbackAddr : bindAddr;
      return [{ kind: "copy", label: "复制 RDP", text: address, toast: "已复制 RDP 地址：" + address }];
    }
    return [];
  }

  // ---- the list ----

  async function refreshRemoteForwards() {
    if (!hasSession()) return;
    if (vp.forwardsRefreshInFlight) {
      // A start finished while the periodic refresh was out: its answer may predate the new
      // forward, so one more round follows.
      refreshAgain = true;
      return;
    }
    vp.forwardsRefreshInFlight = true;
    refreshAgain = false;
    const mark = sessionMark();
    try {
      const list = await ipc.listActiveRemoteForwards(mark.id);
      if (stillCurrent(mark) && Array.isArray(list)) {
        vp.forwards = asList(list);
        renderRemoteForwards();
      }
    } catch (err) {
      console.warn("[forward] list failed", err);
    } finally {
      vp.forwardsRefreshInFlight = false;
    }
    if (refreshAgain) {
      refreshAgain = false;
      await refreshRemoteForwards();
    }
  }

  function structKey() {
    const snap = vp.snapshot;
    return JSON.stringify([
      vp.forwards.map((f) => [f.id, f.label, f.bind_addr, f.target_host, f.target_port, f.last_error, f.last_error_code]),
      P.isMacClient(),
      P.isWinClient(),
      P.isVideoSession(snap),
      isObject(snap) && P.sessionAllowsPty(snap.mode),
    ]);
  }

  const trafficText = (f) =>
    "活跃 " + num(f.active_conns, 0) + " · ↑" + P.formatBytes(num(f.bytes_tx, 0)) + " ↓" + P.formatBytes(num(f.bytes_rx, 0));

  function rowMarkup(f) {
    const id = textOr(f.id, "");
    const bindAddr = textOr(f.bind_addr, "");
    const err = errorOf(f);
    const snap = vp.snapshot;
    const target = num(f.target_port, 0);
    let errLine = "";
    if (err) {
      let fallback = "";
      if (target === 5900 && P.isVideoSession(snap)) {
        fallback = '<button type="button" class="btn mini" data-fwd-act="picture">切回原生画面</button>';
      } else if (target === 22 && isObject(snap) && P.sessionAllowsPty(snap.mode)) {
        fallback = '<button type="button" class="btn mini" data-fwd-act="terminal">打开远程终端</button>';
      }
      errLine =
        '<div class="fwd-error" title="' + escapeHtml(textOr(f.last_error_code, "")) + '"><span class="fwd-error-text">⚠ ' +
        escapeHtml(err) + "</span>" + fallback + "</div>";
    }
    const services = serviceButtons(f)
      .map((b, i) => {
        const title = b.title ? ' title="' + escapeHtml(b.title) + '"' : "";
        const busy = b.kind === "open" && busyOpens.has(id + "|" + b.scheme) ? BUSY : "";
        return '<button type="button" class="btn mini" data-fwd-act="' + b.kind + '" data-svc="' + i + '"' + title + busy + ">" +
          escapeHtml(b.label) + "</button>";
      })
      .join("");
    return (
      '<div class="fwd-row" role="listitem" data-fwd-id="' + escapeHtml(id) + '">' +
      '<div class="fwd-main"><div class="fwd-label">' + escapeHtml(textOr(f.label, "TCP 隧道")) + "</div>" +
      '<div class="fwd-route mono">' + escapeHtml(bindAddr + " → " + targetText(f)) + "</div>" +
      '<div class="fwd-traffic mono">' + escapeHtml(trafficText(f)) + "</div>" + errLine + "</div>" +
      '<div class="fwd-actions">' +
      '<button type="button" class="btn mini" data-fwd-act="copy-addr" title="' + escapeHtml("复制本地监听地址 " + bindAddr) + '">复制地址</button>' +
      services +
      '<button type="button" class="btn mini btn-danger" data-fwd-act="stop"' + (busyStops.has(id) ? BUSY : "") + ">停止</button>" +
      "</div></div>"
    );
  }

  function renderRemoteForwards() {
    const listed = new Set(vp.forwards.map((f) => textOr(f.id, "")));
    for (const id of [...vp.seenForwardErrors.keys()]) if (!listed.has(id)) vp.seenForwardErrors.delete(id);
    const list = q("[data-fwd=list]");
    if (vp.forwards.length === 0) {
      vp.lastForwardStructKey = "";
      // The list's one item says that it is empty: a list never stands without items.
      if (list) keepFocus(list, () => P.setHtmlIfChanged(list, '<div class="empty" role="listitem">' + escapeHtml(EMPTY_TEXT) + "</div>"));
      renderForwardPresets();
      return;
    }
    for (const f of vp.forwards) {
      const id = textOr(f.id, "");
      const err = errorOf(f);
      if (!err) {
        vp.seenForwardErrors.delete(id);
        continue;
      }
      if (vp.seenForwardErrors.get(id) === err) continue;
      vp.seenForwardErrors.set(id, err);
      showToast("端口映射错误 (" + textOr(f.label, textOr(f.bind_addr, "")) + ")：" + err, true);
    }
    if (list) {
      const key = structKey();
      const rows = list.querySelectorAll(".fwd-row");
      if (key === vp.lastForwardStructKey && rows.length === vp.forwards.length) {
        vp.forwards.forEach((f, i) => {
          const t = rows[i].querySelector(".fwd-traffic");
          const next = trafficText(f);
          if (t && t.textContent !== next) t.textContent = next;
        });
      } else {
        vp.lastForwardStructKey = key;
        keepFocus(list, () => P.setHtmlIfChanged(list, vp.forwards.map(rowMarkup).join("")));
      }
    }
    renderForwardPresets();
  }

  // ---- focus ----

  // A control at work is marked busy, never disabled: a disabled control loses the keyboard focus
  // to the page's body, and a keyboard user would have to find their way back into the drawer.
  // Its action is refused by the busy sets meanwhile.
  const BUSY = ' aria-disabled="true"';
  function setBusy(button, on) {
    if (on) button.setAttribute("aria-disabled", "true");
    else button.removeAttribute("aria-disabled");
  }

  // What names a control of the list or the chips across a redraw.
  function focusKey(el) {
    const row = el.closest(".fwd-row");
    const rows = row ? [...row.parentElement.querySelectorAll(".fwd-row")] : [];
    return { port: el.dataset.port, act: el.dataset.fwdAct, svc: el.dataset.svc, row: row ? row.dataset.fwdId : null, index: rows.indexOf(row) };
  }

  function findByKey(container, key) {
    if (key.port) return container.querySelector('.fwd-chip[data-port="' + CSS.escape(key.port) + '"]');
    if (!key.act) return null;
    const rows = [...container.querySelectorAll(".fwd-row")];
    // The same row, else the one that took its place (or the last): a stopped forward's row goes.
    const row = rows.find((r) => r.dataset.fwdId === key.row) || rows[Math.min(key.index, rows.length - 1)];
    if (!row) return null;
    const same = [...row.querySelectorAll("[data-fwd-act]")].find((b) => b.dataset.fwdAct === key.act && b.dataset.svc === key.svc);
    return same || row.querySelector('[data-fwd-act="stop"]');
  }

  // Runs `redraw` of `container`; a focus inside it that the redraw took away goes to the same
  // control drawn anew, else its neighbour, else the tab's first control: it stays in the drawer.
  function keepFocus(container, redraw) {
    const at = document.activeElement;
    const inside = at instanceof HTMLElement && container.contains(at);
    const key = inside ? focusKey(at) : null;
    redraw();
    if (!inside || (document.contains(at) && document.activeElement === at)) return;
    const gone = document.activeElement;
    if (gone && gone !== document.body && !container.contains(gone) && document.contains(gone)) return;
    const next = findByKey(container, key) ||
      [...root.querySelectorAll("button, input, select")].find((el) => !el.disabled && el.tabIndex >= 0 && el.getClientRects().length > 0);
    if (next) next.focus({ preventScroll: true });
  }

  // ---- presets ----

  function presetOs() {
    const snapOs = isObject(vp.snapshot) ? textOr(vp.snapshot.peer_os, "") : "";
    return textOr(vp.remoteOs, "") || snapOs || "macos";
  }

  function renderForwardPresets() {
    const bar = q("[data-fwd=presets]");
    if (!bar) return;
    const os = presetOs();
    const tag = q("[data-fwd=os-tag]");
    if (tag) P.setText(tag, P.osLabel(os) + " 常用");
    const chips = getForwardPresetsForOs(os).map((p) => {
      const active = findActiveLoopbackForwardForPort(p.port);
      const title = active ? "已在运行 (" + textOr(active.bind_addr, "") + ")，点击高亮定位" : "一键映射 127.0.0.1:随机端口 → 127.0.0.1:" + p.port;
      return '<button type="button" class="fwd-chip' + (active ? " active" : "") + '" data-port="' + p.port + '" data-label="' +
        escapeHtml(p.label) + '" title="' + escapeHtml(title) + '"' + (active ? ' aria-pressed="true"' : "") +
        (busyChips.has(p.port) ? BUSY : "") + ">" + escapeHtml(p.chip) + "</button>";
    });
    keepFocus(bar, () => P.setHtmlIfChanged(bar, chips.join("")));
  }

  function highlightRow(id) {
    const row = [...(root ? root.querySelectorAll(".fwd-row") : [])].find((r) => r.dataset.fwdId === id);
    if (!row) return;
    row.scrollIntoView({ behavior: "smooth", block: "nearest" });
    row.classList.add("fwd-highlight");
    clearTimeout(row._fwdHighlight);
    row._fwdHighlight = setTimeout(() => row.classList.remove("fwd-highlight"), HIGHLIGHT_MS);
  }

  async function startPreset(port, label) {
    if (!hasSession() || busyChips.has(port)) return;
    const name = label || "端口 " + port;
    const running = findActiveLoopbackForwardForPort(port);
    if (running) {
      highlightRow(textOr(running.id, ""));
      showToast(name + " 隧道已在运行：" + textOr(running.bind_addr, "") + " → " + targetText(running), false);
      return;
    }
    busyChips.add(port);
    renderForwardPresets();
    const mark = sessionMark();
    const rule = {
      id: P.makeUuid(), label: name, direction: "local", proto: "tcp",
      bind_host: "127.0.0.1", bind_port: 0, target_host: "127.0.0.1", target_port: port, allow_lan_exposure: false,
    };
    try {
      const f = await ipc.startRemotePortForward(mark.id, rule);
      if (stillCurrent(mark)) {
        const started = isObject(f) ? f : {};
        showToast("已启动 " + name + " 隧道：" + textOr(started.bind_addr, "") + " → " + targetText(started), false);
        refreshRemoteForwards();
      }
    } catch (err) {
      if (stillCurrent(mark)) showToast(errorText(err), true);
    } finally {
      busyChips.delete(port);
      renderForwardPresets();
    }
  }

  // ---- the form ----

  function bindHostValue() {
    const input = q("[data-fwd=bind-host]");
    return (input ? input.value.trim() : "") || "127.0.0.1";
  }

  function updateLoopbackWarning() {
    const warning = q("[data-fwd=lan-warning]");
    if (!warning) return;
    const loopback = ipc.isLoopbackHost(bindHostValue());
    warning.hidden = loopback;
    if (loopback) q("[data-fwd=allow-lan]").checked = false;
  }

  function refuse(text, field) {
    showToast(text, true);
    if (field) {
      const el = q("[data-fwd=" + field + "]");
      if (el) el.focus();
    }
  }

  async function submitForwardForm() {
    if (!hasSession() || vp.forwardSubmitting) return;
    const bindHost = bindHostValue();
    const allowLan = q("[data-fwd=allow-lan]").checked;
    if (!ipc.isLoopbackHost(bindHost) && !allowLan) {
      q("[data-fwd=lan-warning]").hidden = false;
      return refuse("安全红线拦截：暴露至 0.0.0.0 必须先勾选二次确认");
    }
    // A number field reads "" for what it cannot parse ("12e"): that is not the empty field's 0.
    const unparsed = (name) => !!(q("[data-fwd=" + name + "]").validity || {}).badInput;
    const bindPortText = q("[data-fwd=bind-port]").value.trim();
    const bindPort = unparsed("bind-port") ? NaN : bindPortText === "" ? 0 : /^\d+$/.test(bindPortText) ? Number(bindPortText) : NaN;
    if (!(bindPort >= 0 && bindPort <= 65535)) {
      return refuse("本地监听端口必须是 0-65535 之间的整数（0 表示随机分配）", "bind-port");
    }
    const targetHost = q("[data-fwd=target-host]").value.trim();
    if (!targetHost) return refuse("请填写远端目标主机地址", "target-host");
    const targetPortText = q("[data-fwd=target-port]").value.trim();
    const targetPort = /^\d+$/.test(targetPortText) ? Number(targetPortText) : NaN;
    if (!(targetPort >= 1 && targetPort <= 65535)) return refuse("远端目标端口必须是 1-65535 之间的整数", "target-port");

    const submit = q("[data-fwd=submit]");
    vp.forwardSubmitting = true;
    setBusy(submit, true);
    const mark = sessionMark();
    const labelInput = q("[data-fwd=label]");
    const rule = {
      id: P.makeUuid(), label: labelInput.value.trim() || "TCP 端口映射", direction: "local", proto: "tcp",
      bind_host: bindHost, bind_port: bindPort, target_host: targetHost, target_port: targetPort, allow_lan_exposure: allowLan,
    };
    try {
      const f = await ipc.startRemotePortForward(mark.id, rule);
      if (stillCurrent(mark)) {
        const started = isObject(f) ? f : {};
        showToast("隧道已启动：" + textOr(started.bind_addr, "") + " → " + targetText(started), false);
        labelInput.value = "";
        refreshRemoteForwards();
      }
    } catch (err) {
      if (stillCurrent(mark)) showToast(errorText(err), true);
    } finally {
      vp.forwardSubmitting = false;
      setBusy(submit, false);
    }
  }

  // ---- row buttons ----

  async function openEndpoint(button, f, b) {
    const key = textOr(f.id, "") + "|" + b.scheme;
    if (busyOpens.has(key)) return;
    busyOpens.add(key);
    setBusy(button, true);
    try {
      const url = await ipc.openLocalForwardEndpoint(b.scheme, b.host || "127.0.0.1", b.port);
      showToast("已打开本地隧道端点：" + textOr(url, ""), false);
    } catch (err) {
      showToast("打开本地端点失败: " + errorText(err), true);
    } finally {
      busyOpens.delete(key);
      setBusy(button, false);
    }
  }

  async function stopForward(button, f) {
    const id = textOr(f.id, "");
    if (!hasSession() || busyStops.has(id)) return;
    busyStops.add(id);
    setBusy(button, true);
    const mark = sessionMark();
    try {
      const rest = await ipc.stopRemotePortForward(mark.id, id);
      busyStops.delete(id);
      if (stillCurrent(mark)) {
        vp.forwards = asList(rest);
        renderRemoteForwards();
        showToast("已停止该端口映射隧道", false);
      }
    } catch (err) {
      busyStops.delete(id);
      if (stillCurrent(mark)) showToast("停止端口映射失败: " + errorText(err), true);
      setBusy(button, false);
    }
  }

  function openInQuillton(button) {
    if (typeof hooks.openInQuillton === "function") return hooks.openInQuillton(button);
    const snap = isObject(vp.snapshot) ? vp.snapshot : {};
    const direct = ["lan_direct", "direct_url", "ipv6_direct"].includes(snap.path);
    return P.openQuilltonForPeer({
      deviceId: textOr(snap.peer_device_id, ""), mode: "terminal", shell: "auto",
      directAddr: direct ? textOr(snap.peer_addr, "") : "", triggerBtn: button,
    });
  }

  function onClick(e) {
    const t = e.target instanceof Element ? e.target : null;
    if (!t) return;
    const chip = t.closest(".fwd-chip");
    if (chip) return void startPreset(Number(chip.dataset.port), chip.dataset.label || "");
    const button = t.closest("[data-fwd-act]");
    const row = t.closest(".fwd-row");
    if (!button || !row) return;
    const f = vp.forwards.find((x) => textOr(x.id, "") === row.dataset.fwdId);
    if (!f) return;
    const act = button.dataset.fwdAct;
    if (act === "copy-addr") {
      const addr = textOr(f.bind_addr, "");
      copyText(addr, "已复制本地隧道地址 (" + addr + ")");
    } else if (act === "stop") stopForward(button, f);
    else if (act === "picture") callHook("showPicture");
    else if (act === "terminal") callHook("openTerminal");
    else if (act === "quillton") openInQuillton(button);
    else {
      const b = serviceButtons(f)[Number(button.dataset.svc)];
      if (!b) return;
      if (b.kind === "copy") copyText(b.text, b.toast || "已复制连接命令");
      else if (b.kind === "open") openEndpoint(button, f, b);
    }
  }

  function callHook(name) {
    if (typeof hooks[name] === "function") {
      try {
        hooks[name]();
      } catch (err) {
        console.error("[forward] " + name + " failed", err);
      }
    }
  }

  // ---- mounting ----

  const TEMPLATE =
    '<div class="fwd-tab">' +
    '<div class="fwd-list" role="list" aria-label="活跃的端口映射" data-fwd="list"></div>' +
    '<section class="fwd-section"><div class="fwd-section-head"><span>一键快捷隧道（默认 127.0.0.1 回环）</span>' +
    '<span class="badge" data-fwd="os-tag"></span></div><div class="fwd-chips" data-fwd="presets"></div></section>' +
    '<form class="fwd-section fwd-form" data-fwd="form" novalidate>' +
    '<div class="fwd-section-head"><span>新增加密隧道（-L 本地监听 → 远端目标）</span></div>' +
    '<input type="text" data-fwd="label" placeholder="备注（如：远端 Web / DB）" aria-label="备注" autocomplete="off">' +
    '<div class="fwd-pair"><label class="fwd-field">本地监听地址<input type="text" data-fwd="bind-host" value="127.0.0.1" autocomplete="off" spellcheck="false"></label>' +
    '<label class="fwd-field">本地端口<input type="number" data-fwd="bind-port" value="18080" min="0" max="65535" placeholder="本地端口(0随机)"></label></div>' +
    '<div class="fwd-warning" data-fwd="lan-warning" role="alert" hidden><strong>⚠ 安全红线警告：</strong>' +
    "监听地址非回环地址（如<code>0.0.0.0</code>）会暴露隧道给局域网其他主机。" +
    '<label class="fwd-confirm"><input type="checkbox" data-fwd="allow-lan">我确认显式允许暴露至局域网 0.0.0.0（二次确认）</label></div>' +
    '<div class="fwd-pair"><label class="fwd-field">远端目标主机<input type="text" data-fwd="target-host" value="127.0.0.1" autocomplete="off" spellcheck="false"></label>' +
    '<label class="fwd-field">远端端口<input type="number" data-fwd="target-port" value="8080" min="1" max="65535"></label></div>' +
    '<button type="submit" class="btn btn-primary" data-fwd="submit">+ 启动真实 TCP 映射隧道</button>' +
    "</form></div>";

  // `container`: where the tab is drawn; `opts`: {showPicture(), openTerminal(), openInQuillton(button)}
  // from the drawer that holds it.
  function mountForwardTab(container, opts) {
    if (!(container instanceof Element)) return;
    if (root && root !== container) root.innerHTML = "";
    root = container;
    hooks = isObject(opts) ? opts : {};
    vp.lastForwardStructKey = "";
    container.innerHTML = TEMPLATE;
    if (!container.dataset.fwdBound) {
      container.dataset.fwdBound = "1";
      container.addEventListener("click", onClick);
    }
    q("[data-fwd=form]").addEventListener("submit", (e) => {
      e.preventDefault();
      submitForwardForm();
    });
    q("[data-fwd=bind-host]").addEventListener("input", updateLoopbackWarning);
    applyForwardTarget(P.state.pendingForwardTarget);
    renderRemoteForwards();
  }

  // A link's forward target fills the form's target fields.
  function applyForwardTarget(target) {
    if (!isObject(target) || !textOr(target.host, "") || !(Number.isInteger(target.port) && target.port >= 1 && target.port <= 65535)) return false;
    const host = q("[data-fwd=target-host]");
    const port = q("[data-fwd=target-port]");
    if (!host || !port) return false;
    host.value = target.host;
    port.value = String(target.port);
    return true;
  }

  // A change of viewport session: nothing of the last session's list stays.
  function resetForwardTab() {
    vp.forwards = [];
    vp.seenForwardErrors.clear();
    vp.lastForwardStructKey = "";
    busyChips.clear();
    busyStops.clear();
    renderRemoteForwards();
  }

  function forgetForwardErrors() {
    vp.seenForwardErrors.clear();
  }

  const api = {
    mountForwardTab,
    refreshRemoteForwards,
    renderRemoteForwards,
    renderForwardPresets,
    resetForwardTab,
    forgetForwardErrors,
    updateLoopbackWarning,
    parseBindAddrHostPort,
    getForwardPresetsForOs,
    findActiveLoopbackForwardForPort,
  };
  window.TarnwickForwards = Object.freeze(api);
  P.registerScreens({
    mountForwardTab, refreshRemoteForwards, renderRemoteForwards, renderForwardPresets, resetForwardTab, forgetForwardErrors, applyForwardTarget,
  });
})();
