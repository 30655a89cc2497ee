#!/usr/bin/env bash
# The main job, for real and on this machine only: sets up and builds, starts a 3-master source
# cluster and a target on free loopback ports, fills the source with keys of several types, runs
# shardherd with the quorel sync tool, waits for every shard's full copy, shows a live write
# arriving and the tools' lag falling to zero, proves the copy with quorel verify, cuts over with
# quorel cutover, stops the tools, removes the tool's own keys with quorel cleanup, shows the
# target holding exactly as many keys as the source, then stops everything it started.
#
#   scripts/demo.sh            into a single target Redis
#   scripts/demo.sh cluster    into a 3-master target cluster (cluster to cluster)
#
# SHARDHERD_BUILD=<dir> takes shardherd and quorel from that directory and skips set-up and build.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

mode=${1:-standalone}
case "$mode" in
  standalone | cluster) ;;
  -h | --help) sed -n '8,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "usage: scripts/demo.sh [standalone|cluster]" >&2; exit 2 ;;
esac

if [ -n "${SHARDHERD_BUILD:-}" ]; then
  bin=$(cd "$SHARDHERD_BUILD" 2>/dev/null && pwd) ||
    { echo "demo: FAILED: SHARDHERD_BUILD=$SHARDHERD_BUILD is no directory" >&2; exit 1; }
else
  scripts/setup.sh
  scripts/build.sh >/dev/null
  bin=$root/build
fi
for b in shardherd quorel; do
  [ -x "$bin/$b" ] || { echo "demo: FAILED: no $bin/$b" >&2; exit 1; }
done

work=$(mktemp -d /tmp/shardherd-demo-XXXXXX)
pids=()
manager=""
cleanup() {
  set +e
  # The manager runs in its own process group with its tools: end them together.
  [ -n "$manager" ] && kill -TERM -- "-$manager" 2>/dev/null
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  sleep 0.5
  [ -n "$manager" ] && kill -KILL -- "-$manager" 2>/dev/null
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }
fail() { printf '\ndemo: FAILED: %s\n' "$*" >&2; exit 1; }

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
taken=" "
# A loopback port that is free now, with its next `span` ports and its cluster-bus port; both
# below the range the kernel hands out to outgoing connections, which may hold a port unseen.
free_port() {
  local span=${1:-1} p i ok
  for _ in $(seq 1 500); do
    p=$(( 10000 + RANDOM % 9000 )); ok=1
    for ((i = 0; i < span; i++)); do
      case "$taken" in *" $((p + i)) "*) ok=0 ;; esac
      port_free $((p + i)) && port_free $((p + i + 10000)) || ok=0
    done
    if [ $ok = 1 ]; then
      for ((i = 0; i < span; i++)); do taken="$taken$((p + i)) "; done
      echo "$p"; return 0
    fi
  done
  echo "demo: no free port found" >&2; return 1
}

wait_for() {  # seconds command...
  local limit=$1; shift
  for _ in $(seq 1 $((limit * 10))); do "$@" && return 0; sleep 0.1; done
  return 1
}

pong() { redis-cli -p "$1" ping 2>/dev/null | grep -q PONG; }

start_redis() {  # port [extra redis-server words...]
  local port=$1; shift
  mkdir -p "$work/$port"
  redis-server --port "$port" --bind 127.0.0.1 --dir "$work/$port" --save "" --appendonly no \
    --daemonize no --logfile "$work/$port/redis.log" "$@" &
  pids+=($!)
  wait_for 30 pong "$port" && return 0
  tail -n 20 "$work/$port/redis.log" >&2
  fail "redis-server on $port did not answer PING within 30 s"
}


start_cluster() {  # name: starts 3 masters, their ports into the array of that name
  local -n ports=$1
  local p
  ports=()
  for _ in 1 2 3; do
    p=$(free_port); ports+=("$p")
    start_redis "$p" --cluster-enabled yes --cluster-config-file "$work/$p/nodes.conf"
  done
  redis-cli --cluster create "${ports[@]/#/127.0.0.1:}" --cluster-yes >/dev/null ||
    fail "redis-cli --cluster create ${ports[*]} failed"
  cluster_ok() {
    for p in "${ports[@]}"; do
      redis-cli -p "$p" cluster info | grep -q cluster_state:ok || return 1
    done
  }
  wait_for 30 cluster_ok || fail "cluster ${ports[*]} did not reach cluster_state:ok"
}

