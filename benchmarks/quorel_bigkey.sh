#!/usr/bin/env bash
# Figures for single very large keys, printed side by side, never asserted: one list of
# LIST MiB (default 2048, elements of 1 KiB), one string of STRING MiB (default 1024), and the
# list's bytes again as ordinary keys of 1 KiB, each copied by the sync tool into an empty
# target. Per row: the tool's peak resident memory (VmHWM), the time from start to its
# "sync rdb done" line, the byte rate, and the target's longest single command during the copy
# (LATENCY LATEST, commands of 1 ms and more; "<1" when none took that long).
# A string longer than the target's proto-max-bulk-len cannot exist there, so both servers run
# with it at 2gb, and the target with client-query-buffer-limit at 2gb, so that it can read
# such a string in one argument; the tool is given --bigkeysize=$BIGKEYSIZE (default 512mb,
# what it takes by default from a target with default settings). Every copy goes into a
# target of its own.
# A last row sends one command of WIDE arguments (default 67,108,864, all empty: an RPUSH of
# about 384 MiB on the wire) through the stream once the copy is over; its time runs until the
# target holds the list, and the source keeps no output limit for its replica meanwhile.
# QUOREL_BEFORE=<path to another build> runs every row with that build too, on the line below;
# RUNS=N (default 1) takes each figure over N runs.
# Usage: benchmarks/quorel_bigkey.sh [list-MiB] [string-MiB]   (needs build/quorel)
set -euo pipefail
cd "$(dirname "$0")/.."
list_mib=${1:-2048}
string_mib=${2:-1024}
bigkeysize=${BIGKEYSIZE:-512mb}
wide=${WIDE:-67108864}
before=${QUOREL_BEFORE:-}
bench_name=quorel-bigkey
. benchmarks/lib.sh

src=$(free_port)
start_redis "$src" --proto-max-bulk-len 2gb --repl-diskless-sync-delay 0 --rdbcompression no \
  --enable-debug-command local --client-output-buffer-limit "replica 0 0 0"
target_words=(--proto-max-bulk-len 2gb --client-query-buffer-limit 2gb
  --latency-monitor-threshold 1)

# The longest "command" or "fast-command" latency the target recorded, in ms.
longest_command() {
  redis-cli -p "$dst" latency latest | paste - - - - |
    awk '$1 == "command" || $1 == "fast-command" { if ($4 > m) m = $4 }
         END { if (m == "") print "<1"; else print m }'
}

printf "%-52s %12s %10s %10s %16s\n" "copy" "peak RSS MB" "time s" "MiB/s" "longest cmd ms"
# What one copy measured, for the row: its time, the tool's peak memory, the longest command.
took_secs="" took_mb="" took_ms=""
measured() {  # seconds
  took_secs=$1
  took_mb=$(($(awk '/VmHWM/{print $2}' "/proc/$tool/status") / 1024))
  took_ms=$(longest_command)
}
# The longest command of two, "<1" counting as nothing.
longer() { awk -v a="$1" -v b="$2" 'BEGIN { x = (a == "<1") ? 0 : a; y = (b == "<1") ? 0 : b
  if (x == 0 && y == 0) print "<1"; else print (x > y ? x : y) }'; }
# Each row RUNS times (default 1) with the tool and, taking turns, with QUOREL_BEFORE when
# given: the least time of the runs (other work on the machine only ever adds to it), and the
# most memory and the longest command any of them saw.
each_build() {  # row-function label MiB
  local builds=("$quorel") labels=("$2") ours=$quorel i b
  [ -n "$before" ] && builds+=("$before") && labels+=("$2 (before)")
  local secs=() mb=() ms=()
  for i in $(seq 1 "${RUNS:-1}"); do
    for b in "${!builds[@]}"; do
      quorel=${builds[$b]}
      "$1"
      secs[$b]=$(awk -v a="${secs[$b]:-}" -v b="$took_secs" 'BEGIN { print (a == "" || b < a) ? b : a }')
      mb[$b]=$(( ${mb[$b]:-0} > took_mb ? ${mb[$b]:-0} : took_mb ))
      ms[$b]=$(longer "${ms[$b]:-<1}" "$took_ms")
    done
  done
  quorel=$ours
  for b in "${!builds[@]}"; do
    printf "%-52s %12d %10s %10s %16s\n" "${labels[$b]}" "${mb[$b]}" "${secs[$b]}" \
      "$(awk -v m="$3" -v s="${secs[$b]}" 'BEGIN { printf "%.1f", m / s }')" "${ms[$b]}"
  done
}
copy_row() {
  fresh_target "${target_words[@]}"
  local start end
  start=$(now)
  start_tool_until_marker "$src" "$dst" --bigkeysize="$bigkeysize"
  end=$(now)
  measured "$(minus "$end" "$start")"
  stop_tool
  grep -o "sync rdb done.*" "$work/tool.log" >&2
  grep -o "key \"[^\"]*\": value larger.*" "$work/tool.log" >&2 || true
}
row() { each_build copy_row "$@"; }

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
redis-cli -p "$src" flushall >/dev/null

# An RPUSH of $wide arguments: the key and wide-2 empty elements after it.
python3 -c '
import sys
n = int(sys.argv[1])
out = sys.stdout.buffer
out.write(b"*%d\r\n$5\r\nRPUSH\r\n$4\r\nwide\r\n" % n)
out.write(b"$0\r\n\r\n" * (n - 2))' "$wide" >"$work/wide.resp"
wide_mib=$(($(stat -c %s "$work/wide.resp") >> 20))
wide_row() {
  redis-cli -p "$src" flushall >/dev/null
  fresh_target "${target_words[@]}"
  start_tool_until_marker "$src" "$dst"
  local start end
  start=$(now)
  redis-cli -p "$src" --pipe <"$work/wide.resp" >/dev/null
  until [ "$(redis-cli -p "$dst" llen wide)" = $((wide - 2)) ]; do
    kill -0 "$tool" 2>/dev/null || { cat "$work/tool.log" >&2; exit 1; }
    sleep 0.2
  done
  end=$(now)
  measured "$(minus "$end" "$start")"
  stop_tool
}
each_build wide_row "one command of $wide empty arguments" "$wide_mib"
