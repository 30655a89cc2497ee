#!/usr/bin/env bash
# Figures for the sync tool, printed, never asserted:
#  1. copying N small keys (default 1,000,000) from one source shard, against `redis-cli --pipe`
#     loading the same keys into the same target from a prepared protocol file;
#  2. the tool's peak resident memory while it copies a large snapshot (default 2 GiB of
#     uncompressed 4 KiB values).
# Usage: benchmarks/quorel_copy.sh [small-keys] [large-snapshot-MiB]   (needs build/quorel)
set -euo pipefail
cd "$(dirname "$0")/.."
keys=${1:-1000000}
big_mib=${2:-2048}
bench_name=quorel-bench
. benchmarks/lib.sh

# Runs the tool until its marker; prints "<wall seconds> <peak RSS kB>".
copy_once() {  # source-port target-port
  local start end
  start=$(now)
  start_tool_until_marker "$1" "$2"
  end=$(now)
  local hwm
  hwm=$(awk '/VmHWM/{print $2}' "/proc/$tool/status")
  stop_tool
  echo "$(minus "$end" "$start") $hwm"
}

src=$(free_port); start_redis "$src" --repl-diskless-sync-delay 0 --enable-debug-command local
dst=$(free_port); start_redis "$dst"

echo "== $keys small keys from one source shard"
awk -v n="$keys" 'BEGIN { for (i = 1; i <= n; i++) {
  k = "key:" i; v = "value-" i
  printf "*3\r\n$3\r\nSET\r\n$%d\r\n%s\r\n$%d\r\n%s\r\n", length(k), k, length(v), v } }' \
  >"$work/keys.resp"
redis-cli -p "$src" --pipe <"$work/keys.resp" >/dev/null
redis-cli -p "$dst" flushall >/dev/null
start=$(now)
redis-cli -p "$dst" --pipe <"$work/keys.resp" >/dev/null
pipe_s=$(minus "$(now)" "$start")
echo "redis-cli --pipe: $(redis-cli -p "$dst" dbsize) keys in ${pipe_s} s"
redis-cli -p "$dst" flushall >/dev/null
read -r tool_s tool_kb < <(copy_once "$src" "$dst")
echo "quorel sync:      $(redis-cli -p "$dst" dbsize) keys in ${tool_s} s (start to \"sync rdb done\"), peak RSS $((tool_kb / 1024)) MB"
grep -o "sync rdb done.*" "$work/tool.log"
echo "ratio quorel / redis-cli --pipe: $(awk -v a="$tool_s" -v b="$pipe_s" 'BEGIN { printf "%.2f", a / b }')"

echo "== large snapshot: ${big_mib} MiB of 4 KiB values, uncompressed"
redis-cli -p "$src" flushall >/dev/null
redis-cli -p "$dst" flushall >/dev/null
redis-cli -p "$src" config set rdbcompression no >/dev/null
redis-cli -p "$src" debug populate $((big_mib * 256)) big 4096 >/dev/null
read -r big_s big_kb < <(copy_once "$src" "$dst")
echo "quorel sync: $(redis-cli -p "$dst" dbsize) keys in ${big_s} s, peak RSS $((big_kb / 1024)) MB"
grep -o "sync rdb done.*" "$work/tool.log"
