"""The event threads (EventThreads=2 beside a pool of 2 workers): hundreds of open relays,
silent and dripping clients, a pool that recycles its workers and host names looked up
beside a busy pool, none of which keeps a new client from its reply; the report line and the
key's range."""

import asyncio
import os
import socket
import subprocess

import pytest

from e2e_support import (EXE, WINE, RawSocksClient, output_line, program_command, program_path,
                         random_bytes, socks5_reply_size, socks5_request)
from udp_support import Association, UdpEcho

EVENTS = {"ThreadPoolSize": 2, "EventThreads": 2}
# Generous for a loaded two-core machine and a sanitizer build: a client of a server whose
# every worker holds a connection waits as long as that connection lasts.
NEW_CLIENT_S = 1.0
SOON_S = 3.0
# Each step of a client that the server should serve at once, and each whole case.
STEP_S = 10.0
CASE_S = 120.0
# Clients that open their connections at once, so as not to overrun the listen backlog.
OPENING = 32
QUIET_S = 0.5
START_S = 30.0


# --- clients and an echo destination on one asyncio loop -------------------------------------

class EchoServer:
    """Sends every byte back, on the loop of the case; on 127.0.0.1 and ::1 with one port,
    so that "localhost" reaches it whichever address the name gives first."""

    def __init__(self):
        self._servers = []
        self.port = None

    async def _serve(self, reader, writer):
        try:
            while data := await reader.read(65536):
                writer.write(data)
                await writer.drain()
        except ConnectionError:
            pass
        finally:
            writer.close()

    async def __aenter__(self):
        for _ in range(50):
            ipv4 = socket.create_server(("127.0.0.1", 0), backlog=1024)
            self.port = ipv4.getsockname()[1]
            try:
                ipv6 = socket.create_server(("::1", self.port), family=socket.AF_INET6,
                                            backlog=1024)
            except OSError:
                ipv4.close()
                continue
            for sock in (ipv4, ipv6):
                self._servers.append(await asyncio.start_server(self._serve, sock=sock))
            return self
        raise AssertionError("no port free on both 127.0.0.1 and ::1")

    async def __aexit__(self, *args):
        for server in self._servers:
            server.close()


class Clients:
    """Every connection a case opens, closed at its end."""

    def __init__(self):
        self._writers = []

    async def connect(self, port):
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        self._writers.append(writer)
        return reader, writer

    def close(self):
        for writer in self._writers:
            writer.close()


async def negotiate(clients, proxy_port, host, port):
    """A SOCKS 5 client whose CONNECT to host:port was granted."""
    reader, writer = await clients.connect(proxy_port)
    writer.write(b"\x05\x01\x00")
    assert await reader.readexactly(2) == b"\x05\x00"
    writer.write(socks5_request(host, port))
    head = await reader.readexactly(5)
    reply = head + await reader.readexactly(socks5_reply_size(head) - 5)
    assert reply[:2] == b"\x05\x00", reply
    return reader, writer


async def echoes(reader, writer, data):
    writer.write(data)
    return await reader.readexactly(len(data)) == data


async def open_relay(clients, proxy_port, echo_port):
    """A relay that has moved a byte each way, then rests."""
    reader, writer = await negotiate(clients, proxy_port, "127.0.0.1", echo_port)
    assert await echoes(reader, writer, b"x")
    return reader, writer


async def at_most(count, coroutines, timeout=STEP_S):
    """Runs the coroutines, count at a time, each within the time-out; the first failure
    ends them all."""
    gate = asyncio.Semaphore(count)

    async def one(coroutine):
        async with gate:
            return await asyncio.wait_for(coroutine, timeout)

    return await asyncio.gather(*(one(coroutine) for coroutine in coroutines))


async def new_client_is_served(clients, proxy_port, echo_port, within):
    """A new client gets its reply within the time and is relayed."""
    reader, writer = await asyncio.wait_for(
        negotiate(clients, proxy_port, "127.0.0.1", echo_port), within)
    assert await asyncio.wait_for(echoes(reader, writer, b"newcomer"), STEP_S)


def run_case(case, *args):
    """Runs one case on a loop of its own, within the bound of a whole case."""
    async def bounded():
        clients = Clients()
        async with EchoServer() as echo:
            try:
                await asyncio.wait_for(case(clients, echo, *args), CASE_S)
            finally:
                clients.close()

    asyncio.run(bounded())


# --- many connections, few workers ----------------------------------------------------------

RELAYS = 300


async def hundreds_of_relays(clients, echo, proxy_port):
    relays = await at_most(OPENING, [open_relay(clients, proxy_port, echo.port)
                                     for _ in range(RELAYS)])
    await new_client_is_served(clients, proxy_port, echo.port, NEW_CLIENT_S)
    # Every relay is still there.
    assert all(await at_most(OPENING, [echoes(reader, writer, b"y")
                                       for reader, writer in relays]))


def test_hundreds_of_open_relays_leave_a_new_client_its_reply(varnel):
    proxy = varnel(**EVENTS)
    run_case(hundreds_of_relays, proxy.port)


