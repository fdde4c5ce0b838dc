"""Instances behind HAProxy, started by deploy/haproxy/scale-out.sh. Three: a crowd of clients
is shared among them byte for byte, and stopping one with Ctrl+C while clients keep
connecting fails no new connection and no relay on the other two. Two with two workers each:
a chain of nested CONNECTs from one to the other and back takes none of their workers. One
with a limit per address and AllowClients: both act on each client's own address, which
HAProxy's PROXY protocol header names."""

import asyncio
import ipaddress
import itertools
import os
import re
import signal
import socket
import subprocess
import time

import pytest

from e2e_support import (EXE, RECEIVED, SHUT_DOWN, RawSocksClient, echo_through, linux_only,
                         open_socks5_relay, random_bytes, receive_exactly, socks5_request)

# The scale-out script deploys the Linux build behind HAProxy.
pytestmark = linux_only

SCRIPT = os.path.join(os.path.dirname(__file__), "../../deploy/haproxy/scale-out.sh")
INSTANCES = 3
CROWD = 300
CROWD_SIZE = 1 << 20
CHUNK_SIZE = 64 * 1024
# Relays open across the stop, and the small ones that keep connecting meanwhile.
SPANNING = 30
SPANNING_SIZE = 256 * 1024
STREAMS = 4
STREAM_SIZE = 64 * 1024
KEEP_CONNECTING_S = 3.0
MIN_AFTER = 20
# Generous bounds for a loaded two-core machine and a sanitizer build.
CROWD_TIMEOUT_S = 600.0
STEP_TIMEOUT_S = 60.0

INSTANCE_INI = """[General]
ThreadPoolSize=128
ReadTimeout=30000
WriteTimeout=30000
"""
READY = re.compile(r"^(\d+) instances of varnelsocks behind HAProxy on 127\.0\.0\.1:(\d+)$")
HAPROXY_LOG = re.compile(r"^(127\.\d+\.\d+\.\d+):\d+ varnelsocks/(\S+) \d+ \S+$")
# Each client connects from an address of its own in 127.0.0.0/8, which names it in HAProxy's
# log: a client port is reused by later connections, so it could name another's instance.
CLIENT_ADDRESSES = (str(ipaddress.IPv4Address("127.1.0.0") + n) for n in itertools.count(1))


def consecutive_free_ports(count):
    for _ in range(50):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            first = s.getsockname()[1]
        if first + count > 65535:
            continue
        sockets = []
        try:
            for port in range(first, first + count):
                sockets.append(socket.socket())
                sockets[-1].bind(("127.0.0.1", port))
            return first
        except OSError:
            continue
        finally:
            for s in sockets:
                s.close()
    raise AssertionError("no %d consecutive free ports" % count)


