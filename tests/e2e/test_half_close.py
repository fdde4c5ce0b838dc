"""Clients that send their request and then shut down their sending side (ncat, OpenBSD nc
with -N, socat, git through a proxy command) against a destination that answers only once
it has read the end of the request: with HalfClose=1 the answer comes back whole, with
HalfClose=0 the client's half-close ends the relay as before and nothing comes back. Both
queues, both relay paths, both modes."""

import os
import re
import signal
import socket
import socketserver
import subprocess
import threading
import time

import pytest

from e2e_support import (IO_TIMEOUT, _ThreadedServer, both_event_modes, closed_by_peer,
                         free_port, open_socks5_relay, random_bytes, receive_exactly)

pytestmark = both_event_modes

PAYLOAD = random_bytes(256 * 1024, seed=11)


class _AnswerAtEndHandler(socketserver.BaseRequestHandler):
    """Reads until the end of the stream, then sends back every byte and closes."""

    def handle(self):
        self.request.settimeout(IO_TIMEOUT)
        data = bytearray()
        try:
            while True:
                chunk = self.request.recv(65536)
                if not chunk:
                    break
                data += chunk
            self.request.sendall(bytes(data))
        except OSError:
            return


@pytest.fixture(scope="module")
def answer_port():
    server = _ThreadedServer(("127.0.0.1", 0), _AnswerAtEndHandler)
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1},
                     daemon=True).start()
    yield server.server_address[1]
    server.shutdown()
    server.server_close()


# (queue, relay buffer size): the copy path at 1024, the splice path above it.
SERVERS = [(0, 1024), (1, 65536), (1, 1024), (0, 65536)]


@pytest.fixture(scope="module", params=SERVERS,
                ids=["directed-copy", "iocp-splice", "iocp-copy", "directed-splice"])
def proxies(request, varnel_module, event_threads):
    """{HalfClose value: server}, on the same queue, relay path and mode."""
    queue, size = request.param
    return {half_close: varnel_module(UseIOCPQueue=queue, RelayBufferSize=size,
                                      HalfClose=half_close, EventThreads=event_threads)
            for half_close in (0, 1)}


def run_client(args, data):
    return subprocess.run(args, input=data, capture_output=True, timeout=IO_TIMEOUT + 10)


def ncat(proxy_port, port):
    return ["ncat", "-w", "10", "--proxy", "127.0.0.1:%d" % proxy_port, "--proxy-type",
            "socks5", "127.0.0.1", str(port)]


def openbsd_nc(proxy_port, port, version):
    return ["nc.openbsd", "-N", "-w", "10", "-X", version, "-x", "127.0.0.1:%d" % proxy_port,
            "127.0.0.1", str(port)]


def socat(proxy_port, port):
    return ["socat", "-t", "10", "-",
            "SOCKS4:127.0.0.1:127.0.0.1:%d,socksport=%d" % (port, proxy_port)]


CLIENTS = {
    "ncat": ncat,
    "nc-socks5": lambda proxy_port, port: openbsd_nc(proxy_port, port, "5"),
    "nc-socks4": lambda proxy_port, port: openbsd_nc(proxy_port, port, "4"),
    "socat-socks4": socat,
}


@pytest.mark.parametrize("client", sorted(CLIENTS))
def test_answer_after_the_clients_half_close(proxies, answer_port, client):
    result = run_client(CLIENTS[client](proxies[1].port, answer_port), PAYLOAD)
    assert result.stdout == PAYLOAD, (len(result.stdout), result.stderr)


@pytest.mark.parametrize("client", sorted(CLIENTS))
def test_without_half_close_the_clients_half_close_ends_the_relay(proxies, answer_port,
                                                                   client):
    result = run_client(CLIENTS[client](proxies[0].port, answer_port), PAYLOAD)
    assert result.stdout == b"", result.stderr


# --- git over its own protocol, through core.gitProxy --------------------------------------

def git(*args, cwd=None, env=None):
    return subprocess.run(["git", *args], cwd=cwd, env=env, capture_output=True,
                          timeout=IO_TIMEOUT + 30)


@pytest.fixture(scope="module")
def git_env(tmp_path_factory):
    home = tmp_path_factory.mktemp("git-home")
    env = dict(os.environ, HOME=str(home), GIT_CONFIG_NOSYSTEM="1",
               GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.invalid",
               GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@example.invalid")
    return env


@pytest.fixture(scope="module")
def git_daemon(tmp_path_factory, git_env):
    """A bare repository of a few commits and 2 MiB of content, served by git daemon on a
    loopback port; yields (port, head commit)."""
    base = tmp_path_factory.mktemp("git-base")
    work = base / "work"
    work.mkdir()
    assert git("init", "-q", "-b", "main", cwd=work, env=git_env).returncode == 0
    for i in range(3):
        (work / ("file%d.bin" % i)).write_bytes(random_bytes(700 * 1024, seed=20 + i))
        git("add", ".", cwd=work, env=git_env)
        assert git("commit", "-q", "-m", "commit %d" % i, cwd=work, env=git_env).returncode == 0
    head = git("rev-parse", "HEAD", cwd=work, env=git_env).stdout.strip()
    assert git("clone", "-q", "--bare", str(work), str(base / "repo.git"),
               env=git_env).returncode == 0
    port = free_port()
    daemon = subprocess.Popen(
        ["git", "daemon", "--reuseaddr", "--export-all", "--base-path=%s" % base,
         "--listen=127.0.0.1", "--port=%d" % port, str(base)],
        env=git_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        start_new_session=True)
    deadline = time.monotonic() + IO_TIMEOUT
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.1)
    yield port, head
    # git runs its daemon as a child of its own: end the whole group.
    os.killpg(daemon.pid, signal.SIGTERM)
    daemon.wait(timeout=IO_TIMEOUT)


