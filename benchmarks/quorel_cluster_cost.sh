#!/usr/bin/env bash
# What `quorel sync` costs into a 3-master Redis Cluster target against a standalone target: the
# same work from one standalone source, both target kinds in one run, printed side by side,
# never asserted:
#  1. the full copy of K small keys (default 200,000): seconds to the "sync rdb done" line;
#  2. the command stream under N writes (default 900,000: redis-benchmark SET, INCR, LPUSH), on
#     its default keys (three in all) and on random keys (-r 100000): the targets' CPU seconds
#     (summed over the masters), the tool's CPU seconds, target commands per source write, and
#     the catch-up after the load (the tool's /stats at lag 0, and a last write seen on every
#     target master);
#  3. at rest, R seconds (default 30) after the catch-up: target commands a second;
#  4. the tool's own keys (a NUL byte, then "quorel:") left on each target master.
# CPU is utime + stime from /proc/<pid>/stat; commands are INFO commandstats deltas (calls and
# rejected calls) less the commands this script sends. QUOREL=<path> picks the tool (default
# build/quorel); QUOREL_BEFORE=<path to another build> adds its columns, run in turn with the
# first, so both come from one run. PIPELINES="1 16" (the default) runs each load once per
# depth of redis-benchmark's pipeline: unpipelined the tool keeps up with the load, pipelined by
# 16 the load outruns it. DETAIL=1 shows each round's target commands by name.
# Usage: benchmarks/quorel_cluster_cost.sh [small-keys] [writes] [rest-seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
keys=${1:-200000}
writes=${2:-900000}
rest=${3:-30}
before=${QUOREL_BEFORE:-}
pipelines=${PIPELINES:-1 16}
bench_name=quorel-cluster-cost
. benchmarks/lib.sh
ticks=$(getconf CLK_TCK)
per_test=$((writes / 3))
[ -z "$before" ] || [ -x "$before" ] || { echo "QUOREL_BEFORE=$before is not a program" >&2; exit 1; }

sum() { awk '{ s += $1 } END { printf "%.3f", s }'; }
cpu_of() {  # pids...: their CPU seconds so far, summed
  local p
  for p in "$@"; do
    awk -v t="$ticks" '{ sub(/^.*\) /, ""); print ($12 + $13) / t }' "/proc/$p/stat"
  done | sum
}

# Every command this script sends to a target goes through ask, so that it can be taken out of
# the target's counts; the answer is left in $answer (a command substitution would lose the count).
declare -A own=()
answer=""
ask() {  # port words...
  local p=$1; shift
  own[$p]=$((${own[$p]:-0} + 1))
  answer=$(redis-cli -p "$p" "$@")
}
# Every command the port has run (less this script's own), summed into $counted; the INFO itself
# shows in the next count, which takes it out with the rest of the script's commands.
commands_on() {  # port
  local mine=${own[$1]:-0}
  ask "$1" info commandstats
  awk -F, '/^cmdstat_/ { name = substr($1, 9); sub(/:.*/, "", name); sub(/^[^:]*:/, "", $1)
    for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == "calls" || kv[1] == "rejected_calls") s[name] += kv[2] } }
    END { for (n in s) print n, s[n] }' <<<"$answer" >"$work/by-name"
  counted=$(awk -v mine="$mine" '{ s += $2 } END { print s - mine }' "$work/by-name")
}
target_commands() {  # [label]: the targets' commands so far, summed into $all_counted
  local p
  all_counted=0
  : >"$work/by-name-${1:-all}"
  for p in "${targets[@]}"; do
    commands_on "$p"
    all_counted=$((all_counted + counted))
    cat "$work/by-name" >>"$work/by-name-${1:-all}"
  done
}
# With DETAIL=1, the targets' commands of a round by name on standard error (this script's
# own INFO and EXISTS included).
show_detail() {  # heading
  [ -n "${DETAIL:-}" ] || return 0
  echo "  $1, target commands by name:" >&2
  awk 'FNR == NR { was[$1] += $2; next } { now[$1] += $2 }
       END { for (n in now) if (now[n] > was[n]) printf "    %-14s %10d\n", n, now[n] - was[n] }' \
    "$work/by-name-before" "$work/by-name-after" | sort -k2,2nr >&2
}
source_writes() {  # the load's writes the source has run so far
  redis-cli -p "$src" info commandstats |
    awk -F, '/^cmdstat_(set|incr|lpush):/ { split($1, kv, "="); s += kv[2] } END { print s + 0 }'
}

src=$(free_port)
start_redis "$src" --repl-diskless-sync-delay 0 --repl-backlog-size 256mb \
  --client-output-buffer-limit "replica 0 0 0"
awk -v n="$keys" 'BEGIN { for (i = 1; i <= n; i++) {
  k = "key:" i; v = "value-" i
  printf "*3\r\n$3\r\nSET\r\n$%d\r\n%s\r\n$%d\r\n%s\r\n", length(k), k, length(v), v } }' \
  >"$work/small.resp"
