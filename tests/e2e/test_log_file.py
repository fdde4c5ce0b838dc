"""LogFile: every line the program prints goes to that file instead, appended, each line
whole, also when many workers write at once; a file that cannot be opened stops start-up."""

import os
import re
import subprocess
import threading
import time
from collections import Counter

import pytest

from e2e_support import (EXE, IO_TIMEOUT, RECEIVED, SHUT_DOWN, START_TIMEOUT, WINE,
                         VarnelProcess, echo_through, linux_only, open_socks5_relay,
                         output_line, program_command, program_path, report_last_line,
                         sanitizer_report)

STARTING = "Socks server is starting..."
NO_VERSION = "Socks Server must be configured to support Socks 4 and / or Socks 5"
# How a Windows program ends a line of text, and a Linux one.
LINE_END = b"\r\n" if WINE is not None else b"\n"
CLIENTS = 40
WORKERS = 6


def log_lines(path):
    """The file's lines without their ends; each must end as a text line of the system does,
    the last one too."""
    with open(path, "rb") as f:
        raw_lines = f.read().splitlines(keepends=True)
    for raw in raw_lines:
        assert raw.endswith(LINE_END) and b"\r" not in raw[:-len(LINE_END)], raw
    return [output_line(raw) for raw in raw_lines]


def wait_for_log(path, wanted, timeout=START_TIMEOUT):
    """The file's lines once wanted(lines) holds, or the last ones read when it did not in
    time."""
    deadline = time.monotonic() + timeout
    lines = []
    while time.monotonic() < deadline:
        lines = log_lines(path) if os.path.exists(path) else []
        if wanted(lines):
            break
        time.sleep(0.05)
    return lines


def run_to_end(ini, cwd):
    result = subprocess.run(program_command(EXE, ini), cwd=cwd, stdin=subprocess.DEVNULL,
                            capture_output=True, timeout=START_TIMEOUT)
    assert sanitizer_report(result.stderr.decode("utf-8", "replace")) is None, result.stderr
    return result


def write_ini(path, text):
    with open(path, "w") as f:
        f.write("[General]\n" + text)
    return str(path)


def relay_lines(client_port, echo_port):
    pair = "127.0.0.1:%d - 127.0.0.1:%d" % (client_port, echo_port)
    return ["Accepting client connection from 127.0.0.1", "Begining SOCKS5: " + pair,
            "Ending SOCKS5: " + pair]


