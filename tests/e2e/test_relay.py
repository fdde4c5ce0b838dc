"""Real SOCKS clients (curl, PySocks, ncat and raw sockets) through the running proxy, on
both queues and in both modes: connections granted, refused and relayed, and the console
lines they leave."""

import os
import re
import socket
import subprocess

import pytest
import socks

from e2e_support import (HTTP_BODY, IO_TIMEOUT, RawSocksClient, both_event_modes, echo_through,
                         free_port, linux_only, open_socks5_relay, random_bytes, socks5_request)

HTTP_GET = b"GET / HTTP/1.0\r\nHost: destination\r\n\r\n"
USERNAME = "alice"
PASSWORD = "Wonder Land 42"


@pytest.fixture(scope="module", params=[0, 1], ids=["directed", "iocp"])
def proxy(request, varnel_module, event_threads):
    return varnel_module(UseIOCPQueue=request.param, EventThreads=event_threads)


@pytest.fixture(scope="module", params=[0, 1], ids=["directed", "iocp"])
def auth_proxy(request, varnel_module, event_threads):
    """Offers only the user name / password method."""
    return varnel_module(UseIOCPQueue=request.param, EventThreads=event_threads,
                         AnonymousAuthentication=0,
                         UsernamePasswordAuthentication=1, Username=USERNAME,
                         Password=PASSWORD)


def run_client(args, data=None):
    return subprocess.run(args, input=data, capture_output=True, timeout=IO_TIMEOUT + 10)


def curl(proxy_option, proxy_port, url, user=None):
    args = ["curl", "-sS", "--max-time", str(int(IO_TIMEOUT)), proxy_option,
            "127.0.0.1:%d" % proxy_port]
    if user is not None:
        args += ["--proxy-user", user]
    return run_client(args + [url])


def ncat(proxy_type, proxy_port, host, port, extra=()):
    # Without --no-shutdown ncat half-closes after its request, which the proxy passes on
    # as the end of the connection before the response can come back.
    args = ["ncat", "--no-shutdown", "-w", "10", "--proxy", "127.0.0.1:%d" % proxy_port,
            "--proxy-type", proxy_type, *extra, host, str(port)]
    return run_client(args, HTTP_GET)


def pysocks(proxy_type, proxy_port, rdns=False, username=None, password=None):
    s = socks.socksocket(socket.AF_INET, socket.SOCK_STREAM)
    s.set_proxy(proxy_type, "127.0.0.1", proxy_port, rdns=rdns, username=username,
                password=password)
    s.settimeout(IO_TIMEOUT)
    return s


def pysocks_echo(sock, host, port, payload=b"ping through the proxy"):
    sock.connect((host, port))
    try:
        return echo_through(sock, payload) == payload
    finally:
        sock.close()


# --- granted connections ---------------------------------------------------------------------

@pytest.mark.parametrize("option,host", [
    ("--socks4", "127.0.0.1"),
    ("--socks4", "localhost"),       # curl resolves it to IPv4 for SOCKS 4
    ("--socks5", "127.0.0.1"),
    ("--socks5", "[::1]"),
    ("--socks5", "localhost"),       # resolved by curl, sent as an address
    ("--socks5-hostname", "localhost"),  # sent as a name, resolved by the proxy
])
def test_curl_fetches_through_the_proxy(proxy, destinations, option, host):
    result = curl(option, proxy.port, "http://%s:%d/" % (host, destinations.http_port))
    assert result.returncode == 0, result.stderr
    assert result.stdout == HTTP_BODY


@pytest.mark.parametrize("proxy_type,host,rdns", [
    (socks.SOCKS4, "127.0.0.1", False),
    (socks.SOCKS4, "localhost", False),
    (socks.SOCKS5, "127.0.0.1", False),
    (socks.SOCKS5, "::1", False),
    (socks.SOCKS5, "localhost", True),
], ids=["socks4-ipv4", "socks4-localhost", "socks5-ipv4", "socks5-ipv6", "socks5-name"])
def test_pysocks_echoes_through_the_proxy(proxy, destinations, proxy_type, host, rdns):
    assert pysocks_echo(pysocks(proxy_type, proxy.port, rdns=rdns), host,
                        destinations.echo_port)


@pytest.mark.parametrize("proxy_type,host,extra", [
    ("socks4", "127.0.0.1", ()),
    ("socks5", "127.0.0.1", ()),
    ("socks5", "::1", ()),
    ("socks5", "localhost", ("--proxy-dns", "remote")),
])
def test_ncat_fetches_through_the_proxy(proxy, destinations, proxy_type, host, extra):
    result = ncat(proxy_type, proxy.port, host, destinations.http_port, extra)
    assert result.returncode == 0, result.stderr
    assert result.stdout.endswith(HTTP_BODY)


