"""Start-up, the configuration report, the refusals and shutdown of the executable."""

import os
import queue
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import pytest

from e2e_support import (EXE, WINE, linux_only, output_line, program_command, program_path,
                         sanitizer_report)

START_TIMEOUT = 30.0
STOP_TIMEOUT = 30.0

STARTING = "Socks server is starting..."
RECEIVED = "Received request to shut down the Socks Server"
SHUT_DOWN = "Socks server has shut down..."
NO_VERSION = "Socks Server must be configured to support Socks 4 and / or Socks 5"
NO_METHOD = ("Socks Server must be configured to support Anonymous and / or "
             "UserName / Password Authentication")
START_FAILED = "Failed to start up the socks server"

DEFAULT_REPORT = [
    STARTING,
    "Listening for incoming connections on port 1080",
    "Read timeout: 3000 ms",
    "Write timeout: 3000 ms",
    "Thread pool size: 20",
    "Using Directed Thread pool queue",
    "Supporting Socks 4 clients",
    "Supporting Socks 5 clients",
    "Supporting anonymous authentication",
    "Supporting Username / Password authentication",
    "Valid user is: ",
    "Valid password is: ",
]


class Server:
    """The executable as a child process, its output read line by line."""

    def __init__(self, args, cwd=None, wrap=()):
        self.stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([*wrap, *program_command(*args)], cwd=cwd,
                                     stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=self.stderr)
        self.lines = []
        self._queue = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            self._queue.put(output_line(raw))
        self._queue.put(None)

    def _take(self, deadline):
        line = self._queue.get(timeout=max(0.0, deadline - time.monotonic()))
        if line is not None:
            self.lines.append(line)
        return line

    def read_lines(self, count, timeout=START_TIMEOUT):
        deadline = time.monotonic() + timeout
        while len(self.lines) < count:
            if self._take(deadline) is None:
                break
        return self.lines[:count]

    def finish(self, timeout=STOP_TIMEOUT):
        """Waits for the end of the process; returns its status."""
        deadline = time.monotonic() + timeout
        while self._take(deadline) is not None:
            pass
        return self.proc.wait(timeout=max(0.1, deadline - time.monotonic()))

    def error_text(self):
        self.stderr.seek(0)
        return self.stderr.read().decode("utf-8", "replace")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=STOP_TIMEOUT)


@pytest.fixture
def run():
    servers = []

    def start(args, **kwargs):
        server = Server(args, **kwargs)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.kill()
    reports = [sanitizer_report(server.error_text()) for server in servers]
    assert not any(reports), reports


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_ini(directory, text, name="test.ini"):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write("[General]\n" + text)
    return path


def serving(server, report_length):
    """The report, once it is out: the control handler is installed before it begins."""
    return server.read_lines(report_length)


def isolated_network():
    """A command prefix that runs the server in a network namespace of its own, if possible.
    Under Wine none: the Wine server makes the sockets, in the namespace of this test."""
    unshare = shutil.which("unshare")
    if WINE is not None:
        return ()
    if unshare and subprocess.run([unshare, "-n", "true"], capture_output=True).returncode == 0:
        return (unshare, "-n")
    return ()


def port_free(address, port):
    with socket.socket() as s:
        try:
            s.bind((address, port))
            return True
        except OSError:
            return False


def copy_exe(directory, name="varnelsocks"):
    path = os.path.join(directory, name + ".exe" if WINE is not None else name)
    shutil.copy2(EXE, path)
    return path


def test_report_for_the_default_configuration(run, tmp_path):
    # No INI file beside the executable: every default, so the wildcard
    # address on port 1080; kept off the real network when the system allows.
    wrap = isolated_network()
    if not wrap and not port_free("0.0.0.0", 1080):
        pytest.skip("port 1080 is in use")
    server = run([copy_exe(str(tmp_path))], wrap=wrap)
    assert server.read_lines(len(DEFAULT_REPORT)) == DEFAULT_REPORT, server.error_text()
    # Still serving after the report: it ends only when asked, and then in order.
    server.proc.send_signal(signal.SIGINT)
    assert server.finish() == 0, server.error_text()
    assert server.lines[len(DEFAULT_REPORT):] == [RECEIVED, SHUT_DOWN], server.lines


