"""The load generator, once on small sizes: directly, and through the proxy with SOCKS 5
and SOCKS 4. It must finish and report every measurement as done, without a stall."""

import json
import os
import socket
import subprocess

import pytest

from e2e_support import EXE, linux_only

# The load generator measures the Linux build; no figure from Wine is a benchmark.
pytestmark = linux_only

BENCH = os.environ.get("VARNEL_BENCH",
                       os.path.join(os.path.dirname(EXE), "varnelbench"))

RUN_TIMEOUT = 300
RELAYS = 100
SMALL = ["--bytes", "4M", "--stream-bytes", "4M", "--streams", "2,8", "--echo-bytes", "4M",
         "--rate-clients", "2,8", "--rate-seconds", "0.5", "--relays", str(RELAYS),
         "--stall-seconds", "10", "--buffer", "64K"]


def run_bench(*arguments):
    done = subprocess.run([BENCH, *arguments], stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=RUN_TIMEOUT)
    results = [json.loads(line) for line in done.stdout.decode().splitlines()
               if line.startswith("{")]
    return done, results


def assert_all_done(done, results, expected_tests):
    summary = done.stderr.decode("utf-8", "replace")
    failed = [r for r in results if not r["ok"]]
    assert not failed, summary
    assert done.returncode == 0, summary
    assert sorted(r["test"] for r in results) == sorted(expected_tests), summary


ALL_TESTS = ["download", "upload", "streams", "streams", "echo", "rate", "rate"]


@pytest.fixture(scope="module")
def proxy(varnel_module):
    # One worker per relay held open for the memory figure, with room to spare.
    return varnel_module(ThreadPoolSize=RELAYS + 50, UdpAssociate=1, Bind=1)


def test_direct_baseline():
    done, results = run_bench(*SMALL)
    assert_all_done(done, results, ALL_TESTS)
    download = next(r for r in results if r["test"] == "download")
    assert download["bytes"] == 4 << 20 and download["mib_s"] > 0


def test_socks5_every_measurement(proxy):
    done, results = run_bench("--proxy", "127.0.0.1:%d" % proxy.port,
                              "--pid", str(proxy.proc.pid), "--label", "varnel", *SMALL)
    assert_all_done(done, results, ["memory"] + ALL_TESTS)
    memory = next(r for r in results if r["test"] == "memory")
    assert memory["opened"] == RELAYS and memory["released"] == RELAYS
    assert memory["rss_relays_kib"] > 0
    assert proxy.alive()


def test_socks4_transfers(proxy):
    done, results = run_bench("--proxy", "127.0.0.1:%d" % proxy.port, "--socks4",
                              "--tests", "download,upload,echo", *SMALL)
    assert_all_done(done, results, ["download", "upload", "echo"])


@pytest.mark.parametrize("through_proxy", [False, True], ids=["direct", "socks5"])
def test_udp_datagrams_of_each_size_come_back(proxy, through_proxy):
    via = ["--proxy", "127.0.0.1:%d" % proxy.port] if through_proxy else []
    done, results = run_bench(*via, "--tests", "udp", "--udp-seconds", "0.5")
    assert_all_done(done, results, ["udp", "udp"])
    assert sorted(r["size"] for r in results) == [512, 8192]
    assert all(r["returned"] > 0 and r["per_s"] > 0 for r in results)


def test_bind_cycles_complete(proxy):
    done, results = run_bench("--proxy", "127.0.0.1:%d" % proxy.port, "--tests", "bind",
                              "--bind-clients", "2", "--bind-seconds", "0.5")
    assert_all_done(done, results, ["bind"])
    assert results[0]["clients"] == 2 and results[0]["binds"] > 0 and results[0]["errors"] == 0


def test_stall_is_reported_as_failure():
    """A 'proxy' that accepts and never answers: the generator gives up after the stall
    time and says so, instead of hanging or printing a figure."""
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(16)
        done, results = run_bench("--proxy", "127.0.0.1:%d" % silent.getsockname()[1],
                                  "--tests", "download", "--stall-seconds", "1")
    assert done.returncode == 1
    assert [(r["test"], r["ok"], r["stall"]) for r in results] == [("download", False, True)]


