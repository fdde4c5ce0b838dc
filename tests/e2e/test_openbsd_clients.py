"""OpenBSD nc and an SSH login through it: clients that follow RFC 1928 to the letter and
refuse a host name in the success reply. Both modes."""

import os
import re
import socket
import subprocess
import time

import pytest

from e2e_support import HTTP_BODY, IO_TIMEOUT, RawSocksClient, both_event_modes, free_port

HTTP_GET = b"GET / HTTP/1.0\r\nHost: destination\r\n\r\n"
SSHD = "/usr/sbin/sshd"

pytestmark = both_event_modes


@pytest.fixture(scope="module", params=[0, 1], ids=["directed", "iocp"])
def proxy(request, varnel_module, event_threads):
    return varnel_module(UseIOCPQueue=request.param, EventThreads=event_threads)


def nc(proxy_port, version, host, port, data=HTTP_GET):
    args = ["nc", "-X", str(version), "-x", "127.0.0.1:%d" % proxy_port, "-w", "10", host,
            str(port)]
    return subprocess.run(args, input=data, capture_output=True, timeout=IO_TIMEOUT + 10)


@pytest.mark.parametrize("version,host", [
    (5, "localhost"),   # sent as a name, resolved by the proxy
    (5, "127.0.0.1"),
    (5, "::1"),
    (4, "127.0.0.1"),
])
def test_nc_fetches_through_the_proxy(proxy, destinations, version, host):
    result = nc(proxy.port, version, host, destinations.http_port)
    assert result.returncode == 0, result.stderr
    assert result.stdout.endswith(HTTP_BODY)


@pytest.mark.parametrize("name,atyp,size", [("localhost", 1, 4), ("127.0.0.1", 1, 4),
                                            ("::1", 4, 16)])
def test_the_success_reply_to_a_name_carries_the_bound_address(proxy, destinations, name,
                                                               atyp, size):
    with RawSocksClient(proxy.port) as client:
        assert client.socks5_greet() == b"\x05\x00"
        encoded = name.encode()
        client.send(b"\x05\x01\x00\x03" + bytes([len(encoded)]) + encoded +
                    destinations.echo_port.to_bytes(2, "big"))
        reply = client.receive(4 + size + 2)
        assert reply[:4] == bytes([5, 0, 0, atyp])
        family = socket.AF_INET if atyp == 1 else socket.AF_INET6
        bound = socket.inet_ntop(family, reply[4:4 + size])
        assert bound in ("127.0.0.1", "::1")
        assert int.from_bytes(reply[-2:], "big") != 0
        client.send(b"echo")
        assert client.receive(4) == b"echo"


# --- an SSH login through nc -X 5 ------------------------------------------------------------

def _wait_for_banner(port, deadline):
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                if s.recv(4).startswith(b"SSH-"):
                    return True
        except OSError:
            time.sleep(0.1)
    return False


class Sshd:
    """A throwaway sshd on loopback: its own host key, one authorized client key, root's
    login (the tests run as root), nothing from the machine's own SSH configuration."""

    def __init__(self, directory):
        self.directory = directory
        self.host_key = os.path.join(directory, "host_key")
        self.client_key = os.path.join(directory, "client_key")
        for key in (self.host_key, self.client_key):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key],
                           check=True, capture_output=True, timeout=30)
        os.replace(self.client_key + ".pub", os.path.join(directory, "authorized_keys"))
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)  # sshd's privilege separation
        self.proc = None
        for _ in range(5):
            self.port = free_port()
            if self._start():
                break
        assert self.proc is not None and self.proc.poll() is None, self._log()

    def _start(self):
        config = os.path.join(self.directory, "sshd_config")
        with open(config, "w") as f:
            f.write("Port %d\nListenAddress 127.0.0.1\nListenAddress ::1\n"
                    "HostKey %s\nAuthorizedKeysFile %s/authorized_keys\nPidFile none\n"
                    "UsePAM no\nStrictModes no\nPermitRootLogin prohibit-password\n"
                    "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                    % (self.port, self.host_key, self.directory))
        self._log_file = open(os.path.join(self.directory, "sshd.log"), "wb")
        self.proc = subprocess.Popen([SSHD, "-D", "-e", "-f", config],
                                     stdin=subprocess.DEVNULL, stdout=self._log_file,
                                     stderr=subprocess.STDOUT)
        if _wait_for_banner(self.port, time.monotonic() + 20):
            return True
        self.stop()
        return False

    def _log(self):
        with open(os.path.join(self.directory, "sshd.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def known_hosts(self):
        """The host key, for the names a client may give it."""
        with open(self.host_key + ".pub") as f:
            key = " ".join(f.read().split()[:2])
        path = os.path.join(self.directory, "known_hosts")
        with open(path, "w") as f:
            f.write("[localhost]:%d %s\n" % (self.port, key))
        return path

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=30)
        self._log_file.close()


@pytest.fixture(scope="module")
def sshd(tmp_path_factory):
    server = Sshd(str(tmp_path_factory.mktemp("sshd")))
    yield server
    server.stop()


def test_ssh_logs_in_through_nc(proxy, sshd):
    start = len(proxy.lines())
    result = subprocess.run(
        ["ssh", "-F", "/dev/null", "-p", str(sshd.port), "-i", sshd.client_key,
         "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes",
         "-o", "UserKnownHostsFile=" + sshd.known_hosts(), "-o", "GlobalKnownHostsFile=/dev/null",
         "-o", "ConnectTimeout=20",
         "-o", "ProxyCommand=nc -X 5 -x 127.0.0.1:%d %%h %%p" % proxy.port,
         "root@localhost", "echo", "logged in through the proxy"],
        stdin=subprocess.DEVNULL, capture_output=True, timeout=IO_TIMEOUT + 30)
    assert result.returncode == 0, result.stderr
    assert result.stdout == b"logged in through the proxy\n"
    assert proxy.wait_for_line(
        re.compile(r"^Begining SOCKS5: 127\.0\.0\.1:\d+ - localhost:%d$" % sshd.port), start=start)
