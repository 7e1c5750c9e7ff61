// The hub-node workbench: how this application reaches peers across networks (the built-in hub,
// a self-hosted node, or no hub at all), hub probes, and the saved self-hosted nodes with their
// import and manual forms. An access key never stays visible in the link field and never comes
// back into a form from storage.
(function () {
  "use strict";

  const P = window.TarnwickPage;
  const ipc = window.KeloIPC;
  const state = P.state;
  const $ = (id) => document.getElementById(id);
  const { isObject, textOr, escapeHtml, setHtmlIfChanged, showToast, errorText } = P;

  const BUILTIN_ID = "ostermoor-builtin";
  const BUILTIN_DEFAULT_SIGNAL = "grellin.ostermoor.net:28416";
  const TABS = ["built_in", "self_hosted", "direct_only"];
  const SECRET_KEYS = new Set(["ak", "access_key", "accesskey", "grellin_access_key"]);
  const { EYE_OPEN } = P;

  // ---- markup ----

  const tab = (value, id, label, sub) =>
    '<button type="button" class="tab" role="tab" id="' + id + '" data-hub-tab="' + value + '" aria-controls="' + id + 'Pane">' +
    label + ' <span class="muted">' + sub + "</span></button>";
  const cell = (label, id) => '<div class="hub-cell"><span class="muted">' + label + '</span><span class="mono" id="' + id + '">--</span></div>';
  const field = (label, id, extra) =>
    '<label class="field grow">' + label + '<input id="' + id + '" autocomplete="off" spellcheck="false"' + (extra || "") + "></label>";

  $("hubWorkbenchBody").innerHTML =
    '<div class="tabs" role="tablist" aria-label="连接模式">' +
    tab("built_in", "hubTabBuiltin", "内置 Grellin", "官方 · 零配置") +
    tab("self_hosted", "hubTabSelf", "自建 Grellin", "私有 VPS") +
    tab("direct_only", "hubTabDirect", "仅直连", "零服务端") +
    "</div>" +
    // built-in
    '<section class="hub-pane" id="hubTabBuiltinPane" role="tabpanel" aria-labelledby="hubTabBuiltin">' +
    '<div class="settings-sub-head"><h4>Ostermoor 官方内置 Grellin</h4><span class="badge" id="builtinBadge"></span></div>' +
    '<p class="muted">内置 Grellin 只做盲码撮合与密文中继：它看不到画面、按键、文件或任何会话内容，所有数据端到端加密。</p>' +
    '<div class="hub-grid">' + cell("接入地址", "builtinAddr") + cell("NAT 映射", "builtinNat") + cell("RTT", "builtinRtt") + cell("公平使用", "builtinFair") + "</div>" +
    '<div class="row-actions"><button type="button" class="btn" id="builtinProbe">测速探测 (HubProbe)</button>' +
    '<button type="button" class="btn btn-primary" id="builtinActivate">切换为内置 Grellin</button></div></section>' +
    // self-hosted
    '<section class="hub-pane" id="hubTabSelfPane" role="tabpanel" aria-labelledby="hubTabSelf" hidden>' +
    '<p class="muted">自建 Grellin 需在 VPS 上开放 UDP 与 TCP 端口 28416（信令）和 28417（盲中继）。支持 grellin://node/import?... 与 tarnwick://server/import?... 两种导入链接；自建模式下不会向官方托管节点发送任何数据。</p>' +
    '<div class="settings-sub-head"><h4>已保存的自建 Grellin 节点</h4><span class="badge" id="hubNodeCount">0 台</span></div>' +
    '<div class="list" id="hubNodeList"></div>' +
    '<form class="hub-form" id="hubImportForm" novalidate><h4>方式一（推荐）：一键粘贴 Grellin 导入链接</h4>' +
    field("导入链接", "hubImportUri", ' class="mono" placeholder="grellin://node/import?..."') +
    '<div class="connect-row">' +
    field("私有访问密钥 GRELLIN_ACCESS_KEY（可选，托管于本机安全区，绝不落盘明文到数据库）", "hubImportKey", ' type="password"') +
    '<button type="button" class="icon-btn eye" id="hubImportKeyEye" aria-label="显示密码" aria-pressed="false"></button></div>' +
    '<button type="submit" class="btn btn-primary" id="hubImportSubmit">导入并立即激活自建 Grellin</button></form>' +
    '<details class="hub-form" id="hubManualSection"><summary>方式二：手动填写自建 Grellin 节点参数</summary>' +
    '<form id="hubManualForm" novalidate>' +
    field("节点名称（可选）", "hubManualName") +
    field("信令 / STUN 地址（必填，host:28416）", "hubManualSignal", ' class="mono" placeholder="vps.example.com:28416"') +
    field("盲中继地址（留空则为同主机 28417）", "hubManualRelay", ' class="mono"') +
    field("WebSocket-443 中继 URL（可选）", "hubManualWss", ' class="mono" placeholder="wss://vps.example.com/relay"') +
    field("服务端 Ed25519 公钥（必填，64 位十六进制）", "hubManualPubkey", ' class="mono"') +
    '<div class="connect-row">' + field("私有访问密钥（可选）", "hubManualKey", ' type="password"') +
    '<button type="button" class="icon-btn eye" id="hubManualKeyEye" aria-label="显示密码" aria-pressed="false"></button></div>' +
    '<div class="row-actions"><button type="submit" class="btn btn-primary" id="hubManualSubmit">保存并启用该节点</button>' +
    '<button type="button" class="btn btn-ghost danger" id="hubClearSelf">清空当前自建并切仅直连</button></div></form></details></section>' +
    // direct-only
    '<section class="hub-pane" id="hubTabDirectPane" role="tabpanel" aria-labelledby="hubTabDirect" hidden>' +
    '<div class="settings-sub-head"><h4>仅直连模式（零服务端 · 完全离线信令）</h4><span class="badge" id="directOnlyBadge"></span></div>' +
    '<p class="muted">关闭全部 Grellin 信令、盲码撮合、STUN 探测与更新清单检查。只能通过局域网 IPv4、公网 IPv6 或您自己的 DDNS 域名直连 UDP 28418；不发布任何 8 位码或无人值守盲槽。</p>' +
    '<div class="row-actions"><button type="button" class="btn btn-primary" id="directOnlyActivate">切换为仅直连模式（零服务端）</button></div></section>';

  // ---- import-link access keys ----

  function decodeParam(value) {
    try {
      return decodeURIComponent(value.replace(/\+/g, " "));
    } catch (_) {
      return value;
    }
  }

  // { uri: the link without key parameters, key } or null when the link carries no key.
  function extractSecretFromImportUri(text) {
    const t = String(text === undefined || text === null ? "" : text).trim();
    const q = t.indexOf("?");
    if (q < 0) return null;
    const base = t.slice(0, q);
    const rest = t.slice(q + 1);
    const hash = rest.indexOf("#");
    const query = hash < 0 ? rest : rest.slice(0, hash);
    const fragment = hash < 0 ? "" : rest.slice(hash);
    const kept = [];
    let key = null;
    for (const pair of query.split("&")) {
      if (pair === "") continue;
      const eq = pair.indexOf("=");
      const name = (eq < 0 ? pair : pair.slice(0, eq)).trim().toLowerCase();
      if (SECRET_KEYS.has(name)) {
        const value = eq < 0 ? "" : pair.slice(eq + 1);
        if (key === null && value !== "") key = decodeParam(value);
        continue;
      }
      kept.push(pair);
    }
    if (key === null) return null;
    return { uri: base + (kept.length ? "?" + kept.join("&") : "") + fragment, key };
  }

  function maskField(inputId, eyeId) {
    $(inputId).type = "password";
    const eye = $(eyeId);
    eye.setAttribute("aria-pressed", "false");
    eye.setAttribute("aria-label", "显示密码");
    setHtmlIfChanged(eye, EYE_OPEN);
  }

  // Moves a key out of the link field; `onlyIfEmpty` keeps a key the user already typed.
  function moveKeyOutOfLink(text, onlyIfEmpty) {
    const r = extractSecretFromImportUri(text);
    if (!r) return false;
    $("hubImportUri").value = r.uri;
    if (!onlyIfEmpty || $("hubImportKey").value.trim() === "") $("hubImportKey").value = r.key;
    maskField("hubImportKey", "hubImportKeyEye");
    return true;
  }

  // ---- probe summary ----

  const isNumber = (v) => typeof v === "number" && Number.isFinite(v);

  function formatHubProbeTelemetry(result) {
    if (!isObject(result) || result.reachable !== true) return "";
    const parts = [P.oneDecimal(result.rtt_ms) + " ms"];
    const version = textOr(result.hub_version, "");
    if (version) parts.push("v" + version);
    const mode = textOr(result.hub_mode, "");
    if (mode) parts.push(mode === "managed" ? "官方托管" : mode === "self_hosted" ? "私有自建" : mode);
    const region = textOr(result.region, "");
    if (region) parts.push(region);
    if (isNumber(result.relay_rate_mbps)) parts.push(result.relay_rate_mbps === 0 ? "中继不限速" : "中继上限 " + result.relay_rate_mbps + " Mbps");
    if (result.supports_ws443 === true) parts.push("WS443");
    return parts.join(" · ");
  }

  const failedProbeText = (r) => "⚠ 不可达：" + textOr(r.error, "探测超时");
  const probeOf = (id) => {
    const r = state.hubProbeResults[id];
    return isObject(r) ? r : null;
  };

  // ---- rendering ----

  const status = () => (isObject(state.status) ? state.status : null);
  const currentMode = () => {
    const s = status();
    if (!s) return "built_in";
    const mode = P.hubOf(s).hub_mode;
    return typeof mode === "string" && mode ? mode : "built_in";
  };

  function selectHubTab(value, focus) {
    state.hubModalTab = TABS.includes(value) ? value : "built_in";
    for (const [id, v] of [["hubTabBuiltin", "built_in"], ["hubTabSelf", "self_hosted"], ["hubTabDirect", "direct_only"]]) {
      const on = v === state.hubModalTab;
      $(id).setAttribute("aria-selected", on ? "true" : "false");
      $(id).tabIndex = on ? 0 : -1;
      $(id).classList.toggle("active", on);
      $(id + "Pane").hidden = !on;
      if (on && focus) $(id).focus();
    }
  }

  function setBadge(id, text, tone) {
    $(id).textContent = text;
    $(id).className = "badge" + (tone ? " badge-" + tone : "");
  }

  function renderBuiltinPane(s, mode) {
    const hub = P.hubOf(s || {});
    const builtinMode = mode === "built_in";
    const connected = builtinMode && hub.connected === true;
    setBadge("builtinBadge", connected ? "当前在线" : builtinMode ? "当前模式 · 连接中" : "未启用", connected ? "ok" : builtinMode ? "warn" : "");
    $("builtinAddr").textContent = builtinMode ? textOr(hub.signal_addr, BUILTIN_DEFAULT_SIGNAL) : BUILTIN_DEFAULT_SIGNAL;
    const reflexive = textOr(hub.reflexive_addr, "");
    const nat = textOr(hub.nat_type, "");
    $("builtinNat").textContent = builtinMode && reflexive ? reflexive + " (" + (nat || "unknown") + ")" : builtinMode && nat ? nat : "--";
    const probing = state.probingHubIds.has(BUILTIN_ID);
    const probe = probeOf(BUILTIN_ID);
    const rtt = $("builtinRtt");
    rtt.classList.toggle("text-error", !probing && !!probe && probe.reachable !== true);
    rtt.removeAttribute("title");
    if (probing) {
      rtt.textContent = "探测中...";
      rtt.title = "正在探测 Ostermoor 内置 Grellin...";
    } else if (probe && probe.reachable !== true) rtt.textContent = failedProbeText(probe);
    else if (probe) rtt.textContent = formatHubProbeTelemetry(probe);
    else rtt.textContent = connected ? "已连通（点击探测 RTT）" : "--";
    const good = probe && probe.reachable === true ? probe : null;
    const rate = good && isNumber(good.relay_rate_mbps) ? good.relay_rate_mbps : isNumber(hub.relay_rate_mbps) ? hub.relay_rate_mbps : null;
    const suffix = good && good.supports_ws443 === true ? " · WS443" : "";
    $("builtinFair").textContent =
      rate === 0 ? "P2P 直连不限速 · 中继不限速" + suffix
      : rate !== null && rate > 0 ? "P2P 直连不限速 · 盲中继上限 " + rate + " Mbps" + suffix
      : "P2P 直连不限速 · 盲中继公平兜底" + suffix;
    $("builtinProbe").textContent = probing ? "探测中..." : "测速探测 (HubProbe)";
    $("builtinProbe").disabled = probing;
    const act = $("builtinActivate");
    if (act.getAttribute("aria-busy") !== "true") {
      act.disabled = builtinMode;
      act.textContent = builtinMode ? "当前已启用内置 Grellin" : "切换为内置 Grellin";
    }
  }

  function renderDirectPane(mode) {
    const on = mode === "direct_only";
    setBadge("directOnlyBadge", on ? "当前生效" : "零外网信令", on ? "ok" : "");
    const act = $("directOnlyActivate");
    if (act.getAttribute("aria-busy") !== "true") {
      act.disabled = on;
      act.textContent = on ? "当前已处于仅直连模式" : "切换为仅直连模式（零服务端）";
    }
  }

  function renderHubNodeList() {
    const mode = currentMode();
    const nodes = state.relayNodes;
    $("hubNodeCount").textContent = nodes.length + " 台";
    setHtmlIfChanged(
      $("hubNodeList"),
      nodes.length === 0
        ? '<div class="empty">尚未添加自建 Grellin 节点。可在下方粘贴 grellin://node/import?... 或手动填写私有 VPS 地址。</div>'
        : nodes
            .map((n) => {
              const id = String(textOr(n.id, ""));
              const current = mode === "self_hosted" && n.is_default === true;
              const probing = state.probingHubIds.has(id);
              const probe = probeOf(id);
              let line = textOr(n.signal_addr, "--");
              let failed = false;
              if (probing) line += " · 探测中...";
              else if (probe && probe.reachable !== true) {
                failed = true;
              } else if (probe) line += " · " + formatHubProbeTelemetry(probe);
              else if (isNumber(n.last_latency_ms)) line += " · " + n.last_latency_ms.toFixed(1) + " ms";
              return (
                '<div class="list-row" data-node-id="' + escapeHtml(id) + '"><div class="list-main"><div class="list-title">' +
                escapeHtml(textOr(n.name, textOr(n.signal_addr, "--"))) +
                (current ? ' <span class="tone tone-lan">当前生效</span>' : "") +
                '</div><div class="list-sub mono">' + escapeHtml(line) +
                (failed ? ' · <span class="text-error">' + escapeHtml(failedProbeText(probe)) + "</span>" : "") +
                '</div></div><div class="row-actions">' +
                '<button type="button" class="btn mini" data-node-probe' + (probing ? " disabled" : "") + ">" + (probing ? "探测中..." : "测速") + "</button>" +
                (current ? "" : '<button type="button" class="btn btn-primary mini" data-node-select>启用</button>') +
                '<button type="button" class="btn btn-ghost mini danger" data-node-delete>删除</button></div></div>'
              );
            })
            .join(""),
    );
  }

  function renderHubModalState() {
    const s = status();
    const mode = currentMode();
    renderBuiltinPane(s, mode);
    renderDirectPane(mode);
    renderHubNodeList();
  }

  function renderAll() {
    P.safeRender("host status", P.renderHostStatus);
    P.safeRender("hub workbench", renderHubModalState);
  }

  // ---- opening ----

  function fillManualFromStatus() {
    const s = status();
    const hub = s ? P.hubOf(s) : {};
    if (!(hub.configured === true && !P.hubIsBuiltin(s))) return;
    $("hubManualName").value = textOr(hub.name, "");
    $("hubManualSignal").value = textOr(hub.signal_addr, "");
    $("hubManualRelay").value = textOr(hub.relay_addr, "");
    $("hubManualWss").value = textOr(hub.wss_url, "");
    $("hubManualPubkey").value = textOr(hub.server_pubkey_hex, "");
  }

  function openP2pModal(initialTab) {
    fillManualFromStatus();
    const s = status();
    const statusMode = s ? P.hubOf(s).hub_mode : null;
    selectHubTab(initialTab || (typeof statusMode === "string" && statusMode ? statusMode : "built_in"));
    renderHubModalState();
    P.openModal("modal-p2p-server");
    P.refreshRelayNodes();
  }

  // A "ServerImport" link: the workbench on its self-hosted tab with the manual form filled.
  // Nothing is saved until the user submits.
  function fillServerImportLink(link) {
    const p = isObject(link) ? link : {};
    openP2pModal("self_hosted");
    $("hubManualSection").open = true;
    $("hubManualName").value = "";
    $("hubManualSignal").value = textOr(p.host, "");
    $("hubManualRelay").value = textOr(p.relay_addr, "");
    $("hubManualWss").value = textOr(p.wss_url, "");
    $("hubManualPubkey").value = textOr(p.server_pubkey, "");
    const key = typeof p.access_key === "string" ? p.access_key : "";
    $("hubManualKey").value = key;
    maskField("hubManualKey", "hubManualKeyEye");
    if (!key) {
      $("hubManualKey").focus();
      showToast("已解析 Grellin 节点导入链接；若该节点启用了访问密钥，请填写 GRELLIN_ACCESS_KEY 后点击「保存并启用该节点」", false);
    } else {
      $("hubManualSubmit").focus();
      showToast("已解析 Grellin 节点导入链接，确认后点击「保存并启用该节点」即可激活", false);
    }
  }

  // ---- actions ----

  const storeStatus = (next) => {
    if (isObject(next)) state.status = next;
  };

  async function activateHubMode(mode, button) {
    const btn = button instanceof HTMLElement ? button : null;
    if (btn) {
      if (btn.disabled) return;
      btn.disabled = true;
      btn.setAttribute("aria-busy", "true");
    }
    try {
      storeStatus(await ipc.setHubMode({ mode, preferred_region: null }));
      showToast(mode === "direct_only" ? "已切换至仅直连模式（零服务端）" : "已切换至 Ostermoor 官方内置 Grellin", false);
    } catch (err) {
      showToast(errorText(err), true);
    } finally {
      // The workbench's own buttons take their state from the mode in the render below.
      if (btn) {
        btn.removeAttribute("aria-busy");
        btn.disabled = false;
      }
      renderAll();
    }
  }

  async function probe(id, builtin) {
    if (state.probingHubIds.has(id)) return;
    state.probingHubIds.add(id);
    P.safeRender("hub workbench", renderHubModalState);
    try {
      const r = await ipc.probeHubNode(id);
      const result = isObject(r) ? r : { reachable: false, error: null };
      state.hubProbeResults[id] = result;
      if (!builtin) P.refreshRelayNodes();
      if (result.reachable === true) {
        showToast(builtin
          ? "内置 Grellin 可达：" + formatHubProbeTelemetry(result)
          : "探测成功：" + textOr(result.signal_addr, "--") + "（" + formatHubProbeTelemetry(result) + "）", false);
      } else {
        showToast(textOr(result.error, builtin ? "内置 Grellin 探测超时" : "探测超时，节点不可达"), true);
      }
    } catch (err) {
      const text = builtin ? textOr(typeof err === "string" ? err : errorText(err), "内置 Grellin 探测失败") : errorText(err);
      state.hubProbeResults[id] = { reachable: false, error: text };
      showToast(text, true);
    } finally {
      state.probingHubIds.delete(id);
      P.safeRender("hub workbench", renderHubModalState);
    }
  }

  async function selectNode(id, button) {
    button.disabled = true;
    try {
      storeStatus(await ipc.selectHubNode(id));
      await P.refreshRelayNodes();
      renderAll();
      showToast("已切换并激活该自建 Grellin 节点", false);
    } catch (err) {
      showToast(errorText(err), true);
      button.disabled = false;
    }
  }

  async function deleteNode(id, button) {
    button.disabled = true;
    try {
      storeStatus(await ipc.deleteRelayNode(id));
      delete state.hubProbeResults[id];
      await P.refreshRelayNodes();
      renderAll();
      showToast("已删除该自建 Grellin 节点", false);
    } catch (err) {
      showToast(errorText(err), true);
      button.disabled = false;
    }
  }

  async function submitImport() {
    const button = $("hubImportSubmit");
    if (button.disabled) return;
    moveKeyOutOfLink($("hubImportUri").value, true);
    const uri = $("hubImportUri").value.trim();
    if (!uri) {
      showToast("请粘贴 grellin://node/import?... 或 tarnwick://server/import?... 导入链接", true);
      $("hubImportUri").focus();
      return;
    }
    const key = $("hubImportKey").value.trim();
    const idle = button.textContent;
    button.disabled = true;
    button.textContent = "导入中...";
    try {
      storeStatus(await ipc.importP2pServerUri({ uri, access_key: key || null }));
      $("hubImportUri").value = "";
      $("hubImportKey").value = "";
      maskField("hubImportKey", "hubImportKeyEye");
      await P.refreshRelayNodes();
      renderAll();
      showToast("已导入并激活自建 Grellin 节点", false);
    } catch (err) {
      showToast(errorText(err), true);
    } finally {
      button.disabled = false;
      button.textContent = idle;
    }
  }

  async function submitManual() {
    const button = $("hubManualSubmit");
    if (button.disabled) return;
    const v = (id) => $(id).value.trim();
    const orNone = (id) => v(id) || null;
    const idle = button.textContent;
    button.disabled = true;
    button.textContent = "保存中...";
    try {
      storeStatus(await ipc.configureP2pServer({
        signal_addr: v("hubManualSignal"),
        relay_addr: orNone("hubManualRelay"),
        server_pubkey_hex: v("hubManualPubkey"),
        access_key: orNone("hubManualKey"),
        name: orNone("hubManualName"),
        wss_url: orNone("hubManualWss"),
      }));
      $("hubManualKey").value = "";
      maskField("hubManualKey", "hubManualKeyEye");
      await P.refreshRelayNodes();
      renderAll();
      showToast("已保存并启用自建 Grellin 节点", false);
    } catch (err) {
      showToast(errorText(err), true);
    } finally {
      button.disabled = false;
      button.textContent = idle;
    }
  }

  async function clearSelfHosted() {
    try {
      storeStatus(await ipc.clearP2pServer());
      for (const id of ["hubManualName", "hubManualSignal", "hubManualRelay", "hubManualWss", "hubManualPubkey", "hubManualKey"]) $(id).value = "";
      maskField("hubManualKey", "hubManualKeyEye");
      await P.refreshRelayNodes();
      renderAll();
      showToast("已移除当前自建 Grellin 节点并切换至仅直连模式", false);
    } catch (err) {
      showToast(errorText(err), true);
    }
  }

  // ---- bindings ----

  document.querySelectorAll("[data-hub-tab]").forEach((t) => {
    t.addEventListener("click", () => selectHubTab(t.dataset.hubTab));
    t.addEventListener("keydown", (e) => {
      const next = P.tabAfterKey(e.key, TABS, TABS.indexOf(state.hubModalTab));
      if (next === null) return;
      e.preventDefault();
      selectHubTab(next, true);
    });
  });
  for (const [input, eye] of [["hubImportKey", "hubImportKeyEye"], ["hubManualKey", "hubManualKeyEye"]]) {
    $(eye).innerHTML = EYE_OPEN;
    $(eye).addEventListener("click", () => P.setPasswordVisibility(input, eye, $(input).type === "password"));
  }
  const EXTRACTED = "已自动提取链接中的访问密钥至下方掩码输入框";
  $("hubImportUri").addEventListener("paste", (e) => {
    const pasted = e.clipboardData ? e.clipboardData.getData("text") : "";
    if (pasted && moveKeyOutOfLink(pasted, false)) {
      e.preventDefault();
      showToast(EXTRACTED, false);
      return;
    }
    setTimeout(() => {
      if (moveKeyOutOfLink($("hubImportUri").value, false)) showToast(EXTRACTED, false);
    }, 0);
  });
  $("hubImportUri").addEventListener("change", () => {
    if (moveKeyOutOfLink($("hubImportUri").value, false)) showToast(EXTRACTED, false);
  });
  $("hubImportForm").addEventListener("submit", (e) => {
    e.preventDefault();
    submitImport();
  });
  $("hubManualForm").addEventListener("submit", (e) => {
    e.preventDefault();
    submitManual();
  });
  $("hubClearSelf").addEventListener("click", clearSelfHosted);
  $("builtinProbe").addEventListener("click", () => probe(BUILTIN_ID, true));
  $("builtinActivate").addEventListener("click", (e) => activateHubMode("built_in", e.currentTarget));
  $("directOnlyActivate").addEventListener("click", (e) => activateHubMode("direct_only", e.currentTarget));
  $("hubNodeList").addEventListener("click", (e) => {
    const b = e.target instanceof Element ? e.target.closest("button") : null;
    const row = b ? b.closest("[data-node-id]") : null;
    if (!b || !row || b.disabled) return;
    const id = row.dataset.nodeId;
    if (b.hasAttribute("data-node-probe")) probe(id, false);
    else if (b.hasAttribute("data-node-select")) selectNode(id, b);
    else if (b.hasAttribute("data-node-delete")) deleteNode(id, b);
  });
  selectHubTab("built_in");

  // A key typed or brought by a link lives only until the workbench closes: saved or not, it
  // does not wait in a hidden field for the next opening.
  function forgetWorkbenchSecrets() {
    for (const [input, eye] of [["hubImportKey", "hubImportKeyEye"], ["hubManualKey", "hubManualKeyEye"]]) {
      if (!$(input)) continue;
      $(input).value = "";
      maskField(input, eye);
    }
  }

  P.registerScreens({ openP2pModal, renderHubModalState, renderHubNodeList, activateHubMode, fillServerImportLink, forgetWorkbenchSecrets });

  window.TarnwickWorkbench = Object.freeze({
    openP2pModal,
    renderHubModalState,
    formatHubProbeTelemetry,
    extractSecretFromImportUri,
    activateHubMode,
  });
})();
