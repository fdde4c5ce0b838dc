"""MetricsAddress: a page for Prometheus, GET /metrics, beside the SOCKS listener. Its text
passes promtool, a real Prometheus scrapes it, its counters move as clients come and go,
and no request, however slow or malformed, holds it beyond ReadTimeout."""

import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import time
import urllib.request

import pytest

from e2e_support import (EXE, IO_TIMEOUT, START_TIMEOUT, RawSocksClient, both_event_modes,
                         closed_by_peer, echo_through, free_port, linux_only, open_socks5_relay,
                         program_command, receive_exactly)

VERSION = os.environ.get("VARNEL_VERSION", "")
READ_TIMEOUT_MS = 1000
# Prometheus' first scrape comes within a scrape interval of its start, which takes seconds.
PROMETHEUS_TIMEOUT = 60.0


def metrics_settings(**settings):
    port = free_port()
    return {"MetricsAddress": "127.0.0.1:%d" % port, **settings}, port


def scrape(port, method="GET", path="/metrics"):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=IO_TIMEOUT)
    try:
        connection.request(method, path)
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read().decode()
    finally:
        connection.close()


def samples(page):
    values = {}
    for line in page.splitlines():
        if line and not line.startswith("#"):
            name, _, value = line.rpartition(" ")
            values[name] = float(value)
    return values


def sample(port, name):
    return samples(scrape(port)[2]).get(name)


def wait_for_sample(port, name, wanted, timeout=IO_TIMEOUT):
    """The sample once it equals wanted, or its last value when the time ran out."""
    deadline = time.monotonic() + timeout
    value = sample(port, name)
    while value != wanted and time.monotonic() < deadline:
        time.sleep(0.05)
        value = sample(port, name)
    return value


@both_event_modes
def test_page_passes_promtool_and_names_the_version(varnel, event_threads):
    settings, port = metrics_settings()
    proxy = varnel(**settings)
    assert "Metrics: http://127.0.0.1:%d/metrics" % port in proxy.lines()
    status, headers, page = scrape(port)
    assert status == 200
    assert headers["Content-Type"] == "text/plain; version=0.0.4; charset=utf-8"
    checked = subprocess.run(["promtool", "check", "metrics"], input=page.encode(),
                             capture_output=True, timeout=IO_TIMEOUT)
    assert checked.returncode == 0 and not (checked.stdout + checked.stderr).strip(), checked
    values = samples(page)
    assert values['varnelsocks_build_info{version="%s"}' % VERSION] == 1
    assert values["varnelsocks_event_threads"] == event_threads
    assert values["varnelsocks_workers"] == 8
    assert abs(values["varnelsocks_start_time_seconds"] - time.time()) < START_TIMEOUT


@pytest.fixture(scope="module")
def page_port(varnel_module):
    settings, port = metrics_settings()
    varnel_module(**settings)
    return port


@pytest.mark.parametrize("method, path, status", [
    ("GET", "/metrics", 200),
    ("GET", "/metrics?name[]=up", 200),
    ("GET", "/", 404),
    ("GET", "/metrics/", 404),
    ("DELETE", "/favicon.ico", 404),
    ("POST", "/metrics", 405),
    ("HEAD", "/metrics", 405),
], ids=["get", "query", "root", "slash", "other-path", "post", "head"])
def test_only_get_metrics_is_served(page_port, method, path, status):
    answered, headers, _ = scrape(page_port, method, path)
    assert answered == status
    if status == 405:
        assert headers["Allow"] == "GET"


def test_malformed_request_gets_400_and_is_closed(page_port):
    with socket.create_connection(("127.0.0.1", page_port), timeout=IO_TIMEOUT) as sock:
        sock.sendall(b"\x16\x03\x01\x00\xa5\x01\r\n")
        answer = receive_exactly(sock, 65536)
    assert answer.startswith(b"HTTP/1.1 400 Bad Request\r\n"), answer


def test_slow_requests_are_closed_within_the_read_timeout_and_hold_nothing(varnel):
    settings, port = metrics_settings(ReadTimeout=READ_TIMEOUT_MS)
    varnel(**settings)
    # More than the page serves at once, each sending a part of its head and nothing more.
    slow = [socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
            for _ in range(20)]
    try:
        for sock in slow:
            sock.sendall(b"GET /metr")
        assert scrape(port)[0] == 200  # the newest is served, the oldest ended
        started = time.monotonic()
        assert all(closed_by_peer(sock, timeout=READ_TIMEOUT_MS / 1000 + 5) for sock in slow)
        assert time.monotonic() - started < READ_TIMEOUT_MS / 1000 + 5
    finally:
        for sock in slow:
            sock.close()


