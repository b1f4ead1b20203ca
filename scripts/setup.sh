#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking need, plus any package
# named on the command line (scripts/fuzz.sh asks for clang this way).
# Idempotent: when everything is present it only checks and returns within seconds.
set -euo pipefail

packages=(
  g++ make ninja-build cmake pkg-config git
  libboost1.81-dev
  libtbb-dev
  libgtest-dev libgmock-dev
  libbenchmark-dev
  iproute2 nftables
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then sudo="sudo"; else
    echo "setup: missing packages (${missing[*]}) and no root rights to install them" >&2
    exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
