"""ProxyProtocolFrom: connections from a load balancer begin with a PROXY protocol header, whose
client then stands for the connection everywhere. Real HAProxy with send-proxy-v2 in front of two
instances, one with a limit per address and one with AllowClients, and clients from 127.0.0.2 and
127.0.0.3 through it; headers written here for what HAProxy does not send: a UDP associate, a
header from an address that is not trusted, a trusted connection without a header, and one whose
header stalls; the login lock-out of a client named by headers. Both modes."""

import os
import socket
import subprocess
import time

import pytest

from e2e_support import (IO_TIMEOUT, RawSocksClient, both_event_modes, closed_by_peer,
                         echo_through, open_socks5_relay, receive_exactly)
from udp_support import UdpEcho, parse_answer, reply_address, udp_header

pytestmark = both_event_modes

BALANCER = "127.0.0.1"
CLIENT_A = "127.0.0.2"
CLIENT_B = "127.0.0.3"
# Named by a header only, so that no relay of the other tests holds its place.
CLIENT_UDP = "127.0.0.4"
# Behind the balancer too, named by headers this test writes: one that fails its logins, one
# that does not.
GUESSER = "127.0.0.7"
OTHER_LOGIN = "127.0.0.8"
# One for each form of the header, each its only connection.
STRANGERS = ("127.0.0.5", "127.0.0.6")
READ_TIMEOUT_MS = 2000
QUIET_S = 0.3
V2_SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"

HAPROXY_CFG = """global
    maxconn 256
defaults
    mode tcp
    timeout connect 2s
    timeout client 1m
    timeout server 1m
{sections}"""
# Each instance behind a frontend of its own, checked as the recipe of deploy/haproxy checks.
HAPROXY_SECTION = """frontend {name}
    bind 127.0.0.1:{frontend}
    default_backend {name}
backend {name}
    option tcp-check
    tcp-check connect send-proxy
    tcp-check send-binary 050100
    tcp-check expect binary 0500
    server {name} 127.0.0.1:{port} send-proxy-v2 check inter 2s
"""


def no_header_line(client):
    return ("CSocksClient::SetupInboundDetails, Dropping client connection as it did not begin "
            "with a valid PROXY protocol header, client:%s" % client)


def refused_line(client, reason):
    return "CSocksServer::AcceptConnection, Refusing client:%s, %s" % (client, reason)


class Balancer:
    """HAProxy in front of the given instances; frontends maps each name to HAProxy's port."""

    def __init__(self, directory, instances):
        ports = {name: self._free_port() for name in instances}
        sections = "".join(HAPROXY_SECTION.format(name=name, frontend=ports[name],
                                                  port=proxy.port)
                           for name, proxy in instances.items())
        path = os.path.join(str(directory), "haproxy.cfg")
        with open(path, "w") as f:
            f.write(HAPROXY_CFG.format(sections=sections))
        self.log_path = os.path.join(str(directory), "haproxy.log")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(["haproxy", "-db", "-f", path], stdin=subprocess.DEVNULL,
                                         stdout=log, stderr=subprocess.STDOUT)
        self.frontends = ports
        for port in ports.values():
            self._wait_listening(port)

    @staticmethod
    def _free_port():
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            return s.getsockname()[1]

    def _wait_listening(self, port):
        deadline = time.monotonic() + IO_TIMEOUT
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1.0).close()
                return
            except OSError:
                time.sleep(0.05)
        with open(self.log_path, errors="replace") as f:
            raise AssertionError("HAProxy does not listen on %d: %s" % (port, f.read()))

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=IO_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=IO_TIMEOUT)


@pytest.fixture(scope="module")
def cluster(varnel_module, event_threads, tmp_path_factory):
    """limited: one connection per client address; ruled: only the balancer and CLIENT_A."""
    common = {"EventThreads": event_threads, "ProxyProtocolFrom": BALANCER,
              "ReadTimeout": READ_TIMEOUT_MS, "UdpAssociate": 1, "Username": "ann",
              "Password": "pw"}
    instances = {
        "limited": varnel_module(MaxClientsPerAddress=1, **common),
        "ruled": varnel_module(AllowClients="%s, %s" % (BALANCER, CLIENT_A), **common),
    }
    balancer = Balancer(tmp_path_factory.mktemp("haproxy"), instances)
    yield instances, balancer.frontends
    balancer.stop()


