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
                         VarnelProcess, echo_through, open_socks5_relay, output_line,
                         program_command, program_path, report_last_line, sanitizer_report)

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
