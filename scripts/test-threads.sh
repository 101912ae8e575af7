#!/usr/bin/env bash
# Builds the tests that run uploads on several threads with ThreadSanitizer in
# build-tsan/ and runs them; any data race it reports fails the run. Only the
# program's library and these tests are built, so this adds little to CI.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh clang
flags="-fsanitize=thread -fno-omit-frame-pointer"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build build-tsan -j "$(nproc)" --target boardflash_thread_tests
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
build-tsan/tests/boardflash_thread_tests
