#!/usr/bin/env bash
# Figures for the sync tool, printed, never asserted:
#  1. copying N small keys (default 1,000,000) from one source shard, against `redis-cli --pipe`
#     loading the same keys into the same target from a prepared protocol file;
#  2. the tool's peak resident memory while it copies a large snapshot (default 2 GiB of
#     uncompressed 4 KiB values).
# Usage: benchmarks/quorel_copy.sh [small-keys] [large-snapshot-MiB]   (needs build/quorel)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
keys=${1:-1000000}
big_mib=${2:-2048}
quorel=$root/build/quorel
[ -x "$quorel" ] || { echo "build first: scripts/build.sh" >&2; exit 1; }

work=$(mktemp -d /tmp/quorel-bench-XXXXXX)
pids=()
tool=""
cleanup() {
  set +e
  [ -n "$tool" ] && kill "$tool" 2>/dev/null
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
  local p
  for _ in $(seq 1 500); do
    p=$(( 20000 + RANDOM % 20000 ))
    port_free "$p" && { echo "$p"; return; }
  done
  return 1
}
start_redis() {  # port words...
  local port=$1; shift
  mkdir -p "$work/$port"
  redis-server --port "$port" --bind 127.0.0.1 --dir "$work/$port" --save "" --appendonly no \
    --daemonize no --logfile "$work/$port/redis.log" "$@" &
  pids+=($!)
  until redis-cli -p "$port" ping 2>/dev/null | grep -q PONG; do sleep 0.1; done
}
now() { date +%s.%N; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a - b }'; }

# Runs the tool until its marker; prints "<wall seconds> <peak RSS kB>".
copy_once() {  # source-port target-port
  : >"$work/tool.log"
  local start end
  start=$(now)
  "$quorel" sync --from="127.0.0.1:$1" --target="127.0.0.1:$2" 2>"$work/tool.log" &
  tool=$!
  until grep -q "sync rdb done" "$work/tool.log"; do
    if ! kill -0 "$tool" 2>/dev/null; then cat "$work/tool.log" >&2; exit 1; fi
    sleep 0.05
  done
  end=$(now)
  local hwm
  hwm=$(awk '/VmHWM/{print $2}' "/proc/$tool/status")
  kill "$tool"; wait "$tool" 2>/dev/null || true; tool=""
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