def test_scale_and_attacks_report_each_level_and_attack(proxy):
    """The group scale on small sizes: two levels of open relays with the proxy's
    descriptors and threads beside them, their release, and each attack with its probe."""
    done, results = run_bench("--proxy", "127.0.0.1:%d" % proxy.port,
                              "--pid", str(proxy.proc.pid), "--tests", "scale,attack",
                              "--scale-relays", "20,40", "--scale-clients", "5",
                              "--scale-bytes", "1M", "--attack-seconds", "0.5",
                              "--stall-seconds", "2")
    summary = done.stderr.decode("utf-8", "replace")
    by_test = {}
    for r in results:
        by_test.setdefault(r["test"], []).append(r)
    levels = by_test.get("scale", [])
    assert [(r["ok"], r["opened"]) for r in levels] == [(True, 20), (True, 40)], summary
    # Each relay holds the client's socket and the destination's in the proxy.
    assert all(r["fds_per_relay"] >= 2 and r["threads"] > 0 for r in levels), summary
    assert all(r["client_failures"] == 0 and r["bulk_mib_s"] > 0 for r in levels), summary
    assert [(r["ok"], r["released"]) for r in by_test["scale_release"]] == [(True, 40)], summary
    attacks = {name: by_test.get("attack_" + name, [])
               for name in ("silent", "drip", "idle", "syndrop")}
    assert all(len(each) == 1 and each[0]["probes"] >= 1 for each in attacks.values()), summary
    assert attacks["idle"][0]["attackers"] == 20 and attacks["syndrop"][0]["attackers"] == 20
    assert proxy.alive()


def test_streams_each_way_and_both_ways(proxy):
    """Every streams run in each direction, with the proxy's CPU; both ways moves each
    connection's share each way and counts what the proxy relayed both ways added."""
    done, results = run_bench("--proxy", "127.0.0.1:%d" % proxy.port,
                              "--pid", str(proxy.proc.pid), "--tests", "streams",
                              "--stream-directions", "down,up,both", *SMALL)
    assert_all_done(done, results, ["streams", "streams", "streams_up", "streams_up",
                                    "streams_both", "streams_both"])
    assert all(r["bytes"] == 4 << 20 and "proxy_cpu_s" in r for r in results)
    both = [r for r in results if r["test"] == "streams_both"]
    assert sorted(r["connections"] for r in both) == [2, 8]
    assert all(r["relayed_bytes"] == 8 << 20 for r in both)


def test_paced_rate_starts_every_connection_of_its_schedule(proxy):
    done, results = run_bench("--proxy", "127.0.0.1:%d" % proxy.port, "--tests", "rate",
                              "--rate-clients", "2", "--rate-seconds", "0.5",
                              "--rate-pace", "200")
    assert_all_done(done, results, ["rate", "rate_paced"])
    paced = next(r for r in results if r["test"] == "rate_paced")
    assert (paced["clients"], paced["pace"], paced["connections"], paced["errors"]) == \
        (2, 200, 100, 0)
    assert 0 < paced["p50_ms"] <= paced["p99_ms"] <= paced["due_p99_ms"]


def test_rate_beside_idle_relays_then_their_release(proxy):
    done, results = run_bench("--proxy", "127.0.0.1:%d" % proxy.port,
                              "--pid", str(proxy.proc.pid), "--tests", "rate",
                              "--rate-clients", "2", "--rate-seconds", "0.3",
                              "--rate-beside-relays", "20,40")
    assert_all_done(done, results, ["rate", "rate_beside", "rate_beside", "rate_beside_release"])
    beside = [r for r in results if r["test"] == "rate_beside"]
    assert [(r["relays"], r["clients"]) for r in beside] == [(20, 2), (40, 2)]
    assert all(r["connections"] > 0 and r["errors"] == 0 for r in beside)
    release = next(r for r in results if r["test"] == "rate_beside_release")
    assert (release["opened"], release["released"]) == (40, 40)
    assert proxy.alive()


@pytest.mark.parametrize("option, value", [
    ("--stream-directions", "sideways"),
    ("--stream-directions", ""),
    ("--rate-pace", "0"),
    ("--rate-beside-relays", "many"),
])
def test_bad_values_of_the_new_options_are_refused(option, value):
    done = subprocess.run([BENCH, option, value, "--tests", "rate"], stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=RUN_TIMEOUT)
    assert done.returncode == 2
    assert b"bad value for " + option.encode() in done.stderr
