#!/usr/bin/env bash
# Dependencies run one way: a folder includes its own headers and those of the
# folders below it, never one above it nor one beside it. Lowest first; serial/,
# net/ and fetch/ stand side by side, and so do protocol/ and digest/, station/
# and yield/, and record/ and serve/.
# Usage: tests/include_layers_test.sh SOURCE_DIR
set -euo pipefail
cd "$1"
declare -A rank=([protocol]=0 [digest]=0 [os]=1 [serial]=2 [net]=2 [fetch]=2 [opening]=3 [transfer]=4 [station]=5 [yield]=5 [report]=6 [record]=7 [serve]=7 [cli]=8)
status=0
for folder in "${!rank[@]}"; do
  [ -d "$folder" ] || continue
  while IFS=: read -r file line include; do
    target="${include#*\"}"
    target="${target%%/*}"
    [ -n "${rank[$target]+set}" ] || { echo "$file:$line: includes \"$target/\", a folder outside the layers"; status=1; continue; }
    if [ "$target" != "$folder" ] && [ "${rank[$target]}" -ge "${rank[$folder]}" ]; then
      echo "$file:$line: $folder/ includes $target/, which does not stand below it"
      status=1
    fi
  done < <(grep -Hn '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*/' -r "$folder" --include='*.h' --include='*.cpp' --include='*.in' || true)
done
exit $status
