#!/usr/bin/env bash
# Builds the server and runs it in the foreground with the shipped example INI.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-packages.sh build-essential cmake libc-ares-dev
cmake -S . -B build
cmake --build build -j "$(nproc)" --target varnelsocks
exec build/varnelsocks "$@"
