"""TrafficLog: a record of key=value pairs after the lines of each relay, UDP association and
refusal, through the same way out as every line. Built-in 0 writes none and leaves every
other line as it was."""

import re
import socket
import struct
import threading

import pytest

from e2e_support import (IO_TIMEOUT, WINE, RawSocksClient, both_event_modes, closed_by_peer,
                         echo_through, open_socks5_relay, receive_exactly)
from udp_support import Association, UdpEcho, udp_header

RECORD_TIMEOUT = 10.0
SHORT_TIMEOUT_MS = 300
PAYLOAD = bytes(range(256)) * 7  # 1792 bytes


class Destination:
    """One connection's worth of a destination on 127.0.0.1, in a thread: behave(sock) runs
    on the accepted socket, which is closed after it."""

    def __init__(self, behave):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(IO_TIMEOUT)
        self.port = self.listener.getsockname()[1]
        self.done = threading.Event()
        self._thread = threading.Thread(target=self._serve, args=(behave,), daemon=True)
        self._thread.start()

    def _serve(self, behave):
        try:
            sock, _ = self.listener.accept()
        except OSError:
            return
        with sock:
            sock.settimeout(IO_TIMEOUT)
            try:
                behave(sock, self.done)
            except OSError:
                pass

    def close(self):
        self.done.set()
        self._thread.join(timeout=IO_TIMEOUT)
        self.listener.close()


def send_and_close(sock, done):
    sock.sendall(PAYLOAD)


def hold_after_the_end(sock, done):
    while sock.recv(65536):
        pass
    done.wait(IO_TIMEOUT)


def flood(sock, done):
    chunk = b"f" * 65536
    while not done.is_set():
        sock.sendall(chunk)


