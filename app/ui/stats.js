// The connection statistics over the picture: the pill's one-line summary (path, round trip, frame
// rate) and its popover with the session's figures, drawn from the viewport's session snapshot.
(function () {
  "use strict";

  const P = window.TarnwickPage;
  const state = P.state;
  const vp = state.vp;
  const $ = (id) => document.getElementById(id);
  const { isObject, textOr, finiteOr } = P;

  const BUILTIN_HUB_ID = "ostermoor-builtin";

  const oneDecimal = (v) => (finiteOr(v, null) !== null ? v.toFixed(1) : "--");
  function rttText(v) {
    const r = finiteOr(v, null);
    if (r === null) return "--";
    return r < 10 ? r.toFixed(1) : String(Math.round(r));
  }

  function relayLimit() {
    const hub = isObject(state.status) && isObject(state.status.p2p_server) ? state.status.p2p_server : {};
    if (finiteOr(hub.relay_rate_mbps, null) !== null) return hub.relay_rate_mbps;
    if (hub.hub_mode === "built_in") {
      const probe = isObject(state.hubProbeResults) ? state.hubProbeResults[BUILTIN_HUB_ID] : null;
      if (isObject(probe) && probe.reachable === true && finiteOr(probe.relay_rate_mbps, null) !== null) return probe.relay_rate_mbps;
    }
    return null;
  }

  function renderTelemetry() {
    const snap = vp.snapshot;
    if (!isObject(snap)) return;
    const info = P.shortPathInfo(snap.path);
    const video = P.isVideoSession(snap);
    const fps = finiteOr(snap.fps, null);
    const tail = video ? (fps !== null ? fps.toFixed(0) : "--") + "fps" : P.modeLabel(snap.mode);
    P.setText($("vpStatsText"), info.short + " · " + rttText(snap.rtt_ms) + "ms · " + tail);
    P.setAttr($("vpStatsPill"), "data-tone", info.tone);
    const pop = $("vpStatsPopover");
    const open = pop.classList.contains("open");
    P.setAttr($("vpStatsPill"), "aria-expanded", open ? "true" : "false");
    if (!open) return;
    let pathText = info.full;
    const limit = relayLimit();
    if (info.tone === "relay" && limit !== null && limit !== 0) pathText += "（公平上限 " + limit + " Mbps）";
    const mbps = finiteOr(snap.bitrate_mbps, null);
    const width = finiteOr(snap.frame_width, null) || 0;
    const resolution = video
      ? width === 0 ? "--" : width + "×" + textOr(snap.frame_height, "0")
      : snap.headless_host === true ? "无头宿主机" : "无视频流";
    const rows = [
      ["链路", pathText],
      ["往返延迟", oneDecimal(finiteOr(snap.rtt_ms, null)) + " ms"],
      ["帧率", video ? (fps !== null ? fps.toFixed(0) : "--") + " FPS" : "纯服务 (零采集)"],
      ["码率", video ? (mbps !== null ? mbps.toFixed(2) : "--") + " Mbps" : "按需传输"],
      ["分辨率", resolution],
      ["FEC 恢复", textOr(snap.fec_recovered_packets, "0") + " 包"],
      ["对端", textOr(snap.peer_name, "--") + " (" + textOr(snap.peer_addr, "--") + ")"],
    ];
    P.setHtmlIfChanged(
      pop,
      '<div class="vp-stats-badge">' + (snap.path === "relay_tcp443" ? "TLS-443 · SPAKE2 E2EE" : "QUIC · SPAKE2 E2EE") +
        '</div><dl class="vp-stats-list">' +
        rows.map(([k, v]) => "<dt>" + P.escapeHtml(k) + '</dt><dd data-stat="' + P.escapeHtml(k) + '">' + P.escapeHtml(v) + "</dd>").join("") +
        "</dl>",
    );
  }

  // Where the focus goes back to when the popover closes (viewport-input.js decides both).
  let returnTo = null;
  const input = () => window.TarnwickViewportInput;

  function toggleStatsPopover() {
    const pop = $("vpStatsPopover");
    if (pop.classList.contains("open")) {
      closeStatsPopover();
      return;
    }
    returnTo = input() ? input().returnPoint() : null;
    pop.classList.add("open");
    renderTelemetry();
  }

  function closeStatsPopover() {
    const pop = $("vpStatsPopover");
    const wasOpen = pop.classList.contains("open");
    pop.classList.remove("open");
    $("vpStatsPill").setAttribute("aria-expanded", "false");
    const to = returnTo;
    returnTo = null;
    if (wasOpen && input()) input().giveFocusBack(to, pop, $("vpStatsPill"));
  }

  P.registerScreens({ closeStatsPopover });
  window.TarnwickStats = Object.freeze({ renderTelemetry, toggleStatsPopover, closeStatsPopover });
})();