SILENT = 50
DRIPPING = 20
IDLE_RELAYS = 20
# A greeting of 255 methods: at a byte a second it ends long after the case.
GREETING = bytes([5, 255]) + bytes(255)


async def drip(clients, proxy_port):
    """Sends the greeting a byte a second; returns once the proxy has closed the connection,
    or when the greeting is out."""
    reader, writer = await clients.connect(proxy_port)
    for byte in GREETING:
        writer.write(bytes([byte]))
        try:
            if await asyncio.wait_for(reader.read(1), 1.0) == b"":
                return
        except asyncio.TimeoutError:
            pass
        except ConnectionError:
            return


async def slow_clients(clients, echo, proxy_port):
    relays = await at_most(OPENING, [open_relay(clients, proxy_port, echo.port)
                                     for _ in range(IDLE_RELAYS)])
    for _ in range(SILENT):
        await asyncio.wait_for(clients.connect(proxy_port), STEP_S)
    drippers = [asyncio.create_task(drip(clients, proxy_port)) for _ in range(DRIPPING)]
    try:
        await asyncio.sleep(1.5)  # the first bytes are in
        await new_client_is_served(clients, proxy_port, echo.port, SOON_S)
        assert not any(dripper.done() for dripper in drippers)  # nobody was dropped
        assert all(await at_most(OPENING, [echoes(reader, writer, b"y")
                                           for reader, writer in relays]))
    finally:
        for dripper in drippers:
            dripper.cancel()
        await asyncio.gather(*drippers, return_exceptions=True)


def test_silent_dripping_and_idle_clients_leave_a_new_client_its_reply(varnel):
    # Each read of the negotiation may wait a minute.
    proxy = varnel(ReadTimeout=60000, **EVENTS)
    run_case(slow_clients, proxy.port)


# --- workers recycled under load ------------------------------------------------------------

# The shortest lifetime is a minute, spread over the pool: with 60 workers one is recycled
# every second.
RECYCLING = {"ThreadPoolSize": 60, "EventThreads": 2, "EnableThreadLifetime": 1,
             "ThreadLifetime": 1}
# Enough relays to meet the workers recycled meanwhile, were they on them: with
# EventThreads=0 a worker's recycle ends the relay it carries, and this case fails.
RECYCLE_RELAYS = 40
RECYCLE_S = 8.0
PIECE = 16 * 1024
PAUSE_S = 0.1
LEAST_RECYCLED = 3
HOSTS = ("127.0.0.1", "localhost")


def thread_ids(pid):
    try:
        return set(os.listdir("/proc/%d/task" % pid))
    except FileNotFoundError:
        return set()


async def stream(clients, proxy_port, host, echo_port, seed):
    """A relay that echoes a piece every PAUSE_S for RECYCLE_S; True when every byte came
    back as sent."""
    reader, writer = await negotiate(clients, proxy_port, host, echo_port)
    data = random_bytes(PIECE * int(RECYCLE_S / PAUSE_S), seed)
    for offset in range(0, len(data), PIECE):
        if not await asyncio.wait_for(echoes(reader, writer, data[offset:offset + PIECE]),
                                      STEP_S):
            return False
        await asyncio.sleep(PAUSE_S)
    return True


async def names_meanwhile(clients, proxy_port, echo_port):
    """Host-name requests one after another for RECYCLE_S, each looked up while the workers
    are recycled."""
    for _ in range(int(RECYCLE_S / PAUSE_S)):
        reader, writer = await asyncio.wait_for(
            negotiate(clients, proxy_port, "localhost", echo_port), STEP_S)
        assert await asyncio.wait_for(echoes(reader, writer, b"named"), STEP_S)
        writer.close()
        await asyncio.sleep(PAUSE_S)


async def recycling(clients, echo, proxy, seen):
    async def watch():
        for _ in range(int(2 * RECYCLE_S / 0.25)):
            seen.update(thread_ids(proxy.proc.pid))
            await asyncio.sleep(0.25)

    watcher = asyncio.create_task(watch())
    try:
        # Half of them by name.
        streams = asyncio.gather(*(stream(clients, proxy.port, HOSTS[seed % 2], echo.port, seed)
                                   for seed in range(RECYCLE_RELAYS)))
        names = names_meanwhile(clients, proxy.port, echo.port)
        delivered, _ = await asyncio.gather(streams, names)
        assert delivered == [True] * RECYCLE_RELAYS
    finally:
        watcher.cancel()


def test_recycled_workers_cut_no_relay(varnel):
    proxy = varnel(**RECYCLING)
    before = thread_ids(proxy.proc.pid)
    seen = set(before)
    run_case(recycling, proxy, seen)
    # Each recycled worker is a thread of its own: new ids came. Wine's threads are not
    # the program's in the same way.
    if WINE is None:
        assert len(seen - before) >= LEAST_RECYCLED, (len(before), len(seen))


# --- what holds no worker ------------------------------------------------------------------

IDLE_EACH = 3