reset_source() {
  redis-cli -p "$src" flushall >/dev/null
  redis-cli -p "$src" --pipe <"$work/small.resp" >/dev/null
}

# The target of one run, a standalone server or 3 fresh masters: $targets, $target_pids.
targets=() target_pids=()
start_targets() {  # standalone|cluster
  targets=() target_pids=()
  local n=1 words=() p
  [ "$1" = cluster ] && n=3
  for _ in $(seq 1 "$n"); do
    for attempt in 1 2 3 4 5; do
      p=$(free_port)
      [ "$1" = cluster ] &&
        words=(--cluster-enabled yes --cluster-config-file "$work/nodes-$p.conf")
      start_redis "$p" "${words[@]}" && break
      [ "$attempt" -lt 5 ] || { tail -n 5 "$work/$p/redis.log" >&2; exit 1; }
    done
    targets+=("$p") target_pids+=("$started_pid")
  done
  [ "$1" = cluster ] || return 0
  redis-cli --cluster create "${targets[@]/#/127.0.0.1:}" --cluster-replicas 0 --cluster-yes \
    >/dev/null
  for p in "${targets[@]}"; do
    until redis-cli -p "$p" cluster info | grep -q "cluster_state:ok"; do sleep 0.1; done
  done
}
stop_targets() {
  local p kept=()
  for p in "${target_pids[@]}"; do kill "$p"; wait "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    [[ " ${target_pids[*]} " == *" $p "* ]] || kept+=("$p")
  done
  pids=("${kept[@]}")
  for p in "${targets[@]}"; do rm -rf "${work:?}/$p" "$work/nodes-$p.conf"; done
}

# One key in the slots of each target master (marks[i] on targets[i]): a write to each after the
# load shows when that master has applied everything before it.
marks=()
pick_marks() {
  marks=()
  if [ "${#targets[@]}" -eq 1 ]; then marks=("{quorel-bench-mark}"); return; fi
  local p i ranges
  for p in "${targets[@]}"; do
    ask "$p" cluster nodes
    ranges=$(awk '/myself/ { for (i = 9; i <= NF; i++) print $i }' <<<"$answer")
    for i in $(seq 0 1000); do
      ask "$p" cluster keyslot "{quorel-bench-mark:$i}"
      if awk -F- -v s="$answer" '{ hi = $2 == "" ? $1 : $2; if (s >= $1 && s <= hi) f = 1 }
                                 END { exit !f }' <<<"$ranges"; then
        marks+=("{quorel-bench-mark:$i}")
        break
      fi
    done
  done
}

stats_field() { sed -n "s/.*\"$1\":\(-\{0,1\}[0-9]*\).*/\1/p" <<<"$2"; }
# Seconds from $1 until the tool shows lag 0 at the source's offset ($lag_zero_s) and until every
# target master holds its mark for round $2 ($marks_seen_s); "-" past 300 s.
catch_up() {  # start round
  local start=$1 round=$2 j waiting limit offset stats lag read
  local seen=()
  lag_zero_s="" marks_seen_s=""
  limit=$(awk -v s="$start" 'BEGIN { printf "%.0f", s + 300 }')
  while [ -z "$lag_zero_s" ] || [ -z "$marks_seen_s" ]; do
    if [ -z "$lag_zero_s" ]; then
      offset=$(redis-cli -p "$src" info replication | sed -n 's/^master_repl_offset:\([0-9]*\).*/\1/p')
      stats=$(curl -s "http://127.0.0.1:$httpport/stats" || true)
      lag=$(stats_field lag_bytes "$stats") read=$(stats_field repl_offset "$stats")
      [ "$lag" = 0 ] && [ "${read:-0}" -ge "$offset" ] && lag_zero_s=$(minus "$(now)" "$start")
    fi
    if [ -z "$marks_seen_s" ]; then
      waiting=0
      for j in "${!targets[@]}"; do
        [ -n "${seen[$j]:-}" ] && continue
        ask "${targets[$j]}" exists "${marks[$j]}:$round"
        if [ "$answer" = 1 ]; then seen[$j]=1; else waiting=1; fi
      done
      [ "$waiting" = 0 ] && marks_seen_s=$(minus "$(now)" "$start")
    fi
    if [ "$(date +%s)" -ge "$limit" ] || ! kill -0 "$tool" 2>/dev/null; then
      lag_zero_s=${lag_zero_s:--} marks_seen_s=${marks_seen_s:--}
    fi
    sleep 0.02
  done
}

