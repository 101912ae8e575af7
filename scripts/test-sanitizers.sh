#!/usr/bin/env bash
# Builds the program, the virtual board and the tests with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-sanitize/ and runs the whole CTest suite
# there. Any sanitizer report aborts the process that made it, which fails
# its test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh ser2net python3-labgrid python3-pytest lava-common scons  # what the remote, labgrid and LAVA tests use
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBOARDFLASH_UMOCKDEV_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  -DCMAKE_SHARED_LINKER_FLAGS="$flags" -DCMAKE_MODULE_LINKER_FLAGS="$flags" >/dev/null
cmake --build build-sanitize -j "$(nproc)"
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="abort_on_error=1:halt_on_error=1:print_stacktrace=1"
# Left out: the opening starved of descriptors. UndefinedBehaviorSanitizer
# checks a type's first use through a pipe of its own, which cannot be made
# there, and reports a false invalid vptr; the plain suite runs that case.
# Also left out: the cases under umockdev, whose preloaded mock would come before
# the sanitizer's runtime, and 300 boards in a small address space, which the
# sanitizer's shadow memory alone exceeds; the plain suite runs them.
ctest --test-dir build-sanitize --output-on-failure -j "$(nproc)" \
  -E '^SerialLine[.]AnOpeningThatFailsPartWay|^(HotplugWait|HotplugSources|PathNames|WatchSlots)[.]|ThreeHundredBoardsUnderASmallAddressSpace'