def bind_wait(proxy_port):
    """A SOCKS 5 BIND that has its port and waits for its peer."""
    client = RawSocksClient(proxy_port)
    assert client.socks5_greet() == b"\x05\x00"
    assert client.socks5_connect("127.0.0.1", 21, command=2)[:2] == b"\x05\x00"
    return client


async def idle_services_hold_no_worker(clients, echo, proxy_port):
    # More idle associations and BIND waits than workers: each rests on the event threads,
    # so that a name's lookup finds a worker at once and a further one of each is served.
    idle = [Association(proxy_port) for _ in range(IDLE_EACH)]
    idle += [bind_wait(proxy_port) for _ in range(IDLE_EACH)]
    try:
        assert all(association.relay is not None for association in idle[:IDLE_EACH])
        reader, writer = await asyncio.wait_for(
            negotiate(clients, proxy_port, "localhost", echo.port), SOON_S)
        assert await asyncio.wait_for(echoes(reader, writer, b"looked up"), STEP_S)
        await new_client_is_served(clients, proxy_port, echo.port, SOON_S)
        with UdpEcho() as udp_echo, Association(proxy_port) as further:
            further.send(*udp_echo.address, b"still served")
            assert further.receive() == (*udp_echo.address, b"still served")
        bind_wait(proxy_port).close()
    finally:
        for service in idle:
            service.close()


def test_idle_associations_and_bind_waits_hold_no_worker(varnel):
    proxy = varnel(ThreadPoolSize=2, EventThreads=2, UdpAssociate=1, Bind=1,
                   ConnectTimeout=60000)
    run_case(idle_services_hold_no_worker, proxy.port)
    assert not any("workers are busy" in line for line in proxy.lines()), proxy.lines()


# --- host names ---------------------------------------------------------------------------

async def name_needs_no_worker(clients, echo, proxy_port):
    # The event thread looks the name up itself, beside an association.
    association = Association(proxy_port)
    try:
        assert association.relay is not None, association.reply
        reader, writer = await asyncio.wait_for(
            negotiate(clients, proxy_port, "localhost", echo.port), SOON_S)
        assert await asyncio.wait_for(echoes(reader, writer, b"looked up"), STEP_S)
    finally:
        association.close()


def test_a_host_name_is_looked_up_beside_an_association(varnel):
    proxy = varnel(ThreadPoolSize=1, EventThreads=2, UdpAssociate=1)
    run_case(name_needs_no_worker, proxy.port)
    assert "The only worker is busy; clients are waiting" not in proxy.lines()


NAMES_AT_ONCE = 8


async def names_at_once(clients, echo, proxy_port):
    async def named(seed):
        reader, writer = await negotiate(clients, proxy_port, "localhost", echo.port)
        return await echoes(reader, writer, random_bytes(4096, seed))

    assert all(await at_most(NAMES_AT_ONCE, [named(seed) for seed in range(NAMES_AT_ONCE)]))


def test_a_pool_of_one_looks_up_several_names_at_once(varnel):
    proxy = varnel(ThreadPoolSize=1, EventThreads=2)
    run_case(names_at_once, proxy.port)


# --- the report and the key's range ---------------------------------------------------------

@pytest.mark.parametrize("value,shown", [(0, None), (2, "Event threads: 2"),
                                         (64, "Event threads: 64")])
def test_the_report_names_the_event_threads_after_the_pool(varnel, value, shown):
    lines = varnel(ThreadPoolSize=2, EventThreads=value).lines()
    after_pool = lines[lines.index("Thread pool size: 2") + 1]
    if shown is None:
        assert not any(line.startswith("Event threads") for line in lines), lines
    else:
        assert after_pool == shown, lines
        assert lines.count(shown) == 1, lines


@pytest.fixture
def two_cpus():
    """The test process, and so the servers it starts, on two of its CPUs for the test."""
    before = os.sched_getaffinity(0)
    if len(before) < 2:
        pytest.skip("needs two CPUs")
    os.sched_setaffinity(0, sorted(before)[:2])
    yield 2
    os.sched_setaffinity(0, before)


@pytest.mark.parametrize("value", ["auto", "AUTO"])
def test_auto_starts_one_event_thread_a_cpu_and_says_so(varnel, two_cpus, value):
    lines = varnel(ThreadPoolSize=2, EventThreads=value).lines()
    after_pool = lines[lines.index("Thread pool size: 2") + 1]
    assert after_pool == "Event threads: %d (auto)" % two_cpus, lines


@pytest.mark.parametrize("value", ["65", "-1", "many"])
def test_a_value_out_of_range_stops_the_start_up(tmp_path, value):
    path = str(tmp_path / "events.ini")
    with open(path, "w") as f:
        f.write("[General]\nListenBindAddress=127.0.0.1\nEventThreads=%s\n" % value)
    done = subprocess.run(program_command(EXE, path), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=START_S)
    lines = [output_line(raw) for raw in done.stdout.splitlines(keepends=True)]
    assert done.returncode == 1, (done, lines)
    assert len(lines) == 1, lines
    for part in ('"EventThreads"', '"%s"' % value, "auto (one a CPU) or a number of threads from 0 to 64",
                 program_path(path)):
        assert part in lines[0], lines
