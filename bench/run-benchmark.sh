#!/usr/bin/env bash
# Measures varnelsocks (default settings, and RelayBufferSize=65536), microsocks
# and Dante one after the other on loopback with the same load, plus the direct
# baseline without a proxy, and varnelsocks with RelayBufferSize=1048576 on one
# connection, and the connection rate of varnelsocks with 100-entry access
# lists (varnel-rules); repeats every figure and prints a markdown table of the
# medians with ratios against the best peer, and draws them into chart.png
# beside it.
#
# Usage: bench/run-benchmark.sh [--quick] [--reps N] [--cpus LIST] [--only LIST]
#                               [--build DIR] [--out DIR] [-- varnelbench options]
#   --quick      small sizes, one repetition: a smoke run of a minute or two
#   --reps N     repetitions of each figure (default 3; the table shows medians)
#   --cpus LIST  run the servers and the generator on these CPUs only (taskset)
#   --only LIST  of direct,varnel,varnel64k,varnel1m,varnel-rules,microsocks,dante
#                (default all);
#                varnel-halfclose and varnel64k-halfclose (HalfClose=1) on request
#   --build DIR  build directory (default build-bench)
#   --out DIR    where the raw results go (default a new directory under /tmp)
# Options after -- go to every varnelbench run and override the sizes below.
#
# Sizes of the full run, chosen to finish within about 15 minutes on a small
# machine (2 to 4 cores) even when a server moves only ~150 MiB/s:
# 1 GiB down and 1 GiB up on one connection, 8 GiB where the server moves
# more than 1 GiB/s (a shorter run is mostly the connection's start); 4 GiB
# shared by 8 and by 64 connections (less makes the fastest runs too short to
# time); a 256 MiB bidirectional echo; 5 s of connection rate with 8 and
# with 64 clients; 1000 open relays for the memory figure; a stall is 5 s
# without progress; 3 s of 512-byte and of 8 KiB datagrams through one UDP
# associate (direct, varnelsocks at the default setting and Dante, the peer
# that has one); 3 s of BIND rate with 8 clients (varnelsocks at the default
# setting and Dante; microsocks has no BIND).
set -euo pipefail
cd "$(dirname "$0")/.."

reps=3
cpus=""
only="direct,varnel,varnel64k,varnel1m,varnel-rules,microsocks,dante"
build=build-bench
out=""
sizes=(--bytes 1G --stream-bytes 4G --streams 8,64 --echo-bytes 256M
       --rate-clients 8,64 --rate-seconds 5 --relays 1000 --stall-seconds 5)
bulk=(--bytes 8G)
extra=()
while [ $# -gt 0 ]; do
    case "$1" in
        --quick)
            reps=1
            sizes=(--bytes 64M --stream-bytes 64M --streams 8,64 --echo-bytes 16M
                   --rate-clients 8,64 --rate-seconds 1 --relays 200 --stall-seconds 5
                   --udp-seconds 1 --bind-seconds 1)
            bulk=()
            ;;
        --reps) reps="$2"; shift ;;
        --cpus) cpus="$2"; shift ;;
        --only) only="$2"; shift ;;
        --build) build="$2"; shift ;;
        --out) out="$2"; shift ;;
        --) shift; extra=("$@"); break ;;
        *) echo "run-benchmark: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done

python=/usr/bin/python3
if [ -z "$out" ]; then
    out=$(mktemp -d /tmp/varnelbench.XXXXXX)
fi
mkdir -p "$out"
results="$out/results.jsonl"
: > "$results"

bash scripts/install-bench-deps.sh >/dev/null ||
    echo "run-benchmark: could not install the peers; those missing are left out" >&2
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target varnelsocks varnelbench >/dev/null
bench_exe="$build/varnelbench"
varnel_exe="$build/varnelsocks"

# 1000 relays need about 2000 descriptors in the proxy and as many here.
ulimit -n "$(ulimit -Hn)"

pin=()
if [ -n "$cpus" ]; then
    pin=(taskset -c "$cpus")
fi

