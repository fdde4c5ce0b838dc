"""TrafficLog: a record of key=value pairs after the lines of each relay, UDP association and
refusal, through the same way out as every line. Built-in 0 writes none and leaves every
other line as it was."""

import re

import pytest

from e2e_support import RawSocksClient, both_event_modes, closed_by_peer

RECORD_TIMEOUT = 10.0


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