@pytest.mark.parametrize("socks_version", [4, 5])
def test_a_megabyte_is_echoed_byte_for_byte(proxy, destinations, socks_version):
    payload = random_bytes(1 << 20, seed=socks_version)
    if socks_version == 5:
        client = open_socks5_relay(proxy.port, "127.0.0.1", destinations.echo_port)
    else:
        client = RawSocksClient(proxy.port)
        assert client.socks4_connect("127.0.0.1", destinations.echo_port)[:2] == b"\x00\x5a"
    with client:
        assert echo_through(client.sock, payload) == payload


# --- user name and password ------------------------------------------------------------------

def test_user_and_password_accepted(auth_proxy, destinations):
    url = "http://127.0.0.1:%d/" % destinations.http_port
    result = curl("--socks5", auth_proxy.port, url, "%s:%s" % (USERNAME, PASSWORD))
    assert result.returncode == 0, result.stderr
    assert result.stdout == HTTP_BODY
    assert pysocks_echo(pysocks(socks.SOCKS5, auth_proxy.port, username=USERNAME,
                                password=PASSWORD), "127.0.0.1", destinations.echo_port)
    result = ncat("socks5", auth_proxy.port, "127.0.0.1", destinations.http_port,
                  ("--proxy-auth", "%s:%s" % (USERNAME, PASSWORD)))
    assert result.returncode == 0, result.stderr
    assert result.stdout.endswith(HTTP_BODY)
    with RawSocksClient(auth_proxy.port) as client:
        assert client.socks5_greet((0, 2)) == b"\x05\x02"
        assert client.socks5_authenticate(USERNAME, PASSWORD) == b"\x01\x00"
        assert client.socks5_connect("127.0.0.1", destinations.echo_port)[:2] == b"\x05\x00"


@pytest.mark.parametrize("username,password", [
    (USERNAME, "wrong"),
    ("Alice", PASSWORD),           # case matters
    (USERNAME, PASSWORD + " "),    # nothing is trimmed
])
def test_user_or_password_refused(auth_proxy, destinations, username, password):
    start = len(auth_proxy.lines())
    with RawSocksClient(auth_proxy.port) as client:
        assert client.socks5_greet((2,)) == b"\x05\x02"
        assert client.socks5_authenticate(username, password) == b"\x01\x01"
        assert client.closed_by_proxy()
    assert auth_proxy.wait_for_line(
        "CSocksClient::DoUserNameAuthentication, Not allowing Socks5 user authentication from , "
        "User:%s, client:127.0.0.1" % username, start=start)

    url = "http://127.0.0.1:%d/" % destinations.http_port
    assert curl("--socks5", auth_proxy.port, url, "%s:%s" % (username, password)).returncode != 0
    with pytest.raises(socks.ProxyError, match="authentication failed"):
        pysocks_echo(pysocks(socks.SOCKS5, auth_proxy.port, username=username,
                             password=password), "127.0.0.1", destinations.echo_port)
    result = ncat("socks5", auth_proxy.port, "127.0.0.1", destinations.http_port,
                  ("--proxy-auth", "%s:%s" % (username, password)))
    assert result.returncode != 0
    assert HTTP_BODY not in result.stdout


@both_event_modes
@pytest.mark.parametrize("username,password,configured", [
    ("admin", "\x00", "admin:"),            # an empty password is never matched
    ("\x00", "\x00", ":"),                   # nor the default empty user and password
    ("bob", "pass\x00junk", "bob:pass"),     # a zero byte does not cut a password short
], ids=["empty-password", "empty-defaults", "zero-in-password"])
def test_a_zero_byte_never_shortens_a_login(varnel, destinations, username, password,
                                            configured):
    user, word = configured.split(":")
    proxy = varnel(AnonymousAuthentication=0, Username=user, Password=word)
    start = len(proxy.lines())
    with RawSocksClient(proxy.port) as client:
        assert client.socks5_greet((2,)) == b"\x05\x02"
        assert client.socks5_authenticate(username, password) == b"\x01\x01"
        assert client.closed_by_proxy()
    shown = username.replace("\x00", "\\x00")
    assert proxy.wait_for_line(
        "CSocksClient::DoUserNameAuthentication, Not allowing Socks5 user authentication from , "
        "User:%s, client:127.0.0.1" % shown, start=start)


