#!/usr/bin/env bash
# Counts the system calls a SOCKS server makes per connection of varnelbench's
# connection rate (CONNECT, one byte echoed, close): strace -c follows every
# thread and process of the running server while the load runs, and the totals are
# divided by the connections the load made. strace slows the server down, so
# only the counts mean anything here, never the rate.
#
# Usage (inside tests/e2e/loopback-only.sh, as run-benchmark.sh runs):
#   bench/count-syscalls.sh BENCH_EXE PORT PID [CLIENTS [SECONDS]]
set -euo pipefail
bench_exe=$1 port=$2 pid=$3 clients=${4:-8} seconds=${5:-3}
out=$(mktemp -d /tmp/count-syscalls.XXXXXX)

# The server's processes that run already (Dante's children) are attached
# too; -f follows those it starts from here on.
processes=$pid
for child in $(pgrep -P "$pid" || true); do
    processes+=",$child"
done
strace -f -c -o "$out/counts" -p "$processes" 2> "$out/strace.log" &
tracer=$!
sleep 1  # strace has attached when it has written its first line
"$bench_exe" --proxy "127.0.0.1:$port" --tests rate --rate-clients "$clients" \
    --rate-seconds "$seconds" > "$out/rate.json" 2> /dev/null
kill -INT "$tracer"
wait "$tracer" || true
/usr/bin/python3 - "$out/rate.json" "$out/counts" <<'PY'
import json, sys
rate = json.loads(open(sys.argv[1]).readline())
connections = rate["connections"]
rows = []
for line in open(sys.argv[2]):
    parts = line.split()
    if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
        calls = int(parts[3])
        errors = int(parts[4]) if len(parts) == 6 else 0
        rows.append((calls / connections, parts[-1], errors / connections))
rows.sort(reverse=True)
total = sum(r[0] for r in rows)
print("connections %d, system calls per connection %.1f" % (connections, total))
for per, name, errors in rows:
    if per >= 0.05:
        print("  %-16s %5.2f%s" % (name, per, "  (%.2f failed)" % errors if errors >= 0.05 else ""))
PY
rm -rf "$out"
