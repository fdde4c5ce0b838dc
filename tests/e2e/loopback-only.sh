#!/bin/sh
# Runs the command in a network namespace of its own that has only loopback,
# so that no test, and no fault of the server, can send a packet past this
# machine. Needs root (the test command runs as root).
set -eu
exec unshare -n -- /bin/sh -c 'ip link set lo up && exec "$@"' loopback-only "$@"