def test_no_acceptable_method(auth_proxy, destinations):
    start = len(auth_proxy.lines())
    with RawSocksClient(auth_proxy.port) as client:
        assert client.socks5_greet((0,)) == b"\x05\xff"
        assert client.closed_by_proxy()
    assert auth_proxy.wait_for_line(
        "CSocksClient::DoSocks5Negotiation, client did not provide any acceptable "
        "authentication methods, client:127.0.0.1", start=start)
    url = "http://127.0.0.1:%d/" % destinations.http_port
    assert curl("--socks5", auth_proxy.port, url).returncode != 0


# --- refusals --------------------------------------------------------------------------------

def test_refused_destination_port(proxy):
    closed_port = free_port()
    start = len(proxy.lines())
    with RawSocksClient(proxy.port) as client:
        assert client.socks5_greet() == b"\x05\x00"
        assert client.socks5_connect("127.0.0.1", closed_port) == b"\x05\x05\x00\x01" + bytes(6)
        assert client.closed_by_proxy()
    with RawSocksClient(proxy.port) as client:
        assert client.socks4_connect("127.0.0.1", closed_port) == b"\x00\x5b" + bytes(6)
        assert client.closed_by_proxy()
    message = ("CSocksClient::SetupOutboundDetails, Failed to connect to destination, "
               "client:127.0.0.1, remote host:127.0.0.1:%d" % closed_port)
    assert proxy.wait_for_line(message, start=start)

    with pytest.raises(socks.ProxyError, match="0x05"):
        pysocks_echo(pysocks(socks.SOCKS5, proxy.port), "127.0.0.1", closed_port)
    with pytest.raises(socks.ProxyError, match="(?i)0x5b"):
        pysocks_echo(pysocks(socks.SOCKS4, proxy.port), "127.0.0.1", closed_port)
    assert curl("--socks5", proxy.port, "http://127.0.0.1:%d/" % closed_port).returncode == 97


def test_unresolvable_name(proxy):
    # The resolver refuses a name with blanks itself: no query leaves the machine.
    name = "no such host.invalid"
    start = len(proxy.lines())
    with RawSocksClient(proxy.port) as client:
        assert client.socks5_greet() == b"\x05\x00"
        reply = client.socks5_connect(name, 8080)
        assert reply == b"\x05\x01\x00\x03" + bytes([len(name)]) + name.encode() + b"\x1f\x90"
        assert client.closed_by_proxy()
    assert proxy.wait_for_line(
        "CSocksClient::SetupOutboundDetails, Failed to connect to destination, "
        "client:127.0.0.1, remote host:%s:8080" % name, start=start)
    with pytest.raises(socks.ProxyError, match="0x01"):
        pysocks_echo(pysocks(socks.SOCKS5, proxy.port, rdns=True), name, 8080)


@pytest.mark.parametrize("command", [2, 3], ids=["bind", "udp-associate"])
def test_commands_other_than_connect_are_refused(proxy, destinations, command):
    start = len(proxy.lines())
    with RawSocksClient(proxy.port) as client:
        assert client.socks5_greet() == b"\x05\x00"
        reply = client.socks5_connect("127.0.0.1", destinations.echo_port, command)
        assert reply == b"\x05\x07\x00\x01" + bytes(6)
        assert client.closed_by_proxy()
    assert proxy.wait_for_line(
        "CSocksClient::DoSocks5Negotiation, Sending Socks5 response packet (invalid command "
        "type), client:127.0.0.1", start=start)


@pytest.mark.parametrize("host", ["0.0.0.0", "0.0.0.1", "0.255.255.255", "::"])
def test_the_unspecified_network_is_never_connected_to(proxy, destinations, host):
    # 0.0.0.0 would reach this machine's echo server, the rest would be routed onwards.
    start = len(proxy.lines())
    with RawSocksClient(proxy.port) as client:
        assert client.socks5_greet() == b"\x05\x00"
        reply = client.socks5_connect(host, destinations.echo_port)
        assert reply[:4] == b"\x05\x04\x00" + (b"\x04" if ":" in host else b"\x01")
        assert client.closed_by_proxy()
    shown = "0000:0000:0000:0000:0000:0000:0000:0000" if host == "::" else host
    assert proxy.wait_for_line(
        "CSocksClient::SetupOutboundDetails, Failed to connect to destination, "
        "client:127.0.0.1, remote host:%s:%d" % (shown, destinations.echo_port), start=start)


