#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need, if missing.
# Usage: scripts/setup.sh [extra packages...]
set -euo pipefail

packages=(g++ cmake make libcli11-dev libgtest-dev libgmock-dev "$@")
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
# With recommends: wine64 alone lacks the launchers and fonts of its recommended packages.
"${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
