#!/usr/bin/env bash
# Measures varnelsocks (default settings, and RelayBufferSize=65536), microsocks
# and Dante one after the other on loopback with the same load, plus the direct
# baseline without a proxy, and varnelsocks with RelayBufferSize=1048576 on one
# connection, and the connection rate of varnelsocks with 100-entry access
# lists (varnel-rules); repeats every figure and prints a markdown table of the
# medians with ratios against the best peer, and draws them into chart.png
# beside it. varnel-events and varnel-events64k are varnel and varnel64k with
# EventThreads=2 (negotiation and relay on two event threads).
#
# With --scale it runs the group "scale" instead: open relays by the thousand
# and attacks on the proxy's capacity, for varnelsocks with the settings of
# the example varnelsocks.ini (varnel; ThreadPoolSize=2500 for its open relays,
# one worker each, as many as its descriptors allow), the same with
# EventThreads=2 (varnel-events), microsocks and Dante.
#
# With --all-rows every server that runs the streams and the rate also
# measures: the streams up and both ways at once (each connection an echo
# both ways, MiB/s each way) beside the download, with the proxy's CPU per
# GiB of each; the connection rate at a fixed pace of 1000 a second, started
# on a clock (p50 and p99, and the rate achieved); and the rate at saturation
# beside 1000 and then 5000 idle relays held open. The same by hand, or
# other values, with varnelbench's options after --: --stream-directions
# down,up,both, --rate-pace 1000, --rate-beside-relays 1000,5000.
#
# Every run happens in a network namespace of its own with only loopback.
#
# Usage: bench/run-benchmark.sh [--quick] [--scale] [--all-rows] [--reps N] [--cpus LIST]
#                               [--server-cpus LIST] [--only LIST] [--build DIR]
#                               [--baseline DIR] [--out DIR] [-- varnelbench options]
#   --quick      small sizes, one repetition: a smoke run of a minute or two
#   --scale      the group scale (default one repetition)
#   --all-rows   also streams up and both ways, the paced rate and the rate
#                beside idle relays (see above; with --quick 100 and 500 relays)
#   --reps N     repetitions of each figure (default 3; the table shows medians)
#   --cpus LIST  run the servers and the generator on these CPUs only (taskset)
#   --server-cpus LIST  the servers on these CPUs instead (the generator
#                stays on --cpus), so that neither takes the other's
#   --only LIST  of direct,varnel,varnel64k,varnel-events,varnel-events64k,
#                varnel1m,varnel-rules,microsocks,dante (default all);
#                varnel-halfclose and varnel64k-halfclose (HalfClose=1) and
#                varnel-observed (varnel-events64k with TrafficLog=1 and
#                MetricsAddress set), varnel-example (the example
#                varnelsocks.ini as shipped) and varnel-example-baseline (the
#                same of the --baseline build, with the INI beside its
#                executable) on request;
#                with --scale, of varnel,varnel-events,microsocks,dante
#   --build DIR  build directory (default build-bench)
#   --baseline DIR  a build directory of an earlier version, for
#                varnel-example-baseline: before and after in one run
#   --out DIR    where the raw results go (default a new directory under /tmp)
# Options after -- go to every varnelbench run and override the sizes below.
#
# Sizes of the full run, chosen to finish within about 15 minutes on a small
# machine (2 to 4 cores) even when a server moves only ~150 MiB/s:
# 1 GiB down and 1 GiB up on one connection, 8 GiB where the server moves
# more than 1 GiB/s (a shorter run is mostly the connection's start); 4 GiB
# shared by 8 and by 64 connections (less makes the fastest runs too short to
# time); a 256 MiB bidirectional echo, 1 GiB for the servers above (the
# shorter one lasts a quarter of a second there); 5 s of connection rate
# with 8 and with 64 clients; 1000 open relays for the memory figure; a
# stall is 5 s without progress; 3 s of 512-byte and of 8 KiB datagrams through one UDP
# associate (direct, varnelsocks at the default setting and Dante, the peer
# that has one); 3 s of BIND rate with 8 clients (varnelsocks at the default
# setting and Dante; microsocks has no BIND).
#
# Sizes of the group scale, about 10 minutes: 1000, 5000 and as many open
# relays as the descriptor limits allow (the generator's and the server's
# `ulimit -n`, raised to the hard limit), each with 200 new clients one after
# another and a 1 GiB download beside them; then each attack for 30 s with a
# probe every 100 ms: 1000 connections that never send, 40 clients that send
# a byte a second, 20 relays left idle, 20 requests for a destination that
# drops SYNs.
#
# --all-rows adds, for each server, the streams up and both ways (4 GiB each
# way at 8 and at 64 connections), 5 s of the paced rate at 8 and at 64
# clients, and the 5 s rate runs at 8 and 64 clients beside 1000 and beside
# 5000 idle relays: about a minute more a server and repetition. Mode 0 of
# varnelsocks serves each idle relay on a worker of its own, so its
# variants (ThreadPoolSize=1100) fail the rate beside 5000 relays.
set -euo pipefail
cd "$(dirname "$0")/.."

