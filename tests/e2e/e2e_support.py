"""The proxy executable as a child process, loopback destinations, and raw SOCKS clients.

Everything here talks to 127.0.0.1 or ::1 only, and every wait is bounded.
"""

import http.server
import os
import queue
import random
import re
import resource
import signal
import socket
import socketserver
import struct
import subprocess
import threading
import time

import pytest

EXE = os.environ.get("VARNEL_EXE",
                     os.path.join(os.path.dirname(__file__), "../../build/varnelsocks"))
# Set when EXE is the Windows build: the loader and server of Wine that run it.
WINE = os.environ.get("VARNEL_WINE")
WINESERVER = os.environ.get("VARNEL_WINESERVER")

linux_only = pytest.mark.skipif(WINE is not None, reason="Linux build only")
windows_only = pytest.mark.skipif(WINE is None, reason="Windows build only")
# Runs a test once a mode, with EventThreads=0 and with EventThreads=2 (see conftest.py's
# event_threads): for what the event threads change, negotiation, relay, time-outs, stop.
both_event_modes = pytest.mark.usefixtures("event_threads")


def program_path(path):
    """A path as the program is given it and prints it: under Wine an absolute path is
    written the Windows way (Wine's drive Z: is the root), since there a leading "/"
    starts a switch."""
    if WINE is None or not path.startswith("/"):
        return path
    return "Z:" + path.replace("/", "\\")


def output_line(raw):
    """One line of the program's output without its end: a Windows program's text output
    ends its lines with CR LF."""
    line = raw.decode("utf-8", "replace").removesuffix("\n")
    return line if WINE is None else line.removesuffix("\r")


def program_command(exe, *args):
    """The command that runs exe with args, directly or under Wine."""
    command = [exe, *map(program_path, args)]
    return command if WINE is None else [WINE, *command]

START_TIMEOUT = 30.0
STOP_TIMEOUT = 30.0
IO_TIMEOUT = 30.0

HTTP_BODY = b"hello from the destination\n"

RECEIVED = "Received request to shut down the Socks Server"
SHUT_DOWN = "Socks server has shut down..."


def free_port():
    """A port that no socket of either family holds on any address just now, so that a
    listener on "::" gets it as surely as one on 127.0.0.1."""
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            s.bind(("::", 0))
            return s.getsockname()[1]
    except OSError:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            return s.getsockname()[1]


def receive_exactly(sock, size, timeout=IO_TIMEOUT):
    """Reads size bytes; returns fewer only if the peer closed or the time ran out."""
    deadline = time.monotonic() + timeout
    data = bytearray()
    while len(data) < size:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            break
        sock.settimeout(remaining)
        try:
            chunk = sock.recv(min(65536, size - len(data)))
        except (socket.timeout, ConnectionError):
            break
        if not chunk:
            break
        data += chunk
    return bytes(data)


def closed_by_peer(sock, timeout=IO_TIMEOUT):
    """True when the peer closes (or resets) the connection within the time-out."""
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except ConnectionError:
        return True
    except socket.timeout:
        return False


# --- destinations ---------------------------------------------------------------------------

class _EchoHandler(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.settimeout(120.0)
        try:
            while True:
                data = self.request.recv(65536)
                if not data:
                    return
                self.request.sendall(data)
        except OSError:
            return


class _ThreadedServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 1024

    def handle_error(self, request, client_address):
        pass  # a client that went away early is no news here


class _ThreadedServer6(_ThreadedServer):
    address_family = socket.AF_INET6


class _HttpHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(HTTP_BODY)))
        self.end_headers()
        self.wfile.write(HTTP_BODY)

    def log_message(self, *args):
        pass


class Destinations:
    """An echo server and an HTTP server, each on 127.0.0.1 and on ::1 with the same port
    (so that "localhost" reaches them whichever address it resolves to), in threads."""

    def __init__(self):
        self._servers = []
        self.echo_port = self._serve_both(_EchoHandler)
        self.http_port = self._serve_both(_HttpHandler)

    def _serve_both(self, handler):
        for _ in range(50):
            ipv4 = _ThreadedServer(("127.0.0.1", 0), handler)
            port = ipv4.server_address[1]
            try:
                ipv6 = _ThreadedServer6(("::1", port), handler)
            except OSError:
                ipv4.server_close()
                continue
            for server in (ipv4, ipv6):
                threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1},
                                 daemon=True).start()
                self._servers.append(server)
            return port
        raise AssertionError("no port free on both 127.0.0.1 and ::1")

    def close(self):
        for server in self._servers:
            server.shutdown()
            server.server_close()


