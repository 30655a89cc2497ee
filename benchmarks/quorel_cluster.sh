#!/usr/bin/env bash
# Figures for a cluster target, printed, never asserted: N small keys (default 200,000) from one
# standalone source, moved in the same run by
#  1. `redis-cli --cluster import` into a 3-master cluster,
#  2. `quorel sync` into a standalone target,
#  3. `quorel sync` into the 3-master cluster,
# each timed from start to the keys being there (the tool: to its "sync rdb done" line).
# Usage: benchmarks/quorel_cluster.sh [small-keys]   (needs build/quorel)
set -euo pipefail
cd "$(dirname "$0")/.."
keys=${1:-200000}
bench_name=quorel-cluster-bench
. benchmarks/lib.sh
cluster_keys() {
  local n=0 p
  for p in "${masters[@]}"; do n=$((n + $(redis-cli -p "$p" dbsize))); done
  echo "$n"
}
flush_cluster() { for p in "${masters[@]}"; do redis-cli -p "$p" flushall >/dev/null; done; }

# Runs the tool until its marker; prints the wall seconds and the tool's own CPU seconds.
copy_once() {  # source-port target-port
  local start end
  start=$(now)
  start_tool_until_marker "$1" "$2"
  end=$(now)
  local cpu
  cpu=$(awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$tool/stat")
  stop_tool
  echo "$(minus "$end" "$start") $cpu"
}

src=$(free_port); start_redis "$src" --repl-diskless-sync-delay 0
dst=$(free_port); start_redis "$dst"
masters=()
for _ in 1 2 3; do
  p=$(free_port)
  start_redis "$p" --cluster-enabled yes --cluster-config-file "$work/nodes-$p.conf"
  masters+=("$p")
done
redis-cli --cluster create "${masters[@]/#/127.0.0.1:}" --cluster-replicas 0 --cluster-yes \
  >/dev/null
until redis-cli -p "${masters[0]}" cluster info | grep -q "cluster_state:ok"; do sleep 0.1; done

awk -v n="$keys" 'BEGIN { for (i = 1; i <= n; i++) {
  k = "key:" i; v = "value-" i
  printf "*3\r\n$3\r\nSET\r\n$%d\r\n%s\r\n$%d\r\n%s\r\n", length(k), k, length(v), v } }' |
  redis-cli -p "$src" --pipe >/dev/null
echo "== $keys small keys from a standalone source"

start=$(now)
redis-cli --cluster import "127.0.0.1:${masters[0]}" --cluster-from "127.0.0.1:$src" \
  --cluster-copy >/dev/null 2>&1
import_s=$(minus "$(now)" "$start")
echo "redis-cli --cluster import, 3 masters: $(cluster_keys) keys in ${import_s} s"
flush_cluster

read -r standalone_s standalone_cpu < <(copy_once "$src" "$dst")
echo "quorel sync, standalone target:        $(redis-cli -p "$dst" dbsize) keys in ${standalone_s} s (tool CPU ${standalone_cpu} s)"

read -r cluster_s cluster_cpu < <(copy_once "$src" "${masters[0]}")
# Less the tool's checkpoint key in every hash slot.
echo "quorel sync, 3-master cluster target:  $(($(cluster_keys) - 16384)) keys in ${cluster_s} s (tool CPU ${cluster_cpu} s)"

awk -v i="$import_s" -v s="$standalone_s" -v c="$cluster_s" 'BEGIN {
  printf "cluster target: %.1fx faster than redis-cli --cluster import (goal >= 25x), %.2fx the standalone time (goal <= 1.3x)\n", i / c, c / s }'