free_port() {
    "$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_listening() {
    local port=$1 pid=$2
    for _ in $(seq 100); do
        if ss -Hltn "sport = :$port" | grep -q .; then
            return 0
        fi
        kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

server_pid=""
stop_server() {
    if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
        # SIGTERM: a background job of a script ignores SIGINT unless it
        # handles it itself, as microsocks does not.
        kill -TERM "$server_pid" 2>/dev/null || true
        for _ in $(seq 100); do
            kill -0 "$server_pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    server_pid=""
}
trap stop_server EXIT

# Access lists of 100 entries each, the one that matches the load last, so
# that every connection is checked against all of them.
access_rules() {
    local clients="" destinations="" denied="" i
    for i in $(seq 99); do
        clients+="10.$i.0.0/16, "
        destinations+="172.16.$i.0/24:443, "
    done
    for i in $(seq 100); do
        denied+="192.0.2.$i, "
    done
    echo "AllowClients=${clients}127.0.0.0/8"
    echo "AllowDestinations=${destinations}127.0.0.0/8"
    echo "DenyDestinations=${denied%, }"
    echo "MaxClientsPerAddress=1000"
}

# Starts the named server on a free port; sets server_pid and port.
start_server() {
    local name=$1
    local exe=$varnel_exe
    case "$name" in
        microsocks) exe=microsocks ;;
        dante) exe=danted ;;
    esac
    if ! command -v "$exe" >/dev/null; then
        echo "== $name: $exe is not installed" >&2
        return 1
    fi
    port=$(free_port)
    case "$name" in
        varnel | varnel64k | varnel1m | varnel-rules | varnel-halfclose | varnel64k-halfclose)
            local ini="$out/$name.ini"
            {
                echo "[General]"
                echo "Port=$port"
                echo "ListenBindAddress=127.0.0.1"
                # 64 clients at once and 1000 open relays, one worker each.
                echo "ThreadPoolSize=1100"
                echo "UdpAssociate=1"
                echo "Bind=1"
                case "$name" in
                    varnel64k*) echo "RelayBufferSize=65536" ;;
                    varnel1m) echo "RelayBufferSize=1048576" ;;
                esac
                case "$name" in
                    *-halfclose) echo "HalfClose=1" ;;
                    varnel-rules) access_rules ;;
                esac
            } > "$ini"
            # One console line per connection: not worth keeping.
            "${pin[@]}" "$varnel_exe" "$ini" > /dev/null 2>> "$out/$name.log" &
            ;;
        microsocks)
            "${pin[@]}" microsocks -i 127.0.0.1 -p "$port" > /dev/null 2>&1 &
            ;;
        dante)
            local conf="$out/danted.conf"
            cat > "$conf" <<EOF
logoutput: stderr
internal: 127.0.0.1 port = $port
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {
    from: 127.0.0.0/8 to: 0.0.0.0/0
    log: error
}
socks pass {
    from: 127.0.0.0/8 to: 127.0.0.0/8
    command: connect udpassociate udpreply bind bindreply
    protocol: tcp udp
    log: error
}
EOF
            # In the foreground, as a child of this script.
            "${pin[@]}" danted -f "$conf" -p "$out/danted.pid" > /dev/null 2>> "$out/dante.log" &
            ;;
    esac
    server_pid=$!
    wait_listening "$port" "$server_pid"
}

run_bench() {
    local name=$1
    shift
    local fast=()
    case "$name" in
        direct | varnel64k* | varnel1m | dante) fast=("${bulk[@]}") ;;
    esac
    echo "== $name (repetition $rep of $reps)" >&2
    timeout 900 "${pin[@]}" "$bench_exe" --label "$name" "${sizes[@]}" "${fast[@]}" "$@" \
        "${extra[@]}" >> "$results" || echo "   ($name reported a failure)" >&2
}

IFS=, read -r -a targets <<< "$only"
started=$(date +%s)
for rep in $(seq "$reps"); do
    for name in "${targets[@]}"; do
        if [ "$name" = direct ]; then
            run_bench direct --tests download,upload,streams,echo,rate,udp
            continue
        fi
        if ! start_server "$name"; then
            echo "== $name did not start; see $out" >&2
            stop_server
            continue
        fi
        case "$name" in
            varnel1m)
                # The largest pieces matter for one connection at the wire's limit.
                run_bench "$name" --proxy "127.0.0.1:$port" --pid "$server_pid" \
                    --tests download,upload
                ;;
            varnel | dante)
                # The UDP associate and the BIND of each server that has them,
                # beside the rest.
                run_bench "$name" --proxy "127.0.0.1:$port" --pid "$server_pid" \
                    --tests memory,download,upload,streams,echo,rate,udp,bind
                ;;
            varnel-rules)
                # The rules are checked once per connection, never on the relay.
                run_bench "$name" --proxy "127.0.0.1:$port" --pid "$server_pid" --tests rate
                ;;
            *)
                run_bench "$name" --proxy "127.0.0.1:$port" --pid "$server_pid"
                ;;
        esac
        stop_server
    done
done
elapsed=$(( $(date +%s) - started ))

{
    echo
    echo "Machine: $(nproc) CPUs${cpus:+ (run on CPUs $cpus)}, $(uname -sr); $reps repetition(s), medians; ${elapsed} s in all."
    echo "Load: ${sizes[*]}${bulk[*]:+ (${bulk[*]} for direct, varnel64k, varnel1m and dante)} ${extra[*]}"
    echo
    "$python" bench/summarize.py "$results" --chart "$out/chart.png"
    echo
    echo "Raw results: $results; chart: $out/chart.png"
} | tee "$out/table.md"
