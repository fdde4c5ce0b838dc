"""UDP ASSOCIATE on the wire: the reply, what is relayed and what is dropped, and the
association's life with its TCP connection, its idle time-out and the server's stop."""

import re
import socket
import time

import pytest

from e2e_support import (RECEIVED, SHUT_DOWN, WINE, closed_by_peer, echo_through,
                         open_socks5_relay, random_bytes)
from udp_support import Association, UdpEcho, udp_header

PROMPT_S = 15.0
QUIET_S = 0.5


# In both modes: a worker serves an association with blocking waits, an event thread from
# its port.
pytestmark = pytest.mark.usefixtures("event_threads")

@pytest.fixture
def echo():
    with UdpEcho() as server:
        yield server


def begin_line(association):
    return "Beginning UDP associate: 127.0.0.1:%d - relay port %d" % (
        association.local_port(), association.relay[1])


def end_line(proxy, association, timeout=10):
    return proxy.wait_for_line(re.compile(
        r"^Ending UDP associate: 127\.0\.0\.1:%d - relay port %d, " % (
            association.local_port(), association.relay[1])), timeout=timeout)


def counts(line):
    """(to destinations, to the client, dropped) of an ending line."""
    match = re.search(r"datagrams to destinations (\d+), to the client (\d+), dropped (\d+)$",
                      line)
    return tuple(int(n) for n in match.groups())


def round_trip(association, echo, data):
    association.send(*echo.address, data)
    return association.receive()


def test_off_by_default_the_request_gets_reply_7(varnel):
    proxy = varnel()
    with Association(proxy.port) as association:
        assert association.reply == b"\x05\x07\x00\x01" + bytes(6)
        assert closed_by_peer(association.control)
    assert proxy.wait_for_line("CSocksClient::DoSocks5Negotiation, Sending Socks5 response "
                               "packet (invalid command type), client:127.0.0.1") is not None


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
        udp.bind(("127.0.0.1", 0))
        return udp.getsockname()[1]


# The reply names the address the client reached, whatever form the request had; a request
# naming the client's own address and port, by address or by name, is served as well.
@pytest.mark.parametrize("request_form", ["ipv4-zeros", "ipv6-zeros", "address-and-port",
                                          "name-and-port"])
def test_the_reply_names_the_relay_on_the_address_the_client_reached(varnel, echo,
                                                                      request_form):
    proxy = varnel(UdpAssociate=1)
    port = free_udp_port()
    request = {"ipv4-zeros": ("0.0.0.0", 0), "ipv6-zeros": ("::", 0),
               "address-and-port": ("127.0.0.1", port),
               "name-and-port": b"\x03\x09127.0.0.1" + port.to_bytes(2, "big")}[request_form]
    with Association(proxy.port, request=request, udp_port=port) as association:
        assert association.reply[:8] == b"\x05\x00\x00\x01\x7f\x00\x00\x01"
        assert association.relay[1] != 0
        assert proxy.wait_for_line(begin_line(association)) is not None
        assert round_trip(association, echo, b"ping") == (*echo.address, b"ping")


def test_datagrams_go_both_ways_whole_and_the_ending_line_counts_them(varnel, echo):
    proxy = varnel(UdpAssociate=1)
    large = random_bytes(60000, seed=21)
    with Association(proxy.port) as association:
        for data in (b"first", large, b""):
            assert round_trip(association, echo, data) == (*echo.address, data)
        association.control.close()
        line = end_line(proxy, association)
    assert line is not None, proxy.lines()
    assert counts(line) == (3, 3, 0)


def test_a_login_comes_before_the_association(varnel, echo):
    proxy = varnel(UdpAssociate=1, AnonymousAuthentication=0, Username="ann", Password="pw")
    with Association(proxy.port, login=("ann", "pw")) as association:
        assert association.reply[1] == 0
        assert round_trip(association, echo, b"after login") == (*echo.address, b"after login")


