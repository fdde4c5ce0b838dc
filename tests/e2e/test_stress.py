"""Many clients at once, each echoing a megabyte of random bytes through the proxy: nothing
is lost, no connection fails, the server stays up and shuts down cleanly afterwards; on
the workers and on the event threads."""

import asyncio
import subprocess

import pytest

from e2e_support import (HTTP_BODY, IO_TIMEOUT, RECEIVED, SHUT_DOWN, WINE, random_bytes,
                         socks5_request)

# Under Wine the same crowd with a quarter of the bytes each: Wine's sockets move data
# far slower than Windows' own, and the crowd, not the volume, is what is tested.
PAYLOAD_SIZE = 1 << 20 if WINE is None else 256 << 10
CHUNK_SIZE = 64 * 1024
# Bounds for the whole crowd: generous for a two-core machine and a sanitizer build.
CROWD_TIMEOUT_S = 600.0


async def echo_one(proxy_port, echo_port, seed):
    """One SOCKS 5 client; returns None on success, else what went wrong."""
    reader, writer = await asyncio.open_connection("127.0.0.1", proxy_port)
    try:
        writer.write(b"\x05\x01\x00")
        await writer.drain()
        if await reader.readexactly(2) != b"\x05\x00":
            return "method refused"
        writer.write(socks5_request("127.0.0.1", echo_port))
        await writer.drain()
        reply = await reader.readexactly(10)
        if reply[:2] != b"\x05\x00":
            return "connect refused: %r" % reply
        payload = random_bytes(PAYLOAD_SIZE, seed)

        async def send():
            for offset in range(0, PAYLOAD_SIZE, CHUNK_SIZE):
                writer.write(payload[offset:offset + CHUNK_SIZE])
                await writer.drain()

        sender = asyncio.create_task(send())
        echoed = await reader.readexactly(PAYLOAD_SIZE)
        await sender
        if echoed != payload:
            first = next(i for i in range(PAYLOAD_SIZE) if echoed[i] != payload[i])
            return "bytes differ from offset %d" % first
        return None
    except (OSError, asyncio.IncompleteReadError) as e:
        return "%s: %s" % (type(e).__name__, e)
    finally:
        writer.close()
        try:
            await writer.wait_closed()
        except OSError:
            pass


async def crowd(proxy_port, echo_port, count):
    return await asyncio.wait_for(
        asyncio.gather(*(echo_one(proxy_port, echo_port, seed) for seed in range(count))),
        CROWD_TIMEOUT_S)


# (queue, EventThreads): the event threads carry every connection of an address request,
# whichever queue feeds the workers, so one queue is enough for them.
SERVING = [(0, 0), (1, 0), (0, 2)]


@pytest.mark.parametrize("half_close", [0, 1], ids=["close", "half-close"])
@pytest.mark.parametrize("queue,event_threads", SERVING,
                         ids=["directed-events0", "iocp-events0", "directed-events2"])
@pytest.mark.parametrize("clients,workers", [(100, 100), (300, 20)])
def test_crowd_of_clients_echoing_a_megabyte_each(varnel, destinations, queue, event_threads,
                                                  clients, workers, half_close):
    proxy = varnel(UseIOCPQueue=queue, EventThreads=event_threads, ThreadPoolSize=workers,
                   ReadTimeout=30000, WriteTimeout=30000, HalfClose=half_close)
    results = asyncio.run(crowd(proxy.port, destinations.echo_port, clients))
    failures = [(seed, result) for seed, result in enumerate(results) if result is not None]
    assert failures == []

    assert proxy.alive()
    fetched = subprocess.run(["curl", "-sS", "--max-time", str(int(IO_TIMEOUT)), "--socks5",
                              "127.0.0.1:%d" % proxy.port,
                              "http://127.0.0.1:%d/" % destinations.http_port],
                             capture_output=True, timeout=IO_TIMEOUT + 10)
    assert fetched.stdout == HTTP_BODY, fetched.stderr

    proxy.interrupt()
    assert proxy.wait_exit() == 0
    lines = proxy.lines()
    assert lines[-1] == SHUT_DOWN
    assert RECEIVED in lines
    assert [line for line in lines if line.startswith("CSocks")] == []
    assert sum(line.startswith("Begining SOCKS5: ") for line in lines) == clients + 1
    assert sum(line.startswith("Ending SOCKS5: ") for line in lines) == clients + 1
