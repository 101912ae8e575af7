#!/usr/bin/env bash
# The help, the manual page and the bash completion name the same options,
# and the completion offers files after --url (also as --url=...) and the
# network schemes after --port. Every command line that README.md and the
# guides in doc/ show is one the program's parser takes, and the README's
# options table and usage lines name the help's options.
# Usage: help_man_completion_test.sh BOARDFLASH SOURCE_DIR
set -euo pipefail
boardflash=$1
source_dir=$(cd "$2" && pwd)
failed=0
fail() { echo "FAIL: $*"; failed=1; }

options_in() { grep -o -- '--[a-z][a-z0-9-]*' | sort -u; }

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

# The README's options table and usage lines name the help's options, no more
# and no fewer.
readme_options=$(grep '^| `-' "$source_dir/README.md" | cut -d'|' -f2 | options_in)
[ "$readme_options" = "$help_options" ] ||
  fail "the options table of README.md (<) and the help (>) name different options:" \
       "$(diff <(echo "$readme_options") <(echo "$help_options"))"
usage_options=$(sed -n '/^## Usage/,/^| Option/p' "$source_dir/README.md" | grep '^ *boardflash ' | options_in)
stray=$(comm -23 <(echo "$usage_options") <(echo "$help_options"))
[ -z "$stray" ] || fail "the usage lines of README.md name options the help does not: $stray"

# Each command line shown, in a fenced block or as inline code, is run in an
# empty folder against an empty system tree: its image and plan files do not
# exist there, so the run ends before any port is touched, and what is left
# to tell is whether the parser took the line (a rejected one shows the usage).
mkdir "$scratch/empty" "$scratch/root"
python3 - "$boardflash" "$source_dir" "$scratch/empty" "$scratch/root" "$scratch/checked" <<'PY' || failed=1
import glob, os, re, shlex, subprocess, sys
boardflash, source, empty, root, count = sys.argv[1:]

def command_lines(text):
    fenced = False
    for line in text.splitlines():
        if line.lstrip().startswith("```"):
            fenced = not fenced
            continue
        for span in [line] if fenced else re.findall(r"`([^`]*)`", line):
            span = re.sub(r"^\s*\$ ", "", span).strip()
            # Usage lines ([-v] ...) are checked against the help above.
            if re.match(r"(\S*/)?boardflash(\.exe)? -", span) and not re.search(r"\s\[", span):
                yield span

def arguments(line):
    # What the shell would expand stands for one plain word; a pipe,
    # redirection or comment ends the command.
    lexer = shlex.shlex(re.sub(r"\$\([^)]*\)|\$\{?\w+\}?", "x", line), posix=True,
                        punctuation_chars="|&;<>")
    lexer.whitespace_split = True
    words = []
    for word in lexer:
        if set(word) <= set("|&;<>"):
            break
        words.append(word)
    return words[1:]

checked = failures = 0
for path in [os.path.join(source, "README.md")] + sorted(glob.glob(os.path.join(source, "doc", "*.md"))):
    where = os.path.relpath(path, source)
    for line in command_lines(open(path, encoding="utf-8").read()):
        # An image's web address meets a proxy that refuses at once: no line reaches the network.
        run = subprocess.run([boardflash] + arguments(line), cwd=empty, capture_output=True, timeout=20,
                             env=dict(os.environ, BOARDFLASH_SYSTEM_ROOT=root, XDG_CACHE_HOME=root,
                                      https_proxy="http://127.0.0.1:9", http_proxy="http://127.0.0.1:9",
                                      no_proxy=""))
        errors = run.stderr.decode(errors="replace")
        if "Usage: boardflash" in errors:
            print(f"FAIL: {where}: the parser rejects: {line}\n{errors}")
            failures += 1
        elif run.returncode not in (0, 1):
            print(f"FAIL: {where}: ended with status {run.returncode}: {line}")
            failures += 1
        else:
            checked += 1
open(count, "w").write(f"{checked}\n")
sys.exit(1 if failures else 0)
PY
checked=$(cat "$scratch/checked")
[ "$checked" -ge 20 ] || fail "only $checked command lines of README.md and doc/*.md parse"

[ $failed -eq 0 ] && echo "help, manual page and completion agree; $checked command lines of the guides parse"
exit $failed