def test_a_control_connection_over_ipv6_gets_a_relay_on_ipv6(varnel, echo):
    proxy = varnel(UdpAssociate=1, ListenBindAddress="::1")
    with UdpEcho("::1") as echo6, Association(proxy.port, host="::1") as association:
        assert association.reply[:4] == b"\x05\x00\x00\x04"
        assert association.relay[0] == "::1"
        assert round_trip(association, echo6, b"six") == ("::1", echo6.address[1], b"six")
        # Either family onwards; the answer's header names its own.
        assert round_trip(association, echo, b"four") == (*echo.address, b"four")


# Onwards from the bind address of onward connections, and so in its family only.
def test_datagrams_leave_from_the_connect_bind_address(varnel, echo):
    proxy = varnel(UdpAssociate=1, ConnectBindAddress="127.0.0.2")
    with UdpEcho("::1") as echo6, Association(proxy.port) as association:
        assert round_trip(association, echo, b"bound") == (*echo.address, b"bound")
        # Wine binds a UDP socket to its address's interface, so its datagrams leave from
        # the interface's first address.
        assert echo.sources[0][0] == ("127.0.0.2" if WINE is None else "127.0.0.1")
        association.send(*echo6.address, b"another family")
        assert round_trip(association, echo, b"after") == (*echo.address, b"after")
        assert echo6.sources == []
        association.control.close()
        assert counts(end_line(proxy, association)) == (2, 2, 1)


# Each datagram here must not reach anyone: the datagram sent after it comes back first.
DROPPED = [
    ("fragment", lambda c: udp_header(*c["echo"], fragment=1) + b"part"),
    ("reserved-01-01", lambda c: b"\x01\x01" + udp_header(*c["echo"])[2:] + b"x"),
    ("reserved-ff-ff", lambda c: b"\xff\xff" + udp_header(*c["echo"])[2:] + b"x"),
    ("shorter-than-rsv-and-frag", lambda c: b"\x00\x00\x00"),
    ("cut-address", lambda c: b"\x00\x00\x00\x01\x7f\x00\x00"),
    ("unknown-atyp", lambda c: b"\x00\x00\x00\x02\x7f\x00\x00\x01\x00\x35x"),
    ("unspecified-ipv4", lambda c: udp_header("0.0.0.0", c["zero_port"]) + b"x"),
    ("zero-network", lambda c: udp_header("0.1.2.3", c["zero_port"]) + b"x"),
    ("unspecified-ipv6", lambda c: udp_header("::", c["zero_port"]) + b"x"),
    ("mapped-unspecified", lambda c: udp_header("::ffff:0.0.0.0", c["zero_port"]) + b"x"),
    ("mapped-zero-network", lambda c: udp_header("::ffff:0.0.0.7", c["zero_port"]) + b"x"),
    ("relay-client-side", lambda c: udp_header("127.0.0.1", c["relay_port"]) + b"x"),
    ("relay-onward-side", lambda c: udp_header("127.0.0.1", c["onward_port"]) + b"x"),
    ("relay-onward-by-mapped", lambda c: udp_header("::ffff:127.0.0.1", c["onward_port"]) + b"x"),
    ("server-listening-port", lambda c: udp_header("127.0.0.1", c["proxy_port"]) + b"x"),
    ("server-on-other-loopback", lambda c: udp_header("127.0.0.2", c["proxy_port"]) + b"x"),
    ("server-by-name", lambda c: udp_header("localhost", c["proxy_port"]) + b"x"),
    ("unresolvable-name", lambda c: udp_header("no-such-host.invalid", c["echo"][1]) + b"x"),
]


def test_every_drop_rule(varnel, echo):
    proxy = varnel(UdpAssociate=1)
    # Where the dropped datagrams would otherwise land: every local address on one port, and
    # the server's own port number for UDP.
    with UdpEcho("::", dual_stack=True) as zero, UdpEcho("127.0.0.1", proxy.port) as itself, \
            Association(proxy.port) as association:
        assert round_trip(association, echo, b"first") == (*echo.address, b"first")
        context = {"echo": echo.address, "zero_port": zero.address[1],
                   "relay_port": association.relay[1], "onward_port": echo.sources[0][1],
                   "proxy_port": proxy.port}
        for i, (name, make) in enumerate(DROPPED):
            association.send_raw(make(context))
            marker = b"after %s" % name.encode()
            assert round_trip(association, echo, marker) == (*echo.address, marker), name
        assert zero.sources == [] and itself.sources == []
        association.control.close()
        line = end_line(proxy, association)
    assert line is not None, proxy.lines()
    assert counts(line) == (1 + len(DROPPED), 1 + len(DROPPED), len(DROPPED))


