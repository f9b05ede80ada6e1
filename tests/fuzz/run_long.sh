#!/usr/bin/env bash
# Runs every fuzz harness for a long time, in parallel, and prints the
# executions each made and any crash it found.
#   tests/fuzz/run_long.sh [seconds per harness, default 900] [harness...]
# Builds the fuzz preset first. New inputs go to build/fuzz/long/<harness>/
# (the seed corpus in tests/fuzz/corpus is read, never written); crash
# inputs to build/fuzz/long/<harness>-crash-*. Each crash must become a
# regression test of the normal build.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-900}
shift || true

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz >/dev/null
bin=build/fuzz/tests/fuzz
out=build/fuzz/long
mkdir -p "$out"

harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  for exe in "$bin"/fuzz_*; do harnesses+=("$(basename "$exe" | sed 's/^fuzz_//')"); done
fi

pids=()
for h in "${harnesses[@]}"; do
  mkdir -p "$out/$h"
