// Drives the shell from inside its page and reports every check to the probe program, which
// prints the report for the test to read.
(function () {
  "use strict";
  const ipc = window.KeloIPC;
  const results = [];
  const check = (name, ok, detail) => results.push({ name, ok: !!ok, detail: detail === undefined ? null : String(detail) });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const settle = (p) => p.then((value) => ({ value }), (error) => ({ error }));
  const hex = (buf) => Array.from(new Uint8Array(buf), (b) => b.toString(16).padStart(2, "0")).join("");
  const violations = [];
  document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective + " " + e.blockedURI));

  async function report(final) {
    await ipc.invoke("report", { value: { final, results } });
  }

  async function main() {
    check("desktop shell present", ipc.isDesktopShell());
    check("secure context", window.isSecureContext);

    const round = await settle(ipc.invoke("echo", { value: { text: "héllo ✓", n: 42, list: [1, null, true] } }));
    check("json round trip", round.value && round.value.text === "héllo ✓" && round.value.n === 42 &&
      JSON.stringify(round.value.list) === "[1,null,true]", JSON.stringify(round));

    const bytes = await settle(ipc.invoke("bytes", {}));
    const expected = await ipc.invoke("bytes_sha256", {});
    if (bytes.value instanceof ArrayBuffer) {
      const digest = hex(await crypto.subtle.digest("SHA-256", bytes.value));
      check("raw bytes", bytes.value.byteLength === 262144 && digest === expected, bytes.value.byteLength + " " + digest);
    } else {
      check("raw bytes", false, JSON.stringify(bytes));
    }

    const text = await settle(ipc.invoke("fail_text", {}));
    check("string error", text.error === "plain failure", JSON.stringify(text));
    const object = await settle(ipc.invoke("fail_object", {}));
    check("object error", object.error && object.error.code === "internal" && object.error.message_en === "object failure",
      JSON.stringify(object));
    const unknown = await settle(ipc.invoke("no_such_command", {}));
    check("unknown command", typeof unknown.error === "string" && /not found/.test(unknown.error), JSON.stringify(unknown));
    const weird = await settle(ipc.invoke("../../etc/passwd", {}));
    check("odd command name", typeof weird.error === "string" && /not found/.test(weird.error), JSON.stringify(weird));

    // Bodies the bridge would never send.
    const notJson = await fetch("/ipc/echo", { method: "POST", body: "{not json" });
    check("body that is not JSON", notJson.status >= 400 && typeof (await notJson.json()) === "string", notJson.status);
    // A paste of the clipboard's 2 MB as one call, as the page's terminal makes it: its control
    // characters take six characters of JSON each.
    const paste = "ab\u0001\u001b".repeat(500000);
    const echoed = await settle(ipc.invoke("echo", { value: paste }));
    check("a 2 MB paste in one call", echoed.value === paste,
      echoed.error !== undefined ? JSON.stringify(echoed.error).slice(0, 200) : String(echoed.value).length);
    const huge = await settle(fetch("/ipc/echo", { method: "POST", body: "x".repeat(20 * 1024 * 1024) }));
    check("body of many megabytes", huge.value && huge.value.status === 413, huge.value ? huge.value.status : huge.error);
    const missing = await fetch("/no/such/file.js");
    check("unknown path", missing.status === 404, missing.status);
    const stylesheet = await fetch("/styles.css");
    check("asset with its type and policy", stylesheet.ok &&
      (stylesheet.headers.get("Content-Type") || "").startsWith("text/css") &&
      /script-src 'self'/.test(stylesheet.headers.get("Content-Security-Policy") || ""),
      stylesheet.headers.get("Content-Type"));

    // An async reply 2 s late while sync calls go on.
    const started = performance.now();
    let lateDone = false;
    const late = ipc.invoke("slow", { value: 2000 }).then((v) => { lateDone = true; return v; });
    let syncCalls = 0;
    while (performance.now() - started < 1000) {
      const v = await ipc.invoke("echo", { value: syncCalls });
      if (v === syncCalls) syncCalls++;
    }
    check("sync calls while an async one waits", syncCalls > 20 && !lateDone, syncCalls);
    check("async reply arrives late", (await late) === "late" && performance.now() - started >= 1900);

    // 1,000 events in emission order, from another thread.
    const got = [];
    const unlisten = ipc.listen("probe://tick", (p) => got.push(p.n));
    await sleep(10);
    await ipc.invoke("burst", { value: 1000 });
    const deadline = performance.now() + 10000;
    while (got.length < 1000 && performance.now() < deadline) await sleep(20);
    check("1000 events in order", got.length === 1000 && got.every((n, i) => n === i), got.length);
    unlisten();

    // Past the queue's bound of 50,000 waiting events: terminal output is never dropped (its
    // pump waits for the page's acknowledgements instead), other events are.
    const held = async (event, count) => {
      const seen = [];
      const stop = ipc.listen(event, (p) => seen.push(p.n));
      await sleep(10);
      await ipc.invoke("burst_held", { value: { event, count } });
      const until = performance.now() + 20000;
      let last = -1;
      while (performance.now() < until) {
        await sleep(200);
        if (seen.length === last && last > 0) break;
        last = seen.length;
      }
      stop();
      return seen;
    };
    const output = await held("tarnwick://pty-data", 60000);
    check("terminal output past the event bound arrives whole", output.length === 60000 &&
      output.every((n, i) => n === i), output.length);
    const ticks = await held("probe://tick", 60000);
    check("other events keep their bound", ticks.length === 50000 && ticks.every((n, i) => n === i),
      ticks.length);

    // The page's policy holds for it: no inline script, no outside image.
    const inline = document.createElement("script");
    inline.textContent = "window.__inlineRan = true;";
    document.body.appendChild(inline);
    const img = new Image();
    const imgResult = new Promise((r) => { img.onload = () => r("loaded"); img.onerror = () => r("blocked"); });
    img.src = "http://127.0.0.1:9/outside.png";
    document.body.appendChild(img);
    check("outside image blocked", (await imgResult) === "blocked");
    await sleep(100);
    check("inline script blocked", window.__inlineRan !== true);
    check("policy violations reported", violations.some((v) => v.startsWith("script-src")) &&
      violations.some((v) => v.startsWith("img-src")), violations.join(" | "));

    // Leaving the origin is refused; the page stays.
    location.href = "http://127.0.0.1:65000/elsewhere";  // the shell logs its refusal
    await sleep(700);
    check("navigation to another origin refused", location.href.startsWith("tarnwick-app://local/"), location.href);

    check("fullscreen query", typeof (await ipc.window.isFullscreen()) === "boolean");

    // The asynchronous clipboard works in the page (secure origin, permission granted).
    const clip = await settle(navigator.clipboard.writeText("tarnwick clipboard ✓").then(() => navigator.clipboard.readText()));
    check("clipboard", clip.value === "tarnwick clipboard ✓", JSON.stringify(clip.error ? String(clip.error) : clip.value));

    // A reload while a call is pending: the page after it goes on with a working shell.
    sessionStorage.setItem("probe-results", JSON.stringify(results));
    ipc.invoke("slow", { value: 300 });
    location.reload();
  }

  async function afterReload() {
    results.push(...JSON.parse(sessionStorage.getItem("probe-results") || "[]"));
    sessionStorage.removeItem("probe-results");
    await sleep(600);  // the pending call's late answer has come and gone
    const round = await settle(ipc.invoke("echo", { value: "after reload" }));
    check("calls after a reload mid-call", round.value === "after reload", JSON.stringify(round));
    await report(true);
    const finish = await ipc.invoke("finish_mode", {});
    if (finish === "close") await ipc.window.close();
    else await ipc.invoke("quit", { value: finish });
  }

  // Stays open and reports what reaches the page from outside: the pending link at start, then
  // every deep-link and drag event.
  async function stay() {
    const forward = (event) => (payload) => ipc.invoke("report", { value: { event, payload } });
    ipc.listen("tarnwick://deep-link", forward("deep-link"));
    ipc.listen("tarnwick://os-drag", forward("os-drag"));
    const pending = await ipc.invoke("pending_link", {});
    await ipc.invoke("report", { value: { ready: true, pending } });
  }

  // Round trips timed in the page: get_status over the real command body and a 200 KB raw-bytes
  // reply (the size of a 1080p frame), medians in milliseconds.
  async function bench() {
    // The page's clock is coarse (about 1 ms), so calls are timed in batches of 50 and the
    // median batch's mean per call is kept.
    const median = async (fn, n) => {
      const t = [];
      for (let b = 0; b < n / 50; b++) {
        const start = performance.now();
        for (let i = 0; i < 50; i++) await fn();
        t.push((performance.now() - start) / 50);
      }
      t.sort((a, b) => a - b);
      return t[Math.floor(t.length / 2)];
    };
    await median(() => ipc.getStatus(), 50);
    const status = await median(() => ipc.getStatus(), 1000);
    await median(() => ipc.invoke("frame", {}), 20);
    const frame = await median(() => ipc.invoke("frame", {}), 500);
    await ipc.invoke("report", { value: { bench: { get_status_ms: status, frame_ms: frame } } });
    await ipc.invoke("quit", { value: "0" });
  }

  async function run() {
    const mode = await ipc.invoke("finish_mode", {});
    if (mode === "stay") return stay();
    if (mode === "bench") return bench();
    return sessionStorage.getItem("probe-results") ? afterReload() : main();
  }
  run().catch((err) => {
    check("probe script", false, err && err.stack ? err.stack : err);
    report(true);
  });
})();
