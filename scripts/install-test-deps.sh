#!/usr/bin/env bash
# Everything the build and the tests need on a fresh Debian 12 machine.
set -euo pipefail
bash "$(dirname "$0")/install-packages.sh" \
    build-essential cmake libgtest-dev libssl-dev clang-format curl ncat python3-socks python3-pytest \
    python3-passlib \
    iproute2 netcat-openbsd openssh-client openssh-server socat git \
    dpkg-dev file systemd haproxy chromium \
    clang libclang-rt-dev \
    mingw-w64 g++-mingw-w64-x86-64-posix wine64 googletest zip nodejs dnsmasq-base \
    libc-ares-dev prometheus logrotate
# npm comes with some builds of nodejs; Debian's own is a package of its own.
command -v npm > /dev/null || bash "$(dirname "$0")/install-packages.sh" npm
# The SOCKS clients from npm that the end-to-end tests drive, at the versions of the lock file.
npm ci --prefix "$(dirname "$0")/../tests/e2e/node" --no-audit --no-fund --loglevel=error
