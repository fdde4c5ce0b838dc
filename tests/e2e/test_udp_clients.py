"""Real clients of UDP ASSOCIATE: PySocks's UDP socket to an echo and, as a resolver
would, to a local DNS server (dnsmasq answering from a hosts file); and the npm socks
package's associate command."""

import json
import os
import socket
import struct
import subprocess
import time

import pytest
import socks

from e2e_support import IO_TIMEOUT, free_port
from udp_support import UdpEcho

NODE_DIR = os.path.join(os.path.dirname(__file__), "node")
DNSMASQ = "/usr/sbin/dnsmasq"
HOST_NAME = "printer.varnel.test"
HOST_ADDRESS = "192.0.2.45"  # answered from the hosts file, never contacted


@pytest.fixture(scope="module")
def proxy(varnel_module):
    return varnel_module(UdpAssociate=1)


@pytest.fixture
def echo():
    with UdpEcho() as server:
        yield server


def pysocks_udp(proxy_port):
    client = socks.socksocket(socket.AF_INET, socket.SOCK_DGRAM)
    client.set_proxy(socks.SOCKS5, "127.0.0.1", proxy_port)
    client.settimeout(IO_TIMEOUT)
    return client


def test_pysocks_udp_round_trips(proxy, echo):
    client = pysocks_udp(proxy.port)
    try:
        for data in (b"one", b"two", bytes(range(256)) * 32):
            client.sendto(data, echo.address)
            assert client.recvfrom(65535) == (data, echo.address)
    finally:
        client.close()


# --- DNS through the relay ------------------------------------------------------------------

@pytest.fixture(scope="module")
def dns_server(tmp_path_factory):
    """dnsmasq on a loopback port, answering only from its hosts file."""
    directory = tmp_path_factory.mktemp("dnsmasq")
    hosts = directory / "hosts"
    hosts.write_text("%s %s\n" % (HOST_ADDRESS, HOST_NAME))
    port = free_port()
    server = subprocess.Popen(
        [DNSMASQ, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
         "--addn-hosts=%s" % hosts, "--port=%d" % port, "--listen-address=127.0.0.1",
         "--bind-interfaces", "--user=root", "--pid-file=%s" % (directory / "pid")],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = time.monotonic() + IO_TIMEOUT
    while time.monotonic() < deadline and not answers_directly(port):
        assert server.poll() is None, server.stderr.read()
        time.sleep(0.1)
    yield port
    server.kill()
    server.wait(timeout=IO_TIMEOUT)


def dns_query(name, query_id):
    """A standard query for the name's IPv4 address, recursion desired."""
    question = b"".join(bytes([len(label)]) + label.encode() for label in name.split("."))
    return struct.pack("!HHHHHH", query_id, 0x0100, 1, 0, 0, 0) + question + b"\x00" + \
        struct.pack("!HH", 1, 1)


def dns_addresses(response, query_id):
    """The IPv4 addresses of a response's answers, after checking it answers query_id."""
    identifier, flags, questions, answers = struct.unpack("!HHHH", response[:8])
    assert identifier == query_id and flags & 0x8000 and flags & 0x000F == 0, response
    offset = 12
    for _ in range(questions):
        while response[offset] != 0:
            offset += 1 + response[offset]
        offset += 1 + 4
    addresses = []
    for _ in range(answers):
        offset += 2 if response[offset] & 0xC0 == 0xC0 else len(response[offset:].split(b"\0")[0]) + 1
        kind, _, _, size = struct.unpack("!HHIH", response[offset:offset + 10])
        offset += 10
        if kind == 1:
            addresses.append(socket.inet_ntoa(response[offset:offset + size]))
        offset += size
    return addresses


def answers_directly(port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.settimeout(0.2)
        probe.sendto(dns_query(HOST_NAME, 1), ("127.0.0.1", port))
        try:
            return bool(probe.recv(512))
        except OSError:
            return False


def test_a_dns_query_through_the_relay_gets_the_answer(proxy, dns_server):
    client = pysocks_udp(proxy.port)
    try:
        client.sendto(dns_query(HOST_NAME, 0x5A17), ("127.0.0.1", dns_server))
        response, source = client.recvfrom(512)
    finally:
        client.close()
    assert source == ("127.0.0.1", dns_server)
    assert dns_addresses(response, 0x5A17) == [HOST_ADDRESS]


# --- the npm socks package ------------------------------------------------------------------

def test_the_socks_package_associates_and_round_trips(proxy, echo):
    assert os.path.isdir(os.path.join(NODE_DIR, "node_modules", "socks")), \
        "run scripts/install-test-deps.sh: it installs the test's npm packages"
    result = subprocess.run(["node", "udp_associate.js", str(proxy.port), *map(str, echo.address),
                             "first", "second"], cwd=NODE_DIR, capture_output=True, text=True,
                            timeout=IO_TIMEOUT)
    assert result.returncode == 0, result.stderr
    answers = [json.loads(line) for line in result.stdout.splitlines()]
    assert sorted(answer["data"] for answer in answers) == ["first", "second"]
    assert all((answer["host"], answer["port"]) == echo.address for answer in answers)
