#!/usr/bin/env bash
# Starts N varnelsocks instances on loopback ports and HAProxy in front of
# them, and stays in the foreground; Ctrl+C or SIGTERM stops them all.
#
#   scale-out.sh [-n N] [-p FRONTEND_PORT] [-b FIRST_PORT] [-c INI] [-x PROGRAM] [-d DIR]
#
# Instance i listens on 127.0.0.1, port FIRST_PORT+i-1, with the other settings
# of INI; HAProxy listens on 127.0.0.1:FRONTEND_PORT. Every instance refuses
# to connect to the ports of its siblings and of HAProxy (DenyDestinations,
# added to the INI's own): otherwise one request of nested CONNECTs, each
# instance passing the rest to the next, would take every worker of all of
# them, since an instance refuses only its own port. HAProxy begins every
# connection with a PROXY protocol header naming the client, so each instance
# trusts it from 127.0.0.1 (ProxyProtocolFrom); an AllowClients of the INI
# gets 127.0.0.1 beside its own entries, for HAProxy's health checks, which
# come as HAProxy itself. DIR receives each
# instance's INI and console lines (varnelsocks-i.ini, varnelsocks-i.log),
# HAProxy's configuration and log, and a .pid file for every process.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
count=3
frontend=1080
first=1081
ini=$here/../../varnelsocks.ini
program=$here/../../build/varnelsocks
dir=$PWD/scale-out
while getopts n:p:b:c:x:d: option; do
    case $option in
        n) count=$OPTARG ;;
        p) frontend=$OPTARG ;;
        b) first=$OPTARG ;;
        c) ini=$OPTARG ;;
        x) program=$OPTARG ;;
        d) dir=$OPTARG ;;
        *) sed -n '5p' "$0" >&2; exit 2 ;;
    esac
done
mkdir -p "$dir"
rm -f "$dir"/*.pid

pids=()
proxy=
stop_all() {
    trap - INT TERM EXIT
    # HAProxy first, then each instance in order on SIGINT, as on Ctrl+C.
    [ -n "$proxy" ] && kill -TERM "$proxy" 2>/dev/null
    for pid in "${pids[@]}"; do
        kill -INT "$pid" 2>/dev/null || true
    done
    wait || true
}
trap 'stop_all; exit 0' INT TERM
trap stop_all EXIT

# Waits up to 30 s for a line in a log while the process that writes it lives.
wait_for_line() {
    local pid=$1 log=$2 line=$3
    for _ in $(seq 300); do
        grep -qxF "$line" "$log" && return 0
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    echo "scale-out.sh: no \"$line\" in $log:" >&2
    cat "$log" >&2
    return 1
}

# The value of a key of section [General] as the program reads it: names
# without regard to case, blanks trimmed, comments skipped, the first one wins.
ini_value() {
    awk -v key="$(printf '%s' "$2" | tr '[:upper:]' '[:lower:]')" '
        { line = $0; sub(/^[ \t]+/, "", line); sub(/[ \t\r]+$/, "", line) }
        line == "" || line ~ /^[;#]/ { next }
        line ~ /^\[.*\]/ {
            section = line; sub(/^\[[ \t]*/, "", section); sub(/[ \t]*\].*$/, "", section)
            section = tolower(section); next
        }
        section == "general" && index(line, "=") {
            name = substr(line, 1, index(line, "=") - 1); sub(/[ \t]+$/, "", name)
            if (tolower(name) == key) {
                value = substr(line, index(line, "=") + 1); sub(/^[ \t]+/, "", value)
                print value; exit
            }
        }' "$1"
}

siblings="127.0.0.1:$first-$((first + count - 1)), 127.0.0.1:$frontend"
denied=$(ini_value "$ini" DenyDestinations)
allowed=$(ini_value "$ini" AllowClients)
cp "$here/haproxy.cfg" "$dir/haproxy.cfg"
for i in $(seq "$count"); do
    port=$((first + i - 1))
    # The first occurrence of a key wins, so these lines override the INI's.
    { printf '[General]\nPort=%d\nListenBindAddress=127.0.0.1\nDenyDestinations=%s\n' \
          "$port" "$siblings${denied:+, $denied}"
      printf 'ProxyProtocolFrom=127.0.0.1\n'
      if [ -n "$allowed" ]; then printf 'AllowClients=127.0.0.1, %s\n' "$allowed"; fi
      cat "$ini"; } >"$dir/varnelsocks-$i.ini"
    "$program" "$dir/varnelsocks-$i.ini" </dev/null >"$dir/varnelsocks-$i.log" 2>&1 &
    pids+=($!)
    echo $! >"$dir/varnelsocks-$i.pid"
    wait_for_line $! "$dir/varnelsocks-$i.log" "Listening for incoming connections on port $port"
    printf '    server varnel%d 127.0.0.1:%d check\n' "$i" "$port" >>"$dir/haproxy.cfg"
done

export VARNEL_FRONTEND=127.0.0.1:$frontend
haproxy -q -c -f "$dir/haproxy.cfg"
haproxy -db -f "$dir/haproxy.cfg" </dev/null >"$dir/haproxy.log" 2>&1 &
proxy=$!
echo $! >"$dir/haproxy.pid"
for n in $(seq 301); do
    [ -n "$(ss -Hltn "sport = :$frontend")" ] && break
    if [ "$n" = 301 ] || ! kill -0 "$proxy" 2>/dev/null; then
        echo "scale-out.sh: HAProxy does not listen on port $frontend:" >&2
        cat "$dir/haproxy.log" >&2
        exit 1
    fi
    sleep 0.1
done
echo "$count instances of varnelsocks behind HAProxy on 127.0.0.1:$frontend"
wait "$proxy"
