# Shared by the benchmark scripts: a scratch directory, Redis servers on free loopback ports, the
# tool started until its marker, and clean-up of all of it on exit. Source it after `cd` to the
# project root; set bench_name first (and QUOREL to use another build of the tool).
root=$PWD
quorel=${QUOREL:-$root/build/quorel}
[ -x "$quorel" ] || { echo "build first: scripts/build.sh" >&2; exit 1; }

work=$(mktemp -d "/tmp/${bench_name:-quorel-bench}-XXXXXX")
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
free_port() {  # a port whose cluster-bus port (+10000) is free too
  local p
  for _ in $(seq 1 500); do
    # Below the usual ephemeral range, where an outgoing connection may hold the port.
    p=$(( 20000 + RANDOM % 12000 ))
    port_free "$p" && port_free $((p + 10000)) && { echo "$p"; return; }
  done
  return 1
}
start_redis() {  # port words...
  local port=$1; shift
  mkdir -p "$work/$port"
  "${redis_server:-redis-server}" --port "$port" --bind 127.0.0.1 --dir "$work/$port" --save "" \
    --appendonly no --daemonize no --logfile "$work/$port/redis.log" "$@" >/dev/null 2>&1 &
  started_pid=$!
  pids+=("$started_pid")
  until redis-cli -p "$port" ping 2>/dev/null | grep -q PONG; do
    kill -0 "$started_pid" 2>/dev/null || return 1
    sleep 0.1
  done
}
# A target of its own for the next figure, the one before stopped: $dst and $dst_pid.
dst="" dst_pid=""
fresh_target() {  # words...
  if [ -n "$dst_pid" ]; then
    kill "$dst_pid"; wait "$dst_pid" 2>/dev/null || true
    local kept=() p
    for p in "${pids[@]}"; do [ "$p" = "$dst_pid" ] || kept+=("$p"); done
    pids=("${kept[@]}")
  fi
  local attempt
  for attempt in 1 2 3 4 5; do
    dst=$(free_port)
    start_redis "$dst" "$@" && break
    [ "$attempt" -lt 5 ] || { tail -n 5 "$work/$dst/redis.log" >&2; exit 1; }
  done
  dst_pid=$started_pid
}
now() { date +%s.%N; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a - b }'; }

# Starts `quorel sync` from one port into another (more words after them go to the tool) and
# waits for its marker; the tool's pid is left in $tool, its log in $work/tool.log.
start_tool_until_marker() {  # source-port target-port [words...]
  local from=$1 to=$2; shift 2
  : >"$work/tool.log"
  "$quorel" sync --from="127.0.0.1:$from" --target="127.0.0.1:$to" "$@" 2>"$work/tool.log" &
  tool=$!
  until grep -q "sync rdb done" "$work/tool.log"; do
    if ! kill -0 "$tool" 2>/dev/null; then cat "$work/tool.log" >&2; exit 1; fi
    sleep 0.02
  done
}
stop_tool() { kill "$tool"; wait "$tool" 2>/dev/null || true; tool=""; }
