#!/usr/bin/env bash
# Regenerates the fuzz seed corpora in fuzz/corpus/ (or $CORPUS_OUT) from real servers: the
# system's redis-server (7.0), and Redis 7.2, 7.4, 8.0 and Valkey 8.1, 9.1 where a build of them
# is found (build/redis-7.x.y, build/redis-8.0.6, build/valkey-*).
# Everything runs on free loopback ports in a temporary directory.
# Usage: scripts/make-corpus.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=${CORPUS_OUT:-$root/fuzz/corpus}
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  local p
  for p in $(shuf -i 20000-40000 -n 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
  echo "no free port" >&2
  exit 1
}

# start_server BIN DIR PORT [redis options...]
start_server() {
  local bin=$1 dir=$2 port=$3
  shift 3
  mkdir -p "$dir"
  "$bin" --port "$port" --bind 127.0.0.1 --dir "$dir" --save '' --appendonly no \
    --daemonize no --logfile "$dir/log" "$@" &
  pids+=($!)
  for _ in $(seq 100); do
    redis-cli -p "$port" ping >/dev/null 2>&1 && return
    sleep 0.1
  done
  echo "redis-server on $port did not start" >&2
  exit 1
}

# raw PORT FILE COMMAND-BYTES: the server's reply bytes exactly as sent.
raw() {
  local port=$1 file=$2 cmd=$3
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf '%b*1\r\n$4\r\nQUIT\r\n' "$cmd" >&3
  timeout 5 cat <&3 >"$file.tmp"
  exec 3>&-
  # Drop QUIT's "+OK\r\n".
  head -c -5 "$file.tmp" >"$file"
  rm -f "$file.tmp"
}

cli() { redis-cli -p "$1" "${@:2}" >/dev/null; }

# A few keys of every type and encoding, two databases, expiries and a function library.
fill() {
  local port=$1 version=$2
  cli "$port" SET str hello
  cli "$port" SET int 12345
  cli "$port" SET big "$(head -c 300 /dev/zero | tr '\0' x)"
  cli "$port" SET ttl v PX 86400000
  cli "$port" RPUSH list a b 3 4
  cli "$port" RPUSH biglist $(seq 1 200)
  cli "$port" SADD intset 1 2 3
  cli "$port" SADD set a b c
  cli "$port" SADD bigset $(seq -f 'm%g' 1 200)
  cli "$port" ZADD zset 1 a 2.5 b -3 c
  cli "$port" ZADD bigzset $(for i in $(seq 1 150); do echo "$i z$i"; done)
  cli "$port" HSET hash f1 v1 f2 2
  cli "$port" HSET bighash $(for i in $(seq 1 150); do echo "f$i v$i"; done)
  cli "$port" XADD stream 1-1 a 1 b 2
  cli "$port" XADD stream 2-1 a 3
  cli "$port" XGROUP CREATE stream g 0
  cli "$port" XREADGROUP GROUP g alice COUNT 1 STREAMS stream '>'
  cli "$port" FUNCTION LOAD "#!lua name=lib
redis.register_function('f', function(keys, args) return 1 end)"
  redis-cli -p "$port" -n 1 SET otherdb v >/dev/null
  case $version in
    7.4|8.0|valkey-9.1)
      cli "$port" HSET fieldttl a 1 b 2
      cli "$port" HPEXPIRE fieldttl 86400000 FIELDS 1 a
      cli "$port" HSET bigfieldttl $(for i in $(seq 1 150); do echo "f$i v$i"; done)
      cli "$port" HPEXPIRE bigfieldttl 86400000 FIELDS 2 f1 f2 ;;
  esac
  [ "$version" = 8.0 ] && cli "$port" VADD vectors VALUES 3 1 2 3 e1 SETATTR '{"a":1}'
  return 0
}

# dump PORT DIR: every key's DUMP payload, one file each.
dumps() {
  local port=$1 dir=$2 key
  for key in $(redis-cli -p "$port" --scan); do
    redis-cli -p "$port" --raw DUMP "$key" | head -c -1 >"$dir/$key"
  done
}

# sync_capture PORT FILE VERSION: a replica's view: the snapshot and, after it, the command
# stream, with the newer commands the version propagates.
sync_capture() {
  local port=$1 file=$2 version=$3
  exec 4<>"/dev/tcp/127.0.0.1/$port"
  printf '*1\r\n$4\r\nSYNC\r\n' >&4
  timeout 6 cat <&4 >"$file" &
  local reader=$!
  sleep 1
  cli "$port" SET k1 v1
  cli "$port" HSET h f v
  cli "$port" EXPIRE k1 100
  redis-cli -p "$port" -n 1 SET k2 "with space" >/dev/null
  printf 'MULTI\nINCR c\nLPUSH l x y\nEXEC\n' | redis-cli -p "$port" >/dev/null
  cli "$port" DEL k1
  cli "$port" XADD s '*' f v
  case $version in
    8.0|valkey-9.1)
      cli "$port" HSETEX hx PX 86400000 FIELDS 2 a 1 b 2
      cli "$port" HINCRBYFLOAT hx a 1.5
      cli "$port" HGETEX hx PX 90000000 FIELDS 1 b
      cli "$port" HGETDEL hx FIELDS 1 a ;;
  esac
  case $version in valkey-8.1|valkey-9.1) cli "$port" SET cas v2 IFEQ v1 ;; esac
  if [ "$version" = valkey-9.1 ]; then
    cli "$port" MSETEX 2 m1 a m2 b PX 86400000
  fi
  [ "$version" = 8.0 ] && cli "$port" VADD vectors VALUES 3 4 5 6 e2
  cli "$port" FLUSHDB
  wait "$reader" || true
  exec 4>&-
}

