#!/usr/bin/env bash
# Installs what is needed, builds only the command-line tool and runs its demo: the program
# launches a copy of itself as a child server over an inherited socket and walks through one
# session (negotiation, pings, envelopes both ways, an orderly end).
#
#   scripts/demo.sh                  build in build/ (shared with scripts/test.sh) and run the demo
#   scripts/demo.sh --count 1000     arguments go to 'layered-transport demo'
#   BUILD_DIR=out scripts/demo.sh    another build folder
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"

build="${BUILD_DIR:-$root/build}"
jobs="$(nproc)"

# The same configuration as scripts/test.sh, so that both scripts reuse one build folder.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLT_WERROR=ON ${LT_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "$jobs" --target layered-transport
echo
exec "$build/tools/layered-transport/layered-transport" demo "$@"