arguments=("$@")
reps=""
quick=0
group=default
cpus=""
only=""
server_cpus=""
baseline=""
build=build-bench
out=""
sizes=(--bytes 1G --stream-bytes 4G --streams 8,64 --echo-bytes 256M
       --rate-clients 8,64 --rate-seconds 5 --relays 1000 --stall-seconds 5)
bulk=(--bytes 8G --echo-bytes 1G)
all_rows=0
rows=()
extra=()
while [ $# -gt 0 ]; do
    case "$1" in
        --quick) quick=1 ;;
        --scale) group=scale ;;
        --all-rows) all_rows=1 ;;
        --reps) reps="$2"; shift ;;
        --cpus) cpus="$2"; shift ;;
        --server-cpus) server_cpus="$2"; shift ;;
        --baseline) baseline="$2"; shift ;;
        --only) only="$2"; shift ;;
        --build) build="$2"; shift ;;
        --out) out="$2"; shift ;;
        --) shift; extra=("$@"); break ;;
        *) echo "run-benchmark: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
if [ "$group" = scale ]; then
    : "${only:=varnel,varnel-events,microsocks,dante}"
    : "${reps:=1}"
    sizes=(--scale-relays 1000,5000,max --scale-clients 200 --scale-bytes 1G
           --attack-seconds 30 --stall-seconds 5)
    bulk=()
    if [ "$quick" = 1 ]; then
        sizes=(--scale-relays 100,max --scale-clients 50 --scale-bytes 64M
               --attack-seconds 3 --stall-seconds 5)
    fi
else
    : "${only:=direct,varnel,varnel64k,varnel-events,varnel-events64k,varnel1m,varnel-rules,microsocks,dante}"
    : "${reps:=3}"
    if [ "$quick" = 1 ]; then
        sizes=(--bytes 64M --stream-bytes 64M --streams 8,64 --echo-bytes 16M
               --rate-clients 8,64 --rate-seconds 1 --relays 200 --stall-seconds 5
               --udp-seconds 1 --bind-seconds 1)
        bulk=()
    fi
fi
if [ "$quick" = 1 ]; then
    reps=1
fi
if [ "$all_rows" = 1 ]; then
    rows=(--stream-directions down,up,both --rate-pace 1000 --rate-beside-relays 1000,5000)
    if [ "$quick" = 1 ]; then
        rows=(--stream-directions down,up,both --rate-pace 1000 --rate-beside-relays 100,500)
    fi
fi

python=/usr/bin/python3
if [ -z "${VARNELBENCH_LOOPBACK:-}" ]; then
    bash scripts/install-bench-deps.sh >/dev/null ||
        echo "run-benchmark: could not install the peers; those missing are left out" >&2
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" -j "$(nproc)" --target varnelsocks varnelbench >/dev/null
    # The load stays on this machine: the rest runs again in a network
    # namespace whose only interface is loopback.
    VARNELBENCH_LOOPBACK=1 exec bash tests/e2e/loopback-only.sh \
        bash "$PWD/bench/run-benchmark.sh" "${arguments[@]}"
fi
if [ "$(ip -o link show | wc -l)" != 1 ]; then
    echo "run-benchmark: not in a namespace of loopback alone" >&2
    exit 2
fi

if [ -z "$out" ]; then
    out=$(mktemp -d /tmp/varnelbench.XXXXXX)
fi
mkdir -p "$out"
results="$out/results.jsonl"
: > "$results"
bench_exe="$build/varnelbench"
varnel_exe="$build/varnelsocks"

# 1000 relays need about 2000 descriptors in the proxy and as many here;
# the group scale opens as many as the limit allows.
ulimit -n "$(ulimit -Hn)"

pin=()
if [ -n "$cpus" ]; then
    pin=(taskset -c "$cpus")
fi
server_pin=("${pin[@]}")
if [ -n "$server_cpus" ]; then
    server_pin=(taskset -c "$server_cpus")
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

# The example varnelsocks.ini on this port, then the lines given; with
# VARNEL_EXAMPLE the one named there.
example_ini() {
    local port=$1
    shift
    sed "s/^Port=.*/Port=$port/" "${VARNEL_EXAMPLE:-varnelsocks.ini}"
    local line
    for line in "$@"; do
        echo "$line"
    done
}