keys_on() {  # ports...: the keys held on all of them together (DBSIZE)
  local n=0 p
  for p in "$@"; do n=$((n + $(redis-cli -p "$p" dbsize))); done
  echo $n
}

masters=()
targets=()
step "starting a source cluster of 3 masters and a target ($mode)"
start_cluster masters
if [ "$mode" = cluster ]; then
  start_cluster targets
else
  targets=("$(free_port)")
  start_redis "${targets[0]}"
fi
target=127.0.0.1:${targets[0]}
echo "source 127.0.0.1:${masters[0]} (+${masters[1]}, ${masters[2]}), target $target" \
  "(${#targets[@]} node(s): ${targets[*]})"

step "filling the source with sample data"
{
  for i in $(seq 1 3000); do echo "SET user:$i name-$i"; done
  for i in $(seq 1 200); do echo "HSET order:$i id $i total $((i * 3)) state paid"; done
  for i in $(seq 1 100); do echo "RPUSH events:$i login view logout"; done
  for i in $(seq 1 100); do echo "SADD tags:$i red green blue"; done
  for i in $(seq 1 100); do echo "ZADD board:$i 1 alice 2.5 bob 3 carol"; done
  for i in $(seq 1 50); do echo "XADD audit:$i * who alice what login"; done
  for i in $(seq 1 100); do echo "SET session:$i token-$i EX 86400"; done
} | redis-cli -c -p "${masters[0]}" >/dev/null
echo "source holds $(keys_on "${masters[@]}") keys"

step "running shardherd with the quorel sync tool"
http=$(free_port 3)
mkdir -p "$work/run"
(
  cd "$work/run"
  PATH="$bin:$PATH" exec setsid "$bin/shardherd" --from="127.0.0.1:${masters[0]}" \
    --target="$target" --sync-parallel=3 --httpport="$http"
) 2>"$work/manager.log" &
manager=$!
echo "shardherd --from=127.0.0.1:${masters[0]} --target=$target --sync-parallel=3 --httpport=$http"

shard_logs() { ls "$work/run/logs"/shardherd.log.* 2>/dev/null; }
all_copied() {
  local f n=0
  for f in $(shard_logs); do grep -q "sync rdb done" "$f" || return 1; n=$((n + 1)); done
  [ "$n" = 3 ]
}
if ! wait_for 120 all_copied; then
  echo "--- manager log:" >&2; cat "$work/manager.log" >&2
  for f in $(shard_logs); do echo "--- $f:" >&2; tail -n 20 "$f" >&2; done
  fail "not every shard's log says \"sync rdb done\" within 120 s"
fi
summary_done() { grep -q "shard needed to sync" "$work/manager.log"; }
wait_for 10 summary_done || fail "the manager printed no summary (log: $work/manager.log)"
grep -E "is sync is|shard needed to sync" "$work/manager.log"
grep -q ", 0 is failed" "$work/manager.log" || fail "the manager reports a failed shard"
for f in $(shard_logs); do
  echo "  $(basename "$f"): $(grep -m1 "sync rdb done" "$f")"
done

step "live writes on the source arrive on the target"
stamp="written at $(date +%T)"
live=(demo:live:a demo:live:b demo:live:c demo:live:d demo:live:e)
for k in "${live[@]}"; do redis-cli -c -p "${masters[0]}" set "$k" "$stamp" >/dev/null; done
redis-cli -c -p "${masters[0]}" hset demo:live:hash at "$stamp" >/dev/null
redis-cli -c -p "${masters[0]}" del user:1 >/dev/null
arrived() {
  local k
  for k in "${live[@]}"; do [ "$(redis-cli -c -p "${targets[0]}" get "$k")" = "$stamp" ] || return 1; done
  [ "$(redis-cli -c -p "${targets[0]}" hget demo:live:hash at)" = "$stamp" ] &&
    [ "$(redis-cli -c -p "${targets[0]}" exists user:1)" = 0 ]
}
wait_for 20 arrived || fail "the live writes did not all arrive on the target within 20 s"
echo "target has ${live[*]} and demo:live:hash = \"$stamp\"; user:1 deleted there too"

