#!/usr/bin/env bash
# Everything the build and the tests need on a fresh Debian 12 machine.
set -euo pipefail
bash "$(dirname "$0")/install-packages.sh" \
    build-essential cmake libgtest-dev clang-format curl ncat python3-socks python3-pytest \
    iproute2 netcat-openbsd openssh-client openssh-server socat git \
    dpkg-dev file systemd haproxy chromium \
    clang libclang-rt-dev \
    mingw-w64 g++-mingw-w64-x86-64-posix wine64 googletest zip
