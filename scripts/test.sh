#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the plain build, the same suite built
# with AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/, any report fails), the demo
# into a single target and into a cluster (scripts/demo.sh on build/), and every fuzz target for
# FUZZ_SECONDS (20) each. SHARDHERD_REDIS_SRC names the directory holding the Redis source
# tarballs and their build.sh (../shared/redis-src).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

stage_start=$SECONDS
stage() {
  echo "test: $1 took $((SECONDS - stage_start))s"
  stage_start=$SECONDS
}

scripts/setup.sh
stage setup

# The other releases and engines for the tests that copy between them (the engine matrix among
# them); a test skips what is absent. Each is built once and kept in build/: build.sh does
# nothing for one already there.
redis_src=${SHARDHERD_REDIS_SRC:-$root/../shared/redis-src}
if [ -f "$redis_src/build.sh" ]; then
  for v in 7.2.6 7.4.1 redis-8.0.6 valkey-8.1.1 valkey-9.1.2; do
    case $v in 7.*) dir=build/redis-$v ;; *) dir=build/$v ;; esac
    bash "$redis_src/build.sh" "$v" "$dir"
  done
  stage "server builds (Redis 7.2, 7.4, 8.0, Valkey 8.1, 9.1)"
else
  echo "test: no $redis_src/build.sh, so no other server builds: the tests that need them skip"
fi

scripts/build.sh
stage "build"
(cd build && ctest --output-on-failure -j"$(nproc)" --timeout 900)
stage "ctest"

# The sanitizers' reports go to files, so that one written by a child process (the manager, the
# tool) fails the run even where its test only looks at the child's output. Built with clang:
# gcc's -fsanitize=undefined turns pointer comparisons in constant expressions non-constant.
reports=$root/build-asan/sanitizer-reports
CC=clang CXX=clang++ cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DSHARDHERD_SANITIZE=address,undefined >/dev/null
cmake --build build-asan --target shardherd_tests -j"$(nproc)"
stage "sanitizer build"
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
asan_status=0
(cd build-asan && ctest --output-on-failure -j"$(nproc)" --timeout 900) || asan_status=$?
unset ASAN_OPTIONS UBSAN_OPTIONS
stage "sanitizer ctest"
if [ -n "$(ls -A "$reports")" ]; then
  for f in "$reports"/*; do
    echo "test: sanitizer report $f:" >&2
    head -n 60 "$f" >&2
  done
  exit 1
fi
[ "$asan_status" -eq 0 ] || exit "$asan_status"

# The README's main job, on the Release build above: into a single target, then a cluster.
for mode in standalone cluster; do
  SHARDHERD_BUILD=build scripts/demo.sh "$mode" ||
    { echo "test: scripts/demo.sh $mode failed" >&2; exit 1; }
  stage "demo $mode"
done

scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
stage "fuzzing"
