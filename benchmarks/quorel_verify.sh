#!/usr/bin/env bash
# Figures for `quorel verify`, printed, never asserted. One source and one target on this
# machine; each data set is loaded into the source, copied with `quorel sync`, then verified:
#  1. N small string keys (default 1,000,000);
#  2. M hashes of 50 fields (default 100,000), byte-equal after the copy;
#  3. the same hashes on a target that stores them in their other encoding, so every key is
#     decoded and compared by content;
#  4. the small keys again in a 3-master source cluster against a 3-master target cluster,
#     verified with --cluster (both clusters filled by `quorel sync` from the standalone source,
#     the tool's own keys then removed with `quorel cleanup`).
# Verify runs twice on each: right after the copy, and once more. QUOREL_BEFORE=<path to another
# build> verifies each data set with that build too, on the line below.
# Usage: benchmarks/quorel_verify.sh [small-keys] [hashes]   (needs build/quorel)
set -euo pipefail
cd "$(dirname "$0")/.."
keys=${1:-1000000}
hashes=${2:-100000}
bench_name=quorel-verify-bench
before=${QUOREL_BEFORE:-}
. benchmarks/lib.sh

# Runs the sync tool until its marker; prints the wall seconds.
sync_once() {  # source-port target-port
  local start
  start=$(now)
  start_tool_until_marker "$1" "$2"
  minus "$(now)" "$start"
  stop_tool
}

# Runs verify to its end; prints "<wall seconds> <peak RSS kB>", fails unless it found no
# difference.
verify_once() {  # source-port target-port [tool [words...]]
  local start status=0 from=$1 to=$2 bin=${3:-$quorel}
  shift $(($# < 3 ? $# : 3))
  start=$(now)
  /usr/bin/time -f "%M" -o "$work/rss" "$bin" verify --rounds=1 "$@" \
    --from="127.0.0.1:$from" --target="127.0.0.1:$to" 2>"$work/verify.log" || status=$?
  local secs
  secs=$(minus "$(now)" "$start")
  if [ "$status" -ne 0 ]; then cat "$work/verify.log" >&2; exit 1; fi
  echo "$secs $(cat "$work/rss")"
}

rows=()
row() {  # label keys sync-seconds verify-seconds rss-kB second-verify-seconds
  rows+=("$(awk -v l="$1" -v n="$2" -v s="$3" -v v="$4" -v m="$5" -v w="$6" 'BEGIN {
    printf "%-30s %8d %7.2f %8.0f %8.2f %9.0f %9.0f %7d", l, n, s, n / s, v, n / v, n / w, m / 1024 }')")
}
measure() {  # label keys
  local sync_s
  sync_s=$(sync_once "$src" "$dst")
  verify_rows "$1" "$2" "$sync_s" "$src" "$dst"
}
verify_rows() {  # label keys sync-seconds source-port target-port [words...]
  local label=$1 n=$2 sync_s=$3 from=$4 to=$5 verify_s rss again_s _
  shift 5
  read -r verify_s rss < <(verify_once "$from" "$to" "$quorel" "$@")
  read -r again_s _ < <(verify_once "$from" "$to" "$quorel" "$@")
  row "$label" "$n" "$sync_s" "$verify_s" "$rss" "$again_s"
  [ -n "$before" ] || return 0
  read -r verify_s rss < <(verify_once "$from" "$to" "$before" "$@")
  read -r again_s _ < <(verify_once "$from" "$to" "$before" "$@")
  row "  (QUOREL_BEFORE)" "$n" "$sync_s" "$verify_s" "$rss" "$again_s"
}

start_cluster() {  # name of the array that gets the 3 masters' ports
  local -n ports=$1
  local p
  ports=()
  for _ in 1 2 3; do
    p=$(free_port)
    start_redis "$p" --cluster-enabled yes --cluster-config-file "$work/nodes-$p.conf"
    ports+=("$p")
  done
  redis-cli --cluster create "${ports[@]/#/127.0.0.1:}" --cluster-replicas 0 --cluster-yes \
    >/dev/null
  for p in "${ports[@]}"; do
    until redis-cli -p "$p" cluster info | grep -q "cluster_state:ok"; do sleep 0.1; done
  done
}

src=$(free_port); start_redis "$src" --repl-diskless-sync-delay 0
dst=$(free_port); start_redis "$dst"

echo "== $keys small keys" >&2
awk -v n="$keys" 'BEGIN { for (i = 1; i <= n; i++) {
  k = "key:" i; v = "value-" i
  printf "*3\r\n$3\r\nSET\r\n$%d\r\n%s\r\n$%d\r\n%s\r\n", length(k), k, length(v), v } }' |
  redis-cli -p "$src" --pipe >/dev/null
measure "small strings" "$keys"

echo "== $hashes hashes of 50 fields" >&2
redis-cli -p "$src" flushall >/dev/null
redis-cli -p "$dst" flushall >/dev/null
awk -v n="$hashes" 'BEGIN { for (i = 1; i <= n; i++) {
  k = "hash:" i
  printf "*102\r\n$4\r\nHSET\r\n$%d\r\n%s\r\n", length(k), k
  for (f = 1; f <= 50; f++) {
    fn = "field-" f; fv = "value-" i "-" f
    printf "$%d\r\n%s\r\n$%d\r\n%s\r\n", length(fn), fn, length(fv), fv
  } } }' | redis-cli -p "$src" --pipe >/dev/null
measure "hashes of 50 fields" "$hashes"

echo "== the same hashes, target in its other encoding" >&2
redis-cli -p "$dst" flushall >/dev/null
redis-cli -p "$dst" config set hash-max-listpack-entries 0 >/dev/null
measure "hashes, decoded and compared" "$hashes"

echo "== $keys small keys, a 3-master cluster against a 3-master cluster" >&2
redis-cli -p "$src" flushall >/dev/null
awk -v n="$keys" 'BEGIN { for (i = 1; i <= n; i++) {
  k = "key:" i; v = "value-" i
  printf "*3\r\n$3\r\nSET\r\n$%d\r\n%s\r\n$%d\r\n%s\r\n", length(k), k, length(v), v } }' |
  redis-cli -p "$src" --pipe >/dev/null
start_cluster from_cluster
start_cluster to_cluster
sync_s=$(sync_once "$src" "${from_cluster[0]}")
sync_once "$src" "${to_cluster[0]}" >/dev/null
for c in "${from_cluster[0]}" "${to_cluster[0]}"; do
  "$quorel" cleanup --target="127.0.0.1:$c" 2>>"$work/cleanup.log" ||
    { cat "$work/cleanup.log" >&2; exit 1; }
done
verify_rows "small strings, 3+3 masters" "$keys" "$sync_s" "${from_cluster[0]}" \
  "${to_cluster[0]}" --cluster

printf "%-30s %8s %7s %8s %8s %9s %9s %7s\n" "data" "keys" "sync s" "sync k/s" "verify s" \
  "verify/s" "again/s" "peak MB"
printf "%s\n" "${rows[@]}"
echo "(keys per second; \"again\" is a second verify run; peak MB is verify's resident memory;"
echo " load average at the end: $(cut -d' ' -f1-3 /proc/loadavg))"