def test_a_socks4a_request_is_refused_without_leaving_the_machine(proxy, destinations):
    start = len(proxy.lines())
    with RawSocksClient(proxy.port) as client:
        reply = client.socks4_connect("0.0.0.1", destinations.echo_port,
                                      user_id=b"user\x00localhost")
        assert reply == b"\x00\x5b" + bytes(6)
    assert proxy.wait_for_line(
        "CSocksClient::SetupOutboundDetails, Failed to connect to destination, "
        "client:127.0.0.1, remote host:0.0.0.1:%d" % destinations.echo_port, start=start)


@both_event_modes
@pytest.mark.parametrize("listen", ["127.0.0.1", ""], ids=["loopback", "wildcard"])
@pytest.mark.parametrize("version,host,shown", [
    (5, "127.0.0.1", "127.0.0.1"),
    (5, "127.0.0.5", "127.0.0.5"),
    (5, "::1", "0000:0000:0000:0000:0000:0000:0000:0001"),
    (5, "localhost", "localhost"),
    (4, "127.0.0.1", "127.0.0.1"),
])
def test_a_connect_to_the_server_itself_is_refused(varnel, listen, version, host, shown):
    proxy = varnel(ListenBindAddress=listen)
    start = len(proxy.lines())
    with RawSocksClient(proxy.port) as client:
        if version == 5:
            assert client.socks5_greet() == b"\x05\x00"
            assert client.socks5_connect(host, proxy.port)[:2] == b"\x05\x02"
        else:
            assert client.socks4_connect(host, proxy.port) == b"\x00\x5b" + bytes(6)
        assert client.closed_by_proxy()
    assert proxy.wait_for_line(
        "CSocksClient::SetupOutboundDetails, Refusing a connection to the server itself, "
        "client:127.0.0.1, remote host:%s:%d" % (shown, proxy.port), start=start)
    assert proxy.lines()[start:].count("Accepting client connection from 127.0.0.1") == 1


@both_event_modes
def test_one_client_cannot_take_the_pool_through_the_server_itself(varnel, destinations):
    proxy = varnel(ThreadPoolSize=2)
    greeting, to_itself = b"\x05\x01\x00", socks5_request("127.0.0.1", proxy.port)
    with RawSocksClient(proxy.port) as client:
        # Bytes sent early are forwarded: each granted CONNECT would take one more worker.
        client.send((greeting + to_itself) * 2 +
                    greeting + socks5_request("127.0.0.1", destinations.echo_port))
        assert client.receive(2 + 10)[2:4] == b"\x05\x02"
        assert client.closed_by_proxy()
        assert pysocks_echo(pysocks(socks.SOCKS5, proxy.port), "127.0.0.1",
                            destinations.echo_port)


@pytest.mark.parametrize("command", [0, 2, 3, 9], ids=["zero", "bind", "three", "nine"])
def test_socks4_commands_other_than_connect_are_refused(proxy, destinations, command):
    start = len(proxy.lines())
    with RawSocksClient(proxy.port) as client:
        reply = client.socks4_connect("127.0.0.1", destinations.echo_port, command=command)
        assert reply == b"\x00\x5b" + bytes(6)
        assert client.closed_by_proxy()
    assert proxy.wait_for_line(
        "CSocksClient::HandleClient, Socks 4 command %d is not supported, client:127.0.0.1"
        % command, start=start)
    assert not any(line.startswith("Begining ") for line in proxy.lines()[start:])


@both_event_modes
@pytest.mark.parametrize("sent", [b"\x05\x01\x02", b"\x05\x01\x02\x01\x05al",
                                  b"\x05\x01\x00", b"\x05\x01\x00\x05\x01\x00\x01\x7f"],
                         ids=["before-login", "in-login", "before-request", "in-request"])
def test_a_close_in_the_negotiation_frees_the_only_worker(varnel, destinations, sent):
    proxy = varnel(ThreadPoolSize=1, ReadTimeout=600000)
    with RawSocksClient(proxy.port) as client:
        client.send(sent)
        assert len(client.receive(2)) == 2
    # With the worker held for the read time-out this client would wait in the queue.
    assert pysocks_echo(pysocks(socks.SOCKS5, proxy.port), "127.0.0.1", destinations.echo_port)


@both_event_modes
@pytest.mark.parametrize("switched_off", [4, 5])
def test_protocol_version_switched_off(varnel, destinations, switched_off):
    proxy = varnel(**{"Socks%d" % switched_off: 0})
    start = len(proxy.lines())
    with RawSocksClient(proxy.port) as client:
        if switched_off == 4:
            client.send(b"\x04\x01" + destinations.echo_port.to_bytes(2, "big") +
                        socket.inet_aton("127.0.0.1") + b"\x00")
        else:
            client.send(b"\x05\x01\x00")
        assert client.closed_by_proxy()
        assert client.receive(1) == b""  # no reply at all
    assert proxy.wait_for_line(
        "CSocksClient::%s, Dropping client connection as we are not configured to support "
        "Socks %d protocol, client:127.0.0.1"
        % ("HandleClient" if switched_off == 4 else "DoSocks5Negotiation", switched_off),
        start=start)
    still_on = socks.SOCKS5 if switched_off == 4 else socks.SOCKS4
    assert pysocks_echo(pysocks(still_on, proxy.port), "127.0.0.1", destinations.echo_port)


