#!/usr/bin/env bash
# The peers the benchmark measures against: two other SOCKS servers.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
packages=(microsocks dante-server iproute2)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    apt-get update -q
    apt-get install -y -q "${missing[@]}"
fi
