"""UDP associate from the client's side, byte by byte, and UDP echoes on loopback.

Every wait is bounded; everything talks to 127.0.0.0/8 or ::1 only."""

import socket
import struct
import threading

from e2e_support import IO_TIMEOUT, receive_exactly

UDP_ASSOCIATE = 3
# The largest datagram the client side takes, header included.
MOST = 65535


def family_of(host):
    return socket.AF_INET6 if ":" in host else socket.AF_INET


def socks_address(host, port):
    """ATYP, DST.ADDR and DST.PORT for an IPv4 or IPv6 literal or a name."""
    for family, atyp in ((socket.AF_INET, 1), (socket.AF_INET6, 4)):
        try:
            packed = socket.inet_pton(family, host)
        except OSError:
            continue
        return bytes([atyp]) + packed + struct.pack("!H", port)
    name = host.encode()
    return bytes([3, len(name)]) + name + struct.pack("!H", port)


def udp_header(host, port, fragment=0):
    return bytes([0, 0, fragment]) + socks_address(host, port)


def parse_answer(datagram):
    """(host, port, data) of a datagram from the relay."""
    assert datagram[:3] == b"\x00\x00\x00", datagram[:4]
    atyp = datagram[3]
    size = {1: 4, 4: 16}[atyp]
    family = socket.AF_INET if atyp == 1 else socket.AF_INET6
    host = socket.inet_ntop(family, datagram[4:4 + size])
    port = struct.unpack("!H", datagram[4 + size:6 + size])[0]
    return host, port, datagram[6 + size:]


def reply_address(reply):
    """(host, port) that a SOCKS 5 reply with ATYP 1 or 4 names."""
    family = socket.AF_INET if reply[3] == 1 else socket.AF_INET6
    size = 4 if reply[3] == 1 else 16
    return (socket.inet_ntop(family, reply[4:4 + size]),
            struct.unpack("!H", reply[4 + size:6 + size])[0])


class UdpEcho:
    """Sends every datagram back to where it came from, on a thread; remembers the sources."""

    def __init__(self, host="127.0.0.1", port=0, dual_stack=False):
        self.sock = socket.socket(family_of(host), socket.SOCK_DGRAM)
        if dual_stack:
            self.sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        self.sock.bind((host, port))
        self.sock.settimeout(0.2)
        self.address = self.sock.getsockname()[:2]
        self.sources = []
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stopping.is_set():
            try:
                data, source = self.sock.recvfrom(MOST)
                self.sources.append(source[:2])
                self.sock.sendto(data, source)
            except socket.timeout:
                continue
            except OSError:
                return

    def close(self):
        self._stopping.set()
        self._thread.join(timeout=IO_TIMEOUT)
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *args):
        self.close()


class Association:
    """A SOCKS 5 client that asks for a UDP associate and sends datagrams through it."""

    def __init__(self, proxy_port, host="127.0.0.1", request=("0.0.0.0", 0), login=None,
                 udp_host=None, udp_port=0):
        """request: DST.ADDR and DST.PORT as (host, port), or as the bytes from ATYP on."""
        self.control = socket.create_connection((host, proxy_port), timeout=IO_TIMEOUT)
        self._local_port = self.control.getsockname()[1]
        self.udp = socket.socket(family_of(udp_host or host), socket.SOCK_DGRAM)
        self.udp.bind((udp_host or host, udp_port))
        self.udp.settimeout(IO_TIMEOUT)
        if login is None:
            self.control.sendall(b"\x05\x01\x00")
            assert receive_exactly(self.control, 2) == b"\x05\x00"
        else:
            user, password = (part.encode() for part in login)
            self.control.sendall(b"\x05\x01\x02")
            assert receive_exactly(self.control, 2) == b"\x05\x02"
            self.control.sendall(bytes([1, len(user)]) + user + bytes([len(password)]) + password)
            assert receive_exactly(self.control, 2) == b"\x01\x00"
        destination = request if isinstance(request, bytes) else socks_address(*request)
        self.control.sendall(bytes([5, UDP_ASSOCIATE, 0]) + destination)
        head = receive_exactly(self.control, 5)
        rest = {1: 5, 4: 17}.get(head[3], 2 + head[4]) if len(head) == 5 else 0
        self.reply = head + receive_exactly(self.control, rest)
        self.relay = reply_address(self.reply) if self.reply[1:2] == b"\x00" else None

    def local_port(self):
        return self._local_port

    def send_raw(self, datagram, sock=None):
        (sock or self.udp).sendto(datagram, self.relay)

    def send(self, host, port, data, sock=None):
        self.send_raw(udp_header(host, port) + data, sock)

    def receive(self, timeout=IO_TIMEOUT):
        """(host, port, data) of the next answer, or None when none came in time."""
        self.udp.settimeout(timeout)
        try:
            return parse_answer(self.udp.recv(MOST))
        except socket.timeout:
            return None

    def close(self):
        self.control.close()
        self.udp.close()

    def __enter__(self):
        return self

    def __exit__(self, *args):
        self.close()
