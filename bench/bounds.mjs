// The bounds a page benchmark states, checked as in bench/bounds.hpp: a missed one is printed and
// the process ends with status 1 once the benchmark is done. In the brief CI run (TW_BENCH_QUICK)
// a bound the loaded machine cannot keep has a looser limit of its own, what that run guarantees.
// TW_BENCH_BOUND_SCALE (default 1) multiplies every upper limit and divides every lower one.
export const QUICK = !!process.env.TW_BENCH_QUICK && process.env.TW_BENCH_QUICK !== "0";

const scaleText = process.env.TW_BENCH_BOUND_SCALE;
const SCALE = scaleText && Number(scaleText) >= 0 ? Number(scaleText) : 1;
const missed = [];

// The limit of this run: `quick` in the brief CI run, `full` otherwise.
export const limitFor = (full, quick) => (QUICK ? quick : full);

export function atMost(name, value, limit) {
  const scaled = limit * SCALE;
  if (!(value <= scaled)) missed.push(`${name} = ${value.toFixed(3)}, at most ${scaled.toFixed(3)}`);
}

export function atLeast(name, value, limit) {
  const scaled = SCALE > 0 ? limit / SCALE : Infinity;
  if (!(value >= scaled)) missed.push(`${name} = ${value.toFixed(3)}, at least ${scaled.toFixed(3)}`);
}

// Prints what was missed and sets the exit status; true when every bound held.
export function reportBounds() {
  if (missed.length === 0) return true;
  console.error(`${missed.length} bound(s) missed:`);
  for (const m of missed) console.error("  " + m);
  process.exitCode = 1;
  return false;
}