def relay_through(proxy, port, source, echo_port, start):
    """A SOCKS 5 relay granted through the balancer to a client from source; the proxy's
    lines since start name what went wrong when it is not."""
    try:
        return open_socks5_relay(port, "127.0.0.1", echo_port, source=source)
    except (AssertionError, OSError) as e:
        raise AssertionError("%s from %s: %r" % (e, source, proxy.lines()[start:])) from e


def refused_through(port, source):
    """True when a client from source is closed without a byte through the balancer."""
    with RawSocksClient(port, source=source) as client:
        return client.socks5_greet() == b"" and client.closed_by_proxy()


def relay_line(verb, client, destination_port):
    return "%s SOCKS5: %s:%d - 127.0.0.1:%d" % (verb, client.sock.getsockname()[0],
                                               client.local_port(), destination_port)


def test_the_limit_per_address_counts_each_client_behind_the_balancer(cluster, destinations):
    instances, frontends = cluster
    proxy, port = instances["limited"], frontends["limited"]
    start = len(proxy.lines())
    first_a = relay_through(proxy, port, CLIENT_A, destinations.echo_port, start)
    first_b = relay_through(proxy, port, CLIENT_B, destinations.echo_port, start)
    ending = relay_line("Ending", first_a, destinations.echo_port)
    try:
        assert refused_through(port, CLIENT_A)
        assert proxy.wait_for_line(refused_line(CLIENT_A, "MaxClientsPerAddress reached"),
                                   start=start), proxy.lines()[start:]
        for client in (first_a, first_b):
            assert echo_through(client.sock, b"behind the balancer") == b"behind the balancer"
        lines = proxy.lines()[start:]
        for source, client in ((CLIENT_A, first_a), (CLIENT_B, first_b)):
            assert "Accepting client connection from %s" % source in lines
            assert relay_line("Begining", client, destinations.echo_port) in lines
        assert refused_line(CLIENT_B, "MaxClientsPerAddress reached") not in lines
        # The client's place is free again by the time its close has come back through
        # the balancer.
        first_a.sock.shutdown(socket.SHUT_WR)
        assert first_a.closed_by_proxy()
        assert proxy.wait_for_line(ending, start=start)
        with relay_through(proxy, port, CLIENT_A, destinations.echo_port, start) as again:
            assert echo_through(again.sock, b"again") == b"again"
    finally:
        first_a.close()
        first_b.close()


def test_allow_clients_judges_each_client_behind_the_balancer(cluster, destinations):
    instances, frontends = cluster
    proxy, port = instances["ruled"], frontends["ruled"]
    start = len(proxy.lines())
    with relay_through(proxy, port, CLIENT_A, destinations.echo_port, start) as member:
        assert echo_through(member.sock, b"allowed") == b"allowed"
    assert refused_through(port, CLIENT_B)
    assert proxy.wait_for_line(refused_line(CLIENT_B, "not in AllowClients"), start=start)
    assert "Accepting client connection from %s" % CLIENT_B not in proxy.lines()[start:]


def test_a_udp_associate_takes_datagrams_from_the_client_the_header_names(cluster):
    proxy = cluster[0]["limited"]
    start = len(proxy.lines())
    with UdpEcho() as echo, socket.create_connection(("127.0.0.1", proxy.port),
                                                     timeout=IO_TIMEOUT) as control:
        named = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        balancer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            named.bind((CLIENT_UDP, 0))
            balancer.bind((BALANCER, 0))
            named_port = named.getsockname()[1]
            header = "PROXY TCP4 %s 127.0.0.1 %d %d\r\n" % (CLIENT_UDP, named_port, proxy.port)
            control.sendall(header.encode() + b"\x05\x01\x00" +
                            b"\x05\x03\x00\x01" + bytes(6))
            assert receive_exactly(control, 2) == b"\x05\x00"
            reply = receive_exactly(control, 10)
            assert reply[:2] == b"\x05\x00", reply
            relay = reply_address(reply)
            for sock in (balancer, named):
                sock.settimeout(IO_TIMEOUT)
                sock.sendto(udp_header(*echo.address) + b"from %d" % sock.getsockname()[1],
                            relay)
            answer = parse_answer(named.recv(65535))
            assert answer == (*echo.address, b"from %d" % named_port)
            balancer.settimeout(QUIET_S)
            with pytest.raises(socket.timeout):
                balancer.recv(65535)
        finally:
            named.close()
            balancer.close()
    assert proxy.wait_for_line("Beginning UDP associate: %s:%d - relay port %d"
                               % (CLIENT_UDP, named_port, relay[1]), start=start)