step "each tool's lag behind its source (the cut-over check)"
# /metrics names the shard each tool copies and its lag, 0 once the target holds everything the
# source has written; the offsets beside it are the check by hand. Each try leaves its findings
# in $work/offsets.
lag_zero() {
  local i port m addr lag mine theirs ok=0
  : >"$work/offsets"
  for ((i = 0; i < 3; i++)); do
    port=$((http + i))
    if ! m=$(curl -sf "127.0.0.1:$port/metrics"); then
      echo "  tool on :$port: no answer on /metrics" >>"$work/offsets"; ok=1; continue
    fi
    addr=$(grep -m1 -o 'shard="[^"]*"' <<<"$m" | cut -d'"' -f2 || true)
    lag=$(grep -m1 '^quorel_lag_bytes' <<<"$m" | awk '{print $2}' || true)
    mine=$(grep -m1 '^quorel_replication_offset_bytes' <<<"$m" | awk '{print $2}' || true)
    theirs=$(redis-cli -h "${addr%:*}" -p "${addr##*:}" info replication 2>/dev/null |
      tr -d '\r' | sed -n 's/^master_repl_offset://p' || true)
    echo "  tool on :$port copies $addr: lag ${lag:-unknown} bytes;" \
      "repl_offset $mine, master_repl_offset $theirs" >>"$work/offsets"
    [ -n "$addr" ] && [ "$lag" = 0 ] || ok=1
  done
  return $ok
}
if ! wait_for 20 lag_zero; then
  cat "$work/offsets" >&2
  fail "a tool's lag did not fall to 0 within 20 s"
fi
cat "$work/offsets"
echo "status of the first shard's tool: $(curl -sf "127.0.0.1:$http/stats" || echo n/a)"

step "quorel verify --cluster: the target against every source master"
verify_out=$work/verify.log
if ! "$bin/quorel" verify --cluster --from="127.0.0.1:${masters[0]}" --target="$target" \
    2>"$verify_out"; then
  cat "$verify_out" >&2
  fail "quorel verify reports differences or could not read a server"
fi
cat "$verify_out"
grep -q "the target holds every key as the source does" "$verify_out" ||
  fail "quorel verify ended 0 but did not report zero differences"
echo "zero differences"

step "quorel cutover --cluster: pause the source masters' writes, wait for the target, compare"
cutover_out=$work/cutover.out
if ! "$bin/quorel" cutover --cluster --from="127.0.0.1:${masters[0]}" --target="$target" \
    >"$cutover_out" 2>"$work/cutover.log"; then
  cat "$work/cutover.log" >&2
  fail "quorel cutover did not say \"cut over now\""
fi
cat "$work/cutover.log" "$cutover_out"
grep -q "cut over now" "$cutover_out" || fail "quorel cutover ended 0 without its line"

step "stopping the tools by their pid files, as the guide says"
cd "$work/run"
for f in logs/shardherd.pid.*; do flock -n "$f" true || kill "$(cat "$f")"; done
tools_gone() {
  local f
  for f in logs/shardherd.pid.*; do flock -n "$f" true || return 1; done
}
wait_for 10 tools_gone || fail "a tool still holds its pid file 10 s after its TERM signal"
echo "every tool has ended; its pid file is unlocked"

step "quorel cleanup: the tool's own keys off the target"
"$bin/quorel" cleanup --target="$target" 2>"$work/cleanup.log" ||
  { cat "$work/cleanup.log" >&2; fail "quorel cleanup failed"; }
cat "$work/cleanup.log"

step "comparing key counts (DBSIZE)"
src=$(keys_on "${masters[@]}")
dst=$(keys_on "${targets[@]}")
echo "source: $src keys, target: $dst keys"
[ "$src" = "$dst" ] || fail "key counts differ: source $src, target $dst"

step "the sources take writes again (the pause would end by itself); stopping everything else"
for p in "${masters[@]}"; do redis-cli -p "$p" client unpause >/dev/null; done
