#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs each of them (with BUILD_ONLY=1
# set, only builds them).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF -DVANTREL_BENCH=ON
cmake --build build-bench -j "$(nproc)"
if [[ -n "${BUILD_ONLY:-}" ]]; then exit 0; fi
shopt -s nullglob
for b in build-bench/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b" "$@"
done