# --- console lines ---------------------------------------------------------------------------

@both_event_modes
@pytest.mark.parametrize("version,host,shown", [
    (5, "127.0.0.1", "127.0.0.1"),
    (5, "localhost", "localhost"),
    (5, "::1", "0000:0000:0000:0000:0000:0000:0000:0001"),
    (4, "127.0.0.1", "127.0.0.1"),
])
def test_console_lines_of_a_relayed_connection(varnel, destinations, version, host, shown):
    proxy = varnel()
    start = len(proxy.lines())
    port = destinations.echo_port
    if version == 5:
        client = open_socks5_relay(proxy.port, host, port)
    else:
        client = RawSocksClient(proxy.port)
        assert client.socks4_connect(host, port)[:2] == b"\x00\x5a"
    with client:
        client_port = client.local_port()
        assert echo_through(client.sock, b"x" * 3000) == b"x" * 3000
    relay = "SOCKS%d: 127.0.0.1:%d - %s:%d" % (version, client_port, shown, port)
    assert proxy.wait_for_line("Ending " + relay, start=start)
    assert proxy.lines()[start:] == ["Accepting client connection from 127.0.0.1",
                                     "Begining " + relay, "Ending " + relay]


@both_event_modes
def test_console_lines_of_an_ipv6_client(varnel, destinations):
    proxy = varnel(ListenBindAddress="::1")
    start = len(proxy.lines())
    with socket.create_connection(("::1", proxy.port), timeout=IO_TIMEOUT) as s:
        s.sendall(b"\x05\x01\x00")
        assert s.recv(2) == b"\x05\x00"
        s.sendall(socks5_request("127.0.0.1", destinations.echo_port))
        assert s.recv(10)[:2] == b"\x05\x00"
        assert echo_through(s, b"over IPv6") == b"over IPv6"
        client_port = s.getsockname()[1]
    client = "0000.0000.0000.0000.0000.0000.0000.0001"
    relay = "SOCKS5: %s:%d - 127.0.0.1:%d" % (client, client_port, destinations.echo_port)
    assert proxy.wait_for_line("Ending " + relay, start=start)
    assert proxy.lines()[start:] == ["Accepting client connection from " + client,
                                     "Begining " + relay, "Ending " + relay]


@both_event_modes
def test_refused_socks4_client_gets_only_the_accepting_line(varnel):
    proxy = varnel()
    start = len(proxy.lines())
    closed_port = free_port()
    with RawSocksClient(proxy.port) as client:
        assert client.socks4_connect("127.0.0.1", closed_port)[:2] == b"\x00\x5b"
    message = ("CSocksClient::SetupOutboundDetails, Failed to connect to destination, "
               "client:127.0.0.1, remote host:127.0.0.1:%d" % closed_port)
    assert proxy.wait_for_line(message, start=start)
    lines = proxy.lines()[start:]
    assert lines[0] == "Accepting client connection from 127.0.0.1"
    assert not any(re.match("(Begining|Ending) ", line) for line in lines)


# --- descriptors ---------------------------------------------------------------------------

def pipe_descriptors(pid):
    directory = "/proc/%d/fd" % pid
    targets = []
    for name in os.listdir(directory):
        try:
            targets.append(os.readlink(os.path.join(directory, name)))
        except FileNotFoundError:
            pass  # closed while listed
    return sum(1 for target in targets if target.startswith("pipe:"))


# Windows has no splice pipes, and its program no descriptors in /proc. The pipes of a
# worker: the event threads keep theirs in a pool of their own.
@linux_only
def test_splice_pipes_are_made_by_the_first_relay_that_needs_them(varnel, destinations):
    proxy = varnel(ThreadPoolSize=16, RelayBufferSize=65536)
    # At rest only the standard output to this test is a pipe.
    assert pipe_descriptors(proxy.proc.pid) == 1
    with open_socks5_relay(proxy.port, "127.0.0.1", destinations.echo_port) as client:
        assert echo_through(client.sock, b"spliced") == b"spliced"
        # One worker has made its two pipes, of two descriptors each.
        assert pipe_descriptors(proxy.proc.pid) == 1 + 4