def test_shipped_example_ini_serves_on_loopback_1080(run):
    shipped = os.path.join(os.path.dirname(EXE), "varnelsocks.ini")
    assert os.path.exists(shipped), "the build copies the example INI beside the executable"
    wrap = isolated_network()
    if not wrap and not port_free("127.0.0.1", 1080):
        pytest.skip("port 1080 is in use")
    # It relays in pieces of 256 KiB, sets both connect limits, half-closes, has an idle
    # and a half-close time-out, writes traffic records, has an event thread a CPU and a name
    # cache, unlike the built-in defaults.
    event_threads = "Event threads: %d (auto)" % min(len(os.sched_getaffinity(0)), 64)
    expected = (DEFAULT_REPORT[:2]
                + ["Binding to local address for incoming connections: 127.0.0.1"]
                + DEFAULT_REPORT[2:4]
                + ["Connect timeout: 10000 ms", "Negotiation timeout: 10000 ms",
                   "Relay buffer size: 262144 bytes", "Half-close: on", "Idle timeout: 300000 ms",
                   "Half-close timeout: 60000 ms", "Traffic log: on"]
                + DEFAULT_REPORT[4:5] + [event_threads, "DNS cache: on"] + DEFAULT_REPORT[5:])
    server = run([EXE], wrap=wrap)
    assert server.read_lines(len(expected)) == expected, server.error_text()


@pytest.mark.parametrize("sig", [signal.SIGINT, pytest.param(signal.SIGTERM, marks=linux_only),
                                 pytest.param(signal.SIGHUP, marks=linux_only)])
def test_named_ini_and_shutdown(run, tmp_path, sig):
    port = free_port()
    # A relative name is taken from the working directory.
    write_ini(str(tmp_path), f"""
port = {port}
ListenBindAddress=127.0.0.1
ConnectBindAddress=127.0.0.1
ReadTimeout=1500
WriteTimeout=2500
ConnectTimeout=4000
NegotiationTimeout=6000
ThreadPoolSize=3
EnableThreadLifetime=1
ThreadLifetime=7
Socks4=0
AnonymousAuthentication=0
Username=alice
Password=s3cr3t
RelayBufferSize=65536
HalfClose=1
IdleTimeout=300000
HalfCloseTimeout=60000
Bind=1
Socks4a=1
UdpAssociate=1
""", name="named.ini")
    expected = [
        STARTING,
        f"Listening for incoming connections on port {port}",
        "Binding to local address for incoming connections: 127.0.0.1",
        "Binding to local address for onwards connections: 127.0.0.1",
        "Read timeout: 1500 ms",
        "Write timeout: 2500 ms",
        "Connect timeout: 4000 ms",
        "Negotiation timeout: 6000 ms",
        "Relay buffer size: 65536 bytes",
        "Half-close: on",
        "Idle timeout: 300000 ms",
        "Half-close timeout: 60000 ms",
        "Thread pool size: 3",
        "Threads in the thread pool will be recycled every 7 minute(s)",
        "Using Directed Thread pool queue",
        "Supporting Socks 5 clients",
        "Supporting UDP associate",
        "Supporting BIND",
        "Supporting Username / Password authentication",
        "Valid user is: alice",
        "Valid password is: ******",
    ]
    server = run([EXE, "-switch", "named.ini", "ignored.ini"], cwd=str(tmp_path))
    assert serving(server, len(expected)) == expected, server.error_text()
    server.proc.send_signal(sig)
    assert server.finish() == 0, server.error_text()
    after_report = server.lines[len(expected):]
    assert after_report.count(RECEIVED) == 1, server.lines
    assert after_report[-1] == SHUT_DOWN, server.lines
    assert after_report.index(RECEIVED) < after_report.index(SHUT_DOWN)
    assert not any("s3cr3t" in line for line in server.lines)


