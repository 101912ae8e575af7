#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need, if missing.
# Usage: scripts/setup.sh [extra packages...]
set -euo pipefail

# libsqlite3-dev and libpq-dev for the record (--history); postgresql for its tests, which start a server;
# libssl-dev for the image's SHA-256 (libcrypto); libcurl4-openssl-dev for images at web addresses, openssl
# and curl for their tests and benchmark; libudev-dev for ports' slots and hot-plug, umockdev and
# libumockdev-dev for the tests that plug mocked USB adapters in and out.
packages=(g++ cmake make libcli11-dev libgtest-dev libgmock-dev nlohmann-json3-dev python3-jsonschema
          libsqlite3-dev libpq-dev postgresql libssl-dev libcurl4-openssl-dev openssl curl libudev-dev pkg-config
          umockdev libumockdev-dev "$@")
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive

# On a fresh machine unattended upgrades often hold the package manager's
# lock: apt waits for it (up to 10 minutes) rather than failing at once.
lock_wait=(-o DPkg::Lock::Timeout=600)
holders=()
for comm in /proc/[0-9]*/comm; do
  # A process may end between the listing and the read: its error is no news.
  { read -r name <"$comm"; } 2>/dev/null || continue
  case $name in apt | apt-get | aptitude | dpkg | unattended-upgr*) holders+=("$name") ;; esac
done
if [ ${#holders[@]} -gt 0 ]; then
  echo "Waiting for ${holders[*]} to release the package manager's lock (up to 10 minutes)..."
fi
"${sudo[@]}" apt-get "${lock_wait[@]}" update -qq
# With recommends: wine64 alone lacks the launchers and fonts of its recommended packages.
"${sudo[@]}" apt-get "${lock_wait[@]}" install -y -qq "${missing[@]}" >/dev/null
