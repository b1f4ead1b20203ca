#!/usr/bin/env bash
# check_package.sh BUILD_DIR CMAKE GENERATOR CXX "SANITIZER_FLAGS"
# Installs BUILD_DIR into a temporary prefix, then builds and runs the consumer in consumer/
# once with find_package(LayeredTransport) and once with pkg-config.
set -euo pipefail
build="$1"
cmake="$2"
generator="$3"
cxx="$4"
flags="${5:-}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

work="$(mktemp -d "${TMPDIR:-/tmp}/lt_package.XXXXXX")"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

echo "== install into $prefix"
"$cmake" --install "$build" --prefix "$prefix" > "$work/install.log"

echo "== find_package consumer"
"$cmake" -S "$here/consumer" -B "$work/cmake-consumer" -G "$generator" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" > "$work/configure.log" \
  || { cat "$work/configure.log"; exit 1; }
"$cmake" --build "$work/cmake-consumer" > "$work/build.log" || { cat "$work/build.log"; exit 1; }
"$work/cmake-consumer/lt_consumer"

echo "== pkg-config consumer"
pcdir="$(dirname "$(find "$prefix" -name layered_transport.pc -print -quit)")"
pc_flags="$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs layered_transport)"
# shellcheck disable=SC2086
"$cxx" $flags "$here/consumer/main.cpp" $pc_flags -o "$work/pc-consumer"
libdir="$(PKG_CONFIG_PATH="$pcdir" pkg-config --variable=libdir layered_transport)"
LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$work/pc-consumer"
echo "== package usable by both routes"
