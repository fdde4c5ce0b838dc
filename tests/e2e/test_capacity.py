"""The lines about capacity: a worker that cannot start, a descriptor limit below what the
pool may need, and clients that wait because every worker is busy."""

import os
import re
import time

import pytest

from e2e_support import (RawSocksClient, VarnelProcess, echo_through, linux_only,
                         open_socks5_relay, sanitizer_report)

QUEUES = pytest.mark.parametrize("queue", [0, 1], ids=["directed", "iocp"])

STARTING = "Socks server is starting..."
START_FAILED = "Failed to start up the socks server"
POOL_FAILED = "CSocksServer::ListenSocketFunction, Failed to create thread pool, Error:24"
WORKER_FAILED = re.compile(r"^Failed to start worker (\d+) of (\d+): Too many open files; "
                           r"raise the descriptor limit or lower ThreadPoolSize$")
SHORT = re.compile(r"^Descriptor limit (\d+) is below the (\d+) that (\d+) workers may need; "
                   r"raise it \(ulimit -n\) or lower ThreadPoolSize$")
FREE_AGAIN = "A worker is free again; waiting clients are being served"


def under_a_low_limit(test):
    """A descriptor limit of the process is Linux's; under Wine the Wine server makes the
    sockets and the handles."""
    no_asan = pytest.mark.skipif(
        os.environ.get("VARNEL_SANITIZE") == "address",
        reason="the undefined behaviour sanitizer needs descriptors of its own to check an "
               "object's type, and ends the process when it gets none")
    return linux_only(no_asan(test))


def busy_line(workers):
    return "All %d workers are busy; clients are waiting" % workers


def index_of(lines, wanted):
    """Where the first line that equals wanted (or matches it, if a pattern) is; None if
    none does."""
    for index, line in enumerate(lines):
        if wanted.search(line) if isinstance(wanted, re.Pattern) else line == wanted:
            return index
    return None


def ended(tmp_path, limit, **settings):
    """The lines and exit status of a server started under the descriptor limit that exits
    by itself."""
    process = VarnelProcess(str(tmp_path), settings, descriptor_limit=limit)
    try:
        status = process.wait_exit()
        assert sanitizer_report(process.error_text()) is None
        return process.lines(), status
    finally:
        process.kill()


# Each worker's thread takes a descriptor as it is made, and its read timer another as it
# starts: a hundred descriptors are too few to make two hundred threads, and enough for
# sixty threads but not for their timers as well.
@under_a_low_limit
@pytest.mark.parametrize("workers,stage", [(200, "thread"), (60, "start-up")])
@QUEUES
def test_a_worker_that_cannot_start_is_named_before_the_exit(tmp_path, queue, workers, stage):
    lines, status = ended(tmp_path, 100, ThreadPoolSize=workers, UseIOCPQueue=queue)
    assert status == 1, lines
    failed = [WORKER_FAILED.match(line) for line in lines if WORKER_FAILED.match(line)]
    assert len(failed) == 1, lines
    number, pool = map(int, failed[0].groups())
    assert pool == workers and 1 <= number <= workers, lines
    failure = index_of(lines, WORKER_FAILED)
    # After the warning that says why, before every line that follows from it.
    assert lines[0] == STARTING and index_of(lines, SHORT) < failure, lines
    if stage == "thread":
        assert lines[failure + 1:] == [POOL_FAILED, START_FAILED], lines
    else:
        # The workers that started hold what the listening socket needs, or those that
        # failed gave it back first: the server does not start, or reports and ends.
        after = lines[failure + 1:]
        assert after[-1] == START_FAILED or after[0].startswith("Listening for"), lines


@under_a_low_limit
@pytest.mark.parametrize("relay_buffer_size", [1024, 65536])
@QUEUES
def test_a_low_descriptor_limit_is_said_once_and_the_server_serves(varnel, destinations, queue,
                                                                   relay_buffer_size):
    workers = 60
    proxy = varnel(descriptor_limit=200, ThreadPoolSize=workers, UseIOCPQueue=queue,
                   RelayBufferSize=relay_buffer_size)
    short = [SHORT.match(line) for line in proxy.lines() if SHORT.match(line)]
    assert len(short) == 1, proxy.lines()
    limit, needed, pool = map(int, short[0].groups())
    assert (limit, pool) == (200, workers) and needed > limit, proxy.lines()
    # Spliced pieces hold two pipes more in each worker.
    assert needed >= workers * (8 if relay_buffer_size > 1024 else 4), proxy.lines()
    with open_socks5_relay(proxy.port, "127.0.0.1", destinations.echo_port) as client:
        assert echo_through(client.sock, b"served all the same") == b"served all the same"


@under_a_low_limit
@QUEUES
def test_an_ample_descriptor_limit_is_not_mentioned(varnel, queue):
    proxy = varnel(descriptor_limit=4096, ThreadPoolSize=60, UseIOCPQueue=queue,
                   RelayBufferSize=65536)
    assert index_of(proxy.lines(), SHORT) is None, proxy.lines()


@QUEUES
def test_every_worker_busy_is_said_once_and_a_free_worker_again(varnel, destinations, queue):
    workers = 2
    proxy = varnel(ThreadPoolSize=workers, UseIOCPQueue=queue, ReadTimeout=60000)
    relays = [open_socks5_relay(proxy.port, "127.0.0.1", destinations.echo_port)
              for _ in range(workers)]
    waiting = RawSocksClient(proxy.port)
    waiting.send(b"\x05\x01\x00")
    assert proxy.wait_for_line(busy_line(workers)) is not None, proxy.lines()
    # Later than the shortest time between two such lines, and still the same shortage.
    time.sleep(1.5)
    later = RawSocksClient(proxy.port)
    later.send(b"\x05\x01\x00")
    time.sleep(0.5)
    assert proxy.lines().count(busy_line(workers)) == 1, proxy.lines()
    assert FREE_AGAIN not in proxy.lines()

    relays[0].close()
    assert proxy.wait_for_line(FREE_AGAIN) is not None, proxy.lines()
    assert waiting.receive(2) == b"\x05\x00"
    lines = proxy.lines()
    assert lines.index(busy_line(workers)) < lines.index(FREE_AGAIN), lines
    assert lines.count(FREE_AGAIN) == 1, lines
    for client in (waiting, later, *relays[1:]):
        client.close()


EVENT_THREAD_FAILED = re.compile(r"^Failed to start event thread (\d+) of 64: Too many open "
                                 r"files; raise the descriptor limit or lower EventThreads$")


# Each event thread takes its thread, its port and the port's wake-up: a hundred
# descriptors cannot hold sixty-four of them.
@under_a_low_limit
@QUEUES
def test_an_event_thread_that_cannot_start_is_named_before_the_exit(tmp_path, queue):
    lines, status = ended(tmp_path, 100, ThreadPoolSize=2, EventThreads=64, UseIOCPQueue=queue)
    assert status == 1, lines
    failed = [EVENT_THREAD_FAILED.match(line) for line in lines
              if EVENT_THREAD_FAILED.match(line)]
    assert len(failed) == 1 and 1 <= int(failed[0].group(1)) <= 64, lines
    failure = index_of(lines, EVENT_THREAD_FAILED)
    assert lines[failure + 1:] == [
        "CSocksServer::ListenSocketFunction, Failed to start the event threads, Error:24",
        START_FAILED], lines
