#!/usr/bin/env bash
# Builds the fuzz targets with clang 14 (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs each for SECONDS
# (default 60), starting from its seed corpus in fuzz/corpus/TARGET/. What a
# run learns goes to build-fuzz/corpus/TARGET/; the committed seeds stay as
# they are. Prints the executions per target and exits 1 on a finding: a
# crash, a sanitizer report, a broken property, an input that runs over 10 s
# or needs more memory than allowed. Its input is kept in build-fuzz/findings/;
# play it again with build-fuzz/fuzz/fuzz_TARGET FILE.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
scripts/setup.sh clang-14 libclang-rt-14-dev
CXX=clang++-14 cmake -S . -B build-fuzz -DBOARDFLASH_FUZZ=ON -DBUILD_TESTING=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target fuzz_targets >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for seeds in fuzz/corpus/*/; do targets+=("$(basename "$seeds")"); done
fi
rm -rf build-fuzz/findings  # only this run's findings
mkdir -p build-fuzz/findings
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

failed=()
summary=""
for target in "${targets[@]}"; do
  binary=build-fuzz/fuzz/fuzz_$target
  [ -x "$binary" ] || { echo "fuzz: no target $target" >&2; exit 1; }
  mkdir -p "build-fuzz/corpus/$target"
  log=build-fuzz/findings/$target.log
  status=0
  "$binary" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=1024 -malloc_limit_mb=256 \
    -print_final_stats=1 -artifact_prefix="build-fuzz/findings/$target-" \
    "build-fuzz/corpus/$target" "fuzz/corpus/$target" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  result=ok
  if [ "$status" -ne 0 ]; then
    result="FINDING (see $log)"
    failed+=("$target")
    grep -E '^(broken|==[0-9]+==ERROR|SUMMARY)|runtime error' "$log" | head -n 5 >&2 || true
  fi
  summary+=$(printf '%-12s %12s executions in %s s  %s' "$target" "${runs:-?}" "$seconds" "$result")$'\n'
done
rm -rf /dev/shm/boardflash-fuzz-sysfs-*  # the sysfs target's trees, left when libFuzzer ends it
printf '%s' "$summary"
[ ${#failed[@]} -eq 0 ] || { echo "fuzz: findings in ${failed[*]}" >&2; exit 1; }
