#!/usr/bin/env bash
# The peers the benchmark measures against, two other SOCKS servers, ss, and
# the plotting library that draws the benchmark's chart.
set -euo pipefail
bash "$(dirname "$0")/install-packages.sh" microsocks dante-server iproute2 python3-matplotlib
