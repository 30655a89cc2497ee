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
list_mib=${1:-2048}
string_mib=${2:-1024}
bigkeysize=${BIGKEYSIZE:-512mb}
bench_name=quorel-bigkey
. benchmarks/lib.sh

src=$(free_port)
start_redis "$src" --proto-max-bulk-len 2gb --repl-diskless-sync-delay 0 --rdbcompression no \
  --enable-debug-command local
dst=$(free_port)
start_redis "$dst" --proto-max-bulk-len 2gb --latency-monitor-threshold 1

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
  local start end hwm
  start=$(now)
  start_tool_until_marker "$src" "$dst" --bigkeysize="$bigkeysize"
  end=$(now)
  hwm=$(awk '/VmHWM/{print $2}' "/proc/$tool/status")
  stop_tool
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
