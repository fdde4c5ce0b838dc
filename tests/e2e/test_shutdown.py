"""Ctrl+C while clients are connected: the proxy ends promptly, says so and exits with 0."""

import socket
import time

import pytest

from e2e_support import (RECEIVED, SHUT_DOWN, RawSocksClient, closed_by_peer, echo_through,
                         open_socks5_relay)

# Far below the time-outs of the wait itself, far above a prompt shutdown on a loaded machine.
PROMPT_S = 15.0


def interrupt_and_check(proxy):
    started = time.monotonic()
    proxy.interrupt()
    status = proxy.wait_exit()
    elapsed = time.monotonic() - started
    assert status == 0, proxy.lines()
    assert elapsed < PROMPT_S
    lines = proxy.lines()
    assert RECEIVED in lines
    assert lines[-1] == SHUT_DOWN
    assert lines.index(RECEIVED) < lines.index(SHUT_DOWN)
    return lines


@pytest.mark.parametrize("queue", [0, 1], ids=["directed", "iocp"])
def test_ctrl_c_with_clients_connected(varnel, destinations, queue):
    proxy = varnel(UseIOCPQueue=queue, ThreadPoolSize=4, ReadTimeout=60000)
    relays = [open_socks5_relay(proxy.port, "127.0.0.1", destinations.echo_port)
              for _ in range(2)]
    relay_ports = [relay.local_port() for relay in relays]
    for relay in relays:
        assert echo_through(relay.sock, b"still here") == b"still here"
    negotiating = RawSocksClient(proxy.port)
    assert negotiating.socks5_greet() == b"\x05\x00"  # its request never comes
    idle = socket.create_connection(("127.0.0.1", proxy.port))  # sends nothing at all

    lines = interrupt_and_check(proxy)
    for client in relays + [negotiating]:
        assert client.closed_by_proxy(timeout=1)
        client.close()
    assert closed_by_peer(idle, timeout=1)
    idle.close()
    for port in relay_ports:
        ending = [line for line in lines if line.startswith("Ending SOCKS5: 127.0.0.1:%d " % port)]
        assert len(ending) == 1
        assert lines.index(ending[0]) < lines.index(SHUT_DOWN)


# Every worker is in a relay that nobody ends, the directed queue holds as many requests as
# there are workers, the listener has accepted one more and waits for room, and more wait in
# the backlog. The stop request must still reach the listener.
@pytest.mark.parametrize("queue", [0, 1], ids=["directed", "iocp"])
def test_ctrl_c_with_every_worker_busy_and_the_queue_full(varnel, destinations, queue):
    workers = 2
    proxy = varnel(UseIOCPQueue=queue, ThreadPoolSize=workers)
    relays = [open_socks5_relay(proxy.port, "127.0.0.1", destinations.echo_port)
              for _ in range(workers)]
    waiting = []
    for _ in range(2 * workers + 4):
        client = RawSocksClient(proxy.port)
        client.send(b"\x05\x01\x00")
        waiting.append(client)
    time.sleep(0.5)
    for client in waiting:
        client.sock.settimeout(0.1)
        with pytest.raises(socket.timeout):
            client.sock.recv(1)  # no worker has taken it

    interrupt_and_check(proxy)
    for client in relays + waiting:
        assert client.closed_by_proxy(timeout=1)
        client.close()
