"""A name server of the tests' own on 127.0.0.53:53 and a mount namespace whose
/etc/resolv.conf names it, so that the system's resolver (the workers', Wine's) and the
event threads' ask it and nothing else. It answers A and AAAA for the names it is given,
with their TTL, says NXDOMAIN for any other, never answers a name under SILENT_DOMAIN, and
counts the questions for each name."""

import collections
import ctypes
import os
import socket
import struct
import tempfile
import threading

ADDRESS = "127.0.0.53"
SILENT_DOMAIN = "silent.test"
# The system's resolver gives a query this long and asks once: longer than any negotiation
# time-out of the tests, so that the deadline is what ends a silent lookup.
RESOLVER_TIMEOUT_S = 30

_CLONE_NEWNS = 0x00020000
_MS_REC = 0x4000
_MS_PRIVATE = 1 << 18
_MS_BIND = 4096


def own_resolv_conf():
    """Moves this process (and all it starts from now on) into a mount namespace of its own
    whose /etc/resolv.conf names the test's server alone."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mount.argtypes = [ctypes.c_char_p] * 3 + [ctypes.c_ulong, ctypes.c_void_p]

    def check(result):
        if result != 0:
            raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))

    check(libc.unshare(_CLONE_NEWNS))
    check(libc.mount(b"none", b"/", None, _MS_REC | _MS_PRIVATE, None))
    conf = tempfile.NamedTemporaryFile("w", prefix="resolv-", suffix=".conf", delete=False)
    conf.write("nameserver %s\noptions timeout:%d attempts:1\n" % (ADDRESS, RESOLVER_TIMEOUT_S))
    conf.close()
    os.chmod(conf.name, 0o644)
    check(libc.mount(conf.name.encode(), b"/etc/resolv.conf", None, _MS_BIND, None))


class NameServer:
    """names: {name: (ipv4 list, ipv6 list, ttl)}."""

    def __init__(self, names):
        self.names = {name.lower(): value for name, value in names.items()}
        self._questions = collections.Counter()
        self._lock = threading.Lock()
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._sock.bind((ADDRESS, 53))
        self._sock.settimeout(0.1)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def questions(self, name):
        with self._lock:
            return self._questions[name.lower()]

    def close(self):
        self._stop.set()
        self._thread.join()
        self._sock.close()

    def _serve(self):
        while not self._stop.is_set():
            try:
                query, source = self._sock.recvfrom(4096)
            except socket.timeout:
                continue
            reply = self._answer(query)
            if reply is not None:
                self._sock.sendto(reply, source)

    def _answer(self, query):
        labels, at = [], 12
        while at < len(query) and query[at] != 0:
            size = query[at]
            labels.append(query[at + 1:at + 1 + size].decode("ascii", "replace").lower())
            at += 1 + size
        if at + 5 > len(query):
            return None
        name = ".".join(labels)
        qtype = struct.unpack("!H", query[at + 1:at + 3])[0]
        with self._lock:
            self._questions[name] += 1
        if name == SILENT_DOMAIN or name.endswith("." + SILENT_DOMAIN):
            return None
        question = query[12:at + 5]
        ident = query[:2]
        known = self.names.get(name)
        if known is None:
            return ident + struct.pack("!HHHHH", 0x8183, 1, 0, 0, 0) + question
        ipv4, ipv6, ttl = known
        family, addresses = ((socket.AF_INET6, ipv6) if qtype == 28 else
                             (socket.AF_INET, ipv4) if qtype == 1 else (None, []))
        records = b"".join(struct.pack("!HHHIH", 0xC00C, qtype, 1, ttl,
                                       16 if family == socket.AF_INET6 else 4)
                           + socket.inet_pton(family, address) for address in addresses)
        return (ident + struct.pack("!HHHHH", 0x8180, 1, len(addresses), 0, 0) + question
                + records)