def clone_through(proxy_port, git_daemon, git_env, directory):
    port, _ = git_daemon
    script = directory / "git-proxy.sh"
    script.write_text('#!/bin/sh\nexec ncat --proxy 127.0.0.1:%d --proxy-type socks5 "$1" "$2"\n'
                      % proxy_port)
    script.chmod(0o755)
    target = directory / "clone"
    result = git("-c", "core.gitProxy=%s" % script, "clone", "-q",
                 "git://127.0.0.1:%d/repo.git" % port, str(target), env=git_env)
    return result, target


def test_git_clone_through_the_proxy_with_half_close(proxies, git_daemon, git_env, tmp_path):
    result, target = clone_through(proxies[1].port, git_daemon, git_env, tmp_path)
    assert result.returncode == 0, result.stderr
    assert git("rev-parse", "HEAD", cwd=target, env=git_env).stdout.strip() == git_daemon[1]
    assert git("fsck", "--full", cwd=target, env=git_env).returncode == 0
    for i in range(3):
        assert (target / ("file%d.bin" % i)).read_bytes() == random_bytes(700 * 1024,
                                                                          seed=20 + i)


def test_git_clone_fails_without_half_close(proxies, git_daemon, git_env, tmp_path):
    result, _ = clone_through(proxies[0].port, git_daemon, git_env, tmp_path)
    assert result.returncode != 0


# --- the idle time-out -----------------------------------------------------------------------

def test_idle_timeout_ends_a_half_closed_relay_whose_destination_never_closes(varnel):
    proxy = varnel(HalfClose=1, IdleTimeout=1000)
    silent = socket.create_server(("127.0.0.1", 0))
    silent.settimeout(IO_TIMEOUT)
    try:
        client = open_socks5_relay(proxy.port, "127.0.0.1", silent.getsockname()[1])
        destination, _ = silent.accept()
        with client, destination:
            client.send(b"request")
            client.sock.shutdown(socket.SHUT_WR)
            assert receive_exactly(destination, 7) == b"request"
            assert closed_by_peer(destination)  # the end of the request, passed on
            started = time.monotonic()
            assert client.closed_by_proxy()     # the idle time-out, since nobody closes
            assert time.monotonic() - started >= 0.5
            ending = re.compile(r"^Ending SOCKS5: 127\.0\.0\.1:%d - 127\.0\.0\.1:%d$"
                                % (client.local_port(), silent.getsockname()[1]))
            assert proxy.wait_for_line(ending) is not None, proxy.lines()
    finally:
        silent.close()


# --- the half-close time-out -----------------------------------------------------------------

def _half_closed_relay(proxy, silent):
    """A granted relay to silent's first client: (client, destination)."""
    client = open_socks5_relay(proxy.port, "127.0.0.1", silent.getsockname()[1])
    destination, _ = silent.accept()
    return client, destination


def _keep_sending(sock, until):
    """Sends a byte every 100 ms until the event is set or the peer is gone."""
    while not until.wait(0.1):
        try:
            sock.send(b".")
        except OSError:
            return


# Who shuts down its sending side first; the other keeps sending and never closes.
@pytest.mark.parametrize("first", ["client", "destination"])
def test_half_close_timeout_ends_a_relay_whose_other_side_never_closes(varnel, first):
    proxy = varnel(HalfClose=1, HalfCloseTimeout=1000)
    silent = socket.create_server(("127.0.0.1", 0))
    silent.settimeout(IO_TIMEOUT)
    done = threading.Event()
    try:
        client, destination = _half_closed_relay(proxy, silent)
        with client, destination:
            closer, other = ((client.sock, destination) if first == "client"
                             else (destination, client.sock))
            closer.shutdown(socket.SHUT_WR)
            assert closed_by_peer(other)  # the end of the stream, passed on
            started = time.monotonic()
            sender = threading.Thread(target=_keep_sending, args=(other, done), daemon=True)
            sender.start()
            # Traffic the other way keeps no half-closed relay beyond the time-out.
            closer.settimeout(IO_TIMEOUT)
            received = b""
            try:
                while chunk := closer.recv(4096):
                    received += chunk
            except ConnectionError:
                pass
            assert time.monotonic() - started >= 0.9
            assert received and set(received) == {ord(".")}
            assert proxy.wait_for_line(re.compile(r"^Ending SOCKS5: ")) is not None, proxy.lines()
    finally:
        done.set()
        silent.close()


def test_a_close_within_the_half_close_timeout_keeps_the_whole_answer(varnel, answer_port):
    proxy = varnel(HalfClose=1, HalfCloseTimeout=5000)
    result = run_client(ncat(proxy.port, answer_port), PAYLOAD)
    assert result.stdout == PAYLOAD, (len(result.stdout), result.stderr)
