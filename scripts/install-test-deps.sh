#!/usr/bin/env bash
# Everything the build and the tests need on a fresh Debian 12 machine.
set -euo pipefail
bash "$(dirname "$0")/install-packages.sh" \
    build-essential cmake libgtest-dev clang-format curl ncat python3-socks python3-pytest \
    iproute2 netcat-openbsd openssh-client openssh-server socat git \
    dpkg-dev file systemd haproxy chromium \
    clang libclang-rt-dev \
    mingw-w64 g++-mingw-w64-x86-64-posix wine64 googletest zip \
    dnsmasq-base
# The npm clients of the end-to-end tests, at the versions their lock file pins; Node.js
# from Debian where the machine has none.
command -v npm > /dev/null || bash "$(dirname "$0")/install-packages.sh" nodejs npm
(cd "$(dirname "$0")/../tests/e2e/node" && npm ci --no-audit --no-fund)
