// The connect a person waits on, and the keys typed for it. From the submit of a connect until it
// ends, the person waits on it as long as they do nothing else: a pointer press, the focus moved
// to anything else, Escape, a link or another connect means they have left, and a connect they
// left opens no viewport when it ends (connect.js announces it instead). During a terminal
// connect what they type is kept, as a remote shell client keeps type-ahead, and reaches the
// shell of that connect's session once it is open; nothing of it lands in a field of the form
// meanwhile, whether it comes as keys or as an input method's text. Leaving drops what was kept,
// so text meant for one place never reaches another host. Bounded: keys past TYPE_AHEAD_MAX
// characters, and a paste past PASTE_MAX, are not kept, and the person is told at once.
// drawer.js hands the keys to the terminal.
(function () {
  "use strict";

  const P = window.TarnwickPage;
  const $ = (id) => document.getElementById(id);

  const TYPE_AHEAD_MAX = 4096;
  // A paste is the person's own text: kept whole up to this many UTF-16 units, or not at all; as
  // much as the open terminal pastes in one write (2 MB of any text fits the engine's call).
  const PASTE_MAX = 2 << 20;
  // After a failed connect, the rest of a line being typed for its shell goes nowhere until its
  // Enter, or until a pause this long (the person has seen the failure).
  const REST_GAP_MS = 2000;
  // A key this soon after the failure was typed before the person could see it: for the shell.
  const REACT_MS = 250;
  // Pastes waiting for the clipboard at once; more paste keys meanwhile are dropped.
  const MAX_READING = 8;

  // `wait`: the connect the person waits on (`token`, 0: none) and the element that had the focus
  // when it began; `left`: they have done something else since.
  const wait = { token: 0, at: null, left: false };
  // `connect`: the connect the keys belong to (0: none); `session`: its session once it has one,
  // the only one whose terminal may take them; `listening`: keys are being kept; `rest`: the
  // connect failed in the middle of a line typed for its shell (`restLine`; else it failed a
  // moment ago, at `restFrom`), and the rest of that line goes nowhere either (`lastKeyAt`: when
  // the last of it came). `typed` holds strings and, for a
  // paste, {text, ready} until the clipboard answers. `field`/`value`: the field that had the
  // focus and its text, put back when an input method writes into it meanwhile. `full`: the
  // person was told that keys are no longer kept.
  const capture = {
    connect: 0, session: null, listening: false, rest: false, restLine: false, restFrom: 0, lastKeyAt: 0, typed: [], field: null,
    value: "", full: false,
  };
  let connects = 0;
  let restHintTimer = 0;

  const partSize = (t) => (typeof t === "string" ? t.length : t.text.length);
  const typeAheadSize = (list) => list.reduce((n, t) => n + partSize(t), 0);
  const keysSize = (list) => list.reduce((n, t) => n + (typeof t === "string" ? t.length : 0), 0);
  const pastesSize = (list) => list.reduce((n, t) => n + (typeof t === "string" ? 0 : t.text.length), 0);
  const reading = (list) => list.filter((t) => typeof t !== "string" && !t.done).length;

  // Appends typed `data` to `list` (a capture's or a terminal's), within the bound; false when it
  // did not fit.
  function keep(list, data) {
    if (keysSize(list) + data.length > TYPE_AHEAD_MAX) return false;
    list.push(data);
    return true;
  }

  // The text of `list` once every paste in it has been read.
  const join = (list) => list.map((t) => (typeof t === "string" ? t : t.text)).join("");

  // A paste kept in its place among the keys: the clipboard's text as the open terminal pastes it
  // (line breaks sent as Enter), however late the clipboard answers. Whole or not at all: a paste
  // that does not fit is dropped and the person told so at once.
  function keepPaste(list, read) {
    if (reading(list) >= MAX_READING) return;
    const part = { text: "", done: false, ready: null };
    part.ready = Promise.resolve()
      .then(read)
      .then((text) => {
        const t = String(text || "").replace(/\r?\n/g, "\r");
        if (pastesSize(list) + t.length > PASTE_MAX) {
          P.showToast("粘贴的内容超过 " + Math.round(PASTE_MAX / (1 << 20)) + " MB，未为远端终端保留，请在终端打开后再粘贴", true);
          return;
        }
        part.text = t;
      }, () => P.showToast("无法读取系统剪贴板，请使用快捷键粘贴", true))
      .then(() => {
        part.done = true;
      });
    list.push(part);
  }

  // The bytes a terminal sends for a key, before any program has changed its modes; empty for a
  // key it sends nothing for.
  const KEY_BYTES = new Map([
    ["Enter", "\r"], ["Tab", "\t"], ["Backspace", "\x7f"], ["Escape", "\x1b"], ["ArrowUp", "\x1b[A"], ["ArrowDown", "\x1b[B"],
    ["ArrowRight", "\x1b[C"], ["ArrowLeft", "\x1b[D"], ["Home", "\x1b[H"], ["End", "\x1b[F"], ["Insert", "\x1b[2~"], ["Delete", "\x1b[3~"],
    ["PageUp", "\x1b[5~"], ["PageDown", "\x1b[6~"],
  ]);
  const CTRL_PUNCT = new Map([["@", "\x00"], [" ", "\x00"], ["[", "\x1b"], ["\\", "\x1c"], ["]", "\x1d"], ["^", "\x1e"], ["_", "\x1f"]]);
  function terminalBytesOfKey(e) {
    const key = String(e.key || "");
    if (key === "Tab" && e.shiftKey) return "\x1b[Z";
    if (KEY_BYTES.has(key)) return (e.altKey ? "\x1b" : "") + KEY_BYTES.get(key);
    if ([...key].length !== 1) return "";
    if (e.ctrlKey) {
      const lower = key.toLowerCase();
      if (lower >= "a" && lower <= "z") return (e.altKey ? "\x1b" : "") + String.fromCharCode(lower.charCodeAt(0) - 96);
      return CTRL_PUNCT.get(key) || "";
    }
    return (e.altKey ? "\x1b" : "") + key;
  }

  // The open terminal's own keys that send nothing to the shell: its paste keys (the page's, the
  // web view's on a Mac, and Shift+Insert) and its copy key.
  function terminalOwnKey(e) {
    const key = String(e.key || "").toLowerCase();
    const only = (ctrl, shift, alt, meta) => e.ctrlKey === ctrl && e.shiftKey === shift && e.altKey === alt && e.metaKey === meta;
    if (P.isMacClient() ? only(false, false, false, true) && key === "v" : only(true, true, false, false) && key === "v") return "paste";
    if (key === "insert" && only(false, true, false, false)) return "paste";
    if (!P.isMacClient() && only(true, true, false, false) && key === "c") return "copy";
    return null;
  }

  // What the connect form shows while keys are kept or the connect goes on without the person:
  // where keys go and the way out.
  function showHint(text) {
    const hint = $("connectKeysHint");
    if (!hint) return;
    if (hint.textContent !== text) hint.textContent = text;
    P.setHidden(hint, !text);
  }

  function hideHintAfterPause() {
    clearTimeout(restHintTimer);
    restHintTimer = setTimeout(() => {
      if (capture.rest) endRest();
    }, REST_GAP_MS);
  }

  function drop() {
    clearTimeout(restHintTimer);
    capture.connect = 0;
    capture.session = null;
    capture.listening = false;
    capture.rest = false;
    capture.restLine = false;
    capture.typed = [];
    capture.field = null;
    capture.value = "";
    capture.full = false;
    showHint("");
  }

  function endRest() {
    if (capture.rest) drop();
  }

  const pending = () => wait.token !== 0 && !wait.left;

  // The person does something else than wait: the connect goes on without them, and what was
  // kept for its shell goes nowhere.
  function leave() {
    if (!pending()) return;
    wait.left = true;
    const kept = capture.listening && !capture.rest;
    drop();
    showHint(kept
      ? "已停止为远端终端保留按键（已键入的内容不会发送）· 连接仍在进行，完成后在侧栏提示，不会自动打开"
      : "连接仍在进行 · 完成后在侧栏提示，不会自动打开");
  }

  // Escape during a terminal connect: the keyboard back to the page, on the connect card itself
  // (its hint says what happened), where typing changes nothing: never the secret field the
  // connect was sent from, whose text the next keys would have lengthened.
  function escapeToCard() {
    leave();
    const card = $("connectCard");
    if (card && card.getClientRects().length > 0) {
      card.tabIndex = -1;
      card.focus({ preventScroll: true });
    }
  }

  // Keys that change what a page field holds: the person types somewhere, not waiting.
  const editsText = (e) => !e.ctrlKey && !e.metaKey && !e.altKey && e.key !== "Enter" && e.key !== "Tab" &&
    ([...String(e.key || "")].length === 1 || e.key === "Backspace" || e.key === "Delete");

  function tooMuch() {
    if (capture.full) return;
    capture.full = true;
    P.showToast("为远端终端保留的按键已达上限（" + TYPE_AHEAD_MAX + " 个字符），此后的按键不再保留", true);
  }

  function onKey(e) {
    if (!capture.listening) {
      // Waiting on a connect that keeps no keys: Escape or typing into a field is doing something
      // else (its viewport would take the keys that follow).
      if (pending() && !e.isComposing && ((e.key === "Escape" && !e.ctrlKey && !e.altKey && !e.metaKey) || editsText(e))) leave();
      return;
    }
    // The way out of the picture and the terminal stays what it is.
    if (e.key === "Home" && e.ctrlKey && e.altKey && !e.metaKey) return;
    const own = capture.rest ? null : terminalOwnKey(e);
    // The system's own shortcuts too, but for the paste key of a Mac.
    if (e.metaKey && own !== "paste") return;
    if (capture.rest) {
      // Nothing was being typed, and the person has had the time to see the failure: theirs.
      if (!capture.restLine && e.timeStamp - capture.restFrom > REACT_MS) {
        endRest();
        return;
      }
      // The line typed for the failed connect ends with its Enter; Escape gives the keyboard back.
      if (e.key === "Escape" || (capture.restLine && e.timeStamp - capture.lastKeyAt > REST_GAP_MS)) {
        endRest();
        if (e.key !== "Escape") return;
        e.preventDefault();
        e.stopPropagation();
        return;
      }
      e.preventDefault();
      e.stopPropagation();
      capture.lastKeyAt = e.timeStamp;
      if (!capture.restLine && terminalBytesOfKey(e)) {
        capture.restLine = true;
        showRestHint();
      }
      if (e.key === "Enter") endRest();
      else if (capture.restLine) hideHintAfterPause();
      return;
    }
    e.preventDefault();
    e.stopPropagation();
    if (e.key === "Escape" && !e.ctrlKey && !e.altKey && !e.shiftKey) {
      escapeToCard();
      return;
    }
    // A composing input method gives no key to keep: its text comes when it commits.
    if (e.isComposing || e.key === "Process") return;
    if (own === "paste") {
      keepPaste(capture.typed, () => navigator.clipboard.readText());
      return;
    }
    if (own) return;
    const bytes = terminalBytesOfKey(e);
    if (bytes && !keep(capture.typed, bytes)) tooMuch();
  }

  // A paste by other means (a menu, an input method) lands in the kept keys too, not in a field.
  function onPaste(e) {
    if (!capture.listening) return;
    e.preventDefault();
    e.stopPropagation();
    if (capture.rest) return;
    const text = e.clipboardData ? e.clipboardData.getData("text/plain") : "";
    keepPaste(capture.typed, () => text);
  }

  // Text that comes without a key (an input method's commit, dictation, a drop): kept like keys,
  // or dropped like them after a failure; never in the field that has the focus.
  function onBeforeInput(e) {
    if (!capture.listening) return;
    const type = String(e.inputType || "");
    // A composition cannot be refused while it runs: its text is kept when it ends.
    if (type === "insertCompositionText" || type === "deleteCompositionText") return;
    e.preventDefault();
    e.stopPropagation();
    if (capture.rest) return;
    if (type.startsWith("insert") && typeof e.data === "string" && e.data) {
      if (!keep(capture.typed, e.data.replace(/\r?\n/g, "\r"))) tooMuch();
    }
  }

  function onCompositionEnd(e) {
    if (!capture.listening || capture.rest) return;
    if (typeof e.data === "string" && e.data && !keep(capture.typed, e.data)) tooMuch();
  }

  // What an input method wrote into the focused field meanwhile is taken out again.
  function onInput(e) {
    if (!capture.listening || e.target !== capture.field) return;
    if (capture.field.value !== capture.value) capture.field.value = capture.value;
  }

  // A pointer press: the person went elsewhere.
  function onPointer() {
    if (capture.rest) endRest();
    leave();
  }

  // The focus somewhere else than where it was when the connect began: the person moved.
  function onFocusIn(e) {
    if (!pending() || e.target === wait.at) return;
    leave();
  }

  // A connect begins: whatever an earlier one kept is dropped, and the person waits on this one;
  // with `keepKeys` (a terminal connect) keys are kept for it. The connect's token.
  function begin(keepKeys) {
    drop();
    connects += 1;
    wait.token = connects;
    wait.left = false;
    wait.at = document.activeElement;
    if (keepKeys) {
      capture.connect = connects;
      capture.listening = true;
      const at = document.activeElement;
      if (at instanceof HTMLInputElement || at instanceof HTMLTextAreaElement) {
        capture.field = at;
        capture.value = at.value;
      }
      showHint("正在连接 · 此时键入的内容将在远端终端打开后送达 · 按 Esc 交还键盘");
    }
    return connects;
  }

  // Whether the person still waits on the connect `token`. With `claim` the wait is over: the
  // connect opens its viewport, and the focus that goes there is no move of the person's.
  function waited(token, claim) {
    const still = token === wait.token && pending();
    if (still && claim) {
      wait.token = 0;
      wait.at = null;
    }
    return still;
  }

  // The connect `token` has its session: the terminal of that session alone may take the keys.
  function handOver(token, sessionId) {
    if (token !== capture.connect || !capture.connect) return;
    capture.session = sessionId;
    capture.listening = false;
    showHint("");
  }

  // The kept text ends in the middle of a line (or a paste still being read).
  function midLine(list) {
    if (list.some((t) => typeof t !== "string" && !t.done)) return true;
    const text = join(list);
    return text !== "" && !text.endsWith("\r");
  }

  function showRestHint() {
    showHint("连接未成功 · 正在键入的这一行不会送往任何地方（回车、停顿片刻或按 Esc 后恢复输入）");
  }

  // The connect `token` is over; what its terminal did not take goes nowhere. When it `failed`
  // in the middle of a line typed for its shell (or a key comes too soon after to be an answer to
  // the failure), the rest of that line goes nowhere too, so none of it lands in the form (where
  // its Enter would send the same secret again): up to its Enter, a pause, Escape or a pointer
  // press. Nothing kept, or whole lines: the keyboard is the page's.
  function end(token, failed) {
    if (token === wait.token) {
      if (wait.left) showHint("");
      wait.token = 0;
      wait.at = null;
      wait.left = false;
    }
    if (token !== capture.connect || !capture.connect) return;
    const listening = failed && capture.listening;
    const typing = listening && midLine(capture.typed);
    drop();
    if (listening) {
      capture.listening = true;
      capture.rest = true;
      capture.restLine = typing;
      capture.restFrom = performance.now();
      capture.lastKeyAt = capture.restFrom;
      if (typing) {
        showRestHint();
        hideHintAfterPause();
      } else {
        restHintTimer = setTimeout(() => {
          if (capture.rest && !capture.restLine) drop();
        }, REACT_MS);
      }
    }
  }

  // A terminal of `sessionId` takes the keyboard: the keys kept for it, or null; either way the
  // capture ends.
  function take(sessionId) {
    const mine = capture.session !== null && sessionId !== null && sessionId !== undefined &&
      String(capture.session) === String(sessionId);
    const typed = capture.typed;
    drop();
    return mine && typed.length ? typed : null;
  }

  // A viewport opens on `sessionId`: unless it is the session the keys were kept for, the person
  // has moved elsewhere and they go nowhere.
  function dropUnlessFor(sessionId) {
    if (!capture.connect) return;
    if (capture.session === null || String(capture.session) !== String(sessionId)) drop();
  }

  window.addEventListener("keydown", onKey, true);
  window.addEventListener("paste", onPaste, true);
  window.addEventListener("beforeinput", onBeforeInput, true);
  window.addEventListener("compositionend", onCompositionEnd, true);
  window.addEventListener("input", onInput, true);
  window.addEventListener("pointerdown", onPointer, true);
  window.addEventListener("focusin", onFocusIn, true);

  window.TarnwickTypeAhead = Object.freeze({ TYPE_AHEAD_MAX, PASTE_MAX, keep, keepPaste, join, take, drop, dropUnlessFor });
  P.registerScreens({
    beginConnectCapture: begin, connectWaited: waited, connectCaptureFor: handOver, endConnectCapture: end, leaveConnectWait: leave,
  });
})();
