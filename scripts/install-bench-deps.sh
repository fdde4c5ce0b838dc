#!/usr/bin/env bash
# The peers the benchmark measures against, two other SOCKS servers, and ss.
set -euo pipefail
bash "$(dirname "$0")/install-packages.sh" microsocks dante-server iproute2
