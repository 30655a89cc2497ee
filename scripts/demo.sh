#!/usr/bin/env bash
# The main job, for real and on this machine only: sets up and builds, starts a 3-master source
# cluster and a target Redis on free loopback ports, fills the source, runs shardherd with the
# quorel sync tool, shows the summary, the key counts and a live write arriving, then stops
# everything it started.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/setup.sh
scripts/build.sh >/dev/null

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

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
taken=" "
# A loopback port that is free now, with its next `span` ports and its cluster-bus port.
free_port() {
  local span=${1:-1} p i ok
  for _ in $(seq 1 500); do
    p=$(( 20000 + RANDOM % 20000 )); ok=1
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

start_redis() {  # port [extra redis-server words...]
  local port=$1; shift
  mkdir -p "$work/$port"
  redis-server --port "$port" --bind 127.0.0.1 --dir "$work/$port" --save "" --appendonly no \
    --daemonize no --logfile "$work/$port/redis.log" "$@" &
  pids+=($!)
  for _ in $(seq 1 100); do
    redis-cli -p "$port" ping 2>/dev/null | grep -q PONG && return 0
    sleep 0.1
  done
  echo "demo: redis-server on $port did not start" >&2; return 1
}

wait_for() {  # seconds command...
  local limit=$1; shift
  for _ in $(seq 1 $((limit * 10))); do "$@" && return 0; sleep 0.1; done
  return 1
}

step "starting a source cluster of 3 masters and a target"
masters=()
for _ in 1 2 3; do
  p=$(free_port); masters+=("$p")
  start_redis "$p" --cluster-enabled yes --cluster-config-file "$work/$p/nodes.conf"
done
target=$(free_port)
start_redis "$target"
redis-cli --cluster create "${masters[@]/#/127.0.0.1:}" --cluster-yes >/dev/null
cluster_ok() {
  for p in "${masters[@]}"; do
    redis-cli -p "$p" cluster info | grep -q cluster_state:ok || return 1
  done
}
wait_for 30 cluster_ok
echo "source 127.0.0.1:${masters[0]} (+${masters[1]}, ${masters[2]}), target 127.0.0.1:$target"

step "filling the source with sample data"
{
  for i in $(seq 1 3000); do echo "SET user:$i name-$i"; done
  for i in $(seq 1 200); do echo "HSET order:$i id $i total $((i * 3)) state paid"; done
  for i in $(seq 1 100); do echo "RPUSH events:$i login view logout"; done
  for i in $(seq 1 100); do echo "ZADD board:$i 1 alice 2 bob 3 carol"; done
  for i in $(seq 1 100); do echo "SET session:$i token-$i EX 86400"; done
} | redis-cli -c -p "${masters[0]}" >/dev/null
source_keys() {
  local n=0 p
  for p in "${masters[@]}"; do n=$((n + $(redis-cli -p "$p" dbsize))); done
  echo $n
}
echo "source holds $(source_keys) keys"

step "running shardherd with the quorel sync tool"
http=$(free_port 3)
mkdir -p "$work/run"
(
  cd "$work/run"
  PATH="$root/build:$PATH" exec setsid "$root/build/shardherd" --from="127.0.0.1:${masters[0]}" \
    --target="127.0.0.1:$target" --httpport="$http"
) 2>"$work/manager.log" &
manager=$!
summary_done() { grep -q "shard needed to sync" "$work/manager.log"; }
if ! wait_for 120 summary_done; then
  echo "demo: no summary within 120 s; the manager's log:" >&2
  cat "$work/manager.log" >&2
  exit 1
fi
grep -E "is sync is|shard needed to sync" "$work/manager.log"
echo "(per-shard logs: $(ls "$work/run/logs" | grep -c 'shardherd.log\.') files under logs/)"

step "comparing key counts"
src=$(source_keys)
dst=$(redis-cli -p "$target" dbsize)
echo "source: $src keys, target: $dst keys"
[ "$src" = "$dst" ] || { echo "demo: key counts differ" >&2; exit 1; }

step "a live write on the source arrives on the target"
stamp="written at $(date +%T)"
redis-cli -c -p "${masters[0]}" set demo:live "$stamp" >/dev/null
arrived() { [ "$(redis-cli -p "$target" get demo:live)" = "$stamp" ]; }
if ! wait_for 10 arrived; then echo "demo: the live write did not arrive" >&2; exit 1; fi
echo "target has demo:live = \"$(redis-cli -p "$target" get demo:live)\""
echo "status of the first shard's tool: $(curl -s "127.0.0.1:$http/stats" 2>/dev/null || echo n/a)"

step "done; stopping everything the demo started"
