"""BIND with Bind=1: the npm socks package and raw clients get a port announced, are called
back there by a peer and relayed; a stranger is turned away; the wait ends with REP 1 or CD 91
on the connect time-out, on the client's close and at once on Ctrl+C."""

import json
import os
import re
import socket
import struct
import subprocess
import time

import pytest

from e2e_support import IO_TIMEOUT, RECEIVED, SHUT_DOWN, RawSocksClient, closed_by_peer

NODE_CLIENTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "node")
# Far below the time-outs of the wait itself, far above a prompt answer on a loaded machine.
PROMPT_S = 15.0


# In both modes: a worker waits for the peer with blocking waits, an event thread from its port.
pytestmark = pytest.mark.usefixtures("event_threads")


@pytest.fixture(scope="module", params=[0, 1], ids=["directed", "iocp"])
def proxy(request, varnel_module, event_threads):
    return varnel_module(UseIOCPQueue=request.param, Bind=1, ConnectTimeout=20000,
                         EventThreads=event_threads)


def announced(reply):
    """The address and port that a SOCKS 5 reply (ATYP 1 or 4) or a SOCKS 4 reply names."""
    if reply[0] == 0:
        return socket.inet_ntoa(reply[4:8]), struct.unpack("!H", reply[2:4])[0]
    family = socket.AF_INET if reply[3] == 1 else socket.AF_INET6
    return socket.inet_ntop(family, reply[4:-2]), struct.unpack("!H", reply[-2:])[0]


def connect_from(source, address):
    family = socket.AF_INET6 if ":" in source else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.settimeout(IO_TIMEOUT)
    sock.bind((source, 0))
    sock.connect(address)
    return sock


def shown(address):
    """An address as the console lines write it."""
    if ":" not in address:
        return re.escape(address)
    return ":".join("%04X" % group for group in struct.unpack("!8H", socket.inet_pton(
        socket.AF_INET6, address)))


def run_npm_bind(proxy_port, version):
    script = os.path.join(NODE_CLIENTS, "bind.js")
    assert os.path.isdir(os.path.join(NODE_CLIENTS, "node_modules", "socks")), \
        "scripts/install-test-deps.sh installs the npm clients (npm ci in tests/e2e/node)"
    result = subprocess.run(["node", script, str(proxy_port), str(version), "127.0.0.1"],
                            capture_output=True, timeout=IO_TIMEOUT + 10)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


@pytest.mark.parametrize("version", [5, 4])
def test_npm_socks_binds_and_is_called_back(proxy, version):
    start = len(proxy.lines())
    seen = run_npm_bind(proxy.port, version)
    assert seen["bound"]["host"] == "127.0.0.1" and seen["bound"]["port"] != 0
    assert seen["established"] == {"host": "127.0.0.1", "port": seen["peerPort"]}
    assert seen["toPeer"] == "from the client" and seen["toClient"] == "from the peer"
    version_text = "SOCKS%d" % version
    bound, peer = seen["bound"]["port"], seen["peerPort"]
    listening = proxy.wait_for_line(re.compile(
        r"^Listening %s BIND: (127\.0\.0\.1:\d+) - 127\.0\.0\.1:%d for 127\.0\.0\.1$"
        % (version_text, bound)), start=start)
    assert listening is not None, proxy.lines()[start:]
    client = listening.split(": ", 1)[1].split(" - ")[0]
    for line in ("Taking %s BIND: %s - 127.0.0.1:%d for 127.0.0.1" % (version_text, client, peer),
                 "Begining %s: %s - 127.0.0.1:%d" % (version_text, client, peer),
                 "Ending %s: %s - 127.0.0.1:%d" % (version_text, client, peer)):
        assert proxy.wait_for_line(line, start=start), (line, proxy.lines()[start:])


# The listening address is the source address towards the peer named, or the address the
# client reached when anyone may call back.
@pytest.mark.parametrize("requested,peer,listening", [
    ("127.0.0.1", "127.0.0.1", "127.0.0.1"),
    ("::1", "::1", "::1"),
    ("0.0.0.0", "127.0.0.2", "127.0.0.1"),
])
def test_raw_bind_replies_with_the_port_then_the_peer(proxy, requested, peer, listening):
    with RawSocksClient(proxy.port) as client:
        assert client.socks5_greet() == b"\x05\x00"
        first = client.socks5_connect(requested, 21, command=2)
        assert first[:3] == b"\x05\x00\x00"
        address, port = announced(first)
        assert address == listening
        with connect_from(peer, (address, port)) as callback:
            second = client.socks5_reply()
            assert second[:3] == b"\x05\x00\x00"
            assert announced(second) == callback.getsockname()[:2]
            callback.sendall(b"called back")
            assert client.receive(11) == b"called back"
            client.send(b"answered")
            assert callback.recv(8) == b"answered"
    assert proxy.wait_for_line(re.compile(r"^Ending SOCKS5: 127\.0\.0\.1:\d+ - %s:\d+$"
                                          % shown(peer)))


