// Starts tarnwick-app-devshell from the build tree and reads its ready line.
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { BUILD_DIR } from "./browser.mjs";

export const DEVSHELL = join(BUILD_DIR, "app/devshell/tarnwick-app-devshell");

// `opener`: the program the application runs to open links and folders (tests pass a recording
// fake; never the system's).
// `updateUrl`: the update feed (a loopback server of the test; by default a closed port); `env`:
// more variables (a TMPDIR of the test's own keeps downloaded updates apart).
// `liveSystem`: the application's headless test mode off (start at login and the capability probe
// act on the HOME and XDG folders `env` names).
export async function startDevshell({ assetsOnly = false, opener = "/bin/false", updateUrl = "http://127.0.0.1:9/feed.json", env = {}, liveSystem = false } = {}) {
  if (!existsSync(DEVSHELL)) {
    throw new Error(`${DEVSHELL} is missing: build it first (TW_BUILD_DIR names the build folder)`);
  }
  const args = assetsOnly ? ["--assets-only"] : ["--test-control", "--opener", opener];
  if (liveSystem) args.push("--live-system");
  const child = spawn(DEVSHELL, args, {
    stdio: ["pipe", "pipe", "pipe"],
    env: {
      ...process.env,
      // Nothing of the engine's may reach outside the machine.
      TARNWICK_UPDATE_URL: updateUrl,
      DISPLAY: "",
      ...env,
    },
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const ready = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("devshell did not start:\n" + stderr)), 30000);
    const lines = createInterface({ input: child.stdout });
    lines.on("line", (line) => {
      if (!line.startsWith("{")) return;
      clearTimeout(timer);
      resolve(JSON.parse(line));
    });
    child.on("exit", (code) => reject(new Error(`devshell exited with ${code}:\n${stderr}`)));
  });
  const url = new URL(ready.url);
  const exited = new Promise((resolve) => child.on("exit", resolve));
  return {
    url: ready.url,
    origin: url.origin,
    ws: ready.ws,
    deviceId: ready.device_id,
    // An event through the application handle, as a command would emit it.
    emit(event, payload) {
      child.stdin.write(`emit ${event} ${JSON.stringify(payload)}\n`);
    },
    async stop() {
      child.stdin.end();
      child.kill("SIGTERM");
      await exited;
    },
    // Only the signal (standard input stays open, so the test control does not stop it): resolves
    // to the exit code, or the signal's name when it died of one.
    kill(signal = "SIGTERM") {
      const ended = new Promise((resolve) => {
        if (child.exitCode !== null || child.signalCode !== null) resolve(child.exitCode ?? child.signalCode);
        else child.once("exit", (code, sig) => resolve(code ?? sig));
      });
      child.kill(signal);
      return ended;
    },
    stderr: () => stderr,
  };
}
