#!/bin/sh
# Runs a benchmark program whose bound is forced out of reach and passes only when the program
# ends with status 1 and names the missed bound: a missed bound must fail a benchmark run.
#   expect_missed_bound.sh PATTERN PROGRAM [ARGS...]
pattern=$1
shift
out=$("$@" 2>&1)
status=$?
printf '%s\n' "$out"
if [ "$status" -ne 1 ]; then
  echo "expected status 1 from a missed bound, got $status" >&2
  exit 1
fi
if ! printf '%s\n' "$out" | grep -q -- "$pattern"; then
  echo "the run did not name the missed bound ($pattern)" >&2
  exit 1
fi
