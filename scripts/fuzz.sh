#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (AddressSanitizer + UBSan) and runs them.
#
#   scripts/fuzz.sh TARGET SECONDS    run one target (a name of fuzz/corpus/, e.g. json_reader),
#                                     or several: TARGET,TARGET,...
#   scripts/fuzz.sh all SECONDS       run every target
# Targets run side by side, FUZZ_PARALLEL (default 4) at a time.
#   scripts/fuzz.sh list              print the target names
#
# The build lives in its own folder ($BUILD_ROOT-fuzz, default build-fuzz). Each run starts from
# the seeds in fuzz/corpus/TARGET/ and keeps the inputs it finds interesting in a scratch corpus
# inside the build folder; crashes, leaks and time-outs are written into fuzz/corpus/TARGET/ as
# crash-*, leak-*, timeout-* or oom-* files, so that the replay test of the normal build keeps
# running them. Commit them with the fix (or with the bug report). Logs: BUILD/logs/TARGET.log.
# Exits non-zero when a target found something.
#
# clang and libFuzzer (Debian: clang, libclang-rt-14-dev) are installed when missing; the normal
# build and test run never needs them.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_ROOT:-$root/build}-fuzz"
corpus_root="$root/fuzz/corpus"

usage() {
  echo "usage: $0 TARGET|all SECONDS   or   $0 list" >&2
  exit 2
}

targets() {
  find "$corpus_root" -mindepth 1 -maxdepth 1 -type d -printf '%f\n' | sort
}

configure_and_build() {
  local names=("$@") flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
  if ! grep -q 'PROJECT_SOURCE_DIR}/fuzz' "$root/CMakeLists.txt"; then
    echo "fuzz: the top-level CMakeLists.txt does not add the fuzz folder" \
      '(add_subdirectory("${PROJECT_SOURCE_DIR}/fuzz") under LT_BUILD_TESTS)' >&2
    exit 1
  fi
  "$root/scripts/setup.sh" clang libclang-rt-14-dev
  mkdir -p "$build"
  # Several runs of this script may share the build folder: one configures and builds at a time.
  exec 9>"$build/.lock"
  flock 9
  # The whole library is instrumented for coverage; only the fuzz_* programs link the engine.
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DLT_SANITIZER=none -DLT_FUZZ_ENGINE=ON -DLT_BUILD_TESTS=ON -DLT_BUILD_TOOLS=OFF \
    > "$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
  local list=() n
  for n in "${names[@]}"; do list+=("fuzz_$n"); done
  cmake --build "$build" -j "${FUZZ_BUILD_JOBS:-8}" --target "${list[@]}"
  flock -u 9
}

# run_one NAME SECONDS: fuzzes one target; its summary line goes to standard output.
run_one() {
  local name="$1" seconds="$2" seeds="$corpus_root/$1"
  local scratch="$build/corpus/$name" log="$build/logs/$name.log"
  mkdir -p "$scratch" "$build/logs"
  local status=0
  # Each input must finish well within a second or two; -timeout turns a hang into a finding.
  ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" \
  UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" \
    "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout="${FUZZ_TIMEOUT:-10}" \
      -rss_limit_mb="${FUZZ_RSS_MB:-2048}" -print_final_stats=1 \
      -artifact_prefix="$seeds/" "$scratch" "$seeds" > "$log" 2>&1 || status=$?
  local runs
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  if [ "$status" -eq 0 ]; then
    echo "fuzz: $name: ${runs:-?} runs in ${seconds}s, nothing found"
  else
    echo "fuzz: $name: FOUND a failure after ${runs:-?} runs (exit $status), see $log;" \
      "reproducer: $(grep -o "Test unit written to .*" "$log" | tail -1 | sed 's/Test unit written to //')"
  fi
  return "$status"
}

[ $# -ge 1 ] || usage
if [ "$1" = list ]; then targets; exit 0; fi
[ $# -eq 2 ] || usage
what="$1" seconds="$2"
[[ "$seconds" =~ ^[0-9]+$ ]] || usage

if [ "$what" = all ]; then
  mapfile -t names < <(targets)
else
  IFS=, read -r -a names <<< "$what"
  for n in "${names[@]}"; do
    [ -d "$corpus_root/$n" ] || { echo "fuzz: unknown target '$n' (see $0 list)" >&2; exit 2; }
  done
fi

configure_and_build "${names[@]}"

failed=0
parallel="${FUZZ_PARALLEL:-4}"
running=0
for n in "${names[@]}"; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_one "$n" "$seconds" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
