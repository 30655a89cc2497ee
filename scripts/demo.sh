#!/usr/bin/env bash
# Installs what is missing, builds, and shows the manager's command line.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
build/shardherd --help
