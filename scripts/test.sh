#!/usr/bin/env bash
# Installs what is needed, configures, builds and runs every test.
# Exits non-zero on any failure.
#
#   scripts/test.sh                 plain build in build/
#   BUILD_DIR=out scripts/test.sh   another build folder
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"

build="${BUILD_DIR:-$root/build}"
jobs="$(nproc)"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLT_WERROR=ON ${LT_CMAKE_ARGS:-}
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300