def test_switches_keep_the_ini_beside_the_executable_and_iocp_queue(run, tmp_path):
    port = free_port()
    # The extension of the program's name is replaced; dots in directories stay.
    directory = tmp_path / "conf.d"
    directory.mkdir()
    exe = copy_exe(str(directory), "proxy" if WINE is not None else "proxy.bin")
    write_ini(str(directory), f"Port={port}\nListenBindAddress=127.0.0.1\nThreadPoolSize=2\n"
                              "UseIOCPQueue=1\nUsernamePasswordAuthentication=0\nSocks4a=1\n",
              name="proxy.ini")
    expected = [
        STARTING,
        f"Listening for incoming connections on port {port}",
        "Binding to local address for incoming connections: 127.0.0.1",
        "Read timeout: 3000 ms",
        "Write timeout: 3000 ms",
        "Thread pool size: 2",
        "Using IOCP Thread pool queue",
        "Supporting Socks 4 clients",
        "Supporting Socks 4a",
        "Supporting Socks 5 clients",
        "Supporting anonymous authentication",
    ]
    server = run([exe, "-a", "--b"])
    assert serving(server, len(expected)) == expected, server.error_text()
    server.proc.send_signal(signal.SIGINT)
    assert server.finish() == 0, server.error_text()
    assert server.lines[-1] == SHUT_DOWN, server.lines
    assert RECEIVED in server.lines[len(expected):], server.lines


VERSION = os.environ.get("VARNEL_VERSION", "")
STOP_REQUESTS = ("Ctrl+C (SIGINT), SIGTERM or SIGHUP" if WINE is None else
                 "Ctrl+C, Ctrl+Break or closing the console window")
RELOAD_REQUESTS = ("SIGUSR1 (systemctl reload varnelsocks)" if WINE is None else
                   "As the service, the parameter-change control "
                   "(sc control varnelsocks paramchange)")


def help_lines(default_ini):
    return [
        "Usage: varnelsocks [INI-FILE]",
        "       varnelsocks --check [INI-FILE]",
        "       varnelsocks -h | --help | -V | --version",
        "       varnelsocks --hash-password [NAME [ITERATIONS]]",
        "Serves SOCKS 4 and SOCKS 5 clients with the settings in section [General] of INI-FILE.",
        f"Without INI-FILE it reads {default_ini}, the file beside the program;",
        "if that file is missing, every setting keeps its default, which listens on every "
        "interface.",
        f"{STOP_REQUESTS} stops the server, which then exits with status 0.",
        f"{RELOAD_REQUESTS} reloads INI-FILE; relays in progress keep their settings.",
        "  --check        read INI-FILE, print the report or the errors, exit 0 or 1",
        "  -h, --help     print this help and exit",
        "  -V, --version  print the version and exit",
        "  --hash-password [NAME [ITERATIONS]]",
        "                 read a password from standard input and print its line of the",
        "                 users file, NAME:HASH; 600000 iterations by default",
        *(SERVICE_HELP if WINE is not None else
          ["As a service it runs from the package's systemd unit, varnelsocks.service."]),
    ]


# Only Windows has a service manager that the program installs itself into.
SERVICE_HELP = [
    "  --install-service [INI-FILE]",
    "                 register the service varnelsocks, started at boot with INI-FILE",
    "                 (without it, the file beside the program); net start varnelsocks",
    "                 and net stop varnelsocks start and stop it",
    "  --uninstall-service",
    "                 stop the service varnelsocks if it runs, and remove it",
    "  --service      serve as the service (for the service manager only)",
]


