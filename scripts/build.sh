#!/usr/bin/env bash
# Configures and builds into build/ (Release, warnings as errors when CI is set).
set -euo pipefail
cd "$(dirname "$0")/.."
werror=OFF
[ -n "${CI:-}" ] && werror=ON
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DSHARDHERD_WERROR="$werror" >/dev/null
cmake --build build -j"$(nproc)"