def test_only_the_client_sends_and_only_its_destinations_answer(varnel, echo):
    proxy = varnel(UdpAssociate=1)
    with Association(proxy.port) as association:
        assert round_trip(association, echo, b"fixes the client") is not None
        onward = ("127.0.0.1", echo.sources[0][1])
        strangers = []
        for host in ("127.0.0.1", "127.0.0.2"):  # another port, another address
            stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            stranger.bind((host, 0))
            strangers.append(stranger)
            association.send(*echo.address, b"not the client", sock=stranger)
        strangers[0].sendto(b"not an answer", onward)  # to the onward side from nowhere
        assert round_trip(association, echo, b"still me") == (*echo.address, b"still me")
        assert echo.sources.count(echo.sources[0]) == len(echo.sources) == 2
        for stranger in strangers:
            stranger.settimeout(QUIET_S)
            with pytest.raises(socket.timeout):
                stranger.recv(100)
            stranger.close()
        association.control.close()
        line = end_line(proxy, association)
    assert counts(line) == (2, 2, 3)


# DST.PORT of the request, when not zero, names the one port taken.
def test_the_requested_port_is_the_only_one_taken(varnel, echo):
    proxy = varnel(UdpAssociate=1)
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind(("127.0.0.1", 0))
    other.settimeout(10)
    with Association(proxy.port, request=("0.0.0.0", other.getsockname()[1])) as association:
        association.send(*echo.address, b"from the wrong port")
        association.send(*echo.address, b"from the right one", sock=other)
        assert other.recv(1000).endswith(b"from the right one")
        assert association.receive(timeout=QUIET_S) is None
        assert echo.sources == [echo.sources[0]]
    other.close()


def test_the_association_ends_with_its_connection_and_the_worker_serves_the_next(
        varnel, echo, destinations):
    proxy = varnel(UdpAssociate=1, ThreadPoolSize=1)
    with Association(proxy.port) as association:
        assert round_trip(association, echo, b"one") is not None
        association.control.sendall(b"bytes on the connection are dropped")
        assert round_trip(association, echo, b"two") == (*echo.address, b"two")
        association.control.close()
        assert end_line(proxy, association) is not None, proxy.lines()
        association.send(*echo.address, b"too late")
        assert association.receive(timeout=QUIET_S) is None
    relay = open_socks5_relay(proxy.port, "127.0.0.1", destinations.echo_port)
    assert echo_through(relay.sock, b"the next client") == b"the next client"
    relay.close()


def test_the_idle_time_out_ends_it(varnel, echo):
    proxy = varnel(UdpAssociate=1, IdleTimeout=1000)
    with Association(proxy.port) as association:
        assert round_trip(association, echo, b"keeps it alive") is not None
        started = time.monotonic()
        assert closed_by_peer(association.control, timeout=15)
        assert time.monotonic() - started >= 0.9
        line = end_line(proxy, association)
    assert counts(line) == (1, 1, 0)


def test_ctrl_c_ends_an_association_at_once(varnel, echo):
    proxy = varnel(UdpAssociate=1, ReadTimeout=60000)
    with Association(proxy.port) as association:
        assert round_trip(association, echo, b"here") is not None
        started = time.monotonic()
        proxy.interrupt()
        assert proxy.wait_exit() == 0
        assert time.monotonic() - started < PROMPT_S
        assert closed_by_peer(association.control, timeout=1)
        lines = proxy.lines()
        ending = end_line(proxy, association, timeout=0)
    assert ending is not None, lines
    assert lines.index(RECEIVED) < lines.index(ending) < lines.index(SHUT_DOWN)
