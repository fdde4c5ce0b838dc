"""Times headless Chromium loading the browser test's page of 40 hosts, one image from each
over a connection kept open, through varnelsocks with the example INI (as shipped, with
EventThreads=2, and with EventThreads=0), microsocks and Dante, and prints the median load
time of each. Reuses the page, its servers and the browser's command line of
tests/e2e/test_browser.py, so it needs the test dependencies (scripts/install-test-deps.sh)
and the peers (scripts/install-bench-deps.sh). Run it in a namespace of loopback alone:

    sh tests/e2e/loopback-only.sh python3 bench/page-load.py [--build DIR] [--reps N]
"""

import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import test_browser  # noqa: E402
from e2e_support import free_port  # noqa: E402

START_TIMEOUT_S = 10
LOAD_TIMEOUT_S = 120

DANTE_CONF = """logoutput: stderr
internal: 127.0.0.1 port = %d
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect }
"""


def serve(server):
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1},
                     daemon=True).start()
    return server


def wait_listening(port, proc):
    deadline = time.monotonic() + START_TIMEOUT_S
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("the proxy did not listen on port %d" % port)


def commands(build, work):
    """Each measured proxy's name, port and command line."""
    exe = os.path.join(build, "varnelsocks")
    for name, changes in (("varnelsocks example INI", {}),
                          ("varnelsocks example INI, EventThreads=0", {"EventThreads": 0})):
        port = free_port()
        directory = tempfile.mkdtemp(dir=work)
        yield name, port, [exe, test_browser.example_ini(directory, port, changes)]
    port = free_port()
    yield "microsocks", port, ["microsocks", "-i", "127.0.0.1", "-p", str(port)]
    port = free_port()
    conf = os.path.join(work, "danted.conf")
    with open(conf, "w") as f:
        f.write(DANTE_CONF % port)
    yield "Dante", port, ["danted", "-f", conf, "-p", os.path.join(work, "danted.pid")]


def measure(name, port, command, page_url, reps, work):
    if shutil.which(command[0]) is None:
        print("%s: %s is not installed" % (name, command[0]), flush=True)
        return
    proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        wait_listening(port, proc)
        times, incomplete = [], 0
        for _ in range(reps):
            started = time.monotonic()
            loaded = test_browser.load_page("socks5://127.0.0.1:%d" % port, page_url,
                                            tempfile.mkdtemp(dir=work), LOAD_TIMEOUT_S)
            times.append(time.monotonic() - started)
            marker = '<p id="marker">loaded=%d</p>' % len(test_browser.HOSTS)
            incomplete += marker not in loaded.stdout
        print("| %s | %.2f | %.2f | %.2f | %d of %d |" % (
            name, statistics.median(times), min(times), max(times), reps - incomplete, reps),
            flush=True)
    finally:
        proc.terminate()
        proc.wait(timeout=START_TIMEOUT_S)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--reps", type=int, default=5)
    options = parser.parse_args()

    work = tempfile.mkdtemp(prefix="page-load-")
    images = [serve(test_browser._ImageServer(host)) for host in test_browser.HOSTS]
    page = serve(test_browser._PageServer(work))
    with open(os.path.join(work, "hosts.html"), "w") as f:
        f.write(test_browser.hosts_page(images))
    page_url = "http://127.0.0.1:%d/hosts.html" % page.server_address[1]

    print("| proxy | load s, median | fastest | slowest | loads with every image |")
    print("|---|---:|---:|---:|---:|")
    for name, port, command in commands(options.build, work):
        measure(name, port, command, page_url, options.reps, work)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