def serve_clients_at_once(proxy_port, echo_port):
    """Many clients relay at once, more than there are workers; their local ports."""
    ports, errors = [], []
    start = threading.Barrier(CLIENTS)

    def client(number):
        try:
            start.wait(timeout=IO_TIMEOUT)
            relay = open_socks5_relay(proxy_port, "127.0.0.1", echo_port)
            with relay:
                payload = b"client %d " % number * 200
                if echo_through(relay.sock, payload) != payload:
                    raise AssertionError("no echo for client %d" % number)
                ports.append(relay.local_port())
        except Exception as e:  # pylint: disable=broad-except
            errors.append(e)

    threads = [threading.Thread(target=client, args=(n,), daemon=True) for n in range(CLIENTS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=2 * IO_TIMEOUT)
    assert not errors, errors
    assert len(ports) == CLIENTS
    return ports


def test_every_line_goes_whole_to_the_log_file(tmp_path, destinations):
    # A relative name starts at the working directory, which the program is started in.
    proxy = VarnelProcess(str(tmp_path), {"LogFile": "proxy.log", "ThreadPoolSize": WORKERS})
    log = str(tmp_path / "proxy.log")
    try:
        last = report_last_line(proxy.ini_path)
        report = wait_for_log(log, lambda lines: last in lines)
        assert last in report, (report, proxy.error_text())
        ports = serve_clients_at_once(proxy.port, destinations.echo_port)
        ended = wait_for_log(log, lambda lines: sum(
            line.startswith("Ending SOCKS5: ") for line in lines) == CLIENTS, timeout=IO_TIMEOUT)
        assert sum(line.startswith("Ending SOCKS5: ") for line in ended) == CLIENTS, ended
        proxy.interrupt()
        assert proxy.wait_exit() == 0, proxy.error_text()
        lines = log_lines(log)
    finally:
        proxy.kill()
    assert sanitizer_report(proxy.error_text()) is None, proxy.error_text()
    assert proxy.lines() == [], "nothing goes to standard output"
    # The file says first where it is, then comes what the console would have shown.
    report = report[:report.index(last) + 1]
    assert report[:3] == ["Log file: proxy.log", STARTING,
                          "Listening for incoming connections on port %d" % proxy.port]
    assert lines[:len(report)] == report
    assert lines[-2:] == [RECEIVED, SHUT_DOWN]
    expected = Counter(report + [RECEIVED, SHUT_DOWN])
    for port in ports:
        expected.update(relay_lines(port, destinations.echo_port))
    # More clients than workers: the lines that say so may come, each whole.
    busy = ("All %d workers are busy; clients are waiting" % WORKERS,
            "A worker is free again; waiting clients are being served")
    assert Counter(line for line in lines if line not in busy) == expected


def test_lines_before_the_server_starts_go_to_the_log_file_after_what_it_held(tmp_path):
    log = tmp_path / "proxy.log"
    log.write_bytes(b"an earlier run" + LINE_END)
    ini = write_ini(tmp_path / "test.ini", "Socks4=0\nSocks5=0\nLogFile=%s\n"
                    % program_path(str(log)))
    result = run_to_end(ini, str(tmp_path))
    assert (result.returncode, result.stdout) == (1, b""), result.stderr
    assert log_lines(str(log)) == ["an earlier run", NO_VERSION]


# The line goes to standard error, since standard output was not where the lines should go.
@pytest.mark.parametrize("place", ["in a missing folder", "a folder"])
def test_a_log_file_that_cannot_be_opened_stops_start_up(tmp_path, place):
    path = program_path(str(tmp_path / "missing" / "proxy.log" if place != "a folder"
                            else tmp_path))
    ini = write_ini(tmp_path / "test.ini", "Port=1\nLogFile=%s\n" % path)
    result = run_to_end(ini, str(tmp_path))
    assert (result.returncode, result.stdout) == (1, b""), result.stderr
    errors = [output_line(raw) for raw in result.stderr.splitlines(keepends=True)]
    assert len(errors) == 1, errors
    assert re.fullmatch(re.escape("Failed to open the log file %s, Error:" % path)
                        + r"[1-9][0-9]* \(.+\)", errors[0]), errors


# --- rotation and a full disk (Linux: logrotate, a tmpfs in a mount namespace) ---------------

LOGROTATE_SNIPPET = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                 "deploy", "debian", "varnelsocks.logrotate")
ROTATED_CLIENTS = 30


def relay_while(proxy_port, echo_port, during):
    """Relays one client after another until during() returns; their local ports."""
    ports, errors, done = [], [], threading.Event()

    def clients():
        try:
            for _ in range(ROTATED_CLIENTS):
                with open_socks5_relay(proxy_port, "127.0.0.1", echo_port) as relay:
                    if echo_through(relay.sock, b"rotate") != b"rotate":
                        raise AssertionError("no echo")
                    ports.append(relay.local_port())
                if done.is_set() and len(ports) >= ROTATED_CLIENTS // 2:
                    break
        except Exception as e:  # pylint: disable=broad-except
            errors.append(e)

    thread = threading.Thread(target=clients, daemon=True)
    thread.start()
    during()
    done.set()
    thread.join(timeout=4 * IO_TIMEOUT)
    assert not errors and not thread.is_alive(), errors
    return ports


