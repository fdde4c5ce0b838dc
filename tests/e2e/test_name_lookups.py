"""Host names looked up by the proxy, asking a name server of the test's own through the
system's configuration (dns_support): names that resolve and names that do not in both
modes; on the event threads a domain whose server never answers holds up no other name
and no other client, each client address has its share of lookups, the cache answers a
name again without a question, and a stop does not wait for a lookup."""

import select
import time

import pytest

from dns_support import SILENT_DOMAIN, NameServer, own_resolv_conf
from e2e_support import (STOP_TIMEOUT, RawSocksClient, both_event_modes, echo_through,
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


@pytest.fixture(scope="module")
def names():
    server = NameServer({GOOD: (["127.0.0.1"], [], TTL_S)})
    yield server
    server.close()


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
