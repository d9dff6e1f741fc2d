#!/usr/bin/env bash
# Runs every fuzz target of the fuzz build for a bounded time each, on a
# scratch copy of its committed seed corpus (the committed corpus stays as
# it is), and prints the executions and coverage each reached.  A difference
# from the reference aborts the target, which fails this script; the input
# that found it is left in build/fuzz/artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-25}"
build=build/fuzz/fuzz
artifacts=build/fuzz/artifacts
mkdir -p "$artifacts"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

targets=("$build"/fuzz_*)
[ -x "${targets[0]}" ] || { echo "run-fuzzers: no fuzz target in $build" >&2; exit 1; }
for target in "${targets[@]}"; do
  name="$(basename "$target")"
  mkdir -p "$scratch/$name"
  cp fuzz/corpus/"$name"/* "$scratch/$name/"
  log="$scratch/$name.log"
  if ! "$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$artifacts/$name-" "$scratch/$name" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "run-fuzzers: $name found a fault; input in $artifacts" >&2
    exit 1
  fi
  done_line="$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1)"
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
  cov="$(sed -E -n 's/.* cov: ([0-9]+).*/\1/p' <<<"$done_line")"
  ft="$(sed -E -n 's/.* ft: ([0-9]+).*/\1/p' <<<"$done_line")"
  echo "fuzz: $name: $runs executions in ${seconds} s, cov: $cov ft: $ft, no difference"
done
