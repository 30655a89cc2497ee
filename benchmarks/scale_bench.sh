#!/bin/bash
# Scale figures for many live shards: runs the manager on N shards (default 500) whose tools
# write their marker and stay alive, with --sync-parallel=N, then prints its resident memory
# and its descriptors. Needs a manager built without the one-second pause between launches:
#   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DSHARDHERD_BENCH_BUILD=ON
#   cmake --build build-bench -j2 --target shardherd
#   benchmarks/scale_bench.sh build-bench/shardherd 500
set -euo pipefail

bin=$(realpath "${1:-build-bench/shardherd}")
shards=${2:-500}
work=$(mktemp -d)
pid=

cleanup() {
    # The manager leads its own process group, and its tools never leave it.
    if [ -n "$pid" ]; then kill -KILL -- "-$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/bin"
cat >"$work/bin/quorel" <<'TOOL'
#!/bin/bash
echo "sync rdb done" >&2
exec sleep infinity
TOOL
chmod +x "$work/bin/quorel"

list=$(seq -f 'shard%g:1' 1 "$shards" | paste -sd,)
cd "$work"
start=$(date +%s.%N)
PATH="$work/bin:$PATH" setsid "$bin" --fromlist="$list" --target=127.0.0.1:1 \
    --sync-parallel="$shards" 2>"$work/manager.log" &
pid=$!

for _ in $(seq 1 600); do
    grep -q 'please check\.\.\. $' "$work/manager.log" && break
    sleep 0.5
done
grep 'please check\.\.\. $' "$work/manager.log" | sed 's/^[0-9/]* [0-9:]* //' || {
    echo "no summary within 300 s" >&2
    exit 1
}
end=$(date +%s.%N)
sleep 2  # let every tool settle after its marker

live=$(($(ps -o pid= -g "$pid" | wc -l) - 1))
fds=$(ls "/proc/$pid/fd" | wc -l)
threads=$(ls "/proc/$pid/task" | wc -l)
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status")
awk -v s="$shards" -v l="$live" -v t0="$start" -v t1="$end" -v r="$rss" -v h="$hwm" \
    -v th="$threads" -v f="$fds" 'BEGIN {
        printf "shards=%d live_tools=%d launch_to_summary_s=%.1f\n", s, l, t1 - t0
        printf "manager: rss_kb=%d peak_rss_kb=%d threads=%d fds=%d fds_per_shard=%.2f\n",
               r, h, th, f, (f - 3) / s
    }'