def reset_after_a_byte(sock, done):
    sock.recv(1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def hold(sock, done):
    done.wait(IO_TIMEOUT)


def relay_ended(client, port, sent, received, end, user="-"):
    """The record of a CONNECT to 127.0.0.1:port, as a pattern."""
    return re.compile(r"^Relay ended client=127\.0\.0\.1:%d user=%s command=connect "
                      r"host=127\.0\.0\.1:%d remote=127\.0\.0\.1:%d sent=%d received=%d "
                      r"duration_ms=\d+ end=%s$" % (client, user, port, port, sent, received, end))


def wait_for_record(proxy, pattern):
    """The record's line, which must follow the Ending line of the relay."""
    line = proxy.wait_for_line(pattern, timeout=RECORD_TIMEOUT)
    assert line is not None, "\n".join(proxy.lines()[-4:])
    lines = proxy.lines()
    assert lines[lines.index(line) - 1].startswith("Ending SOCKS5: "), lines
    return line


def echo_and_close(proxy, destinations):
    with open_socks5_relay(proxy.port, "127.0.0.1", destinations.echo_port) as client:
        assert echo_through(client.sock, PAYLOAD) == PAYLOAD
        return relay_ended(client.local_port(), destinations.echo_port, len(PAYLOAD),
                           len(PAYLOAD), "client_closed")


def read_until_the_remote_closes(proxy, destinations):
    destination = Destination(send_and_close)
    try:
        with open_socks5_relay(proxy.port, "127.0.0.1", destination.port) as client:
            assert receive_exactly(client.sock, len(PAYLOAD) + 1) == PAYLOAD
            return relay_ended(client.local_port(), destination.port, 0, len(PAYLOAD),
                               "remote_closed")
    finally:
        destination.close()


def leave_idle(proxy, destinations):
    destination = Destination(hold)
    try:
        with open_socks5_relay(proxy.port, "127.0.0.1", destination.port) as client:
            assert client.closed_by_proxy()
            return relay_ended(client.local_port(), destination.port, 0, 0, "idle_timeout")
    finally:
        destination.close()


def half_close_and_wait(proxy, destinations):
    destination = Destination(hold_after_the_end)
    try:
        with open_socks5_relay(proxy.port, "127.0.0.1", destination.port) as client:
            client.send(b"last words")
            client.sock.shutdown(socket.SHUT_WR)
            assert client.closed_by_proxy()
            return relay_ended(client.local_port(), destination.port, 10, 0,
                               "half_close_timeout")
    finally:
        destination.close()


def read_nothing_of_a_flood(proxy, destinations):
    destination = Destination(flood)
    try:
        client = RawSocksClient.__new__(RawSocksClient)
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.settimeout(IO_TIMEOUT)
        sock.connect(("127.0.0.1", proxy.port))
        client.sock, client.timeout = sock, IO_TIMEOUT
        with client:
            assert client.socks5_greet() == b"\x05\x00"
            assert client.socks5_connect("127.0.0.1", destination.port)[:2] == b"\x05\x00"
            line = proxy.wait_for_line(re.compile(r"^Relay ended .* end=write_timeout$"),
                                       timeout=RECORD_TIMEOUT)
            assert line is not None, proxy.lines()
            return re.compile(r"^Relay ended client=127\.0\.0\.1:%d .* sent=0 received=\d+ "
                              r"duration_ms=\d+ end=write_timeout$" % client.local_port())
    finally:
        destination.close()


def be_reset(proxy, destinations):
    destination = Destination(reset_after_a_byte)
    try:
        with open_socks5_relay(proxy.port, "127.0.0.1", destination.port) as client:
            client.send(b"x")
            assert client.closed_by_proxy()
            return relay_ended(client.local_port(), destination.port, 1, 0, "error")
    finally:
        destination.close()


RELAY_ENDS = [
    ("client-closed", {}, echo_and_close),
    ("remote-closed", {}, read_until_the_remote_closes),
    ("idle-timeout", {"IdleTimeout": SHORT_TIMEOUT_MS}, leave_idle),
    ("half-close-timeout", {"HalfClose": 1, "HalfCloseTimeout": SHORT_TIMEOUT_MS},
     half_close_and_wait),
    ("write-timeout", {"WriteTimeout": SHORT_TIMEOUT_MS}, read_nothing_of_a_flood),
    ("error", {}, be_reset),
]


@both_event_modes
@pytest.mark.parametrize("settings, act", [case[1:] for case in RELAY_ENDS],
                         ids=[case[0] for case in RELAY_ENDS])
def test_each_relay_leaves_its_record_after_its_ending_line(varnel, destinations, event_threads,
                                                            settings, act):
    if act is be_reset and WINE is not None and event_threads == 0:
        pytest.skip("Wine's FD_CLOSE after a reset carries no error: the worker sees a close")
    proxy = varnel(TrafficLog=1, **settings)
    wait_for_record(proxy, act(proxy, destinations))


@both_event_modes
def test_a_stop_ends_the_relay_with_its_record(varnel, destinations):
    proxy = varnel(TrafficLog=1)
    with open_socks5_relay(proxy.port, "127.0.0.1", destinations.echo_port) as client:
        assert echo_through(client.sock, b"abc") == b"abc"
        proxy.interrupt()
        record = relay_ended(client.local_port(), destinations.echo_port, 3, 3, "stop")
        assert proxy.wait_exit() == 0
    wait_for_record(proxy, record)


@both_event_modes
def test_a_login_names_its_user_and_a_bind_its_peer(varnel):
    proxy = varnel(TrafficLog=1, Bind=1, Username="alice", Password="secret",
                   AnonymousAuthentication=0)
    with RawSocksClient(proxy.port) as client:
        client_port = client.local_port()
        assert client.socks5_greet((2,)) == b"\x05\x02"
        assert client.socks5_authenticate("alice", "secret") == b"\x01\x00"
        first = client.socks5_connect("127.0.0.1", 0, command=2)
        assert first[:2] == b"\x05\x00"
        port = struct.unpack("!H", first[-2:])[0]
        with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT) as peer:
            assert client.socks5_reply()[:2] == b"\x05\x00"
            peer.sendall(b"called back")
            assert client.receive(11) == b"called back"
            peer_port = peer.getsockname()[1]
    record = re.compile(r"^Relay ended client=127\.0\.0\.1:%d user=alice command=bind "
                        r"host=127\.0\.0\.1:0 remote=127\.0\.0\.1:%d sent=0 received=11 "
                        r"duration_ms=\d+ end=(client|remote)_closed$"
                        % (client_port, peer_port))
    wait_for_record(proxy, record)


def refused(client, reason, user="-", command="-", host="-"):
    return ("Refused client=127.0.0.1:%d user=%s command=%s host=%s reason=%s"
            % (client, user, command, host, reason))


def refuse_client(proxy, destinations):
    with RawSocksClient(proxy.port) as client:
        assert closed_by_peer(client.sock)
        return refused(client.local_port(), "client_not_allowed")


def refuse_second_of_an_address(proxy, destinations):
    with RawSocksClient(proxy.port) as first:
        assert first.socks5_greet() == b"\x05\x00"
        with RawSocksClient(proxy.port) as second:
            assert closed_by_peer(second.sock)
            return refused(second.local_port(), "per_address_limit")


def fail_login(user):
    def act(proxy, destinations):
        with RawSocksClient(proxy.port) as client:
            assert client.socks5_greet((2,)) == b"\x05\x02"
            assert client.socks5_authenticate(user, "wrong") == b"\x01\x01"
            assert client.closed_by_proxy()
            quoted = '"%s"' % user if " " in user else user
            return refused(client.local_port(), "login_failed", user=quoted)
    return act


def offer_no_allowed_method(proxy, destinations):
    with RawSocksClient(proxy.port) as client:
        assert client.socks5_greet((0,)) == b"\x05\xff"
        assert client.closed_by_proxy()
        return refused(client.local_port(), "no_acceptable_method")


