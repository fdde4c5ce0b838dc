"""The access rules: who may use the proxy (AllowClients, MaxClientsPerAddress) and where it
may connect (AllowDestinations, DenyDestinations, AllowDestinationPorts), for CONNECT, UDP
datagrams and BIND peers, with their report lines, their start-up errors and the lines of
each refusal. Other machines are other addresses of 127.0.0.0/8 that the clients bind to.
The rules of clients and of CONNECT destinations run in both modes."""

import re
import select
import socket
import struct
import subprocess
import threading
import time

import pytest
import socks

from e2e_support import (EXE, HTTP_BODY, IO_TIMEOUT, WINE, RawSocksClient, both_event_modes,
                         closed_by_peer, echo_through, open_socks5_relay, output_line,
                         program_command, program_path)
from udp_support import Association, UdpEcho

OTHER = "127.0.0.2"
# The proxy's own lines name an IPv4 client of a listener on :: in its mapped form.
MAPPED_LOOPBACK = "0000.0000.0000.0000.0000.FFFF.7F00.0001"
FLOOD = 200
# A listener that spins on a refused client uses a whole core; one at rest next to none.
MOST_CPU_SHARE = 0.05
QUIET_S = 0.3


def refused_line(client, reason="not in AllowClients"):
    return "CSocksServer::AcceptConnection, Refusing client:%s, %s" % (client, reason)


def destination_line(host, port, client="127.0.0.1"):
    return ("CSocksClient::SetupOutboundDetails, Refusing a connection not allowed by the "
            "destination rules, client:%s, remote host:%s:%d" % (client, host, port))


def closed_without_a_byte(client):
    """True when the proxy closes a client that has sent nothing, without a byte for it."""
    client.sock.settimeout(IO_TIMEOUT)
    try:
        return client.sock.recv(1) == b""
    except ConnectionError:
        return True
    except socket.timeout:
        return False


def echoes(client, payload=b"through the proxy"):
    return echo_through(client.sock, payload) == payload


def count_lines(proxy, line, expected, timeout=IO_TIMEOUT):
    """How many lines equal line once expected of them came, or the time ran out."""
    deadline = time.monotonic() + timeout
    while proxy.lines().count(line) < expected and time.monotonic() < deadline:
        time.sleep(0.05)
    return proxy.lines().count(line)


class Watched:
    """A listening port on 127.0.0.1 that nobody accepts on: shows whether the proxy tried
    to connect there."""

    def __init__(self):
        self._sock = socket.socket()
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(8)
        self.port = self._sock.getsockname()[1]

    def reached(self, timeout=QUIET_S):
        return bool(select.select([self._sock], [], [], timeout)[0])

    def close(self):
        self._sock.close()


@pytest.fixture
def watched():
    port = Watched()
    yield port
    port.close()


# --- clients --------------------------------------------------------------------------------

@both_event_modes
def test_a_client_outside_allow_clients_is_closed_without_a_byte_and_reported(varnel,
                                                                              destinations):
    proxy = varnel(AllowClients="%s, 127.0.0.3" % OTHER)
    with RawSocksClient(proxy.port) as outsider:
        assert closed_without_a_byte(outsider)
    assert proxy.wait_for_line(refused_line("127.0.0.1")), proxy.lines()
    with open_socks5_relay(proxy.port, "127.0.0.1", destinations.echo_port,
                           source=OTHER) as member:
        assert echoes(member)
    lines = proxy.lines()
    assert "Accepting client connection from %s" % OTHER in lines
    assert "Accepting client connection from 127.0.0.1" not in lines


@both_event_modes
def test_a_pool_of_one_serves_an_allowed_client_through_a_flood_of_refused_ones(
        varnel, destinations):
    proxy = varnel(AllowClients=OTHER, ThreadPoolSize=1)
    closed = []

    def flood():
        for _ in range(FLOOD):
            with RawSocksClient(proxy.port) as outsider:
                closed.append(closed_without_a_byte(outsider))

    flooding = threading.Thread(target=flood, daemon=True)
    flooding.start()
    served = 0
    while flooding.is_alive() or served == 0:
        with open_socks5_relay(proxy.port, "127.0.0.1", destinations.echo_port,
                               source=OTHER) as member:
            assert echoes(member, b"served %d" % served)
        served += 1
    flooding.join(timeout=IO_TIMEOUT)
    assert closed == [True] * FLOOD
    # One line each, and nothing for them but that line.
    assert count_lines(proxy, refused_line("127.0.0.1"), FLOOD) == FLOOD
    assert "Accepting client connection from 127.0.0.1" not in proxy.lines()
    if WINE is None:  # the process's own time, from Linux's table
        before = proxy.cpu_seconds()
        time.sleep(1.0)
        assert proxy.cpu_seconds() - before < MOST_CPU_SHARE


