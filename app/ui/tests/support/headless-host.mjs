// `tarnwick-cli serve-headless` as the host of the page's real-engine tests, run as an ordinary user
// (nobody when the tests run as root), which a test may hold (SIGSTOP) and let go, and a loopback
// UDP relay in front of one that holds its packets back until the test lets them through: a host
// slow to answer.
import { spawn } from "node:child_process";
import { chmodSync, existsSync, mkdirSync } from "node:fs";
import { createSocket } from "node:dgram";
import { join } from "node:path";
import { BUILD_DIR } from "./browser.mjs";
import { waitUntil } from "./stub-page.mjs";

export const CLI = join(BUILD_DIR, "cli/tarnwick-cli");
export const headlessHostMissing = () => (!existsSync(CLI) ? CLI + " is missing (build it first)" : !existsSync("/bin/bash") ? "no /bin/bash" : null);
const asRoot = process.getuid && process.getuid() === 0;

// A headless host of its own in direct-only mode on a free port, its HOME `dir`/`name` (made
// writable for its user); resolves to its report (the pretty-printed JSON document it writes once
// it serves), its HOME, `stop()`, and `pause()` and `resume()`.
export async function startHeadlessHost(dir, name) {
  const home = join(dir, name);
  mkdirSync(home, { mode: 0o777 });
  chmodSync(home, 0o777);
  const child = spawn(CLI, ["serve-headless", "--data-dir", join(home, "data"), "--listen-port", "0", "--hub-mode", "direct", "--json"], {
    stdio: ["ignore", "pipe", "pipe"],
    env: { PATH: process.env.PATH, HOME: home, SHELL: "/bin/bash", LANG: "C.UTF-8" },
    ...(asRoot ? { uid: 65534, gid: 65534 } : {}),
  });
  const exited = new Promise((r) => child.on("exit", r));
  let out = "";
  let err = "";
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (err = (err + d).slice(-4000)));
  const stop = async () => {
    if (child.exitCode === null) {
      child.kill("SIGTERM");
      child.kill("SIGCONT");
    }
    await exited;
  };
  try {
    await waitUntil(() => /\n}\s*$/.test(out) || child.exitCode !== null, "the headless host's report", 60000);
    const report = JSON.parse(out);
    // Held with SIGSTOP and let go with SIGCONT: a host slow to answer, whole.
    const pause = () => child.exitCode === null && child.kill("SIGSTOP");
    const resume = () => child.exitCode === null && child.kill("SIGCONT");
    return { report, home, stop, pause, resume };
  } catch (e) {
    await stop();
    throw new Error(e.message + "; its output: " + out + err);
  }
}

// A UDP relay on loopback to `port`: what the viewer sends waits (at most `max` datagrams) while
// it is held, and goes on, in order, once `release()` is called; the answers come straight back.
// One viewer at a time.
export async function holdingRelay(port, max = 256) {
  const front = createSocket("udp4");
  const back = createSocket("udp4");
  let viewer = null;
  let held = true;
  const queue = [];
  front.on("message", (msg, from) => {
    viewer = from;
    if (held) {
      if (queue.length < max) queue.push(msg);
    } else {
      back.send(msg, port, "127.0.0.1");
    }
  });
  back.on("message", (msg) => {
    if (viewer) front.send(msg, viewer.port, viewer.address);
  });
  await Promise.all([new Promise((r) => front.bind(0, "127.0.0.1", r)), new Promise((r) => back.bind(0, "127.0.0.1", r))]);
  return {
    port: front.address().port,
    hold() {
      held = true;
    },
    release() {
      held = false;
      for (const msg of queue.splice(0)) back.send(msg, port, "127.0.0.1");
    },
    close() {
      front.close();
      back.close();
    },
  };
}
