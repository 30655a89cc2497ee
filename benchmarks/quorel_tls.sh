#!/usr/bin/env bash
# Figures for the sync tool over TLS, printed side by side with plain text from the same run,
# never asserted:
#  1. the full copy of N small keys (default 1,000,000): start to "sync rdb done";
#  2. the command stream's catch-up: N small writes made on the source while the tool is
#     stopped (SIGSTOP), then the time from SIGCONT until the target holds the last of them.
# TLS is on both sides (TLS-only servers, certificates made here with openssl); the goal is TLS
# at most 1.3 times plain text.
# Usage: benchmarks/quorel_tls.sh [keys] [rounds]   (needs build/quorel and the openssl command)
set -euo pipefail
cd "$(dirname "$0")/.."
keys=${1:-1000000}
rounds=${2:-3}
bench_name=quorel-tls-bench
. benchmarks/lib.sh
command -v openssl >/dev/null || { echo "needs the openssl command (scripts/setup.sh)" >&2; exit 1; }

certs=$work/certs
mkdir -p "$certs"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj "/CN=bench CA" -keyout "$certs/ca.key" -out "$certs/ca.crt" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
  -keyout "$certs/server.key" -out "$certs/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$certs/san.cnf"
openssl x509 -req -in "$certs/server.csr" -CA "$certs/ca.crt" -CAkey "$certs/ca.key" \
  -CAcreateserial -days 1 -extfile "$certs/san.cnf" -out "$certs/server.crt" 2>/dev/null

tls_words=(--tls-cert-file "$certs/server.crt" --tls-key-file "$certs/server.key"
           --tls-ca-cert-file "$certs/ca.crt" --tls-auth-clients no)
# A stream held back for a while must not cost the tool its link.
common=(--repl-diskless-sync-delay 0 --enable-debug-command local
        --client-output-buffer-limit "replica 0 0 0")

# redis-cli for a port of either kind.
cli() {  # kind port words...
  local kind=$1 port=$2; shift 2
  if [ "$kind" = tls ]; then
    redis-cli --tls --cacert "$certs/ca.crt" -p "$port" "$@"
  else
    redis-cli -p "$port" "$@"
  fi
}
start_server() {  # kind port
  if [ "$1" = plain ]; then start_redis "$2" "${common[@]}"; return; fi
  mkdir -p "$work/$2"
  redis-server --port 0 --tls-port "$2" --bind 127.0.0.1 --dir "$work/$2" --save "" \
    --appendonly no --daemonize no --logfile "$work/$2/redis.log" "${tls_words[@]}" \
    "${common[@]}" >/dev/null 2>&1 &
  pids+=("$!")
  until cli tls "$2" ping 2>/dev/null | grep -q PONG; do sleep 0.1; done
}

# The writes for the catch-up, as one protocol file: N SETs, then the marker key.
awk -v n="$keys" 'BEGIN { for (i = 1; i <= n; i++) {
  k = "new:" i; v = "value-" i
  printf "*3\r\n$3\r\nSET\r\n$%d\r\n%s\r\n$%d\r\n%s\r\n", length(k), k, length(v), v }
  printf "*3\r\n$3\r\nSET\r\n$3\r\nend\r\n$4\r\ndone\r\n" }' >"$work/writes.resp"

# One run of both figures for a kind; prints "<copy seconds> <catch-up seconds>".
measure() {  # kind
  local kind=$1 src dst words=() start copied caught
  src=$(free_port); start_server "$kind" "$src"
  dst=$(free_port); start_server "$kind" "$dst"
  cli "$kind" "$src" debug populate "$keys" key 10 >/dev/null
  [ "$kind" = tls ] && words=(--from-tls --from-cacert="$certs/ca.crt"
                              --target-tls --target-cacert="$certs/ca.crt")
  start=$(now)
  start_tool_until_marker "$src" "$dst" --psync "${words[@]}"
  copied=$(minus "$(now)" "$start")
  kill -STOP "$tool"
  cli "$kind" "$src" --pipe <"$work/writes.resp" >/dev/null
  start=$(now)
  kill -CONT "$tool"
  until [ "$(cli "$kind" "$dst" get end)" = done ]; do sleep 0.01; done
  caught=$(minus "$(now)" "$start")
  [ "$(cli "$kind" "$dst" dbsize)" -ge $((2 * keys)) ] || { echo "$kind: keys missing" >&2; exit 1; }
  stop_tool
  cli "$kind" "$src" shutdown nosave >/dev/null 2>&1 || true
  cli "$kind" "$dst" shutdown nosave >/dev/null 2>&1 || true
  echo "$copied $caught"
}

# Plain and TLS in turn, the best of each kept: a second's figures vary with what else runs.
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a < b) ? a : b }'; }
plain_copy="" plain_catch="" tls_copy="" tls_catch=""
for _ in $(seq 1 "$rounds"); do
  read -r c u < <(measure plain)
  plain_copy=$(min "$c" "$plain_copy") plain_catch=$(min "$u" "$plain_catch")
  read -r c u < <(measure tls)
  tls_copy=$(min "$c" "$tls_copy") tls_catch=$(min "$u" "$tls_catch")
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
printf '%-44s %10s %10s %10s\n' "$keys small keys, best of $rounds" "plain" "TLS" "TLS/plain"
printf '%-44s %9ss %9ss %10s\n' "full copy (start to \"sync rdb done\")" "$plain_copy" "$tls_copy" \
  "$(ratio "$tls_copy" "$plain_copy")"
printf '%-44s %9ss %9ss %10s\n' "command stream catch-up ($keys writes)" "$plain_catch" \
  "$tls_catch" "$(ratio "$tls_catch" "$plain_catch")"
echo "goal: TLS/plain at most 1.30"