@linux_only
def test_logrotate_moves_the_file_and_the_reload_reopens_it_without_losing_a_line(
        tmp_path, destinations):
    folder = tmp_path / "log"
    folder.mkdir()
    log = folder / "varnelsocks.log"
    proxy = VarnelProcess(str(tmp_path), {"LogFile": str(log)})
    try:
        last = report_last_line(proxy.ini_path)
        assert last in wait_for_log(str(log), lambda lines: last in lines), proxy.error_text()
        # The package's snippet, for this folder and with the reload the unit's ExecReload sends.
        with open(LOGROTATE_SNIPPET) as f:
            snippet = f.read()
        config = tmp_path / "logrotate.conf"
        config.write_text(snippet.replace("/var/log/varnelsocks/", str(folder) + "/").replace(
            "systemctl reload varnelsocks.service", "kill -USR1 %d" % proxy.proc.pid))
        config.chmod(0o644)

        def rotate():
            rotated = subprocess.run(["logrotate", "-f", "-s", str(tmp_path / "state"),
                                      str(config)], capture_output=True, text=True,
                                     timeout=IO_TIMEOUT)
            assert rotated.returncode == 0, rotated.stderr

        ports = relay_while(proxy.port, destinations.echo_port, rotate)
        reloaded = "Reloaded the INI file %s" % proxy.ini_path
        assert reloaded in wait_for_log(str(log), lambda lines: reloaded in lines)
        ended = wait_for_log(str(log), lambda lines: sum(
            line.startswith("Ending SOCKS5: ") for line in lines + log_lines(
                str(folder / "varnelsocks.log.1"))) == len(ports))
        proxy.interrupt()
        assert proxy.wait_exit() == 0, proxy.error_text()
    finally:
        proxy.kill()
    moved, fresh = log_lines(str(folder / "varnelsocks.log.1")), log_lines(str(log))
    assert moved[0] == "Log file: %s" % log and last in moved
    assert reloaded in fresh and fresh[-2:] == [RECEIVED, SHUT_DOWN], (ended, fresh)
    # Each line of every client is in one of the two files, once.
    both = Counter(moved + fresh)
    expected = Counter()
    for port in ports:
        expected.update(relay_lines(port, destinations.echo_port))
    assert {line: both[line] for line in expected} == expected


FULL_DISK = 64 * 1024


def start_on_a_full_disk(tmp_path, folder):
    """The proxy in a mount namespace of its own, where folder is a small tmpfs that a file
    fills; the process, the file that fills it and the log file, as the test sees them."""
    log = str(folder / "proxy.log")
    wrapper = tmp_path / "full-disk.sh"
    wrapper.write_text(
        "#!/bin/sh\n"
        "exec unshare -m -- sh -c 'mount -t tmpfs -o size=%d tmpfs \"$1\" && "
        "dd if=/dev/zero of=\"$1/filler\" bs=4096 2>/dev/null; exec \"$2\" \"$3\"' "
        "full-disk %s %s \"$1\"\n" % (FULL_DISK, folder, EXE))
    wrapper.chmod(0o755)
    proxy = VarnelProcess(str(tmp_path), {"LogFile": log}, exe=str(wrapper))
    inside = "/proc/%d/root%s" % (proxy.proc.pid, folder)
    return proxy, inside + "/filler", inside + "/proxy.log", log


def wait_for_error(proxy, wanted):
    deadline = time.monotonic() + START_TIMEOUT
    while wanted not in proxy.error_text() and time.monotonic() < deadline and proxy.alive():
        time.sleep(0.05)
    return proxy.error_text()


@linux_only
def test_a_full_disk_says_once_that_lines_are_lost_and_the_file_counts_them_after(
        tmp_path, destinations):
    folder = tmp_path / "full"
    folder.mkdir()
    proxy, filler, inside_log, log = start_on_a_full_disk(tmp_path, folder)
    notice = ("Failed to write to the log file %s, Error:28 (No space left on device); "
              "lines are being lost" % log)
    try:
        assert notice in wait_for_error(proxy, notice), proxy.error_text()
        # It serves all the same, and each client's lines are lost too.
        for _ in range(3):
            with open_socks5_relay(proxy.port, "127.0.0.1", destinations.echo_port) as relay:
                assert echo_through(relay.sock, b"full") == b"full"
        assert log_lines(inside_log) == []
        os.remove(filler)
        with open_socks5_relay(proxy.port, "127.0.0.1", destinations.echo_port) as relay:
            assert echo_through(relay.sock, b"room") == b"room"
            client_port = relay.local_port()
        wanted = relay_lines(client_port, destinations.echo_port)[-1]
        lines = wait_for_log(inside_log, lambda lines: wanted in lines)
        proxy.interrupt()
        assert proxy.wait_exit() == 0, proxy.error_text()
    finally:
        proxy.kill()
    assert re.fullmatch(r"([1-9][0-9]+) lines could not be written to this file", lines[0]), lines
    # The report and the three clients' lines at least.
    assert int(lines[0].split()[0]) >= 10 + 3 * 3, lines
    # The last client's lines come after the count (a line of the one before may be first).
    assert all(line in lines[1:] for line in relay_lines(client_port, destinations.echo_port))
    assert proxy.error_text().count("Failed to write to the log file") == 1, proxy.error_text()