# --- the proxy process ----------------------------------------------------------------------

def ini_values(path):
    """The keys of section [General] of an INI file as the program reads them: names in
    lower case (they match without regard to case), blanks around names and values trimmed,
    comment lines skipped, the first occurrence of a key winning."""
    values = {}
    section = None
    with open(path, encoding="utf-8", errors="replace") as f:
        for raw in f:
            line = raw.strip()
            if not line or line[0] in ";#":
                continue
            if line.startswith("[") and "]" in line:
                section = line[1:line.index("]")].strip().lower()
                continue
            key, equals, value = line.partition("=")
            if equals and section == "general":
                values.setdefault(key.strip().lower(), value.strip())
    return values


def report_last_line(ini_path):
    """The last line of the configuration report that the program prints for this INI
    file: the masked password when the user name / password method is on (its default),
    else the anonymous method's line."""
    values = ini_values(ini_path)
    if int(values.get("usernamepasswordauthentication", "1")) != 0:
        return "Valid password is: " + "*" * len(values.get("password", ""))
    return "Supporting anonymous authentication"


def _limit_descriptors(limit):
    """What the child runs before the executable: lowers its descriptor limit, if one is
    given, so that the test process keeps its own."""
    if limit is None:
        return None
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))


def sanitizer_report(text):
    """The first line of a sanitizer's report in a process's error output, or None."""
    return next((line for line in text.splitlines() if "Sanitizer" in line), None)


DEFAULT_SETTINGS = {
    "ListenBindAddress": "127.0.0.1",
    "ThreadPoolSize": 8,
    "ReadTimeout": 5000,
    "WriteTimeout": 5000,
}


