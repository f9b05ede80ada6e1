#!/usr/bin/env bash
# Runs every fuzz harness for a long time, in parallel, and prints the
# executions each made and any crash it found.
#   tests/fuzz/run_long.sh [seconds per harness, default 900] [harness...]
# OUT=<dir> puts corpora, logs and crash inputs there (default build/fuzz/long).
# FORK=<n> runs n fuzzing processes per harness (libFuzzer's fork mode);
# the executions reported are those of all of them.
# Builds the fuzz preset first. New inputs go to <dir>/<harness>/
# (the seed corpus in tests/fuzz/corpus is read, never written); crash
# inputs to <dir>/<harness>-crash-*. Each crash must become a
# regression test of the normal build.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-900}
shift || true

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz >/dev/null
bin=build/fuzz/tests/fuzz
out=${OUT:-build/fuzz/long}
mkdir -p "$out"

harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  for exe in "$bin"/fuzz_*; do harnesses+=("$(basename "$exe" | sed 's/^fuzz_//')"); done
fi

pids=()
for h in "${harnesses[@]}"; do
  mkdir -p "$out/$h"
  fork=()
  [ "${FORK:-1}" -gt 1 ] && fork=(-fork="$FORK" -ignore_crashes=0)
  "$bin/fuzz_$h" "${fork[@]}" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$out/$h-" "$out/$h" "tests/fuzz/corpus/$h" >"$out/$h.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || status=1
done

# A harness stops at its first crash; its input is kept as an artifact.
printf '%-16s %14s %8s  %s\n' harness executions crashes result
for h in "${harnesses[@]}"; do
  if [ "${FORK:-1}" -gt 1 ]; then
    # The fork-mode parent counts every job's executions on its status lines.
    runs=$(grep -a -o '^#[0-9]*:' "$out/$h.log" | tr -d '#:' | tail -1)
  else
    runs=$(grep -a -o 'stat::number_of_executed_units: *[0-9]*' "$out/$h.log" | grep -o '[0-9]*$' | tail -1)
  fi
  crashes=$(find "$out" -maxdepth 1 \( -name "$h-crash-*" -o -name "$h-leak-*" -o -name "$h-timeout-*" \) | wc -l)
  result=ok
  grep -a -q 'ERROR: libFuzzer\|SUMMARY: \|invariant failed' "$out/$h.log" && result="FAILED (see $out/$h.log)"
  printf '%-16s %14s %8s  %s\n' "$h" "${runs:-?}" "$crashes" "$result"
done
exit $status