class Cluster:
    """The script's processes and the files it writes."""

    def __init__(self, directory, instances=INSTANCES, ini=INSTANCE_INI):
        self.dir = str(directory)
        template = os.path.join(self.dir, "template.ini")
        with open(template, "w") as f:
            f.write(ini)
        first = consecutive_free_ports(instances + 1)
        self.instance_ports = list(range(first + 1, first + 1 + instances))
        self.script = subprocess.Popen(
            ["bash", SCRIPT, "-n", str(instances), "-p", str(first), "-b", str(first + 1),
             "-c", template, "-x", EXE, "-d", self.dir],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready = READY.match(self.script.stdout.readline().rstrip("\n"))
        if ready is None or int(ready.group(1)) != instances:
            self.stop()
            raise AssertionError("scale-out.sh did not start: %s" % self.script.stderr.read())
        self.port = int(ready.group(2))

    def pid(self, name):
        with open(os.path.join(self.dir, name + ".pid")) as f:
            return int(f.read())

    def log(self, name):
        with open(os.path.join(self.dir, name + ".log"), errors="replace") as f:
            return f.read().splitlines()

    def relays(self, instance):
        return sum(line.startswith("Begining SOCKS5: ") for line in self.log(instance))

    def served_by(self, addresses):
        """Client address to instance name, from HAProxy's log, which has a line for each
        session once it is closed; waits for those of these addresses."""
        deadline = time.monotonic() + STEP_TIMEOUT_S
        while True:
            served = {}
            for line in self.log("haproxy"):
                match = HAPROXY_LOG.match(line)
                if match:
                    served[match.group(1)] = match.group(2)
            if set(addresses) <= set(served) or time.monotonic() > deadline:
                return served
            time.sleep(0.1)

    def wait_for_log_line(self, name, wanted):
        deadline = time.monotonic() + STEP_TIMEOUT_S
        while time.monotonic() < deadline:
            if wanted in self.log(name):
                return True
            time.sleep(0.1)
        return False

    def stop(self):
        """Ctrl+C for the script; whatever outlives it is killed."""
        if self.script.poll() is None:
            self.script.send_signal(signal.SIGINT)
        try:
            status = self.script.wait(timeout=STEP_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            self.script.kill()
            status = None
        for name in os.listdir(self.dir):
            if name.endswith(".pid"):
                self._kill_if_ours(self.pid(name[:-4]))
        return status

    def _kill_if_ours(self, pid):
        """Kills the process only while its command line still names this cluster's
        files: an id that was freed may already belong to another process."""
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                ours = self.dir.encode() in f.read()
            if ours:
                os.kill(pid, signal.SIGKILL)
        except (FileNotFoundError, ProcessLookupError):
            pass


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    cluster = Cluster(tmp_path_factory.mktemp("scale-out"))
    yield cluster
    cluster.stop()


class EchoMismatch(Exception):
    pass


class Gate:
    """Where relays that span the stop wait after their first half until released."""

    def __init__(self, count):
        self.count = count
        self.arrived = 0
        self.all_arrived = asyncio.Event()
        self.released = asyncio.Event()

    async def pass_halfway(self):
        self.arrived += 1
        if self.arrived == self.count:
            self.all_arrived.set()
        await self.released.wait()


async def echo(reader, writer, data):
    async def send():
        for offset in range(0, len(data), CHUNK_SIZE):
            writer.write(data[offset:offset + CHUNK_SIZE])
            await writer.drain()

    sender = asyncio.create_task(send())
    echoed = await reader.readexactly(len(data))
    await sender
    if echoed != data:
        first = next(i for i in range(len(data)) if echoed[i] != data[i])
        raise EchoMismatch("bytes differ from offset %d" % first)


async def relay(port, echo_port, size, seed, gate=None):
    """One SOCKS 5 client echoing size random bytes through port, halfway waiting at the
    gate if there is one. Returns its address and None, or what went wrong."""
    address = next(CLIENT_ADDRESSES)
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port,
                                                       local_addr=(address, 0))
    except OSError as e:
        return None, "connect: %s" % e
    try:
        writer.write(b"\x05\x01\x00" + socks5_request("127.0.0.1", echo_port))
        if await reader.readexactly(2) != b"\x05\x00":
            return address, "method refused"
        reply = await reader.readexactly(10)
        if reply[:2] != b"\x05\x00":
            return address, "connect refused: %r" % reply
        payload = random_bytes(size, seed)
        await echo(reader, writer, payload[:size // 2])
        if gate is not None:
            await gate.pass_halfway()
        await echo(reader, writer, payload[size // 2:])
        return address, None
    except (OSError, asyncio.IncompleteReadError, EchoMismatch) as e:
        return address, "%s: %s" % (type(e).__name__, e)
    finally:
        writer.close()
        try:
            await writer.wait_closed()
        except OSError:
            pass


async def keep_connecting(port, echo_port, seeds, done, results):
    while not done.is_set():
        started = time.monotonic()
        results.append((started, *await relay(port, echo_port, STREAM_SIZE, next(seeds))))


async def stop_one_while_connecting(cluster, echo_port):
    """Relays open across the stop and clients connecting all along; instance 1 gets
    SIGINT. Returns when it shut down, and what each client saw."""
    gate = Gate(SPANNING)
    spanning = [asyncio.create_task(relay(cluster.port, echo_port, SPANNING_SIZE, seed, gate))
                for seed in range(SPANNING)]
    await asyncio.wait_for(gate.all_arrived.wait(), STEP_TIMEOUT_S)
    done = asyncio.Event()
    streamed = []
    seeds = itertools.count(SPANNING)
    streams = [asyncio.create_task(keep_connecting(cluster.port, echo_port, seeds, done,
                                                   streamed)) for _ in range(STREAMS)]
    await asyncio.sleep(0.5)
    os.kill(cluster.pid("varnelsocks-1"), signal.SIGINT)
    shut_down = await asyncio.to_thread(cluster.wait_for_log_line, "varnelsocks-1", SHUT_DOWN)
    stopped_at = time.monotonic()
    gate.released.set()
    # A while, and enough connections opened after the stop, however slow the machine.
    deadline = stopped_at + STEP_TIMEOUT_S
    while time.monotonic() < deadline:
        after = sum(started >= stopped_at for started, _, _ in streamed)
        if after >= MIN_AFTER and time.monotonic() >= stopped_at + KEEP_CONNECTING_S:
            break
        await asyncio.sleep(0.1)
    done.set()
    spanned = await asyncio.gather(*spanning)
    await asyncio.gather(*streams)
    return shut_down, stopped_at, spanned, streamed


def test_crowd_is_shared_by_the_instances_byte_for_byte(cluster, destinations):
    async def crowd():
        return await asyncio.wait_for(asyncio.gather(
            *(relay(cluster.port, destinations.echo_port, CROWD_SIZE, seed)
              for seed in range(CROWD))), CROWD_TIMEOUT_S)

    results = asyncio.run(crowd())
    assert [result for result in results if result[1] is not None] == []
    shares = [cluster.relays("varnelsocks-%d" % i) for i in range(1, INSTANCES + 1)]
    assert sum(shares) == CROWD
    assert min(shares) >= CROWD // 10, shares


def test_stopping_one_instance_fails_no_new_connection(cluster, destinations):
    shut_down, stopped_at, spanned, streamed = asyncio.run(asyncio.wait_for(
        stop_one_while_connecting(cluster, destinations.echo_port), CROWD_TIMEOUT_S))
    assert shut_down, cluster.log("varnelsocks-1")
    assert RECEIVED in cluster.log("varnelsocks-1")
    clients = [client for client, _ in spanned] + [client for _, client, _ in streamed]
    served_by = cluster.served_by([client for client in clients if client is not None])
    # Relays in progress on the stopped instance end with it; on the others none loses a byte.
    spanning_failures = [(served_by.get(client), error) for client, error in spanned if error]
    assert all(server == "varnel1" for server, _ in spanning_failures), spanning_failures
    assert sum(served_by.get(client) != "varnel1" for client, _ in spanned) >= SPANNING // 2
    after = [(client, error) for started, client, error in streamed if started >= stopped_at]
    assert len(after) >= MIN_AFTER, len(after)
    assert [error for _, error in after if error] == []
    assert {served_by.get(client) for client, _ in after} <= {"varnel2", "varnel3"}
    before_failures = [(served_by.get(client), error) for started, client, error in streamed
                       if started < stopped_at and error]
    assert all(server == "varnel1" for server, _ in before_failures), before_failures

    assert cluster.stop() == 0
    for survivor in ("varnelsocks-2", "varnelsocks-3"):
        assert cluster.log(survivor)[-1] == SHUT_DOWN, survivor


# Two workers an instance, and a chain of nested requests that would need twenty times as
# many: the first instance would connect to the second and pass it the rest, which the
# second would pass back to the first, and so on.
CHAIN_INI = """[General]
ThreadPoolSize=2
ReadTimeout=30000
WriteTimeout=30000
DenyDestinations=192.0.2.0/24
"""
CHAIN_SIZE = 520
NOT_ALLOWED_REPLY = b"\x05\x02\x00\x01" + bytes(6)
# HAProxy's own address is trusted to send PROXY protocol headers: the instances' own
# clients come from another.
DIRECT_CLIENT = "127.0.0.2"


def nested_connects(ports, size):
    """Greetings and CONNECTs, each to the next of the ports in turn, size bytes or a few more."""
    chain = b""
    while len(chain) < size:
        hop = len(chain) // 13
        chain += b"\x05\x01\x00" + socks5_request("127.0.0.1", ports[(hop + 1) % len(ports)])
    return chain


def test_a_chain_of_nested_connects_between_the_instances_takes_no_worker(tmp_path,
                                                                           destinations):
    cluster = Cluster(tmp_path, instances=2, ini=CHAIN_INI)
    try:
        first, second = cluster.instance_ports
        # The INI's own entries stay beside the siblings'.
        with open(os.path.join(cluster.dir, "varnelsocks-1.ini")) as f:
            assert ("DenyDestinations=127.0.0.1:%d-%d, 127.0.0.1:%d, 192.0.2.0/24"
                    % (first, second, cluster.port)) in f.read().splitlines()
        with socket.create_connection(("127.0.0.1", first), timeout=STEP_TIMEOUT_S,
                                      source_address=(DIRECT_CLIENT, 0)) as chain:
            chain.sendall(nested_connects([first, second], CHAIN_SIZE))
            assert receive_exactly(chain, 12, STEP_TIMEOUT_S) == b"\x05\x00" + NOT_ALLOWED_REPLY
        assert cluster.wait_for_log_line(
            "varnelsocks-1", "CSocksClient::SetupOutboundDetails, Refusing a connection not "
            "allowed by the destination rules, client:%s, remote host:127.0.0.1:%d"
            % (DIRECT_CLIENT, second))
        # Every worker of both is still there for clients: two at once on each.
        clients = [open_socks5_relay(port, "127.0.0.1", destinations.echo_port,
                                     timeout=STEP_TIMEOUT_S, source=DIRECT_CLIENT)
                   for port in (first, first, second, second)]
        for client in clients:
            assert echo_through(client.sock, b"served") == b"served"
            client.close()
        relays = [line for line in cluster.log("varnelsocks-1") + cluster.log("varnelsocks-2")
                  if line.startswith("Begining SOCKS5: ")]
        assert len(relays) == 4, relays
        assert not [line for line in relays for port in cluster.instance_ports
                    if line.endswith(" - 127.0.0.1:%d" % port)], relays
    finally:
        assert cluster.stop() == 0


# Without the header every client would be HAProxy's 127.0.0.1: outside AllowClients, and one
# place for all of them.
RULES_INI = """[General]
ThreadPoolSize=8
MaxClientsPerAddress=1
AllowClients=127.0.0.2
"""


def refused_through(port, source):
    with RawSocksClient(port, timeout=STEP_TIMEOUT_S, source=source) as client:
        return client.socks5_greet() == b"" and client.closed_by_proxy(STEP_TIMEOUT_S)


def test_behind_haproxy_the_rules_and_the_limit_see_each_client(tmp_path, destinations):
    cluster = Cluster(tmp_path, instances=1, ini=RULES_INI)
    try:
        with open(os.path.join(cluster.dir, "varnelsocks-1.ini")) as f:
            written = f.read().splitlines()
        assert "ProxyProtocolFrom=127.0.0.1" in written
        assert "AllowClients=127.0.0.1, 127.0.0.2" in written
        with open_socks5_relay(cluster.port, "127.0.0.1", destinations.echo_port,
                               timeout=STEP_TIMEOUT_S, source="127.0.0.2") as member:
            assert refused_through(cluster.port, "127.0.0.2")
            assert refused_through(cluster.port, "127.0.0.3")
            assert echo_through(member.sock, b"the real client") == b"the real client"
            relayed = "Begining SOCKS5: 127.0.0.2:%d - 127.0.0.1:%d" % (member.local_port(),
                                                                       destinations.echo_port)
        for line in (relayed,
                     "CSocksServer::AcceptConnection, Refusing client:127.0.0.2, "
                     "MaxClientsPerAddress reached",
                     "CSocksServer::AcceptConnection, Refusing client:127.0.0.3, not in "
                     "AllowClients"):
            assert cluster.wait_for_log_line("varnelsocks-1", line), cluster.log("varnelsocks-1")
    finally:
        assert cluster.stop() == 0