@both_event_modes
def test_counters_move_as_connections_come_and_go(varnel, destinations, event_threads):
    settings, port = metrics_settings(Username="alice", Password="secret")
    proxy = varnel(**settings)
    before = samples(scrape(port)[2])
    with open_socks5_relay(proxy.port, "127.0.0.1", destinations.echo_port) as relay:
        assert wait_for_sample(port, 'varnelsocks_relays_in_progress{kind="connect"}', 1) == 1
        now = samples(scrape(port)[2])
        assert now["varnelsocks_connections_accepted_total"] == \
            before["varnelsocks_connections_accepted_total"] + 1
        assert now["varnelsocks_negotiations_in_progress"] == 0
        assert now["varnelsocks_accept_to_reply_seconds_count"] == \
            before["varnelsocks_accept_to_reply_seconds_count"] + 1
        assert echo_through(relay.sock, b"x" * 1000) == b"x" * 1000
    assert wait_for_sample(port, 'varnelsocks_relays_in_progress{kind="connect"}', 0) == 0
    with RawSocksClient(proxy.port) as client:
        assert client.socks5_greet((2,)) == b"\x05\x02"
        assert client.socks5_authenticate("alice", "wrong") == b"\x01\x01"
        assert client.closed_by_proxy()
    with RawSocksClient(proxy.port) as client:
        assert client.socks5_greet() == b"\x05\x00"
        assert client.socks5_connect("localhost", destinations.echo_port)[:2] == b"\x05\x00"
    after = samples(scrape(port)[2])
    assert after['varnelsocks_refused_total{reason="login_failed"}'] == 1
    assert after["varnelsocks_logins_failed_total"] == 1
    assert after["varnelsocks_lookups_started_total"] == 1
    assert after["varnelsocks_lookups_in_progress"] == 0
    assert after["varnelsocks_connections_accepted_total"] == \
        before["varnelsocks_connections_accepted_total"] + 3
    for direction in ("to_remote", "to_client"):
        name = 'varnelsocks_relayed_bytes_total{direction="%s"}' % direction
        assert after[name] == before[name] + 1000


@pytest.mark.parametrize("address", ["9480", "localhost", "[::1]", "::1:9480", "127.0.0.1:0",
                                     "127.0.0.1:65536", "127.0.0.1:x"])
def test_metrics_address_that_is_not_an_address_and_port_stops_start_up(tmp_path, address):
    ini = tmp_path / "bad.ini"
    ini.write_text("[General]\nPort=%d\nListenBindAddress=127.0.0.1\nMetricsAddress=%s\n"
                   % (free_port(), address))
    result = subprocess.run(program_command(EXE, str(ini)), stdin=subprocess.DEVNULL,
                            capture_output=True, timeout=START_TIMEOUT, cwd=str(tmp_path))
    lines = result.stdout.decode().splitlines()
    assert result.returncode == 1
    assert ('Invalid value "%s" for key "MetricsAddress"' % address) in "\n".join(lines), lines
    assert lines[-1].rstrip("\r") == "Failed to start up the socks server"


def test_prometheus_scrapes_the_page(varnel, tmp_path):
    prometheus = shutil.which("prometheus")
    assert prometheus, "scripts/install-test-deps.sh installs Debian's prometheus"
    settings, port = metrics_settings(EventThreads=2)
    varnel(**settings)
    web_port = free_port()
    config = tmp_path / "prometheus.yml"
    config.write_text("global:\n  scrape_interval: 1s\nscrape_configs:\n"
                      "  - job_name: varnelsocks\n    static_configs:\n"
                      "      - targets: ['127.0.0.1:%d']\n" % port)
    server = subprocess.Popen([prometheus, "--config.file=%s" % config,
                               "--storage.tsdb.path=%s" % (tmp_path / "data"),
                               "--web.listen-address=127.0.0.1:%d" % web_port],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        health = wait_for_prometheus_health(web_port)
        assert health == "up", health
        result = prometheus_query(web_port, "varnelsocks_build_info")
        assert [r["metric"]["version"] for r in result] == [VERSION], result
    finally:
        server.terminate()
        server.wait(timeout=IO_TIMEOUT)


def prometheus_api(web_port, path):
    with urllib.request.urlopen("http://127.0.0.1:%d/api/v1/%s" % (web_port, path),
                                timeout=IO_TIMEOUT) as response:
        return json.load(response)["data"]


def wait_for_prometheus_health(web_port):
    """The health of the one target once it is up, or the last one seen."""
    deadline = time.monotonic() + PROMETHEUS_TIMEOUT
    health = None
    while health != "up" and time.monotonic() < deadline:
        time.sleep(0.2)
        try:
            targets = prometheus_api(web_port, "targets")["activeTargets"]
        except OSError:
            continue  # not listening yet
        health = targets[0]["health"] if targets else None
    return health


def prometheus_query(web_port, query):
    return prometheus_api(web_port, "query?query=" + query)["result"]


@linux_only
def test_reloads_are_counted_done_and_failed(varnel):
    settings, port = metrics_settings()
    proxy = varnel(**settings)
    with open(proxy.ini_path) as f:
        good = f.read()
    # The first of a key wins: a bad value in front breaks the file.
    for done, failed, text in ((1, 0, good), (1, 1, "[General]\nSocks4=x\n" + good)):
        with open(proxy.ini_path, "w") as f:
            f.write(text)
        proxy.proc.send_signal(signal.SIGUSR1)
        assert wait_for_sample(port, "varnelsocks_reloads_failed_total", failed) == failed
        assert wait_for_sample(port, "varnelsocks_reloads_total", done) == done