@both_event_modes
def test_ipv4_clients_of_a_dual_stack_listener_match_the_ipv4_rules(varnel, destinations):
    proxy = varnel(ListenBindAddress="::", AllowClients="%s, ::1" % OTHER)
    with open_socks5_relay(proxy.port, "127.0.0.1", destinations.echo_port,
                           source=OTHER) as member:
        assert echoes(member)
    client = RawSocksClient(proxy.port, host="::1")
    assert client.socks5_greet() == b"\x05\x00"
    client.close()
    with RawSocksClient(proxy.port) as outsider:
        assert closed_without_a_byte(outsider)
    assert proxy.wait_for_line(refused_line(MAPPED_LOOPBACK)), proxy.lines()


@both_event_modes
def test_max_clients_per_address_refuses_the_fifth_until_one_closes(varnel, destinations):
    proxy = varnel(MaxClientsPerAddress=4)
    relays = [open_socks5_relay(proxy.port, "127.0.0.1", destinations.echo_port)
              for _ in range(4)]
    with RawSocksClient(proxy.port) as fifth:
        assert closed_without_a_byte(fifth)
    assert proxy.wait_for_line(refused_line("127.0.0.1", "MaxClientsPerAddress reached"))
    with open_socks5_relay(proxy.port, "127.0.0.1", destinations.echo_port,
                           source=OTHER) as other:
        assert echoes(other)
    # Once the proxy has closed it, the place is free.
    relays[0].sock.shutdown(socket.SHUT_WR)
    assert relays[0].closed_by_proxy()
    relays[0].close()
    with open_socks5_relay(proxy.port, "127.0.0.1", destinations.echo_port) as fifth:
        assert echoes(fifth)
    for relay in relays[1:]:
        assert echoes(relay)
        relay.close()
    assert proxy.lines().count(refused_line("127.0.0.1", "MaxClientsPerAddress reached")) == 1


# --- destinations ---------------------------------------------------------------------------

def socks5_refusal(proxy, request):
    """The reply to a SOCKS 5 request sent after the greeting; the proxy then closes."""
    with RawSocksClient(proxy.port) as client:
        assert client.socks5_greet() == b"\x05\x00"
        client.send(request)
        head = client.receive(5)
        reply = head + client.receive({1: 10, 4: 22}.get(head[3], 7 + head[4]) - 5)
        assert client.closed_by_proxy()
        return reply


def socks5_address_request(host, port):
    """An ATYP 1 or 4 request for a literal, an IPv4-mapped one included."""
    family, atyp = (socket.AF_INET6, 4) if ":" in host else (socket.AF_INET, 1)
    return bytes([5, 1, 0, atyp]) + socket.inet_pton(family, host) + port.to_bytes(2, "big")


def socks5_name_request(name, port):
    return bytes([5, 1, 0, 3, len(name)]) + name + port.to_bytes(2, "big")


@both_event_modes
@pytest.mark.parametrize("requested,shown", [
    ("127.0.0.1", "127.0.0.1"),
    ("::ffff:127.0.0.1", "0000:0000:0000:0000:0000:FFFF:7F00:0001"),
    ("localhost", "localhost"),
], ids=["address", "mapped", "name"])
def test_a_denied_destination_gets_rep_2_before_any_connect(varnel, watched, requested, shown):
    # The name resolves to one of the loopbacks, whichever the hosts file says.
    proxy = varnel(DenyDestinations="127.0.0.1, ::1")
    if requested == "localhost":
        request = socks5_name_request(b"localhost", watched.port)
        expected = bytes([5, 2, 0, 3, 9]) + b"localhost" + watched.port.to_bytes(2, "big")
    else:
        request = socks5_address_request(requested, watched.port)
        expected = request[:1] + b"\x02" + request[2:4] + bytes(len(request) - 4)
    assert socks5_refusal(proxy, request) == expected
    assert not watched.reached()
    assert proxy.wait_for_line(destination_line(shown, watched.port)), proxy.lines()