def ask_for_bind(proxy, destinations):
    with RawSocksClient(proxy.port) as client:
        assert client.socks5_greet() == b"\x05\x00"
        assert client.socks5_connect("127.0.0.1", 1, command=2)[:2] == b"\x05\x07"
        return refused(client.local_port(), "unsupported_command")


def connect_to_denied(proxy, destinations):
    with RawSocksClient(proxy.port) as client:
        assert client.socks5_greet() == b"\x05\x00"
        assert client.socks5_connect("127.0.0.1", destinations.echo_port)[:2] == b"\x05\x02"
        return refused(client.local_port(), "destination_not_allowed", command="connect",
                       host="127.0.0.1:%d" % destinations.echo_port)


def socks4_without_anonymous(proxy, destinations):
    with RawSocksClient(proxy.port) as client:
        assert client.socks4_connect("127.0.0.1", destinations.echo_port)[1] == 91
        return refused(client.local_port(), "login_required")


def socks4_when_off(proxy, destinations):
    with RawSocksClient(proxy.port) as client:
        client.socks4_connect("127.0.0.1", destinations.echo_port)
        assert client.closed_by_proxy()
        return refused(client.local_port(), "version_not_served")


REFUSALS = [
    ("client-not-allowed", {"AllowClients": "127.0.0.2"}, refuse_client),
    ("per-address-limit", {"MaxClientsPerAddress": 1}, refuse_second_of_an_address),
    ("login-failed", {"Username": "alice", "Password": "secret"}, fail_login("alice")),
    ("login-failed-quoted", {"Username": "alice", "Password": "secret"}, fail_login("a b")),
    ("no-acceptable-method", {"AnonymousAuthentication": 0}, offer_no_allowed_method),
    ("unsupported-command", {}, ask_for_bind),
    ("destination-not-allowed", {"DenyDestinations": "127.0.0.1"}, connect_to_denied),
    ("login-required", {"AnonymousAuthentication": 0}, socks4_without_anonymous),
    ("version-not-served", {"Socks4": 0}, socks4_when_off),
]


@both_event_modes
@pytest.mark.parametrize("settings, act", [case[1:] for case in REFUSALS],
                         ids=[case[0] for case in REFUSALS])
def test_each_refusal_leaves_its_record(varnel, destinations, settings, act):
    proxy = varnel(TrafficLog=1, **settings)
    record = act(proxy, destinations)
    assert proxy.wait_for_line(record, timeout=RECORD_TIMEOUT) == record, proxy.lines()


@both_event_modes
def test_built_in_default_writes_no_record(varnel, destinations):
    proxy = varnel(Username="alice", Password="secret")
    fail_login("alice")(proxy, destinations)
    line = re.compile("Not allowing Socks5 user authentication")
    assert proxy.wait_for_line(line, timeout=RECORD_TIMEOUT) is not None
    assert not any(line.startswith(("Refused ", "Relay ended ")) for line in proxy.lines())


@both_event_modes
def test_record_names_the_client_a_proxy_header_names(varnel):
    proxy = varnel(TrafficLog=1, ProxyProtocolFrom="127.0.0.1", AllowClients="127.0.0.2")
    with RawSocksClient(proxy.port) as client:
        client.send(b"PROXY TCP4 127.0.0.9 127.0.0.1 5555 %d\r\n" % proxy.port)
        assert closed_by_peer(client.sock)
    record = "Refused client=127.0.0.9:5555 user=- command=- host=- reason=client_not_allowed"
    assert proxy.wait_for_line(record, timeout=RECORD_TIMEOUT) == record, proxy.lines()


@both_event_modes
def test_a_udp_association_leaves_its_record_with_its_drops(varnel):
    proxy = varnel(TrafficLog=1, UdpAssociate=1, DenyDestinations="127.0.0.9")
    with UdpEcho() as echo, Association(proxy.port) as association:
        host, port = echo.address
        for payload in (b"one", b"three"):
            association.send(host, port, payload)
            assert association.receive()[2] == payload
        association.send_raw(udp_header(host, port, fragment=1) + b"a piece")
        association.send("127.0.0.9", port, b"denied")
        client_port = association.local_port()
        # Both drops are in once an echo sent after them is back.
        association.send(host, port, b"x")
        assert association.receive()[2] == b"x"
    record = re.compile(
        r"^UDP association ended client=127\.0\.0\.1:%d user=- command=udp host=0\.0\.0\.0:0 "
        r"datagrams_sent=3 datagrams_received=3 sent=9 received=9 dropped_too_large=0 "
        r"dropped_stranger=0 dropped_malformed=1 dropped_unresolved=0 "
        r"dropped_destination_not_allowed=1 dropped_send_failed=0 duration_ms=\d+ "
        r"end=client_closed$" % client_port)
    line = proxy.wait_for_line(record, timeout=RECORD_TIMEOUT)
    assert line is not None, "\n".join(proxy.lines()[-4:])
    lines = proxy.lines()
    assert lines[lines.index(line) - 1].startswith("Ending UDP associate: "), lines
