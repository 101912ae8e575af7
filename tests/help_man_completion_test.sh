#!/usr/bin/env bash
# The help, the manual page and the bash completion name the same options,
# and the completion offers files after --url (also as --url=...) and the
# network schemes after --port.
# Usage: help_man_completion_test.sh BOARDFLASH SOURCE_DIR
set -euo pipefail
boardflash=$1
source_dir=$(cd "$2" && pwd)
failed=0
fail() { echo "FAIL: $*"; failed=1; }

options_in() { grep -o -- '--[a-z][a-z-]*' | sort -u; }

help_options=$("$boardflash" --help | options_in) || true
man_options=$(sed -n '/^# OPTIONS/,/^# /p' "$source_dir/doc/boardflash.1.scd" | options_in)

# Runs the completion function on these words, the last being completed,
# splitting at '=' as bash does.
complete_words() {
  (
    # shellcheck source=/dev/null
    source "$source_dir/completion/boardflash.bash"
    COMP_WORDS=(boardflash "$@")
    COMP_CWORD=$#
    _boardflash
    printf '%s\n' "${COMPREPLY[@]}"
  )
}
completion_options=$(complete_words - | options_in)

[ "$(echo "$help_options" | wc -l)" -ge 6 ] || fail "help names too few options: $help_options"
[ "$man_options" = "$help_options" ] ||
  fail "the OPTIONS of doc/boardflash.1.scd (<) and the help (>) name different options:" \
       "$(diff <(echo "$man_options") <(echo "$help_options"))"
[ "$completion_options" = "$help_options" ] ||
  fail "the option list in completion/boardflash.bash (<) and the help (>) differ:" \
       "$(diff <(echo "$completion_options") <(echo "$help_options"))"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/images"
touch "$scratch/images/fw one.bin" "$scratch/images/fw2.hex" "$scratch/other"
cd "$scratch"
for words in "--url|images/fw" "--url|=|images/fw"; do
  IFS='|' read -ra args <<<"$words"
  got=$(complete_words "${args[@]}")
  want=$'images/fw one.bin\nimages/fw2.hex'
  [ "$got" = "$want" ] || fail "completing ${words//|/ }: got '$got'"
done
got=$(complete_words --port /nonexistent/tty)
[ -z "$got" ] || fail "--port offered a port that does not exist: $got"
# The legacy UARTs that --list-ports lists are offered, the console's tty is not.
got=$(complete_words --port /dev/ttyS)
want=$("$boardflash" --list-ports | grep '^/dev/ttyS' | grep -v '  \[console\]' | cut -d' ' -f1 || true)
[ "$got" = "$want" ] || fail "--port /dev/ttyS completed to '$got', the port list has '$want'"
got=$(complete_words --port r)
[ "$got" = rfc2217:// ] || fail "--port r completed to '$got'"
# USB identities come from the program's own port list.
mkdir "$scratch/bin"
printf '#!/bin/sh\necho "/dev/ttyUSB0  usb:0403:6001:A50285BI  FTDI"\necho "/dev/ttyS0  driver serial"\n' \
  >"$scratch/bin/boardflash"
chmod +x "$scratch/bin/boardflash"
got=$(PATH="$scratch/bin:$PATH" complete_words --port us)
[ "$got" = usb:0403:6001:A50285BI ] || fail "--port us completed to '$got'"
# As bash splits it at ':', only the rest after the last ':' is replaced.
got=$(PATH="$scratch/bin:$PATH" complete_words --port usb : 0403 : 60)
[ "$got" = 6001:A50285BI ] || fail "--port usb:0403:60 completed to '$got'"
got=$(PATH="$scratch/bin:$PATH" complete_words --port usb :)
[ "$got" = 0403:6001:A50285BI ] || fail "--port usb: completed to '$got'"
got=$(complete_words --baud 1152)
[ "$got" = 115200 ] || fail "--baud 1152 completed to '$got'"

[ $failed -eq 0 ] && echo "help, manual page and completion agree"
exit $failed
