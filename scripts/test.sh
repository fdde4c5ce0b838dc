#!/usr/bin/env bash
# Installs what the tests need, builds plain and sanitized, runs every test in both.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-test-deps.sh
jobs=$(nproc)
for variant in build:OFF build-asan:ON; do
    dir=${variant%%:*}
    cmake -S . -B "$dir" -DVARNEL_SANITIZE="${variant##*:}"
    cmake --build "$dir" -j "$jobs"
    (cd "$dir" && ctest --output-on-failure -j 2)
done
