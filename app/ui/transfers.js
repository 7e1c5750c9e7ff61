// The file tab's transfer queue: records fed by transfer events, their list in the tab and a small
// bar over the picture while the tab is not in view. files.js attaches the tab it draws.
(function () {
  "use strict";

  const P = window.TarnwickPage;
  const state = P.state;
  const vp = state.vp;
  const { isObject, textOr, escapeHtml, nonNegative: num } = P;

  const MAX_TRANSFERS = 60;
  const RENDER_EVERY_MS = 100;
  const RENDER_MIN_DELAY_MS = 16;
  const FLOAT_HIDE_MS = 3600;

  Object.assign(vp, {
    transfers: [],
    xferRenderTimer: 0,
    xferRenderPending: false,
    lastXferRenderAt: 0,
    floatXferHideTimer: 0,
  });

  const $ = (id) => document.getElementById(id);
  // Until the file tab attaches: no list to fill, the tab never in view.
  let tab = { query: () => null, isShown: () => false, openFilesTab: () => {} };
  function attachFileTab(hooks) {
    tab = hooks;
  }

  const RUNNING = new Set(["queued", "active"]);
  const FINAL = new Set(["completed", "error"]);

  function formatSpeed(bps) {
    const v = Number(bps);
    if (!Number.isFinite(v) || v <= 0) return "";
    if (v < 1024) return Math.round(v) + " B/s";
    if (v < 1024 * 1024) return (v / 1024).toFixed(1) + " KB/s";
    return (v / (1024 * 1024)).toFixed(1) + " MB/s";
  }

  function handleFileTransferEvent(ev) {
    if (!isObject(ev)) return;
    const id = textOr(ev.transfer_id, "");
    if (!id) return;
    const status = typeof ev.status === "string" && ev.status ? ev.status : null;
    const bytes = num(ev.bytes_transferred);
    const rec = vp.transfers.find((r) => r.id === id);
    if (!rec) {
      const t = Date.now();
      vp.transfers.unshift({
        id, direction: ev.direction === "download" ? "download" : "upload", fileName: textOr(ev.file_name, "file"),
        sourcePath: textOr(ev.source_path, ""), targetPath: textOr(ev.target_path, ""), bytes, total: Math.max(num(ev.total_bytes), bytes),
        status: status || "queued", blake3: textOr(ev.blake3, ""), error: textOr(ev.error, ""),
        startedAt: status === "active" ? t : 0, updatedAt: t, speed: 0,
      });
      if (vp.transfers.length > MAX_TRANSFERS) vp.transfers.length = MAX_TRANSFERS;
      renderTransferQueueNow();
      return;
    }
    const t = Date.now();
    // A finished record stays finished: a progress event that arrives after the end is stale.
    const nextStatus = status && !(FINAL.has(rec.status) && !FINAL.has(status)) ? status : rec.status;
    const changed = nextStatus !== rec.status;
    if (nextStatus === "active" && !rec.startedAt) rec.startedAt = t;
    rec.bytes = bytes;
    rec.total = Math.max(num(ev.total_bytes), bytes);
    rec.status = nextStatus;
    if (textOr(ev.blake3, "")) rec.blake3 = textOr(ev.blake3, "");
    if (textOr(ev.error, "")) rec.error = textOr(ev.error, "");
    if (textOr(ev.target_path, "")) rec.targetPath = textOr(ev.target_path, "");
    rec.updatedAt = t;
    if (rec.startedAt && bytes > 0) rec.speed = bytes / Math.max(0.05, (t - rec.startedAt) / 1000);
    if (changed || FINAL.has(nextStatus)) renderTransferQueueNow();
    else scheduleTransferQueueRender();
  }

  function scheduleTransferQueueRender() {
    if (vp.xferRenderTimer) {
      vp.xferRenderPending = true;
      return;
    }
    const since = Date.now() - vp.lastXferRenderAt;
    if (since >= RENDER_EVERY_MS) {
      renderTransferQueueNow();
      return;
    }
    vp.xferRenderPending = true;
    vp.xferRenderTimer = setTimeout(() => {
      vp.xferRenderTimer = 0;
      if (vp.xferRenderPending) renderTransferQueueNow();
    }, Math.max(RENDER_MIN_DELAY_MS, RENDER_EVERY_MS - since));
  }

  function renderTransferQueueNow() {
    clearTimeout(vp.xferRenderTimer);
    vp.xferRenderTimer = 0;
    vp.xferRenderPending = false;
    vp.lastXferRenderAt = Date.now();
    P.safeRender("transfer queue", renderTransferQueue);
  }

  const percentOf = (r, floating) => {
    if (r.status === "completed") return 100;
    if (r.total > 0) return Math.min(99, Math.round((r.bytes / r.total) * 100));
    if (r.status === "active" || (floating && RUNNING.has(r.status))) return 15;
    return 0;
  };

  function metaText(r) {
    if (r.status === "queued") return "排队中";
    if (r.status === "completed") return "✓ " + P.formatBytes(r.bytes) + " · BLAKE3";
    if (r.status === "error") return "✕ " + (r.error || "失败");
    if (r.status === "active") {
      const speed = formatSpeed(r.speed);
      return percentOf(r) + "% · " + P.formatBytes(r.bytes) + "/" + P.formatBytes(r.total) + (speed ? " · " + speed : "");
    }
    return r.status;
  }

  function renderTransferQueue() {
    const list = vp.transfers;
    const running = list.filter((r) => RUNNING.has(r.status)).length;
    const done = list.filter((r) => r.status === "completed").length;
    const failed = list.filter((r) => r.status === "error").length;
    const failPart = failed ? " · 失败 " + failed : "";
    const summary = running
      ? "进行中 " + running + " · 已完成 " + done + failPart
      : list.length
        ? "已完成 " + done + failPart + " · BLAKE3 校验完成"
        : "就绪 · zstd 压缩 + BLAKE3 校验";
    const sum = tab.query("[data-fx=queue-summary]");
    if (sum) sum.textContent = summary;
    const box = tab.query("[data-fx=queue-list]");
    if (box) {
      P.setHtmlIfChanged(box, list.map((r, i) => {
        const down = r.direction === "download";
        const pct = percentOf(r);
        return '<div class="fx-xfer' + (down ? " download" : "") + (r.status === "error" ? " error" : "") + (r.status === "completed" ? " done" : "") +
          '" role="listitem" title="' + escapeHtml(r.targetPath) + '"><div class="fx-xfer-head"><span class="fx-xfer-dir">' + (down ? "↓ 下载" : "↑ 上传") +
          '</span><span class="fx-xfer-name">' + escapeHtml(r.fileName) + "</span>" +
          (down && r.status === "completed" && r.targetPath
            ? '<button type="button" class="fx-mini" data-fx-reveal="' + i + '" title="在系统文件管理器中定位">定位</button>'
            : "") +
          '</div><div class="fx-bar" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow="' + pct + '"><span style="width:' + pct +
          '%"></span></div><div class="fx-xfer-meta">' + escapeHtml(metaText(r)) + "</div></div>";
      }).join(""));
    }
    renderFloatingTransfer();
  }

  function clearFinishedTransfers() {
    vp.transfers = vp.transfers.filter((r) => RUNNING.has(r.status));
    renderTransferQueueNow();
  }

  function floatEl() {
    let el = $("fxFloat");
    if (el) return el;
    const stage = $("vpStage") || $("viewportOverlay");
    if (!stage) return null;
    el = document.createElement("button");
    el.type = "button";
    el.id = "fxFloat";
    el.className = "fx-float";
    el.hidden = true;
    el.innerHTML = '<span class="fx-float-title"></span><span class="fx-float-meta"></span><span class="fx-bar"><span></span></span>';
    el.addEventListener("click", () => tab.openFilesTab());
    stage.appendChild(el);
    return el;
  }

  function renderFloatingTransfer() {
    const el = floatEl();
    if (!el) return;
    const list = vp.transfers;
    const running = list.filter((r) => RUNNING.has(r.status));
    if (!vp.open || tab.isShown() || list.length === 0) {
      clearTimeout(vp.floatXferHideTimer);
      vp.floatXferHideTimer = 0;
      el.hidden = true;
      return;
    }
    const r = running[0] || list[0];
    const arrow = r.direction === "download" ? "⬇ 下载" : "⬆ 上传";
    el.querySelector(".fx-float-title").textContent = arrow + " " + r.fileName + (running.length > 1 ? " 等 " + running.length + " 项" : "");
    const pct = percentOf(r, true);
    el.querySelector(".fx-float-meta").textContent =
      r.status === "completed" ? "✓ 完成 (" + P.formatBytes(r.bytes) + ")" : r.status === "error" ? "✕ 失败" : pct + "%";
    el.querySelector(".fx-bar > span").style.width = pct + "%";
    el.classList.toggle("download", r.direction === "download");
    if (running.length > 0) {
      clearTimeout(vp.floatXferHideTimer);
      vp.floatXferHideTimer = 0;
      el.hidden = false;
    } else if (!el.hidden && !vp.floatXferHideTimer) {
      // The last run ended: its result stays in view a moment.
      vp.floatXferHideTimer = setTimeout(() => {
        vp.floatXferHideTimer = 0;
        el.hidden = true;
      }, FLOAT_HIDE_MS);
    }
  }

  window.TarnwickTransfers = Object.freeze({
    attachFileTab,
    handleFileTransferEvent,
    renderTransferQueueNow,
    clearFinishedTransfers,
    formatSpeed,
  });
})();
