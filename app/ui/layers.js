// The layers above the screens: the modal framework (focus kept inside the topmost modal and given
// back when it closes), toasts placed clear of the controls in view, and the clipboard the copy
// buttons use. They join the page's shared surface before the screens' scripts load.
(function () {
  "use strict";

  const P = window.TarnwickPage;
  const $ = (id) => document.getElementById(id);
  const { errorText, safeRender, screen } = P;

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
    const cause = document.activeElement;
    if (cause && cause !== document.body) toastCauses.set(toast, cause);
    stack.appendChild(toast);
    placeToasts();
    return { element: toast, dismiss };
  }

  // Toasts keep clear of what a person is working with: the control that caused one and the
  // visible controls of the layer in view (the topmost modal, else the viewport, else the main
  // page). The stack takes the first place where it covers none of them, narrower if it must;
  // where every place covers something, the one that covers least.
  const TOAST_PLACES = ["", "narrow", "slim"].flatMap((width) => ["br", "tr", "bl", "tl", "bc", "tc"].map((place) => [place, width]));
  // Controls, and the file tab's drop chips (a toast over one would take the drop).
  const CONTROLS = "button, input:not([type=hidden]), select, textarea, a[href], summary, [role=button], [role=tab], .fx-chip";
  const toastCauses = new WeakMap();

  function layerInView() {
    const top = topmostModal();
    if (top) return $(top).querySelector("[role=dialog]") || $(top);
    const overlay = $("viewportOverlay");
    if (overlay && !overlay.hidden) return overlay;
    return $("appRoot");
  }

  function controlRects(stack) {
    const layer = layerInView();
    const els = layer ? [...layer.querySelectorAll(CONTROLS)] : [];
    for (const t of stack.children) {
      const cause = toastCauses.get(t);
      if (cause && document.contains(cause)) els.push(cause);
    }
    const rects = [];
    for (const el of els) {
      const r = el.getBoundingClientRect();
      if (r.width > 0 && r.height > 0 && r.bottom > 0 && r.right > 0 && r.top < window.innerHeight && r.left < window.innerWidth) {
        rects.push(r);
      }
    }
    return rects;
  }

  function coveredArea(stack, rects) {
    let area = 0;
    for (const t of stack.children) {
      if (t.classList.contains("leaving")) continue;
      const a = t.getBoundingClientRect();
      for (const r of rects) {
        const w = Math.min(a.right, r.right) - Math.max(a.left, r.left);
        const h = Math.min(a.bottom, r.bottom) - Math.max(a.top, r.top);
        if (w > 0 && h > 0) area += w * h;
      }
    }
    return area;
  }

  function placeToasts() {
    const stack = $("toastStack");
    if (!stack || !stack.querySelector(".toast:not(.leaving)")) return;
    const rects = controlRects(stack);
    let best = null;
    for (const [place, width] of TOAST_PLACES) {
      stack.dataset.place = place;
      stack.dataset.width = width;
      const area = coveredArea(stack, rects);
      if (area === 0) return;
      if (!best || area < best.area) best = { place, width, area };
    }
    stack.dataset.place = best.place;
    stack.dataset.width = best.width;
  }

  // What is in view changes with a click, a key, a resize: the toasts shown look again.
  let placeToastsFrame = 0;
  function placeToastsSoon() {
    if (placeToastsFrame || !$("toastStack").childElementCount) return;
    placeToastsFrame = requestAnimationFrame(() => {
      placeToastsFrame = 0;
      placeToasts();
    });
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

  // The popover's own script closes it, so that the focus goes back to where it was.
  function closeStatsPopover() {
    if (document.querySelector(".vp-stats-popover.open")) screen("closeStatsPopover");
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

  Object.assign(P, {
    isModalOpen,
    showToast,
    placeToastsSoon,
    writeClipboardText,
    copyText,
    openModal,
    closeModal,
    closeAllModals,
    setSettingsGuard,
    bindModals,
  });
})();
