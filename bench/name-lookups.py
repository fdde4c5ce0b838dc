"""Measures name lookups through each proxy with a name server of the benchmark's own
(tests/e2e/dns_support.py, in a mount namespace whose resolv.conf names it):

- a slow domain: 100 CONNECTs by names in a domain whose server never answers are held
  open, and a probe from another client address by a name that resolves at once goes
  every 100 ms for 10 s (one at a time, each given 2 s); the probe's reply times and
  failures;
- a page of 40 host names in headless Chromium, each name resolved through that server,
  loaded twice through one proxy (cold, then warm cache).

For varnelsocks with the example INI (EventThreads=auto, DnsCache=1) and with
EventThreads=0, microsocks and Dante. Needs the test dependencies and the peers
(scripts/install-test-deps.sh, scripts/install-bench-deps.sh). Run it as root in a
namespace of loopback alone:

    sh tests/e2e/loopback-only.sh python3 bench/name-lookups.py [--build DIR]
"""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
import dns_support  # noqa: E402
import test_browser  # noqa: E402
from e2e_support import socks5_request, socks5_reply_size  # noqa: E402

PAGE_LOAD = __import__("page-load")

HELD = 100
PROBE_EVERY_S = 0.1
PROBES = 100
PROBE_SECONDS = 10.0
PROBE_TIMEOUT_S = 2.0
NAMES_TTL_S = 300
# The probe is another client than the one that holds the slow lookups: one client
# address's lookups beyond its 8 under way wait their turn.
PROBE_SOURCE = "127.0.0.2"
STOP_TIMEOUT_S = 60


def socks5_connect(port, host, dest_port, timeout):
    """The SOCKS 5 reply code of a CONNECT by name from PROBE_SOURCE, and the socket; None
    on no reply."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                    source_address=(PROBE_SOURCE, 0))
    try:
        sock.sendall(b"\x05\x01\x00")
        if sock.recv(2) != b"\x05\x00":
            return None, sock
        sock.sendall(socks5_request(host, dest_port))
        head = sock.recv(5)
        if len(head) < 5:
            return None, sock
        rest = socks5_reply_size(head) - 5
        while rest > 0:
            chunk = sock.recv(rest)
            if not chunk:
                break
            rest -= len(chunk)
        return head[1], sock
    except OSError:
        return None, sock


def slow_domain(port, dest_port):
    held = []
    for i in range(HELD):
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=2)
            sock.sendall(b"\x05\x01\x00" + socks5_request(
                "held%d.%s" % (i, dns_support.SILENT_DOMAIN), 80))
            held.append(sock)
        except OSError:
            break
    times, failed = [], 0
    ending = time.monotonic() + PROBE_SECONDS
    try:
        for i in range(PROBES):
            if time.monotonic() >= ending:
                break
            started = time.monotonic()
            code, sock = socks5_connect(port, "probe%d.names.test" % i, dest_port,
                                        PROBE_TIMEOUT_S)
            sock.close()
            if code == 0:
                times.append((time.monotonic() - started) * 1000)
            else:
                failed += 1
            time.sleep(max(0.0, PROBE_EVERY_S - (time.monotonic() - started)))
    finally:
        for sock in held:
            sock.close()
    return times, failed, len(times) + failed


def percentile(values, share):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def names_page(servers):
    """The browser test's page, each image by a name of its own."""
    page = test_browser.hosts_page(servers)
    for i, server in enumerate(servers):
        host, port = server.server_address
        page = page.replace("http://%s:%d/" % (host, port), "http://img%d.names.test:%d/" % (i, port))
    return page


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    options = parser.parse_args()

    dns_support.own_resolv_conf()
    images = [PAGE_LOAD.serve(test_browser._ImageServer(host)) for host in test_browser.HOSTS]
    names = {"img%d.names.test" % i: ([server.server_address[0]], [], NAMES_TTL_S)
             for i, server in enumerate(images)}
    names.update({"probe%d.names.test" % i: ([images[0].server_address[0]], [], NAMES_TTL_S)
                  for i in range(PROBES)})
    server = dns_support.NameServer(names)
    work = tempfile.mkdtemp(prefix="name-lookups-")
    page = PAGE_LOAD.serve(test_browser._PageServer(work))
    with open(os.path.join(work, "names.html"), "w") as f:
        f.write(names_page(images))
    page_url = "http://127.0.0.1:%d/names.html" % page.server_address[1]
    probe_target = images[0].server_address[1]

    rows = []
    for name, port, command in PAGE_LOAD.commands(options.build, work):
        if shutil.which(command[0]) is None:
            rows.append("| %s | not installed | | | | |" % name)
            continue
        proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            PAGE_LOAD.wait_listening(port, proc)
            # The probe's names are each asked once, so the cache cannot answer them.
            times, failed, probes = slow_domain(port, probe_target)
            loads = []
            for _ in range(2):
                started = time.monotonic()
                loaded = test_browser.load_page("socks5://127.0.0.1:%d" % port, page_url,
                                                tempfile.mkdtemp(dir=work),
                                                PAGE_LOAD.LOAD_TIMEOUT_S)
                complete = '<p id="marker">loaded=%d</p>' % len(images) in loaded.stdout
                loads.append("%.2f%s" % (time.monotonic() - started, "" if complete else " (incomplete)"))
            rows.append("| %s | %.1f | %.1f | %d of %d | %s | %s |" % (
                name, percentile(times, 0.5), percentile(times, 0.99), failed, probes,
                loads[0], loads[1]))
        finally:
            proc.terminate()
            stopping = time.monotonic()
            proc.wait(timeout=STOP_TIMEOUT_S)
            print("%s stopped in %.1f s" % (name, time.monotonic() - stopping), flush=True)
        print(rows[-1], flush=True)
    server.close()
    print()
    print("| proxy | probe ms, median | 99th percentile | probes failed | page of 40 names, cold s "
          "| warm s |")
    print("|---|---:|---:|---:|---:|---:|")
    for row in rows:
        print(row)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
