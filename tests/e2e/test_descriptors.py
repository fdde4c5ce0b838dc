"""A server out of descriptors: a failing accept keeps the listener calm (no spinning, a
handful of lines a second), and the clients waiting in the backlog are served once
descriptors are free again."""

import os
import socket
import time

import pytest

from e2e_support import RawSocksClient, linux_only

LIMIT = 64
IDLE = 150
WAITING = 10
# The pause between failing accepts doubles from 10 ms and reaches its cap of 1 s after
# seven failures in a row, so one window this long sees both the rise and the cap.
WINDOW_S = 3.0
# Generous bounds: the failing listener used a whole core and printed millions of lines.
MOST_CPU_SHARE = 0.05
MOST_LINES = 100
# With the longest pause of 1 s between tries, that many failures in the window at least.
LEAST_FAILURES = 2
# Both queues of the workers, and event threads that accept themselves (each pausing on
# its own).
MODES = {"directed": {"UseIOCPQueue": 0}, "iocp": {"UseIOCPQueue": 1},
         "events": {"EventThreads": 2}}

ACCEPT_FAILED = ("CSocksServer::ListenSocketFunction, An error occurred accepting a client "
                 "connection, Error:24")

pytestmark = [
    # A descriptor limit of the process is Linux's; under Wine the Wine server makes the
    # sockets.
    linux_only,
    pytest.mark.skipif(
        os.environ.get("VARNEL_SANITIZE") == "address",
        reason="the undefined behaviour sanitizer needs descriptors of its own to check an "
               "object's type, and ends the process when it gets none"),
]


def starve(varnel, mode):
    """A server with more connections than descriptors, once it reports a failing accept:
    the server, the idle connections its workers hold and the clients in its backlog."""
    # The workers hold their first clients for the whole test: only closing them frees
    # descriptors.
    proxy = varnel(descriptor_limit=LIMIT, ThreadPoolSize=20, ReadTimeout=120000, **mode)
    idle = [socket.create_connection(("127.0.0.1", proxy.port)) for _ in range(IDLE)]
    # Behind more connections than the server has descriptors: these wait in the backlog.
    waiting = [RawSocksClient(proxy.port) for _ in range(WAITING)]
    for client in waiting:
        client.send(b"\x05\x01\x00")
    assert proxy.wait_for_line(ACCEPT_FAILED) is not None, proxy.lines()
    return proxy, idle, waiting


def test_out_of_descriptors_the_listener_stays_calm_and_serves_the_backlog_later(varnel):
    # Side by side, watched over the same window.
    starved = {name: starve(varnel, mode) for name, mode in MODES.items()}
    before = {name: (len(proxy.lines()), proxy.cpu_seconds())
              for name, (proxy, _, _) in starved.items()}
    started = time.monotonic()
    time.sleep(WINDOW_S)
    elapsed = time.monotonic() - started
    for name, (proxy, _, _) in starved.items():
        first_line, cpu_before = before[name]
        cpu_share = (proxy.cpu_seconds() - cpu_before) / elapsed
        printed = proxy.lines()[first_line:]
        assert cpu_share < MOST_CPU_SHARE, name
        assert len(printed) < MOST_LINES, name
        # Each failure is still reported (workers may still be printing their first clients).
        assert printed.count(ACCEPT_FAILED) >= LEAST_FAILURES, (name, printed)

    for name, (proxy, idle, waiting) in starved.items():
        for sock in idle:
            sock.close()
        for client in waiting:
            assert client.receive(2) == b"\x05\x00", name
            client.close()
        with RawSocksClient(proxy.port) as late:
            assert late.socks5_greet() == b"\x05\x00", name
