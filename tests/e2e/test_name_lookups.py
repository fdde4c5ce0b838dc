"""Host names looked up by the proxy, asking a name server of the test's own through the
system's configuration (dns_support): names that resolve and names that do not, and the
walk over a name's addresses, in both modes; on the event threads a domain whose server
never answers holds up no other name and no other client, each client address has its
share of lookups, the cache answers a name again without a question, a stop does not wait
for a lookup, and a name's IPv6 and IPv4 addresses race."""

import select
import socket
import threading
import time

import pytest

from dns_support import SILENT_DOMAIN, NameServer, own_resolv_conf
from e2e_support import (RawSocksClient, both_event_modes, echo_through, free_port,
                         open_socks5_relay, random_bytes, socks5_request)

own_resolv_conf()

GOOD = "good.test"
MISSING = "missing.test"
TTL_S = 60
# Longer than any step the event threads should take at once, shorter than the deadline.
SOON_S = 3.0
NEGOTIATION_MS = 6000
# What the lookups the event threads hold for one client address come to.
MOST_PER_CLIENT = 8


# The walk's addresses, all on one port: 127.0.0.1 accepts, 127.0.0.2 and 127.0.0.3 refuse
# (nothing listens there), ::1 and 127.0.0.4 never answer (a listener whose one place in
# its backlog is taken).
ACCEPTS, REFUSES, REFUSES_TOO, UNANSWERED4, UNANSWERED6 = (
    "127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "::1")
WALKS = {
    "refused-and-accepted.test": ([REFUSES, ACCEPTS], []),
    "all-refused.test": ([REFUSES, REFUSES_TOO], []),
    "unanswered-and-accepted.test": ([UNANSWERED4, ACCEPTS], []),
    "unanswered.test": ([UNANSWERED4], []),
    "dual-stack.test": ([ACCEPTS], [UNANSWERED6]),
}


@pytest.fixture(scope="module")
def names():
    server = NameServer({GOOD: (["127.0.0.1"], [], TTL_S),
                         **{name: (ipv4, ipv6, TTL_S) for name, (ipv4, ipv6) in WALKS.items()}})
    yield server
    server.close()


class WalkPeers:
    """An echo server on ACCEPTS and unanswered listeners on UNANSWERED4 and UNANSWERED6,
    all on one port."""

    def __init__(self):
        for _ in range(50):
            self.port = free_port()
            try:
                self._sockets = [self._unanswered(socket.AF_INET6, UNANSWERED6),
                                 self._unanswered(socket.AF_INET, UNANSWERED4)]
                self._echo = socket.create_server((ACCEPTS, self.port))
                break
            except OSError:
                continue
        else:
            raise AssertionError("no port free on every address of the walk")
        threading.Thread(target=self._serve, daemon=True).start()

    def _unanswered(self, family, address):
        listener = socket.socket(family)
        listener.bind((address, self.port))
        listener.listen(0)
        filler = socket.socket(family)
        filler.connect((address, self.port))
        return listener, filler

    def _serve(self):
        while True:
            try:
                peer, _ = self._echo.accept()
            except OSError:
                return
            threading.Thread(target=self._echo_back, args=(peer,), daemon=True).start()

    @staticmethod
    def _echo_back(peer):
        with peer:
            while data := peer.recv(65536):
                peer.sendall(data)

    def close(self):
        self._echo.close()
        for listener, filler in self._sockets:
            filler.close()
            listener.close()


@pytest.fixture(scope="module")
def walk_peers():
    peers = WalkPeers()
    yield peers
    peers.close()


def rep(reply):
    return reply[1] if len(reply) >= 2 else None


def failed_line(host, port):
    return ("CSocksClient::SetupOutboundDetails, Failed to connect to destination, "
            "client:127.0.0.1, remote host:%s:%d" % (host, port))


class Pending:
    """A client whose CONNECT is sent and whose reply is read later."""

    def __init__(self, proxy_port, host, port, source=None):
        self.client = RawSocksClient(proxy_port, source=source)
        assert self.client.socks5_greet() == b"\x05\x00"
        self.client.send(socks5_request(host, port))
        self.sent = time.monotonic()

    def answered_within(self, seconds):
        return bool(select.select([self.client.sock], [], [], seconds)[0])

    def reply(self):
        return self.client.socks5_reply()

    def close(self):
        self.client.close()


def silent_name(index):
    return "host%d.%s" % (index, SILENT_DOMAIN)


# --- both modes -------------------------------------------------------------------------------

@both_event_modes
def test_a_name_is_connected_to_and_a_missing_one_gets_rep_1(varnel, names, destinations):
    proxy = varnel()
    client = open_socks5_relay(proxy.port, GOOD, destinations.echo_port)
    payload = random_bytes(4096, 1)
    assert echo_through(client.sock, payload) == payload
    client.close()
    start = len(proxy.lines())
    with RawSocksClient(proxy.port) as missing:
        assert missing.socks5_greet() == b"\x05\x00"
        assert rep(missing.socks5_connect(MISSING, 8080)) == 1
        assert missing.closed_by_proxy()
    assert proxy.wait_for_line(failed_line(MISSING, 8080), start=start), proxy.lines()


# Whatever order the resolver gives the addresses in: the reply and, for a success, a relay.
WALK_CASES = [
    ("refused-and-accepted.test", 0),
    ("all-refused.test", 5),
    ("unanswered-and-accepted.test", 0),
    ("unanswered.test", 4),
]
CONNECT_MS = 1000


@both_event_modes
@pytest.mark.parametrize("name, expected", WALK_CASES, ids=[name for name, _ in WALK_CASES])
def test_the_walk_over_a_names_addresses(varnel, names, walk_peers, name, expected):
    proxy = varnel(ConnectTimeout=CONNECT_MS)
    with RawSocksClient(proxy.port) as client:
        assert client.socks5_greet() == b"\x05\x00"
        reply = client.socks5_connect(name, walk_peers.port)
        assert rep(reply) == expected, reply
        if expected == 0:
            assert echo_through(client.sock, b"walked") == b"walked"


# An IPv6 address that never answers beside an IPv4 one that accepts: on the event threads
# the IPv4 attempt starts a moment after the IPv6 one and wins, long before the IPv6
# attempt's ConnectTimeout; with a worker each the order is the resolver's, one at a time.
HAPPY_CONNECT_MS = 4000


@both_event_modes
def test_a_names_two_families_race_on_the_event_threads(varnel, names, walk_peers,
                                                        event_threads):
    proxy = varnel(ConnectTimeout=HAPPY_CONNECT_MS)
    started = time.monotonic()
    client = open_socks5_relay(proxy.port, "dual-stack.test", walk_peers.port,
                               timeout=HAPPY_CONNECT_MS / 1000 + 5)
    elapsed = time.monotonic() - started
    assert echo_through(client.sock, b"raced") == b"raced"
    client.close()
    if event_threads:
        assert elapsed < HAPPY_CONNECT_MS / 2000, elapsed


# --- the event threads ------------------------------------------------------------------------

EVENTS = {"EventThreads": 2, "ThreadPoolSize": 2, "NegotiationTimeout": NEGOTIATION_MS}


def test_a_silent_domain_holds_up_no_other_name_and_ends_at_the_deadline(varnel, names,
                                                                          destinations):
    proxy = varnel(**EVENTS)
    silent = [Pending(proxy.port, silent_name(i), 80) for i in range(6)]
    try:
        # More than the pool's two workers could have held.
        good = open_socks5_relay(proxy.port, GOOD, destinations.echo_port, timeout=SOON_S)
        assert echo_through(good.sock, b"at once") == b"at once"
        good.close()
        for pending in silent:
            assert rep(pending.reply()) == 1
            waited = time.monotonic() - pending.sent
            assert NEGOTIATION_MS / 1000 - 0.5 <= waited, waited
        assert proxy.wait_for_line(failed_line(silent_name(0), 80)), proxy.lines()
        assert names.questions(silent_name(0)) >= 1
    finally:
        for pending in silent:
            pending.close()


def test_one_address_with_its_lookups_full_waits_and_another_does_not(varnel, names,
                                                                      destinations):
    proxy = varnel(**EVENTS)
    held = [Pending(proxy.port, silent_name(i), 80) for i in range(MOST_PER_CLIENT)]
    try:
        # Each lookup has reached the server before the next client comes.
        deadline = time.monotonic() + SOON_S
        while (not all(names.questions(silent_name(i)) for i in range(MOST_PER_CLIENT))
               and time.monotonic() < deadline):
            time.sleep(0.05)
        waiting = Pending(proxy.port, GOOD, destinations.echo_port)
        other = open_socks5_relay(proxy.port, GOOD, destinations.echo_port, timeout=SOON_S,
                                  source="127.0.0.2")
        other.close()
        assert not waiting.answered_within(0.5)
        waiting.close()
    finally:
        for pending in held:
            pending.close()


@pytest.mark.parametrize("cache, asked_again", [(0, True), (1, False)],
                         ids=["uncached", "cached"])
def test_the_cache_answers_a_name_again_without_a_question(varnel, names, destinations, cache,
                                                           asked_again):
    proxy = varnel(DnsCache=cache, **EVENTS)
    missing = "missing%d.test" % cache
    for host in (GOOD, missing):
        before = names.questions(host)
        for attempt in range(2):
            with RawSocksClient(proxy.port) as client:
                assert client.socks5_greet() == b"\x05\x00"
                reply = client.socks5_connect(host, destinations.echo_port)
                assert rep(reply) == (0 if host == GOOD else 1), reply
            if attempt == 0:
                first = names.questions(host)
                assert first > before
        assert (names.questions(host) > first) == asked_again, host


def test_a_stop_does_not_wait_for_the_lookups_under_way(varnel, names):
    proxy = varnel(**EVENTS)
    silent = [Pending(proxy.port, silent_name(i), 80) for i in range(3)]
    try:
        deadline = time.monotonic() + SOON_S
        while not names.questions(silent_name(2)) and time.monotonic() < deadline:
            time.sleep(0.05)
        stopped = time.monotonic()
        proxy.interrupt()
        assert proxy.wait_exit() == 0, proxy.error_text()
        assert time.monotonic() - stopped < NEGOTIATION_MS / 1000, "the stop waited"
    finally:
        for pending in silent:
            pending.close()