@pytest.mark.parametrize("args,answer", [
    (["-h"], "help"),
    (["--help"], "help"),
    # The first of the two switches wins, wherever the INI name stands.
    (["named.ini", "--help", "-V"], "help"),
    (["-x", "-V", "named.ini", "-h"], "version"),
    (["--version"], "version"),
])
def test_help_and_version_answer_without_serving(run, tmp_path, args, answer):
    # An INI beside the program that would serve on a free port: it must not be read.
    exe = copy_exe(str(tmp_path), "proxy")
    write_ini(str(tmp_path), f"Port={free_port()}\nListenBindAddress=127.0.0.1\n",
              name="proxy.ini")
    server = run([exe, *args], cwd=str(tmp_path))
    assert server.finish() == 0, server.error_text()
    expected = (help_lines(program_path(os.path.join(str(tmp_path), "proxy.ini")))
                if answer == "help"
                else [f"varnelsocks {VERSION}"])
    assert server.lines == expected
    assert VERSION, "the build passes its version to the tests"


def early_stop_report(port, use_iocp_queue):
    return [
        STARTING,
        f"Listening for incoming connections on port {port}",
        "Binding to local address for incoming connections: 127.0.0.1",
        "Read timeout: 3000 ms",
        "Write timeout: 3000 ms",
        "Thread pool size: 4",
        "Using IOCP Thread pool queue" if use_iocp_queue else "Using Directed Thread pool queue",
        "Supporting Socks 4 clients",
        "Supporting Socks 5 clients",
        "Supporting anonymous authentication",
        "Supporting Username / Password authentication",
        "Valid user is: ",
        "Valid password is: ",
    ]


# The control handler is installed before the server starts: a stop request that comes
# as soon as the report begins, while it is printed or the workers start, still ends the
# server in order, and the report is printed whole.
@pytest.mark.parametrize("sig", [pytest.param(signal.SIGTERM, marks=linux_only), signal.SIGINT],
                         ids=["SIGTERM", "SIGINT"])
def test_stop_request_as_the_report_begins(run, tmp_path, sig):
    for attempt in range(6):
        use_iocp_queue = attempt % 2 == 1
        port = free_port()
        path = write_ini(str(tmp_path), f"Port={port}\nListenBindAddress=127.0.0.1\n"
                                        f"ThreadPoolSize=4\nUseIOCPQueue={int(use_iocp_queue)}\n",
                         name=f"early-{attempt}.ini")
        server = run([EXE, path])
        expected = early_stop_report(port, use_iocp_queue)
        assert server.read_lines(2) == expected[:2], server.error_text()
        server.proc.send_signal(sig)
        assert server.finish() == 0, (server.lines, server.error_text())
        assert server.lines.count(RECEIVED) == 1, server.lines
        assert server.lines[-1] == SHUT_DOWN, server.lines
        assert [line for line in server.lines[:-1] if line != RECEIVED] == expected, server.lines


@linux_only
def test_two_signals_at_once(run, tmp_path):
    port = free_port()
    server = run([EXE, write_ini(str(tmp_path), f"Port={port}\nListenBindAddress=127.0.0.1\n"
                                                "ThreadPoolSize=2\n")])
    serving(server, len(DEFAULT_REPORT) + 1)
    server.proc.send_signal(signal.SIGINT)
    server.proc.send_signal(signal.SIGTERM)
    assert server.finish() == 0, server.error_text()
    assert server.lines.count(SHUT_DOWN) == 1, server.lines
    assert 1 <= server.lines.count(RECEIVED) <= 2, server.lines
    assert server.lines.index(RECEIVED) < server.lines.index(SHUT_DOWN)


@pytest.mark.parametrize("text,message", [
    # The authentication switches are not consulted when no version is on.
    ("Socks4=0\nSocks5=0\nAnonymousAuthentication=0\nUsernamePasswordAuthentication=0\n",
     NO_VERSION),
    ("Socks4=0\nSocks5=0\n", NO_VERSION),
    # Checked even when only SOCKS 4 is served.
    ("Socks4=1\nSocks5=0\nAnonymousAuthentication=0\nUsernamePasswordAuthentication=0\n",
     NO_METHOD),
])
def test_validation_refuses_to_start(run, tmp_path, text, message):
    server = run([EXE, write_ini(str(tmp_path), text)])
    assert server.finish() == 1, server.error_text()
    assert server.lines == [message]