def test_a_stranger_is_closed_at_once_and_the_peer_still_gets_through(proxy):
    with RawSocksClient(proxy.port) as client:
        address, port = announced(client.socks4_connect("127.0.0.1", 21, command=2))
        assert address == "127.0.0.1"
        with connect_from("127.0.0.2", (address, port)) as stranger:
            assert closed_by_peer(stranger, timeout=5)
            stranger_port = stranger.getsockname()[1]
        client.sock.settimeout(0.3)
        with pytest.raises(socket.timeout):
            client.sock.recv(1)  # no second reply for the stranger
        client.sock.settimeout(IO_TIMEOUT)
        with connect_from("127.0.0.1", (address, port)) as callback:
            second = client.receive(8)
            assert second[:2] == b"\x00\x5a"
            assert announced(second) == callback.getsockname()
    assert proxy.wait_for_line(re.compile(
        r"^Turning away SOCKS4 BIND: 127\.0\.0\.1:\d+ - 127\.0\.0\.2:%d for 127\.0\.0\.1$"
        % stranger_port))


@pytest.mark.parametrize("version", [5, 4])
def test_the_connect_timeout_ends_the_wait_with_a_failure_reply(varnel, version):
    proxy = varnel(Bind=1, ConnectTimeout=500)
    with RawSocksClient(proxy.port) as client:
        if version == 5:
            assert client.socks5_greet() == b"\x05\x00"
            assert client.socks5_connect("127.0.0.1", 21, command=2)[1] == 0
            started = time.monotonic()
            assert client.socks5_reply() == b"\x05\x01\x00\x01" + bytes(6)
        else:
            assert client.socks4_connect("127.0.0.1", 21, command=2)[1] == 90
            started = time.monotonic()
            assert client.receive(8) == b"\x00\x5b" + bytes(6)
        assert 0.3 < time.monotonic() - started < PROMPT_S
        assert client.closed_by_proxy()
    assert proxy.wait_for_line("CSocksClient::ServeBind, No connection to the BIND port within "
                               "the connect timeout, client:127.0.0.1, remote host:127.0.0.1:21")


def test_the_clients_close_frees_the_worker(varnel, destinations):
    proxy = varnel(Bind=1, ThreadPoolSize=1)
    client = RawSocksClient(proxy.port)
    assert client.socks5_greet() == b"\x05\x00"
    address, port = announced(client.socks5_connect("127.0.0.1", 21, command=2))
    client.close()
    # The one worker serves the next client, and the port is gone.
    with RawSocksClient(proxy.port) as other:
        assert other.socks5_greet() == b"\x05\x00"
        assert other.socks5_connect("127.0.0.1", destinations.echo_port)[1] == 0
    with pytest.raises(ConnectionRefusedError):
        connect_from("127.0.0.1", (address, port)).close()


def test_ctrl_c_ends_a_bind_wait_at_once(varnel):
    proxy = varnel(Bind=1)
    with RawSocksClient(proxy.port) as client:
        assert client.socks5_greet() == b"\x05\x00"
        assert client.socks5_connect("127.0.0.1", 21, command=2)[1] == 0
        started = time.monotonic()
        proxy.interrupt()
        assert client.socks5_reply() == b"\x05\x01\x00\x01" + bytes(6)
        assert proxy.wait_exit() == 0
        assert time.monotonic() - started < PROMPT_S
    lines = proxy.lines()
    assert lines[-1] == SHUT_DOWN and RECEIVED in lines


# A peer the destination rules refuse could never call back: refused at once, as a CONNECT to
# it is, with the refusal line.
@pytest.mark.parametrize("version", [5, 4])
def test_a_peer_the_rules_refuse_gets_the_refusal_at_once(varnel, version):
    proxy = varnel(Bind=1, ConnectTimeout=60000, DenyDestinations="127.0.0.0/8")
    with RawSocksClient(proxy.port) as client:
        if version == 5:
            assert client.socks5_greet() == b"\x05\x00"
            assert client.socks5_connect("127.0.0.1", 21, command=2) == \
                b"\x05\x02\x00\x01" + bytes(6)
        else:
            assert client.socks4_connect("127.0.0.1", 21, command=2) == b"\x00\x5b" + bytes(6)
        assert client.closed_by_proxy(timeout=PROMPT_S)
    assert proxy.wait_for_line("CSocksClient::ServeBind, Refusing a peer not allowed by the "
                               "destination rules, client:127.0.0.1, remote host:127.0.0.1:21")
