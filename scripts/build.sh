#!/usr/bin/env bash
# Configures and builds kelm-api and its tests with CMake and Ninja.
#   scripts/build.sh [build-dir] [extra cmake arguments...]
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$repo/build}"
shift || true
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELM_WERROR=ON -DKELM_BUILD_TESTS=ON "$@" >/dev/null
cmake --build "$build"