def test_a_header_from_an_address_not_trusted_is_no_socks_message(cluster):
    proxy = cluster[0]["limited"]
    headers = [b"PROXY TCP4 127.0.0.9 127.0.0.1 40000 1080\r\n",
               V2_SIGNATURE + b"\x21\x11\x00\x0c" + bytes([127, 0, 0, 9, 127, 0, 0, 1]) +
               b"\x9c\x40\x04\x38"]
    clients = [RawSocksClient(proxy.port, source=stranger) for stranger in STRANGERS]
    try:
        for client, header in zip(clients, headers):
            client.send(header + b"\x05\x01\x00")
        for client in clients:
            assert client.receive(1) == b""
    finally:
        for client in clients:
            client.close()
    for stranger in STRANGERS:
        assert proxy.wait_for_line("CSocksClient::SetupInboundDetails, Failed to read connection "
                                   "request from client, client:%s" % stranger)
    assert not [line for line in proxy.lines() if "127.0.0.9" in line]


def test_a_connection_from_the_balancer_without_a_header_is_closed_with_a_line(cluster):
    proxy = cluster[0]["ruled"]
    start = len(proxy.lines())
    with RawSocksClient(proxy.port) as client:
        assert client.socks5_greet() == b""
        assert client.closed_by_proxy()
    assert proxy.wait_for_line(no_header_line(BALANCER), start=start), proxy.lines()[start:]


def test_a_header_that_stalls_is_closed_within_the_read_timeout(cluster):
    proxy = cluster[0]["ruled"]
    start = len(proxy.lines())
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=IO_TIMEOUT) as client:
        client.sendall(V2_SIGNATURE[:5])
        began = time.monotonic()
        assert closed_by_peer(client)
        waited = time.monotonic() - began
    assert READ_TIMEOUT_MS / 1000 * 0.8 <= waited <= READ_TIMEOUT_MS / 1000 + 10, waited
    assert proxy.wait_for_line(no_header_line(BALANCER), start=start)


def login_as(proxy, client, password):
    """The login reply to a connection whose header names client; the proxy's close after
    a refusal has come before it returns, so the client's place is free again."""
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=IO_TIMEOUT) as sock:
        header = "PROXY TCP4 %s 127.0.0.1 40000 %d\r\n" % (client, proxy.port)
        sock.sendall(header.encode() + b"\x05\x01\x02")
        assert receive_exactly(sock, 2) == b"\x05\x02"
        sock.sendall(b"\x01\x03ann" + bytes([len(password)]) + password.encode())
        status = receive_exactly(sock, 2)
        if status != b"\x01\x00":
            assert closed_by_peer(sock)
        return status


def test_the_login_lock_out_counts_the_client_the_header_names(cluster):
    proxy = cluster[0]["limited"]
    start = len(proxy.lines())
    for _ in range(5):
        assert login_as(proxy, GUESSER, "guess") == b"\x01\x01"
    assert proxy.wait_for_line("Refusing logins from %s for 60 s after 5 failures" % GUESSER,
                               start=start), proxy.lines()[start:]
    assert login_as(proxy, GUESSER, "pw") == b"\x01\x01"
    assert login_as(proxy, OTHER_LOGIN, "pw") == b"\x01\x00"
    assert not [line for line in proxy.lines()[start:] if "Refusing logins from 127.0.0.1" in line]
