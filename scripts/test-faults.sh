#!/usr/bin/env bash
# CI's share of fuzzing and the fault soak: every fuzz target for about 10 s
# from its seeds, then 40 uploads to boards in the seeded fault mode. Each
# script installs what it needs (clang, libFuzzer's runtime, GNU time).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/fuzz.sh "${FUZZ_SECONDS:-10}"
SOAK_JOBS=${SOAK_JOBS:-4} bash scripts/soak.sh "${SOAK_RUNS:-40}"