# The settings of the default group's varnelsocks variants.
variant_ini() {
    local name=$1 port=$2
    echo "[General]"
    echo "Port=$port"
    echo "ListenBindAddress=127.0.0.1"
    # 64 clients at once and 1000 open relays, one worker each.
    echo "ThreadPoolSize=1100"
    echo "UdpAssociate=1"
    echo "Bind=1"
    case "$name" in
        varnel64k* | varnel-events64k | varnel-observed) echo "RelayBufferSize=65536" ;;
        varnel1m) echo "RelayBufferSize=1048576" ;;
    esac
    case "$name" in
        *-halfclose) echo "HalfClose=1" ;;
        varnel-rules) access_rules ;;
        varnel-events*) echo "EventThreads=2" ;;
        varnel-observed)
            echo "EventThreads=2"
            echo "TrafficLog=1"
            echo "MetricsAddress=127.0.0.1:$(free_port)"
            ;;
    esac
}

# Starts the named server on a free port; sets server_pid and port. For
# varnelsocks in the group scale, lines after the name go into its INI
# after the example's.
start_server() {
    local name=$1
    shift
    local exe=$varnel_exe
    case "$name" in
        varnel-example-baseline) exe=$baseline/varnelsocks ;;
        microsocks) exe=microsocks ;;
        dante) exe=danted ;;
    esac
    if ! command -v "$exe" >/dev/null; then
        echo "== $name: $exe is not installed" >&2
        return 1
    fi
    port=$(free_port)
    case "$name" in
        varnel*)
            local ini="$out/$name.ini"
            if [ "$group" = scale ] && [ "$name" = varnel-events ]; then
                example_ini "$port" "EventThreads=2" "$@" > "$ini"
            elif [ "$name" = varnel-example-baseline ]; then
                VARNEL_EXAMPLE="$baseline/varnelsocks.ini" example_ini "$port" > "$ini"
            elif [ "$group" = scale ] || [ "$name" = varnel-example ]; then
                example_ini "$port" "$@" > "$ini"
            else
                variant_ini "$name" "$port" > "$ini"
            fi
            # One console line per connection: not worth keeping.
            "${server_pin[@]}" "$exe" "$ini" > /dev/null 2>> "$out/$name.log" &
            ;;
        microsocks)
            "${server_pin[@]}" microsocks -i 127.0.0.1 -p "$port" > /dev/null 2>&1 &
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
            "${server_pin[@]}" danted -f "$conf" -p "$out/danted.pid" > /dev/null 2>> "$out/dante.log" &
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
        direct | varnel64k* | varnel-events64k | varnel-observed | varnel-example* | varnel1m | dante)
            fast=("${bulk[@]}") ;;
    esac
    echo "== $name (repetition $rep of $reps)" >&2
    timeout 900 "${pin[@]}" "$bench_exe" --label "$name" "${sizes[@]}" "${fast[@]}" "${rows[@]}" \
        "$@" "${extra[@]}" >> "$results" || echo "   ($name reported a failure)" >&2
}

# The group scale: open relays, then the attacks. varnelsocks serves each
# open relay on a worker of its own unless its event threads carry them, so
# for them it gets as many workers as its descriptors allow (two each, and
# six for each relay at the example's RelayBufferSize), and the example's
# 20 for the attacks.
run_scale() {
    local name=$1
    if [ "$name" = varnel ]; then
        start_server "$name" "ThreadPoolSize=2500" &&
            run_bench "$name" --proxy "127.0.0.1:$port" --pid "$server_pid" --tests scale
        stop_server
        start_server "$name" &&
            run_bench "$name" --proxy "127.0.0.1:$port" --pid "$server_pid" --tests attack
    else
        start_server "$name" &&
            run_bench "$name" --proxy "127.0.0.1:$port" --pid "$server_pid" --tests scale,attack
    fi
}

IFS=, read -r -a targets <<< "$only"
started=$(date +%s)
for rep in $(seq "$reps"); do
    for name in "${targets[@]}"; do
        if [ "$group" = scale ]; then
            run_scale "$name" || echo "== $name did not start; see $out" >&2
            stop_server
            continue
        fi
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
            varnel-events* | varnel-observed | varnel-example*)
                # The event threads against the workers, at the same settings;
                # the records and the metrics page against neither.
                run_bench "$name" --proxy "127.0.0.1:$port" --pid "$server_pid" \
                    --tests download,upload,streams,echo,rate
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
    echo "Machine: $(nproc) CPUs${cpus:+ (run on CPUs $cpus)}, $(uname -sr); $reps repetition(s), medians; ${elapsed} s in all; descriptor limit $(ulimit -n)."
    echo "Load: ${sizes[*]}${bulk[*]:+ (${bulk[*]} for direct, Dante and the varnelsocks variants of large pieces)} ${rows[*]} ${extra[*]}"
    echo
    "$python" bench/summarize.py "$results" --chart "$out/chart.png"
    echo
    echo "Raw results: $results; chart: $out/chart.png"
} | tee "$out/table.md"
