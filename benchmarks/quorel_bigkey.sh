#!/usr/bin/env bash
# Figures for single very large keys, printed side by side, never asserted: one list of
# LIST MiB (default 2048, elements of 1 KiB), one string of STRING MiB (default 1024), and the
# list's bytes again as ordinary keys of 1 KiB, each copied by the sync tool into an empty
# target. Per row: the tool's peak resident memory (VmHWM), the time from start to its
# "sync rdb done" line, the byte rate, and the target's longest single command during the copy
# (LATENCY LATEST, commands of 1 ms and more; "<1" when none took that long).
# A string longer than the target's proto-max-bulk-len cannot exist there, so both servers run
# with it at 2gb; the tool is given --bigkeysize=$BIGKEYSIZE (default 512mb, what it takes by
# default from a target with default settings).
# Usage: benchmarks/quorel_bigkey.sh [list-MiB] [string-MiB]   (needs build/quorel)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
list_mib=${1:-2048}
string_mib=${2:-1024}
quorel=${QUOREL:-$root/build/quorel}
bigkeysize=${BIGKEYSIZE:-512mb}
[ -x "$quorel" ] || { echo "build first: scripts/build.sh" >&2; exit 1; }

work=$(mktemp -d /tmp/quorel-bigkey-XXXXXX)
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
    --daemonize no --logfile "$work/$port/redis.log" --proto-max-bulk-len 2gb "$@" &
  pids+=($!)
  until redis-cli -p "$port" ping 2>/dev/null | grep -q PONG; do sleep 0.1; done
}
now() { date +%s.%N; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", a - b }'; }

src=$(free_port)
start_redis "$src" --repl-diskless-sync-delay 0 --rdbcompression no --enable-debug-command local
dst=$(free_port)
start_redis "$dst" --latency-monitor-threshold 1

# The longest "command" or "fast-command" latency the target recorded, in ms.
longest_command() {
  redis-cli -p "$dst" latency latest | paste - - - - |
    awk '$1 == "command" || $1 == "fast-command" { if ($4 > m) m = $4 }
         END { if (m == "") print "<1"; else print m }'
}

printf "%-36s %12s %10s %10s %16s\n" "copy" "peak RSS MB" "time s" "MiB/s" "longest cmd ms"
row() {  # label MiB
  redis-cli -p "$dst" flushall >/dev/null
  redis-cli -p "$dst" latency reset >/dev/null
  : >"$work/tool.log"
  local start end hwm
  start=$(now)
  "$quorel" sync --from="127.0.0.1:$src" --target="127.0.0.1:$dst" --bigkeysize="$bigkeysize" \
    2>"$work/tool.log" &
  tool=$!
  until grep -q "sync rdb done" "$work/tool.log"; do
    if ! kill -0 "$tool" 2>/dev/null; then cat "$work/tool.log" >&2; exit 1; fi
    sleep 0.1
  done
  end=$(now)
  hwm=$(awk '/VmHWM/{print $2}' "/proc/$tool/status")
  kill "$tool"; wait "$tool" 2>/dev/null || true; tool=""
  local secs
  secs=$(minus "$end" "$start")
  printf "%-36s %12d %10s %10s %16s\n" "$1" $((hwm / 1024)) "$secs" \
    "$(awk -v m="$2" -v s="$secs" 'BEGIN { printf "%.1f", m / s }')" "$(longest_command)"
  grep -o "sync rdb done.*" "$work/tool.log" >&2
  grep -o "key \"[^\"]*\": value larger.*" "$work/tool.log" >&2 || true
  redis-cli -p "$dst" flushall >/dev/null
}

redis-cli -p "$src" eval "
  local pad = string.rep('x', 1016)
  for i = 1, tonumber(ARGV[1]) do
    redis.call('RPUSH', KEYS[1], string.format('%08d', i) .. pad)
  end" 1 biglist $((list_mib * 1024)) >/dev/null
row "one list of $list_mib MiB" "$list_mib"
redis-cli -p "$src" flushall >/dev/null

redis-cli -p "$src" eval "
  local piece = string.rep('y', 1048576)
  for i = 1, tonumber(ARGV[1]) do redis.call('APPEND', KEYS[1], piece) end" \
  1 bigstring "$string_mib" >/dev/null
row "one string of $string_mib MiB" "$string_mib"
redis-cli -p "$src" flushall >/dev/null

redis-cli -p "$src" debug populate $((list_mib * 1024)) small 1024 >/dev/null
row "$((list_mib * 1024)) keys of 1 KiB ($list_mib MiB)" "$list_mib"
