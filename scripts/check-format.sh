#!/usr/bin/env bash
# Fails when a C++ source differs from what .clang-format asks for.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang-format >/dev/null 2>&1; then
  echo "clang-format not installed; format not checked"
  exit 0
fi
git ls-files -- '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
echo "format ok"
