(function () {
  "use strict";
  const ipc = window.KeloIPC;
  document.addEventListener("DOMContentLoaded", () => {
    document.getElementById("app").textContent = ipc.isDesktopShell() ? "Tarnwick" : "Tarnwick (preview)";
  });
})();
