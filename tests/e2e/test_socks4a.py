"""SOCKS 4a with Socks4a=1: curl, socat and PySocks let the proxy resolve the name; a name
without its zero byte is closed without a reply; DSTIP 0.0.0.0 is an address, not a name's
mark; without the key a 4a request gets CD 91 as before. Both modes."""

import re
import socket
import struct
import subprocess
import time

import pytest
import socks

from e2e_support import HTTP_BODY, IO_TIMEOUT, RawSocksClient, both_event_modes, echo_through

HTTP_GET = b"GET / HTTP/1.0\r\nHost: destination\r\n\r\n"
READ_TIMEOUT_MS = 1000

pytestmark = both_event_modes


@pytest.fixture(scope="module", params=[0, 1], ids=["directed", "iocp"])
def proxy(request, varnel_module, event_threads):
    # socat shuts down its sending side after the request: the reply still comes back.
    return varnel_module(UseIOCPQueue=request.param, EventThreads=event_threads, Socks4a=1,
                         HalfClose=1, ReadTimeout=READ_TIMEOUT_MS)


def socks4a_request(port, name, user_id=b"me", last_byte=1, end=b"\x00"):
    return (struct.pack("!BBH", 4, 1, port) + bytes([0, 0, 0, last_byte]) + user_id + b"\x00" +
            name + end)


def relay_line(proxy, start, port):
    return proxy.wait_for_line(
        re.compile(r"^Begining SOCKS4: 127\.0\.0\.1:\d+ - localhost:%d$" % port), start=start)


def test_curl_socks4a_fetches_by_name(proxy, destinations):
    start = len(proxy.lines())
    result = subprocess.run(["curl", "-sS", "--max-time", str(int(IO_TIMEOUT)), "--socks4a",
                             "127.0.0.1:%d" % proxy.port,
                             "http://localhost:%d/" % destinations.http_port],
                            capture_output=True, timeout=IO_TIMEOUT + 10)
    assert result.returncode == 0, result.stderr
    assert result.stdout == HTTP_BODY
    assert relay_line(proxy, start, destinations.http_port)


def test_socat_socks4a_fetches_by_name(proxy, destinations):
    start = len(proxy.lines())
    result = subprocess.run(
        ["socat", "-t", "10", "-", "SOCKS4A:127.0.0.1:localhost:%d,socksport=%d"
         % (destinations.http_port, proxy.port)],
        input=HTTP_GET, capture_output=True, timeout=IO_TIMEOUT + 10)
    assert result.returncode == 0, result.stderr
    assert result.stdout.endswith(HTTP_BODY)
    assert relay_line(proxy, start, destinations.http_port)


def test_pysocks_socks4_resolves_remotely(proxy, destinations):
    start = len(proxy.lines())
    sock = socks.socksocket(socket.AF_INET, socket.SOCK_STREAM)
    sock.set_proxy(socks.SOCKS4, "127.0.0.1", proxy.port, rdns=True)
    sock.settimeout(IO_TIMEOUT)
    sock.connect(("localhost", destinations.echo_port))
    try:
        assert echo_through(sock, b"resolved by the proxy") == b"resolved by the proxy"
    finally:
        sock.close()
    assert relay_line(proxy, start, destinations.echo_port)


def test_the_grant_names_the_bound_address_and_port(proxy, destinations):
    with RawSocksClient(proxy.port) as client:
        client.send(socks4a_request(destinations.echo_port, b"localhost"))
        reply = client.receive(8)
        assert reply[:2] == b"\x00\x5a"
        bound_port = struct.unpack("!H", reply[2:4])[0]
        assert bound_port != 0
        assert reply[4:8] in (socket.inet_aton("127.0.0.1"), bytes(4))  # zero when over IPv6
        client.send(b"echo")
        assert client.receive(4) == b"echo"


@pytest.mark.parametrize("name,end", [(b"localhost", b""), (b"n" * 256, b"\x00")],
                         ids=["without-zero-byte", "longer-than-255"])
def test_an_unreadable_name_is_closed_without_reply(proxy, destinations, name, end):
    start = len(proxy.lines())
    with RawSocksClient(proxy.port) as client:
        started = time.monotonic()
        client.send(socks4a_request(destinations.echo_port, name, end=end))
        assert client.receive(1) == b""
        assert time.monotonic() - started < READ_TIMEOUT_MS / 1000 + 10
    assert proxy.wait_for_line("CSocksClient::HandleClient, Failed to read the Socks 4a host "
                               "name from client, client:127.0.0.1", start=start)


def test_dstip_zero_is_not_socks4a(proxy, destinations):
    start = len(proxy.lines())
    with RawSocksClient(proxy.port) as client:
        client.send(socks4a_request(destinations.echo_port, b"localhost", last_byte=0))
        assert client.receive(8) == b"\x00\x5b" + bytes(6)
    assert proxy.wait_for_line(
        "CSocksClient::SetupOutboundDetails, Failed to connect to destination, "
        "client:127.0.0.1, remote host:0.0.0.0:%d" % destinations.echo_port, start=start)


def test_without_the_key_curl_socks4a_is_refused(varnel, destinations):
    proxy = varnel()
    result = subprocess.run(["curl", "-sS", "--max-time", str(int(IO_TIMEOUT)), "--socks4a",
                             "127.0.0.1:%d" % proxy.port,
                             "http://localhost:%d/" % destinations.http_port],
                            capture_output=True, timeout=IO_TIMEOUT + 10)
    assert result.returncode != 0
    assert proxy.wait_for_line(re.compile(
        r"^CSocksClient::SetupOutboundDetails, Failed to connect to destination, "
        r"client:127\.0\.0\.1, remote host:0\.0\.0\.\d+:%d$" % destinations.http_port))
