// Keys typed during a terminal connect: what a person types from the submit of a terminal connect
// until its shell is open is kept, as a remote shell client keeps type-ahead, and reaches the shell
// of that connect's session once it is open; nothing of it lands in a field of the form meanwhile.
// The keys belong to that one connect: moving to another session or terminal, a new connect, or
// the connect's end without its shell drops them, so text meant for one host never reaches
// another. Escape gives the keyboard back to the page at once, dropping what was kept. Bounded:
// past TYPE_AHEAD_MAX characters more keys are dropped. drawer.js hands the keys to the terminal.
(function () {
  "use strict";

  const P = window.TarnwickPage;
  const $ = (id) => document.getElementById(id);

  const TYPE_AHEAD_MAX = 4096;
  // After a failed connect, keys still coming without a pause this long were typed for its shell.
  const REST_GAP_MS = 2000;
  // Pastes waiting for the clipboard at once; more paste keys meanwhile are dropped.
  const MAX_READING = 8;

  // `connect`: the connect the keys belong to (0: none); `session`: its session once it has one,
  // the only one whose terminal may take them; `listening`: keys are being kept; `rest`: the
  // connect failed while keys were typed for its shell, and those still coming go nowhere either
  // (`lastKeyAt`: when the last of them came). `typed` holds strings and, for a paste,
  // {text, ready} until the clipboard answers.
  const capture = { connect: 0, session: null, listening: false, rest: false, lastKeyAt: 0, typed: [] };
  let connects = 0;
  let restHintTimer = 0;

  const partSize = (t) => (typeof t === "string" ? t.length : t.text.length);
  const typeAheadSize = (list) => list.reduce((n, t) => n + partSize(t), 0);
  const reading = (list) => list.filter((t) => typeof t !== "string" && !t.done).length;

  // Appends typed `data` to `list` (a capture's or a terminal's), within the bound.
  function keep(list, data) {
    if (typeAheadSize(list) + data.length <= TYPE_AHEAD_MAX) list.push(data);
  }

  // The text of `list` once every paste in it has been read.
  const join = (list) => list.map((t) => (typeof t === "string" ? t : t.text)).join("");

  // The first `room` UTF-16 units of `text`, never half a character.
  function head(text, room) {
    let out = "";
    for (const ch of text) {
      if (out.length + ch.length > room) break;
      out += ch;
    }
    return out;
  }

  // A paste kept in its place among the keys: the clipboard's text as the open terminal pastes it
  // (line breaks sent as Enter), however late the clipboard answers.
  function keepPaste(list, read) {
    if (reading(list) >= MAX_READING) return;
    const part = { text: "", done: false, ready: null };
    part.ready = Promise.resolve()
      .then(read)
      .then((text) => {
        const room = Math.max(0, TYPE_AHEAD_MAX - typeAheadSize(list));
        part.text = head(String(text || "").replace(/\r?\n/g, "\r"), room);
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

  // What the connect form shows while keys are kept: where they go and the way out.
  function showHint(text) {
    const hint = $("connectKeysHint");
    if (!hint) return;
    if (hint.textContent !== text) hint.textContent = text;
    P.setHidden(hint, !text);
  }

  // The hint goes with the pause; the next key, seeing the pause, ends the dropping itself.
  function hideHintAfterPause() {
    clearTimeout(restHintTimer);
    restHintTimer = setTimeout(() => {
      if (capture.rest) showHint("");
    }, REST_GAP_MS);
  }

  function drop() {
    clearTimeout(restHintTimer);
    capture.connect = 0;
    capture.session = null;
    capture.listening = false;
    capture.rest = false;
    capture.typed = [];
    showHint("");
  }

  function onKey(e) {
    if (!capture.listening) return;
    // A pause after a failed connect: the person has seen it, and this key is theirs for the page.
    if (capture.rest && e.timeStamp - capture.lastKeyAt > REST_GAP_MS) drop();
    if (!capture.listening) return;
    // The way out of the picture and the terminal stays what it is.
    if (e.key === "Home" && e.ctrlKey && e.altKey && !e.metaKey) return;
    const own = capture.rest ? null : terminalOwnKey(e);
    // The system's own shortcuts too, but for the paste key of a Mac.
    if (e.metaKey && own !== "paste") return;
    e.preventDefault();
    e.stopPropagation();
    if (e.key === "Escape" && !e.ctrlKey && !e.altKey && !e.shiftKey) {
      // The keyboard back to the page; the connect goes on, its shell gets nothing kept.
      if (capture.rest) {
        drop();
        return;
      }
      capture.listening = false;
      capture.typed = [];
      showHint("已停止为远端终端保留按键 · 连接仍在进行，此后的按键照常输入");
      return;
    }
    if (capture.rest) {
      capture.lastKeyAt = e.timeStamp;
      hideHintAfterPause();
      return;
    }
    // A composing input method gives no key to keep until it commits: none is kept.
    if (e.isComposing) return;
    if (own === "paste") {
      keepPaste(capture.typed, () => navigator.clipboard.readText());
      return;
    }
    if (own) return;
    const bytes = terminalBytesOfKey(e);
    if (bytes) keep(capture.typed, bytes);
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

  // A pointer press: the person went elsewhere; keys typed next go where they point. What they
  // typed before still belongs to the connect.
  function onPointer() {
    if (!capture.listening) return;
    capture.listening = false;
    if (capture.rest) drop();
    else showHint("");
  }

  // A connect begins: whatever an earlier one kept is dropped; with `keep` (a terminal connect)
  // keys are kept for this one. The connect's token.
  function begin(keepKeys) {
    drop();
    connects += 1;
    if (keepKeys) {
      capture.connect = connects;
      capture.listening = true;
      showHint("正在连接 · 此时键入的内容将在远端终端打开后送达 · 按 Esc 交还键盘");
    }
    return connects;
  }

  // The connect `token` has its session: the terminal of that session alone may take the keys.
  function handOver(token, sessionId) {
    if (token !== capture.connect || !capture.connect) return;
    capture.session = sessionId;
    capture.listening = false;
    showHint("");
  }

  // The connect `token` is over; what its terminal did not take goes nowhere. When it `failed`
  // while keys were kept, the keys that keep coming without a pause were typed for its shell too:
  // they go nowhere, so none lands in the form, where an Enter would send it again with the same
  // secret. A pause, Escape or a pointer press gives the keyboard back.
  function end(token, failed) {
    if (token !== capture.connect || !capture.connect) return;
    const typing = failed && capture.listening;
    drop();
    if (typing) {
      capture.listening = true;
      capture.rest = true;
      capture.lastKeyAt = performance.now();
      showHint("连接未成功 · 接着键入的内容不会送往任何地方（停顿片刻或按 Esc 后恢复输入）");
      hideHintAfterPause();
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
  window.addEventListener("pointerdown", onPointer, true);

  window.TarnwickTypeAhead = Object.freeze({ TYPE_AHEAD_MAX, keep, keepPaste, join, take, drop, dropUnlessFor });
  P.registerScreens({ beginConnectCapture: begin, connectCaptureFor: handOver, endConnectCapture: end });
})();
