#!/usr/bin/env bash
# The target's CPU seconds (utime + stime of its redis-server, from /proc/<pid>/stat) for the
# same data loaded by `redis-cli --pipe` and copied by the sync tool, printed side by side,
# never asserted:
#  1. N small strings (default 1,000,000), SET through the pipe;
#  2. M MiB of 4 KiB strings (default 512), SET through the pipe;
#  3. H hashes of 50 fields (default 100,000), HSET through the pipe.
# QUOREL=<path> picks the tool (default build/quorel); QUOREL_BEFORE=<path to another build>
# adds a column for it (e.g. one that sent every key as RESTORE). Each figure is the least of
# RUNS runs (default 3). COUNT=instructions runs each target under callgrind and prints the
# instructions it ran instead (millions): slower, but the same figure however busy the machine.
# Usage: benchmarks/quorel_target_cpu.sh [small-strings] [big-MiB] [hashes]  (needs build/quorel)
set -euo pipefail
cd "$(dirname "$0")/.."
small=${1:-1000000}
big_mib=${2:-512}
hashes=${3:-100000}
before=${QUOREL_BEFORE:-}
runs=${RUNS:-3}
bench_name=quorel-cpu
. benchmarks/lib.sh
ticks=$(getconf CLK_TCK)
count=${COUNT:-seconds}
unit=s
[ "$count" = instructions ] && unit=M
cpu_of() {  # pid -> CPU seconds so far
  awk -v t="$ticks" '{ sub(/^.*\) /, ""); printf "%.2f", ($12 + $13) / t }' "/proc/$1/stat"
}
# The target's work from begin_count to end_count: CPU seconds, or instructions under callgrind.
begin_count() {
  if [ "$count" = instructions ]; then
    callgrind_control -z "$dst_pid" >/dev/null
  else
    counted_from=$(cpu_of "$dst_pid")
  fi
}
end_count() {  # sets took
  if [ "$count" = instructions ]; then
    callgrind_control -d "$dst_pid" >/dev/null
    local dump
    dump=$(ls -t "$work"/cg."$dst_pid".* | head -n 1)
    took=$(awk '/^summary:/ { printf "%.1f", $2 / 1e6 }' "$dump")
  else
    took=$(minus "$(cpu_of "$dst_pid")" "$counted_from")
  fi
}
if [ "$count" = instructions ]; then
  printf '#!/bin/sh\nexec valgrind -q --tool=callgrind --callgrind-out-file=%s/cg.%%p redis-server "$@"\n' \
    "$work" >"$work/redis-under-callgrind"
  chmod +x "$work/redis-under-callgrind"
fi
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

src=$(free_port); start_redis "$src" --repl-diskless-sync-delay 0 --rdbcompression no

# Every figure is taken on a target of its own (fresh_target): one that held data before reuses
# memory its allocator kept, or not, as time passes, and page faults then blur the comparison.
[ "$count" = instructions ] && redis_server=$work/redis-under-callgrind

# Sets took to the target's work (begin_count) for `redis-cli --pipe` of a protocol file into an
# empty target.
took=""
pipe_cpu() {  # file
  fresh_target
  begin_count
  redis-cli -p "$dst" --pipe <"$1" >/dev/null
  end_count
}

# Sets took to the target's work for one copy by the given tool into an empty target,
# until its marker.
tool_cpu() {  # quorel-binary
  fresh_target
  local ours=$quorel
  begin_count
  quorel=$1
  start_tool_until_marker "$src" "$dst"
  quorel=$ours
  end_count
  stop_tool
  grep -o "sync rdb done.*" "$work/tool.log" >&2
}

header() {
  if [ -n "$before" ]; then
    printf "%-34s %10s %10s %8s %10s %8s\n" "data" "pipe $unit" "quorel $unit" "ratio" \
      "before $unit" "ratio"
  else
    printf "%-34s %10s %10s %8s\n" "data" "pipe $unit" "quorel $unit" "ratio"
  fi
}
least() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }
row() {  # label protocol-file
  redis-cli -p "$src" flushall >/dev/null
  redis-cli -p "$src" --pipe <"$2" >/dev/null
  local p="" q="" b="" i
  # The least of a few runs in turn: other work on the machine only ever adds to a figure.
  for i in $(seq 1 "$runs"); do
    pipe_cpu "$2"; p=$(least "$p" "$took")
    tool_cpu "$quorel"; q=$(least "$q" "$took")
    if [ -n "$before" ]; then tool_cpu "$before"; b=$(least "$b" "$took"); fi
  done
  if [ -n "$before" ]; then
    printf "%-34s %10s %10s %8s %10s %8s\n" "$1" "$p" "$q" "$(ratio "$q" "$p")" "$b" \
      "$(ratio "$b" "$p")"
  else
    printf "%-34s %10s %10s %8s\n" "$1" "$p" "$q" "$(ratio "$q" "$p")"
  fi
  rm -f "$2"
}

awk -v n="$small" 'BEGIN { for (i = 1; i <= n; i++) {
  k = "key:" i; v = "value-" i
  printf "*3\r\n$3\r\nSET\r\n$%d\r\n%s\r\n$%d\r\n%s\r\n", length(k), k, length(v), v } }' \
  >"$work/small.resp"
big_keys=$((big_mib * 256))
awk -v n="$big_keys" 'BEGIN { pad = sprintf("%4080s", ""); gsub(/ /, "x", pad)
  for (i = 1; i <= n; i++) {
    k = "big:" i; v = sprintf("%016d", i) pad
    printf "*3\r\n$3\r\nSET\r\n$%d\r\n%s\r\n$%d\r\n%s\r\n", length(k), k, length(v), v } }' \
  >"$work/big.resp"
awk -v n="$hashes" 'BEGIN { for (i = 1; i <= n; i++) {
  k = "hash:" i
  printf "*102\r\n$4\r\nHSET\r\n$%d\r\n%s\r\n", length(k), k
  for (f = 1; f <= 50; f++) {
    fn = "field-" f; v = "value-" i "-" f
    printf "$%d\r\n%s\r\n$%d\r\n%s\r\n", length(fn), fn, length(v), v } } }' \
  >"$work/hashes.resp"

if [ "$count" = instructions ]; then
  echo "== target instructions (millions) for the same data (sync rdb done lines on stderr)"
else
  echo "== target CPU seconds for the same data (sync rdb done lines on stderr)"
fi
header
row "$small small strings" "$work/small.resp"
row "$big_mib MiB of 4 KiB strings" "$work/big.resp"
row "$hashes hashes of 50 fields" "$work/hashes.resp"
