#!/usr/bin/env bash
# Builds the benchmarks (Release, own build folder) and runs the full-stack benchmark beside the
# raw socket limit. Results: a table on the terminal, and stack_bench.csv, stack_bench.json and
# stack_bench_throughput.svg in the output folder.
#
#   scripts/bench.sh [--quick] [--out DIR] [other bench_stack arguments]
#
# --quick: fewer and shorter runs (a minute or two). Environment: BUILD_DIR (default
# build-bench), JOBS (default 8). The build is not a -Werror build: Release optimisation raises
# warnings in places that the CI's RelWithDebInfo build does not.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"

build_dir="${BUILD_DIR:-$root/build-bench}"
jobs="${JOBS:-8}"
out="$root/build-bench-results"
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out="$2"; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done

mkdir -p "$build_dir"
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLT_BUILD_BENCHMARKS=ON \
  -DLT_BUILD_TESTS=OFF -DLT_WERROR=OFF > "$build_dir/configure.log" 2>&1 \
  || { cat "$build_dir/configure.log"; exit 1; }
cmake --build "$build_dir" -j "$jobs" --target bench_stack
"$build_dir/bench/stack/bench_stack" --out "$out" "${args[@]}"