declare -A fig=()
# One load on the source while the tool copies it; its figures go to fig[<run>,<round>,...].
load_round() {  # run round pipeline redis-benchmark-words...
  local run=$1 round=$2 pipeline=$3; shift 3
  local c0 u0 w0 w1 t0 t1 start m
  target_commands before; t0=$all_counted
  w0=$(source_writes) c0=$(cpu_of "${target_pids[@]}") u0=$(cpu_of "$tool")
  redis-benchmark -p "$src" -t set,incr,lpush -n "$per_test" -P "$pipeline" -q "$@" >/dev/null 2>&1
  start=$(now)
  w1=$(source_writes)
  for m in "${marks[@]}"; do redis-cli -p "$src" hset "$m:$round" round "$round" >/dev/null; done
  catch_up "$start" "$round"
  fig[$run,$round,target_cpu]=$(minus "$(cpu_of "${target_pids[@]}")" "$c0")
  fig[$run,$round,tool_cpu]=$(minus "$(cpu_of "$tool")" "$u0")
  target_commands after; t1=$all_counted
  show_detail "$run, $round"
  fig[$run,$round,per_write]=$(awk -v c=$((t1 - t0)) -v w=$((w1 - w0)) \
    'BEGIN { if (w > 0) printf "%.2f", c / w; else print "-" }')
  fig[$run,$round,lag_zero]=$lag_zero_s
  fig[$run,$round,marks_seen]=$marks_seen_s
}

own_keys_on() {  # port: the tool's own keys held there (see scripts/demo.sh)
  redis-cli -p "$1" --no-raw --scan --pattern '?quorel:*' |
    awk -v own='"\\x00quorel:' 'index($0, own) == 1' | sort -u | wc -l
}

# One tool into one target kind, all its figures in fig[<build>-<kind>,...].
measure() {  # build-name binary standalone|cluster
  local run=$1-$3 ours=$quorel t0 t1 start p counts=() total=0
  reset_source
  start_targets "$3"
  pick_marks
  httpport=$(free_port)
  quorel=$2
  start=$(now)
  start_tool_until_marker "$src" "${targets[0]}" --httpport="$httpport"
  fig[$run,full_copy]=$(minus "$(now)" "$start")
  quorel=$ours
  local depth
  for depth in $pipelines; do
    load_round "$run" "default-p$depth" "$depth"
    load_round "$run" "random-p$depth" "$depth" -r 100000
  done
  target_commands; t0=$all_counted
  sleep "$rest"
  target_commands; t1=$all_counted
  fig[$run,at_rest]=$(awk -v c=$((t1 - t0)) -v s="$rest" 'BEGIN { printf "%.1f", c / s }')
  for p in "${targets[@]}"; do
    counts+=("$(own_keys_on "$p")")
    total=$((total + counts[-1]))
  done
  fig[$run,own_keys]=$total
  [ "${#counts[@]}" -gt 1 ] && fig[$run,own_keys]="$(IFS=+; echo "${counts[*]}")=$total"
  stop_tool
  stop_targets
  echo "  $run done" >&2
}

began=$(now)
echo "== $keys keys, then $writes writes per load (pipelines: $pipelines), at rest ${rest} s; quorel: $quorel${before:+, before: $before}" >&2
measure after "$quorel" standalone
measure after "$quorel" cluster
if [ -n "$before" ]; then
  measure before "$before" standalone
  measure before "$before" cluster
fi

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a ~ /^[0-9.]+$/ && b > 0) printf "%.2f", a / b; else print "-" }'; }
total_of() { echo "${1##*=}"; }
row() {  # label key goal
  local line b s c
  printf -v line "%-44s" "$1"
  for b in after ${before:+before}; do
    s=${fig[$b-standalone,$2]} c=${fig[$b-cluster,$2]}
    printf -v line "%s %10s %21s %7s" "$line" "$s" "$c" "$(ratio "$(total_of "$c")" "$(total_of "$s")")"
  done
  echo "$line   $3"
}
heading() {
  local line b group=""
  printf -v line "%-44s" "figure"
  for b in after ${before:+before}; do
    printf -v line "%s %10s %21s %7s" "$line" "standalone" "3-master cluster" "ratio"
  done
  if [ -n "$before" ]; then
    printf "%-44s %-40s %-40s\n" "" " quorel ($quorel)" " before ($before)"
  fi
  echo "$line   goal"
}
echo "== quorel sync from one standalone source (redis-server $(redis-server --version | sed -n 's/.*v=\([^ ]*\).*/\1/p')): a standalone target against a 3-master cluster target"
heading
row "full copy, $keys small keys (s)" full_copy "cluster <= standalone (ratio <= 1)"
for round in $(for d in $pipelines; do echo "default-p$d random-p$d"; done); do
  words="default keys"
  [[ "$round" = random-* ]] && words="-r 100000"
  depth=${round##*-p}
  [ "$depth" = 1 ] || words="$words, pipelined by $depth"
  echo "stream, $writes writes (SET/INCR/LPUSH, $words):"
  row "  target CPU (s, all masters)" "$round,target_cpu" "ratio <= 1.3"
  row "  tool CPU (s)" "$round,tool_cpu" "ratio <= 2"
  row "  target commands per source write" "$round,per_write" "cluster <= 1.5"
  row "  catch-up to lag 0 in /stats (s)" "$round,lag_zero" "-"
  row "  catch-up to a write on every master (s)" "$round,marks_seen" "-"
done
row "at rest ${rest} s: target commands/s per tool" at_rest "<= 20"
row "the tool's own keys on the target" own_keys "<= 16384 (the source's slots)"
echo "(the tool samples lag_bytes once a second; the script took $(minus "$(now)" "$began") s)"