@both_event_modes
def test_a_denied_socks4_destination_gets_cd_91(varnel, watched):
    proxy = varnel(DenyDestinations="127.0.0.0/8:%d" % watched.port)
    with RawSocksClient(proxy.port) as client:
        assert client.socks4_connect("127.0.0.1", watched.port) == b"\x00\x5b" + bytes(6)
        assert client.closed_by_proxy()
    assert not watched.reached()
    assert proxy.wait_for_line(destination_line("127.0.0.1", watched.port))


def granted(proxy, host, port):
    with RawSocksClient(proxy.port) as client:
        assert client.socks5_greet() == b"\x05\x00"
        return client.socks5_connect(host, port)[1] == 0


@both_event_modes
@pytest.mark.parametrize("rules,allowed,refused", [
    # AllowDestinations admits only its list.
    (lambda d: {"AllowDestinations": "127.0.0.1:%d" % d.echo_port},
     [("127.0.0.1", "echo")], [("127.0.0.1", "http"), ("::1", "echo")]),
    # DenyDestinations wins over AllowDestinations.
    (lambda d: {"AllowDestinations": "127.0.0.0/8, ::1",
                "DenyDestinations": "127.0.0.1:%d, [::1]:%d" % (d.http_port, d.http_port)},
     [("127.0.0.1", "echo"), ("::1", "echo")], [("127.0.0.1", "http"), ("::1", "http")]),
    # AllowDestinationPorts, a range among them.
    (lambda d: {"AllowDestinationPorts": "1-2, %d-%d" % (d.echo_port, d.echo_port)},
     [("127.0.0.1", "echo"), ("::1", "echo")], [("127.0.0.1", "http")]),
], ids=["allow_list", "deny_wins", "ports"])
def test_destination_rules_choose_what_is_connected_to(varnel, destinations, rules, allowed,
                                                       refused):
    proxy = varnel(**rules(destinations))
    ports = {"echo": destinations.echo_port, "http": destinations.http_port}
    for host, name in allowed:
        assert granted(proxy, host, ports[name]), (host, name)
    for host, name in refused:
        assert not granted(proxy, host, ports[name]), (host, name)
    shown = {"127.0.0.1": "127.0.0.1", "::1": "0000:0000:0000:0000:0000:0000:0000:0001"}
    for host, name in refused:
        assert proxy.wait_for_line(destination_line(shown[host], ports[name])), proxy.lines()


@both_event_modes
def test_real_clients_report_connection_not_allowed_by_ruleset(varnel, destinations):
    proxy = varnel(DenyDestinations="127.0.0.1:%d" % destinations.http_port)
    url = "http://127.0.0.1:%d/" % destinations.http_port
    fetched = subprocess.run(["curl", "-sS", "--max-time", str(int(IO_TIMEOUT)), "--socks5",
                              "127.0.0.1:%d" % proxy.port, url],
                             capture_output=True, timeout=IO_TIMEOUT + 10)
    # curl's proxy error for REP 2, "connection not allowed by ruleset"
    assert fetched.returncode == 97, fetched
    assert b"Can't complete SOCKS5 connection to 127.0.0.1. (2)" in fetched.stderr
    assert HTTP_BODY not in fetched.stdout
    client = socks.socksocket(socket.AF_INET, socket.SOCK_STREAM)
    client.set_proxy(socks.SOCKS5, "127.0.0.1", proxy.port)
    client.settimeout(IO_TIMEOUT)
    with pytest.raises(socks.ProxyError, match="Connection not allowed by ruleset"):
        client.connect(("127.0.0.1", destinations.http_port))
    client.close()


# For BIND the name is the peer's, who may call back: refused as well, with REP 1 as every
# BIND that cannot open its port.
@both_event_modes
@pytest.mark.parametrize("command,reply,origin", [(1, 4, "SetupOutboundDetails"),
                                                  (2, 1, "ServeBind")], ids=["connect", "bind"])
def test_a_host_name_with_a_zero_byte_is_refused_before_any_lookup(varnel, watched, command,
                                                                   reply, origin):
    proxy = varnel(Bind=1)
    name = b"127.0.0.1\x00evil.example"
    request = bytes([5, command]) + socks5_name_request(name, watched.port)[2:]
    assert socks5_refusal(proxy, request) == request[:1] + bytes([reply]) + request[2:]
    assert not watched.reached()
    assert proxy.wait_for_line(
        "CSocksClient::%s, Refusing a host name with a zero byte, client:127.0.0.1, remote "
        "host:127.0.0.1\\x00evil.example:%d" % (origin, watched.port)), proxy.lines()