@pytest.mark.parametrize("line,key", [("Socks4=yes", "Socks4"), ("ThreadPoolSize=10O", "ThreadPoolSize"),
                                      ("Port=", "Port"), ("port=0x50", "Port"),
                                      ("ConnectTimeout=10s", "ConnectTimeout"),
                                      ("NegotiationTimeout=", "NegotiationTimeout"),
                                      ("RelayBufferSize=0", "RelayBufferSize"),
                                      ("RelayBufferSize=1048577", "RelayBufferSize"),
                                      ("HalfClose=on", "HalfClose"),
                                      ("IdleTimeout=5m", "IdleTimeout")])
def test_value_that_is_not_a_number_stops_start_up(run, tmp_path, line, key):
    path = write_ini(str(tmp_path), line + "\n")
    server = run([EXE, path])
    assert server.finish() == 1, server.error_text()
    assert len(server.lines) == 1, server.lines
    assert f'"{key}"' in server.lines[0] and program_path(path) in server.lines[0], server.lines


@pytest.mark.parametrize("make_path,reason", [
    (lambda d: os.path.join(d, "absent.ini"),
     "No such file or directory" if WINE is None else "Error:2 (File not found.)"),
    (lambda d: d, "Is a directory" if WINE is None else "Error:5 (Access denied.)"),
])
def test_named_ini_that_cannot_be_read_stops_start_up(run, tmp_path, make_path, reason):
    path = make_path(str(tmp_path))
    server = run([EXE, path])
    assert server.finish() == 1, server.error_text()
    assert len(server.lines) == 1, server.lines
    assert program_path(path) in server.lines[0] and reason in server.lines[0], server.lines


@pytest.mark.parametrize("extra", [
    "",  # the port is taken
    "EnableThreadLifetime=1\nUseIOCPQueue=1\n",  # only the directed queue recycles
    "ThreadPoolSize=0\n",  # the directed pool needs a worker
])
def test_server_that_fails_to_start(run, tmp_path, extra):
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1] if not extra else free_port()
        text = f"Port={port}\nListenBindAddress=127.0.0.1\n" + extra
        server = run([EXE, write_ini(str(tmp_path), text)])
        assert server.finish() == 1, server.error_text()
    # The server's own reason comes between the first line and the last.
    assert server.lines[0] == STARTING
    assert server.lines[-1] == START_FAILED
    assert len(server.lines) >= 3, server.lines
    assert not any(line.startswith("Listening") for line in server.lines), server.lines


def test_pool_without_workers_ends_after_the_report(run, tmp_path):
    port = free_port()
    server = run([EXE, write_ini(str(tmp_path), f"Port={port}\nListenBindAddress=127.0.0.1\n"
                                                "ThreadPoolSize=0\nUseIOCPQueue=1\n")])
    assert server.finish() == 1, server.error_text()
    assert server.lines[0] == STARTING
    assert server.lines[-1] == "Valid password is: ", server.lines
    assert SHUT_DOWN not in server.lines


@linux_only
def test_service_switches_are_none_on_linux(run, tmp_path):
    # Without a service manager they are switches like any other: the INI is served.
    port = free_port()
    ini = write_ini(str(tmp_path), f"Port={port}\nListenBindAddress=127.0.0.1\nThreadPoolSize=2\n")
    server = run([EXE, "--install-service", "--uninstall-service", "--service", ini])
    report = serving(server, 2)
    assert report == [STARTING, f"Listening for incoming connections on port {port}"], \
        server.error_text()
    server.proc.send_signal(signal.SIGINT)
    assert server.finish() == 0, server.error_text()
    assert server.lines[-1] == SHUT_DOWN, server.lines
