// Ctrl-C in a flood of `yes` in the page's terminal: the time from the key to the prompt shown
// again, over QUIC (a direct connection to tarnwick-test-host) and over the TCP-443 multiplexer
// (the host's code claimed at a local test hub that drops UDP, so the session takes its TCP
// relay), each run on a fresh host and page. Prints every time, the median and the maximum per
// transport, and the TCP-443 maximum over the QUIC one (goal: the maximum within 1 s in Release).
// Bound (a miss fails the run): each transport's maximum within 1 s; in the brief CI run (a Debug
// build on a busy machine, where it took up to 2.9 s) within 10 s, a flood that does stop.
//   TW_BUILD_DIR=build-release node bench/page_terminal_ctrlc_bench.mjs [runs]
import { launchBrowser } from "../app/ui/tests/support/browser.mjs";
import { atMost, limitFor, reportBounds } from "./bounds.mjs";
import { startDevshell } from "../app/ui/tests/support/devshell.mjs";
import { ctrlCInAFlood, startTcpOnlyHub, terminalOnFreshHost, testHubMissing }
  from "../app/ui/tests/support/terminal-page.mjs";
import { testHostMissing } from "../app/ui/tests/support/test-host.mjs";

const RUNS = Math.max(1, Number(process.argv[2]) || 10);
const missing = testHostMissing() || testHubMissing();
if (missing) {
  console.log("skipped: " + missing);
  process.exit(0);
}

const [browser, shell, hub] = await Promise.all([launchBrowser(), startDevshell(), startTcpOnlyHub()]);
const results = {};
try {
  for (const transport of [{ name: "QUIC", viaHub: false }, { name: "TCP-443", viaHub: true }]) {
    const times = [];
    for (let run = 0; run < RUNS; run++) {
      const p = await terminalOnFreshHost(browser, shell, transport.viaHub ? hub : null);
      try {
        if (transport.viaHub && p.path !== "relay_tcp443") throw new Error("the session took " + p.path);
        const { took, behind } = await ctrlCInAFlood(p.page);
        times.push(took);
        console.log(`${transport.name} run ${run + 1}: ${Math.round(took)} ms (${behind} bytes after the key, path ${p.path})`);
        await p.page.evaluate(() => KeloIPC.disconnectSessions(null)).catch(() => {});
        await p.close();
      } finally {
        await p.host.stop();
      }
    }
    const sorted = [...times].sort((a, b) => a - b);
    results[transport.name] = { median: sorted[Math.floor(sorted.length / 2)], max: sorted.at(-1) };
    console.log(`${transport.name}: median ${Math.round(results[transport.name].median)} ms, max ${Math.round(results[transport.name].max)} ms over ${RUNS} runs`);
  }
  console.log(`TCP-443 max / QUIC max: ${(results["TCP-443"].max / results.QUIC.max).toFixed(2)}`);
  for (const name of ["QUIC", "TCP-443"]) atMost(`${name} max ms`, results[name].max, limitFor(1000, 10000));
} finally {
  await Promise.all([browser.close(), shell.stop(), hub.stop()]);
}
reportBounds();
