#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing kelm-api need, and nothing
# when all are there. Extra package names given as arguments are installed as well (the fuzz
# toolchain is named by scripts/fuzz, which passes it here).
set -euo pipefail

packages=(g++ cmake ninja-build pkg-config libboost1.81-dev libhiredis-dev
          libssl-dev libgtest-dev redis-server redis-tools "$@")

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