# split_sync FILE RDB STREAM: cuts the "$<len>" framed snapshot from the command stream.
split_sync() {
  local file=$1 hit off line len skip
  hit=$(grep -abo -m1 '^\$[0-9]*' "$file" | head -1)
  off=${hit%%:*}
  line=${hit#*:}
  len=${line#\$}
  skip=$((off + ${#line} + 2))
  tail -c +"$((skip + 1))" "$file" | head -c "$len" >"$2"
  # The reader's first byte picks the size of each socket read (see repl_stream_fuzz.cpp).
  { printf '\x05'; tail -c +"$((skip + len + 1))" "$file"; } >"$3"
}

# capture_version BIN VERSION NAME: VERSION names the seeds of the others, NAME those of the
# snapshots and streams (redis-7.4, valkey-9.1).
capture_version() {
  local bin=$1 version=$2 name=$3 port dir
  port=$(free_port)
  dir=$work/$version
  start_server "$bin" "$dir" "$port" --repl-diskless-sync no
  fill "$port" "$version"
  redis-cli -p "$port" SAVE >/dev/null
  cp "$dir/dump.rdb" "$out/rdb/$name.rdb"
  mkdir -p "$dir/dumps"
  dumps "$port" "$dir/dumps"
  for f in "$dir"/dumps/*; do cp "$f" "$out/dump_payload/$version-$(basename "$f")"; done

  raw "$port" "$out/resp_reply/$version-simple" \
    '*1\r\n$4\r\nPING\r\n*2\r\n$3\r\nGET\r\n$3\r\nnil\r\n*2\r\n$4\r\nINCR\r\n$1\r\nc\r\n'
  raw "$port" "$out/resp_reply/$version-array" \
    '*4\r\n$6\r\nLRANGE\r\n$4\r\nlist\r\n$1\r\n0\r\n$2\r\n-1\r\n*2\r\n$7\r\nHGETALL\r\n$4\r\nhash\r\n'
  raw "$port" "$out/resp_reply/$version-nested" \
    '*4\r\n$5\r\nXINFO\r\n$6\r\nSTREAM\r\n$6\r\nstream\r\n$4\r\nFULL\r\n'
  raw "$port" "$out/resp_reply/$version-errors" \
    '*2\r\n$4\r\nINCR\r\n$4\r\nlist\r\n*1\r\n$5\r\nMULTI\r\n*2\r\n$4\r\nINCR\r\n$3\r\nstr\r\n*1\r\n$4\r\nEXEC\r\n'
  raw "$port" "$out/resp_reply/$version-scan" \
    '*2\r\n$4\r\nSCAN\r\n$1\r\n0\r\n*3\r\n$6\r\nCONFIG\r\n$3\r\nGET\r\n$9\r\ndatabases\r\n*2\r\n$4\r\nPTTL\r\n$3\r\nttl\r\n*2\r\n$4\r\nDUMP\r\n$3\r\nint\r\n'
  # Last: the stream ends with a FLUSHDB.
  sync_capture "$port" "$dir/sync" "$version"
  split_sync "$dir/sync" "$out/rdb/$name-sync.rdb" "$out/repl_stream/$name"
}

# Two masters sharing the slots: CLUSTER SLOTS, and a MOVED answer from the one without the key.
capture_cluster() {
  local a b dir=$work/cluster
  a=$(free_port)
  b=$(free_port)
  start_server redis-server "$dir/a" "$a" --cluster-enabled yes --cluster-config-file nodes.conf
  start_server redis-server "$dir/b" "$b" --cluster-enabled yes --cluster-config-file nodes.conf
  cli "$a" CLUSTER ADDSLOTSRANGE 0 8191
  cli "$b" CLUSTER ADDSLOTSRANGE 8192 16383
  cli "$a" CLUSTER MEET 127.0.0.1 "$b"
  for _ in $(seq 100); do
    redis-cli -p "$a" CLUSTER INFO | grep -q 'cluster_state:ok' &&
      redis-cli -p "$b" CLUSTER INFO | grep -q 'cluster_state:ok' && break
    sleep 0.1
  done
  raw "$a" "$dir/slots" '*2\r\n$7\r\nCLUSTER\r\n$5\r\nSLOTS\r\n'
  # "foo" hashes to slot 12182 (b's), "bar" to 5061 (a's).
  raw "$a" "$dir/moved" '*2\r\n$3\r\nGET\r\n$3\r\nfoo\r\n'
  raw "$b" "$dir/moved2" '*2\r\n$3\r\nGET\r\n$3\r\nbar\r\n'
  {
    cat "$dir/slots"
    tr -d '\r' <"$dir/moved" | sed 's/^-//'
    tr -d '\r' <"$dir/moved2" | sed 's/^-//'
    printf 'ASK 12182 127.0.0.1:%s\nMOVED 1 :%s\n' "$b" "$a"
  } >"$out/slot_map/two-masters"
  cp "$dir/slots" "$out/resp_reply/cluster-slots"
  redis-cli -p "$a" INFO cluster >"$dir/info"
  cat "$dir/moved" "$dir/moved2" >"$out/resp_reply/moved"
}

# A target's CLIENT LIST with copying connections of two runs, one of an earlier release's form,
# and a client of another name; and the tool's own key names as cleanup and verify tell them.
capture_clients() {
  local t dir=$work/clients
  t=$(free_port)
  start_server redis-server "$dir" "$t"
  exec 4<>"/dev/tcp/127.0.0.1/$t" 5<>"/dev/tcp/127.0.0.1/$t" 6<>"/dev/tcp/127.0.0.1/$t"
  printf 'CLIENT SETNAME quorel-copy-127.0.0.1:7000-0123456789abcdef\r\n' >&4
  printf 'CLIENT SETNAME quorel-copy-[::1]:7001\r\n' >&5
  printf 'CLIENT SETNAME app-7\r\n' >&6
  sleep 0.2
  redis-cli -p "$t" CLIENT LIST >"$out/client_list/three-clients"
  exec 4>&- 5>&- 6>&-
  printf '\0quorel:ckpt:127.0.0.1:7000' >"$out/checkpoint/name-standalone"
  printf '\0quorel:ckpt:{3}:127.0.0.1:7000' >"$out/checkpoint/name-slot"
  printf '\0quorel:tmp:{1}:x' >"$out/checkpoint/name-temporary"
  printf 'pos\0%s 120 0\0owner\0%s' "$(printf '%040d' 7)" 0123456789abcdef \
    >"$out/checkpoint/hash-fields"
}

# Command lines as the manager writes them for the tool, and as people type them.
write_words() {
  local dir=$out/quorel_options
  printf '\x00--from=127.0.0.1:7000\0--target=127.0.0.1:6379\0--password=p\0--httpport=16000\0--pidfile=x.pid\0--sockfile=s\0--filesize=64mb\0--psync\0--rewrite' >"$dir/sync"
  printf '\x00--from=127.0.0.1:7000\0--target=127.0.0.1:6379\0--filterdb=0\0--targetdb=2\0--filterkey=a|b\0--filterslots=1|2\0--ncpu=4\0--fromversion=7.0' >"$dir/sync-filters"
  printf '\x01--from=127.0.0.1:7000\0--target=127.0.0.1:6379\0--cluster\0--rounds=5\0--ttl-tolerance=200\0--json=out.json\0--auth=q' >"$dir/verify"
  printf '\x02--from=127.0.0.1:7000\0--target=127.0.0.1:6379\0--cluster\0--pause=90\0--ignore-extra\x01QUOREL_PAUSE=30' >"$dir/cutover"
  printf '\x03--target=127.0.0.1:6379\0--from=127.0.0.1:7000\0--target-tls\x01QUOREL_FROM_TLS=1' >"$dir/cleanup"
  dir=$out/cli
  printf -- '--from=127.0.0.1:7000\0--target=127.0.0.1:6379\0--sync-role=slave\0--sync-parallel=3\0--from-mapping=map.txt\0-P\0\0-A\0x' >"$dir/seed"
  printf -- '--fromlist=127.0.0.1:7000,127.0.0.1:7001\0--target=127.0.0.1:6379\0--httpport=16000\0--logfile=logs/' >"$dir/list"
  printf -- '--help' >"$dir/help"
  dir=$out/mapping
  printf '127.0.0.1:7000>10.0.0.1:7000\n127.0.0.1:7001>10.0.0.2:7001 bad-field\n\t[::1]:7002>[::1]:8002\n' >"$dir/pairs"
}

mkdir -p "$out"/{rdb,dump_payload,repl_stream,resp_reply,slot_map,quorel_options,cli,mapping,client_list,checkpoint}
capture_version redis-server 7.0 redis-7.0
for v in 7.2.6 7.4.1 8.0.6; do
  for bin in "$root/build/redis-$v/redis-server"; do
    if [ -x "$bin" ]; then
      capture_version "$bin" "${v%.*}" "redis-${v%.*}"
      break
    fi
  done
done
for v in 8.1.1 9.1.2; do
  bin=$root/build/valkey-$v/valkey-server
  [ -x "$bin" ] && capture_version "$bin" "valkey-${v%.*}" "valkey-${v%.*}"
done
capture_cluster
capture_clients
write_words
du -sh "$out"