class VarnelProcess:
    """The executable with an INI file of its own; its stdout collected line by line.

    With ini_path, that file is served as it stands (another program too, with exe), and
    settings only say the port and listen address it holds."""

    def __init__(self, directory, settings, ini_path=None, exe=EXE, descriptor_limit=None):
        self.settings = dict(DEFAULT_SETTINGS)
        self.settings["Port"] = free_port()
        self.settings.update(settings)
        self.port = int(self.settings["Port"])
        self.ini_path = ini_path or os.path.join(directory, "varnel-%d.ini" % self.port)
        if ini_path is None:
            with open(self.ini_path, "w") as f:
                f.write("[General]\n")
                for key, value in self.settings.items():
                    f.write("%s=%s\n" % (key, value))
        self._stderr_path = os.path.join(directory, "varnel-%d.stderr" % self.port)
        self._stderr = open(self._stderr_path, "wb")
        self.proc = subprocess.Popen(program_command(exe, self.ini_path), cwd=directory,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=self._stderr,
                                     preexec_fn=_limit_descriptors(descriptor_limit))
        self._lines = []
        self._ended = False
        self._changed = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            with self._changed:
                self._lines.append(output_line(raw))
                self._changed.notify_all()
        with self._changed:
            self._ended = True
            self._changed.notify_all()

    def lines(self):
        with self._changed:
            return list(self._lines)

    def wait_for_line(self, wanted, timeout=IO_TIMEOUT, start=0):
        """The first line from index start on that equals wanted (or matches it, if a
        compiled pattern); None if it did not come within the time-out."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                for line in self._lines[start:]:
                    if (wanted.search(line) if isinstance(wanted, re.Pattern)
                            else line == wanted):
                        return line
                remaining = deadline - time.monotonic()
                if self._ended or remaining <= 0:
                    return None
                self._changed.wait(remaining)

    def wait_started(self):
        """Returns once the whole report is out: the server listens, its workers have
        started, and a stop request gets the orderly shutdown."""
        listening = "Listening for incoming connections on port %d" % self.port
        if (self.wait_for_line(listening, timeout=START_TIMEOUT) is None
                or self.wait_for_line(report_last_line(self.ini_path),
                                      timeout=START_TIMEOUT) is None):
            raise AssertionError("the server did not start: %r %r"
                                 % (self.lines(), self.error_text()))

    def cpu_seconds(self):
        """User and system time the process has used so far."""
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def alive(self):
        return self.proc.poll() is None

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)

    def wait_exit(self, timeout=STOP_TIMEOUT):
        """The exit status, or None if the process is still running after the time-out."""
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        self._reader.join(timeout=STOP_TIMEOUT)
        return status

    def error_text(self):
        with open(self._stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=STOP_TIMEOUT)
        self._stderr.close()


# --- raw SOCKS clients ----------------------------------------------------------------------

def socks4_request(port, address, user_id=b"", command=1):
    return (struct.pack("!BBH", 4, command, port) + socket.inet_aton(address) + user_id +
            b"\x00")


def socks5_request(host, port, command=1):
    """A SOCKS 5 request for an IPv4 or IPv6 literal or a domain name."""
    for family, atyp in ((socket.AF_INET, 1), (socket.AF_INET6, 4)):
        try:
            packed = socket.inet_pton(family, host)
        except OSError:
            continue
        return bytes([5, command, 0, atyp]) + packed + struct.pack("!H", port)
    name = host.encode()
    return bytes([5, command, 0, 3, len(name)]) + name + struct.pack("!H", port)


def socks5_reply_size(head):
    """Size of a whole SOCKS 5 reply given its first five bytes."""
    atyp = head[3]
    if atyp == 1:
        return 10
    if atyp == 4:
        return 22
    return 7 + head[4]


class RawSocksClient:
    """A SOCKS client written out byte by byte, for exact replies; with source, from that
    loopback address (127.0.0.2, say), another client machine as the proxy sees it."""

    def __init__(self, proxy_port, timeout=IO_TIMEOUT, source=None, host="127.0.0.1"):
        self.sock = socket.create_connection((host, proxy_port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        self.timeout = timeout

    def local_port(self):
        return self.sock.getsockname()[1]

    def send(self, data):
        self.sock.sendall(data)

    def receive(self, size):
        return receive_exactly(self.sock, size, self.timeout)

    def socks5_greet(self, methods=(0,)):
        self.send(bytes([5, len(methods), *methods]))
        return self.receive(2)

    def socks5_authenticate(self, username, password):
        user, word = username.encode(), password.encode()
        self.send(bytes([1, len(user)]) + user + bytes([len(word)]) + word)
        return self.receive(2)

    def socks5_connect(self, host, port, command=1):
        """Sends the request; returns the whole reply (or what came before a close)."""
        self.send(socks5_request(host, port, command))
        return self.socks5_reply()

    def socks5_reply(self):
        """The next whole SOCKS 5 reply (or what came before a close): BIND sends two."""
        head = self.receive(5)
        if len(head) < 5:
            return head
        return head + self.receive(socks5_reply_size(head) - 5)

    def socks4_connect(self, address, port, user_id=b"", command=1):
        self.send(socks4_request(port, address, user_id, command))
        return self.receive(8)

    def closed_by_proxy(self, timeout=IO_TIMEOUT):
        return closed_by_peer(self.sock, timeout)

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *args):
        self.close()


def open_socks5_relay(proxy_port, host, port, timeout=IO_TIMEOUT, source=None):
    """A raw SOCKS 5 client whose CONNECT was granted."""
    client = RawSocksClient(proxy_port, timeout, source=source)
    if client.socks5_greet() != b"\x05\x00" or client.socks5_connect(host, port)[:2] != b"\x05\x00":
        client.close()
        raise AssertionError("the proxy did not grant the connection")
    return client


def echo_through(sock, payload, timeout=IO_TIMEOUT):
    """Sends payload while reading the echo on another thread; returns what came back."""
    errors = []

    def send():
        try:
            sock.sendall(payload)
        except OSError as e:
            errors.append(e)

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    echoed = receive_exactly(sock, len(payload), timeout)
    sender.join(timeout=timeout)
    return echoed if not errors else b""


def random_bytes(size, seed):
    return random.Random(seed).randbytes(size)
