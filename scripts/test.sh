#!/usr/bin/env bash
# Installs what is needed, configures, builds and runs every test; exits non-zero on any failure.
#
# Four builds, each in its own folder under build/ (or $BUILD_ROOT):
#   plain    every test, and the benchmarks built (not run)
#   asan     every test under AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan     the concurrency and end-to-end tests under ThreadSanitizer
#   clang    every test, built with clang (installed for it), warnings as errors as everywhere,
#            and the benchmarks built (not run)
# LT_TEST_VARIANTS="plain" (or any subset, space-separated) runs fewer of them.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"

build_root="${BUILD_ROOT:-$root/build}"
variants="${LT_TEST_VARIANTS:-plain asan tsan clang}"
jobs="$(nproc)"

run_variant() {
  local name="$1" sanitizer="$2" labels="$3"
  shift 3  # further arguments go to cmake
  local dir="$build_root"
  [ "$name" = plain ] || dir="$build_root-$name"
  echo "== $name: configure and build in $dir"
  mkdir -p "$dir"
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLT_WERROR=ON \
    -DLT_SANITIZER="$sanitizer" "$@" ${LT_CMAKE_ARGS:-} > "$dir/configure.log" 2>&1 \
    || { cat "$dir/configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs"
  echo "== $name: tests"
  local args=(--test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300)
  [ -z "$labels" ] || args+=(-L "$labels")
  ctest "${args[@]}"
}

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

for v in $variants; do
  case "$v" in
    plain) run_variant plain none "" -DLT_BUILD_BENCHMARKS=ON ;;
    asan) run_variant asan address "" ;;
    tsan) run_variant tsan thread "concurrency|e2e" ;;
    clang)
      "$root/scripts/setup.sh" clang
      run_variant clang none "" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DLT_BUILD_BENCHMARKS=ON
      ;;
    *) echo "unknown test variant: $v" >&2; exit 2 ;;
  esac
done
echo "== all test variants passed: $variants"