def test_a_datagram_to_a_denied_destination_is_dropped(varnel):
    proxy = varnel(UdpAssociate=1, DenyDestinations=OTHER)
    with UdpEcho() as allowed, UdpEcho(OTHER) as denied:
        with Association(proxy.port) as association:
            association.send(*denied.address, b"denied")
            association.send(*allowed.address, b"allowed")
            assert association.receive() == (*allowed.address, b"allowed")
            association.send(*denied.address, b"denied again")
            assert association.receive(timeout=QUIET_S) is None
            port = association.local_port()
        assert denied.sources == []
    assert proxy.wait_for_line(re.compile(
        r"^Ending UDP associate: 127\.0\.0\.1:%d - relay port \d+, datagrams to destinations "
        r"1, to the client 1, dropped 2$" % port)), proxy.lines()


def test_a_bind_peer_from_a_denied_address_is_turned_away(varnel):
    proxy = varnel(Bind=1, ConnectTimeout=20000, DenyDestinations=OTHER)
    with RawSocksClient(proxy.port) as client:
        assert client.socks5_greet() == b"\x05\x00"
        first = client.socks5_connect("0.0.0.0", 21, command=2)  # anyone may call back
        assert first[:4] == b"\x05\x00\x00\x01"
        bound = (socket.inet_ntoa(first[4:8]), struct.unpack("!H", first[8:10])[0])
        with socket.create_connection(bound, timeout=IO_TIMEOUT,
                                      source_address=(OTHER, 0)) as denied:
            assert closed_by_peer(denied, timeout=5)
            denied_port = denied.getsockname()[1]
        with socket.create_connection(bound, timeout=IO_TIMEOUT) as peer:
            second = client.socks5_reply()
            assert second[:4] == b"\x05\x00\x00\x01"
            assert struct.unpack("!H", second[8:10])[0] == peer.getsockname()[1]
    assert proxy.wait_for_line(re.compile(
        r"^Turning away SOCKS5 BIND: 127\.0\.0\.1:\d+ - 127\.0\.0\.2:%d for 0\.0\.0\.0$"
        % denied_port)), proxy.lines()


# --- the report and the start-up ------------------------------------------------------------

def test_the_report_shows_each_rule_set_in_its_normal_form(varnel):
    proxy = varnel(AllowClients="127.0.0.1 10.1.2.3/8,,", AllowDestinations="127.0.0.0/8",
                   DenyDestinations="[::1]:22, 169.254.0.0/16",
                   AllowDestinationPorts="80,8000-8999", MaxClientsPerAddress=16)
    lines = proxy.lines()
    first = lines.index("Binding to local address for incoming connections: 127.0.0.1") + 1
    assert lines[first:first + 6] == [
        "Allowed clients: 127.0.0.1/32, 10.0.0.0/8",
        "Allowed destinations: 127.0.0.0/8",
        "Denied destinations: [::1/128]:22, 169.254.0.0/16",
        "Allowed destination ports: 80, 8000-8999",
        "Max clients per address: 16",
        "Read timeout: 5000 ms",
    ]


def test_without_the_keys_the_report_has_none_of_their_lines(varnel):
    proxy = varnel()
    assert not [line for line in proxy.lines()
                if re.match(r"(Allowed|Denied|Max clients)", line)], proxy.lines()


@pytest.mark.parametrize("line,key,entry", [
    ("AllowClients=10.0.0.0/8, 300.1.1.1", "AllowClients", "300.1.1.1"),
    ("AllowClients=10.0.0.0/33", "AllowClients", "10.0.0.0/33"),
    ("AllowDestinations=proxy.example", "AllowDestinations", "proxy.example"),
    ("DenyDestinations=[::1]:70000", "DenyDestinations", "[::1]:70000"),
    ("AllowDestinationPorts=90-80", "AllowDestinationPorts", "90-80"),
    ("MaxClientsPerAddress=four", "MaxClientsPerAddress", "four"),
])
def test_a_bad_entry_stops_the_start_up(tmp_path, line, key, entry):
    path = str(tmp_path / "bad.ini")
    with open(path, "w") as f:
        f.write("[General]\nListenBindAddress=127.0.0.1\n%s\n" % line)
    done = subprocess.run(program_command(EXE, path), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=60)
    lines = [output_line(raw) for raw in done.stdout.splitlines(keepends=True)]
    assert done.returncode == 1, done
    assert len(lines) == 1, lines
    assert '"%s"' % entry in lines[0] and '"%s"' % key in lines[0], lines
    assert program_path(path) in lines[0], lines
