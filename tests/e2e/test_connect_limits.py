"""Onward connects that are never answered, and clients that negotiate a byte at a time:
Ctrl+C still ends the proxy at once, and the two time limits free the worker; both modes."""

import socket
import time

import pytest

from e2e_support import (RECEIVED, SHUT_DOWN, RawSocksClient, both_event_modes, echo_through,
                         open_socks5_relay, socks4_request, socks5_request)

pytestmark = both_event_modes

# Generous for a loaded machine, and still far below the system's own connect limit.
PROMPT_S = 2.0
SLACK_S = 1.5
# The server counts its limits in whole milliseconds, so it may end one a
# fraction of a millisecond before the test's own clock says the time is up.
CLOCK_S = 0.01
SYN_SENT = "02"


class UnansweredPort:
    """A port on 127.0.0.1 whose accept queue is full, so that the SYN of every further
    connection is dropped: a connect there ends only when the system's retries give up,
    however they are set."""

    def __init__(self):
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(0)  # holds one connection that nobody accepts
        self.port = self._listener.getsockname()[1]
        self._filler = socket.create_connection(("127.0.0.1", self.port), timeout=5)

    def connecting(self):
        """How many connections of this machine are still trying to reach the port."""
        count = 0
        with open("/proc/net/tcp") as table:
            next(table)
            for line in table:
                fields = line.split()
                if fields[3] == SYN_SENT and int(fields[2].split(":")[1], 16) == self.port:
                    count += 1
        return count

    def wait_connecting(self, count, timeout=10.0):
        deadline = time.monotonic() + timeout
        while self.connecting() < count and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.connecting()

    def close(self):
        self._filler.close()
        self._listener.close()


@pytest.fixture
def unanswered():
    port = UnansweredPort()
    yield port
    port.close()


def start_connect(proxy_port, destination_port, socks5):
    """A client whose CONNECT to the destination has been sent; the reply is not read."""
    client = RawSocksClient(proxy_port)
    if socks5:
        assert client.socks5_greet() == b"\x05\x00"
        client.send(socks5_request("127.0.0.1", destination_port))
    else:
        client.send(socks4_request(destination_port, "127.0.0.1"))
    return client


@pytest.mark.parametrize("queue", [0, 1], ids=["directed", "iocp"])
def test_ctrl_c_while_every_worker_connects(varnel, unanswered, queue):
    workers = 4
    proxy = varnel(UseIOCPQueue=queue, ThreadPoolSize=workers)
    clients = [start_connect(proxy.port, unanswered.port, socks5=index % 2 == 0)
               for index in range(workers)]
    assert unanswered.wait_connecting(workers) == workers

    started = time.monotonic()
    proxy.interrupt()
    status = proxy.wait_exit()
    elapsed = time.monotonic() - started
    assert status == 0, proxy.lines()
    assert elapsed < PROMPT_S, elapsed
    lines = proxy.lines()
    assert lines.index(RECEIVED) < lines.index(SHUT_DOWN) == len(lines) - 1
    for client in clients:
        assert client.receive(1) == b""  # closed without a reply
        client.close()
    assert unanswered.connecting() == 0


@pytest.mark.parametrize("socks5,reply", [(True, b"\x05\x04\x00\x01" + bytes(6)),
                                          (False, b"\x00\x5b" + bytes(6))],
                         ids=["socks5", "socks4"])
def test_connect_timeout_answers_host_unreachable(varnel, unanswered, socks5, reply):
    proxy = varnel(ConnectTimeout=1000)
    started = time.monotonic()
    with start_connect(proxy.port, unanswered.port, socks5) as client:
        assert client.receive(len(reply)) == reply
        elapsed = time.monotonic() - started
        assert 1.0 - CLOCK_S <= elapsed < 1.0 + SLACK_S, elapsed
        assert client.closed_by_proxy(timeout=5)
    assert proxy.wait_for_line("CSocksClient::SetupOutboundDetails, Failed to connect to "
                               "destination, client:127.0.0.1, remote host:127.0.0.1:%d"
                               % unanswered.port, timeout=5)


def drip_until_dropped(sock, data):
    """Sends one byte a second; True when the proxy closed the connection before the end."""
    for byte in data:
        try:
            sock.sendall(bytes([byte]))
        except OSError:
            return True
        sock.settimeout(1.0)
        try:
            if sock.recv(1) == b"":
                return True
        except socket.timeout:
            pass
        except OSError:
            return True
    return False


def test_negotiation_timeout_drops_a_drip_while_real_clients_are_served(varnel, destinations):
    proxy = varnel(NegotiationTimeout=3000, ReadTimeout=5000)
    early = open_socks5_relay(proxy.port, "127.0.0.1", destinations.echo_port)
    started = time.monotonic()
    dripping = socket.create_connection(("127.0.0.1", proxy.port), timeout=5)
    # A greeting of 255 methods, each byte well within the read time-out; at one
    # byte a second the limit comes long before its end.
    greeting = bytes([5, 255]) + bytes(255)

    assert not drip_until_dropped(dripping, greeting[:2])
    with open_socks5_relay(proxy.port, "127.0.0.1", destinations.echo_port) as client:
        assert echo_through(client.sock, b"served meanwhile") == b"served meanwhile"
    assert drip_until_dropped(dripping, greeting[2:10])
    elapsed = time.monotonic() - started
    dripping.close()

    assert 3.0 - CLOCK_S <= elapsed < 3.0 + 2.0, elapsed
    # The limit ended with the early client's reply, seconds ago: its relay goes on.
    assert echo_through(early.sock, b"still relayed") == b"still relayed"
    early.close()
    assert proxy.wait_for_line("CSocksClient::SetupInboundDetails, Failed to read connection "
                               "request from client, client:127.0.0.1", timeout=5)
