#!/usr/bin/env bash
# Builds the .deb and the Windows .zip and checks them as a user meets them:
# lintian on the .deb, the program and manual pages unpacked from it, the
# zip's contents and its program under wine.
# Expects build/ (scripts/build.sh) and build-win/ (tests/windows/build.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh lintian scdoc man-db dpkg-dev file unzip python3-labgrid
tests/windows/setup.sh

scratch=$(mktemp -d)
wine_prefix=$scratch/wine
cleanup() {
  if [ -d "$wine_prefix" ]; then
    WINEPREFIX=$wine_prefix wineserver -k 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Reconfigured so that tools installed since the first configure are found.
echo "== .deb"
cmake -S . -B build >/dev/null
rm -f build/boardflash_*.deb
cmake --build build -j "$(nproc)" --target package >/dev/null
debs=(build/boardflash_*_amd64.deb)
deb=${debs[0]}
echo "$deb"
version=$(dpkg-deb -f "$deb" Version)

lintian_args=(--fail-on error,warning)
[ "$(id -u)" -ne 0 ] || lintian_args+=(--allow-root)
lintian "${lintian_args[@]}" "$deb" || fail "lintian"
echo "lintian: no error, no warning"

dpkg-deb -x "$deb" "$scratch/deb"
expected_files="./usr/bin/boardflash
./usr/bin/boardflash-virtual-board
./usr/share/bash-completion/completions/boardflash
./usr/share/boardflash/labgrid/boardflash-env.yaml
./usr/share/boardflash/labgrid/boardflashdriver.py
./usr/share/doc/boardflash/LICENSE
./usr/share/doc/boardflash/README.md
./usr/share/doc/boardflash/changelog.gz
./usr/share/doc/boardflash/copyright
./usr/share/doc/boardflash/doc/contributing.md
./usr/share/doc/boardflash/doc/failures-and-ports.md
./usr/share/doc/boardflash/doc/images-from-the-network.md
./usr/share/doc/boardflash/doc/json-events.md
./usr/share/doc/boardflash/doc/many-boards.md
./usr/share/doc/boardflash/doc/protocol.md
./usr/share/doc/boardflash/doc/remote-and-farms.md
./usr/share/doc/boardflash/events.schema.json
./usr/share/doc/boardflash/examples/99-boardflash.rules
./usr/share/doc/boardflash/examples/arduino/platform.txt
./usr/share/doc/boardflash/examples/lava/boardflash-device.jinja2
./usr/share/doc/boardflash/examples/lava/boardflash-job.yaml
./usr/share/doc/boardflash/examples/platformio/platformio.ini
./usr/share/doc/boardflash/examples/vscode/tasks.json
./usr/share/doc/boardflash/manifest.schema.json
./usr/share/man/man1/boardflash-virtual-board.1.gz
./usr/share/man/man1/boardflash.1.gz"
files=$(cd "$scratch/deb" && find . -type f | sort)
[ "$files" = "$expected_files" ] || fail "files in the .deb:" "$(diff <(echo "$expected_files") <(echo "$files"))"

got=$("$scratch/deb/usr/bin/boardflash" --version)
[ "$got" = "boardflash $version" ] || fail "unpacked boardflash --version printed '$got', package version $version"
echo "unpacked: $got"
"$scratch/deb/usr/bin/boardflash-virtual-board" --help >/dev/null || fail "unpacked boardflash-virtual-board --help"
for page in "$scratch"/deb/usr/share/man/man1/*.1.gz; do
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man -l $(basename "$page")"
  [ -z "$warnings" ] || fail "man --warnings on $(basename "$page"):" "$warnings"
done
echo "manual pages: no warning"
# The example environment imports the driver from where the package puts it,
# and labgrid takes the driver as unpacked.
driver=/usr/share/boardflash/labgrid/boardflashdriver.py
grep -qxF "  - $driver" "$scratch/deb/usr/share/boardflash/labgrid/boardflash-env.yaml" ||
  fail "the example environment does not import $driver"
/usr/bin/python3 - "$scratch/deb$driver" <<'EOF_PY' || fail "labgrid does not load the unpacked driver"
import runpy, sys
runpy.run_path(sys.argv[1])
from labgrid.factory import target_factory
assert "BoardflashDriver" in target_factory.drivers
EOF_PY
echo "labgrid driver: loads, and the example environment imports it from its place"

# Without scdoc the package target stops, naming it, rather than make a .deb
# without manual pages. The configure looks for programs nowhere but where
# it is told, so scdoc stays unfound although this machine has it.
cmake -S . -B "$scratch/no-scdoc" -DBUILD_TESTING=OFF -DCMAKE_IGNORE_PATH="/usr/bin;/bin" \
  -DCMAKE_CXX_COMPILER="$(command -v g++)" -DCMAKE_MAKE_PROGRAM="$(command -v make)" \
  -DGZIP="$(command -v gzip)" -DPKG_CONFIG_EXECUTABLE="$(command -v pkg-config)" >/dev/null
if out=$(cd "$scratch/no-scdoc" && cpack --config CPackConfig.cmake 2>&1); then
  fail "without scdoc, cpack made a package: $out"
fi
case $out in
  *"the package needs scdoc"*) echo "without scdoc: the package stops and names it" ;;
  *) fail "without scdoc, cpack failed without naming it: $out" ;;
esac
! ls "$scratch"/no-scdoc/*.deb >/dev/null 2>&1 || fail "without scdoc, a .deb was left in $scratch/no-scdoc"

echo "== .zip"
rm -f build-win/boardflash-*.zip
cmake --build build-win -j "$(nproc)" --target package >/dev/null
zips=(build-win/boardflash-*-win64.zip)
zip=${zips[0]}
unzip -l "$zip"
top=boardflash-$version-win64
listed=$(unzip -Z1 "$zip" | grep -v '/$' | sort)
expected_zip=$(printf "$top/%s\n" LICENSE README.md boardflash.exe events.schema.json manifest.schema.json \
  doc/contributing.md doc/failures-and-ports.md doc/images-from-the-network.md doc/json-events.md doc/many-boards.md doc/protocol.md doc/remote-and-farms.md \
  examples/arduino/platform.txt examples/lava/boardflash-device.jinja2 examples/lava/boardflash-job.yaml \
  examples/platformio/platformio.ini examples/vscode/tasks.json labgrid/boardflash-env.yaml \
  labgrid/boardflashdriver.py | sort)
[ "$listed" = "$expected_zip" ] ||
  fail "files in the zip: $listed"
unzip -q "$zip" -d "$scratch/zip"
got=$(WINEPREFIX=$wine_prefix WINEDEBUG=-all timeout 240 /usr/lib/wine/wine64 "$scratch/zip/$top/boardflash.exe" --version 2>/dev/null)
[ "$got" = "boardflash $version" ] || fail "boardflash.exe --version printed '$got' under wine"
echo "under wine: $got"
