"""A stop request while clients are connected: the proxy ends promptly, every connection
with it, says so after their lines and exits with 0; in both modes."""

import signal
import socket
import time

import pytest

from e2e_support import (RECEIVED, SHUT_DOWN, RawSocksClient, both_event_modes, closed_by_peer,
                         echo_through, linux_only, open_socks5_relay, receive_exactly,
                         socks5_request)
from udp_support import Association

# Far below the time-outs of the wait itself, far above a prompt shutdown on a loaded machine.
PROMPT_S = 15.0

pytestmark = both_event_modes


def stop_and_check(proxy, sig=signal.SIGINT):
    started = time.monotonic()
    proxy.proc.send_signal(sig)
    status = proxy.wait_exit()
    elapsed = time.monotonic() - started
    assert status == 0, proxy.lines()
    assert elapsed < PROMPT_S
    lines = proxy.lines()
    assert RECEIVED in lines
    assert lines[-1] == SHUT_DOWN
    assert lines.index(RECEIVED) < lines.index(SHUT_DOWN)
    return lines


@pytest.mark.parametrize("sig", [signal.SIGINT, pytest.param(signal.SIGTERM, marks=linux_only)],
                         ids=["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("queue", [0, 1], ids=["directed", "iocp"])
def test_stop_with_clients_connected(varnel, destinations, queue, sig):
    proxy = varnel(UseIOCPQueue=queue, ThreadPoolSize=4, ReadTimeout=60000)
    relays = [open_socks5_relay(proxy.port, "127.0.0.1", destinations.echo_port)
              for _ in range(2)]
    relay_ports = [relay.local_port() for relay in relays]
    for relay in relays:
        assert echo_through(relay.sock, b"still here") == b"still here"
    negotiating = RawSocksClient(proxy.port)
    assert negotiating.socks5_greet() == b"\x05\x00"  # its request never comes
    idle = socket.create_connection(("127.0.0.1", proxy.port))  # sends nothing at all

    lines = stop_and_check(proxy, sig)
    for client in relays + [negotiating]:
        assert client.closed_by_proxy(timeout=1)
        client.close()
    assert closed_by_peer(idle, timeout=1)
    idle.close()
    for port in relay_ports:
        ending = [line for line in lines if line.startswith("Ending SOCKS5: 127.0.0.1:%d " % port)]
        assert len(ending) == 1
        assert lines.index(ending[0]) < lines.index(SHUT_DOWN)


# Every worker holds a UDP association that nobody ends, and more clients than the directed
# queue holds wait for a worker, each for the name its request names. The stop request must
# still reach them all. Beside event threads no association or lookup takes a worker: each
# client's association is answered at once, and the stop ends them all the same.
@pytest.mark.parametrize("queue", [0, 1], ids=["directed", "iocp"])
def test_ctrl_c_with_every_worker_busy_and_the_queue_full(varnel, destinations, queue,
                                                          event_threads):
    workers = 2
    proxy = varnel(UseIOCPQueue=queue, ThreadPoolSize=workers, UdpAssociate=1)
    held = [Association(proxy.port) for _ in range(workers)]
    assert all(association.relay is not None for association in held)
    needs_worker = (socks5_request("localhost", destinations.echo_port) if event_threads == 0
                    else socks5_request("0.0.0.0", 0, command=3))
    request = b"\x05\x01\x00" + needs_worker
    waiting = []
    for _ in range(2 * workers + 4):
        client = RawSocksClient(proxy.port)
        client.send(request)
        waiting.append(client)
    time.sleep(0.5)
    for client in waiting:
        if event_threads == 0:
            # The method's reply at most: no worker has taken the request.
            assert receive_exactly(client.sock, 3, timeout=0.1) in (b"", b"\x05\x00")
        else:
            assert client.receive(2) == b"\x05\x00"
            assert client.socks5_reply()[:2] == b"\x05\x00"

    stop_and_check(proxy)
    for client in waiting:
        assert client.closed_by_proxy(timeout=1)
        client.close()
    for association in held:
        assert closed_by_peer(association.control, timeout=1)
        association.close()
