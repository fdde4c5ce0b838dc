#!/usr/bin/env bash
# Builds the server and runs it in the foreground with the shipped example INI.
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
command -v cmake >/dev/null && command -v g++ >/dev/null || { apt-get update -q && apt-get install -y -q build-essential cmake; }
cmake -S . -B build
cmake --build build -j "$(nproc)" --target varnelsocks
exec build/varnelsocks "$@"
