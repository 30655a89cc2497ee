#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cpp) with clang into build-fuzz/ and runs each for
# SECONDS (20) on a copy of its seed corpus, made in fuzz/corpus-work/ so that the committed
# corpus does not grow. A crash, leak or time-out keeps its input in fuzz/corpus-work/crashes/,
# shows the sanitizer's report and fails the run.
# Usage: scripts/fuzz.sh [seconds] [target...]   e.g. scripts/fuzz.sh 600 rdb_fuzz
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift || true

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DSHARDHERD_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz --target fuzz -j"$(nproc)" >build-fuzz/build.log 2>&1 ||
  { tail -n 40 build-fuzz/build.log >&2; exit 1; }

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

work=fuzz/corpus-work
mkdir -p "$work/crashes"
failed=()
for t in "${targets[@]}"; do
  name=${t%_fuzz}
  rm -rf "${work:?}/$name"
  mkdir -p "$work/$name"
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/$name/"
  log=$work/$t.log
  # Parsers log every bad line to fd 2: -close_fd_mask=2 keeps that out, and a crash is shown
  # again below by re-running its input with fd 2 open.
  status=0
  "build-fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=2 \
    -print_final_stats=1 -artifact_prefix="$work/crashes/$t-" "$work/$name" >"$log" 2>&1 ||
    status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if [ "$status" -ne 0 ]; then
    failed+=("$t")
    echo "fuzz: $t FAILED after ${runs:-?} runs (status $status); log: $log" >&2
    tail -n 20 "$log" >&2
    for input in "$work/crashes/$t-"*; do
      [ -f "$input" ] || continue
      echo "fuzz: $t on $input:" >&2
      "build-fuzz/$t" "$input" 2>&1 | grep -v '^[0-9]\{4\}/[0-9][0-9]/[0-9][0-9] ' | tail -n 40 >&2 ||
        true
    done
  else
    echo "fuzz: $t ${seconds}s ${runs:-?} runs, no crash"
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: ${#failed[@]} target(s) failed: ${failed[*]}" >&2
  exit 1
fi
