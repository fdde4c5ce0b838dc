"""Reload: SIGUSR1 makes the server read its INI file again and check it whole; new
connections get the new settings while those in progress keep theirs, a broken file changes
nothing, and a key that cannot change while serving keeps its value. --check reads the INI
file and prints the report or the errors without serving."""

import os
import re
import signal
import socket
import subprocess
import time

import pytest

from e2e_support import (EXE, IO_TIMEOUT, START_TIMEOUT, RawSocksClient, both_event_modes,
                         echo_through, free_port, linux_only, open_socks5_relay, output_line,
                         program_command, program_path, sanitizer_report)

FAILED = "Reload failed; the running settings are kept"
# Long enough for a relay to show it ended by itself, short enough for a test.
IDLE_MS = 300


def write_settings(server, **changes):
    """Writes the server's INI file again with its settings changed; returns the settings."""
    server.settings.update(changes)
    with open(server.ini_path, "w") as f:
        f.write("[General]\n")
        for key, value in server.settings.items():
            f.write("%s=%s\n" % (key, value))
    return server.settings


# The lines a reload prints, told apart from those of connections served meanwhile.
RELOAD_LINE = re.compile(r" changed( from |$|;)|^Reload|^Invalid |^Failed |^Socks Server must")


def reload(server, wanted):
    """Sends the reload signal and waits for the line that ends it: the one that says it
    was done, or the failure. The lines that the reload printed, the last one included."""
    start = len(server.lines())
    server.proc.send_signal(signal.SIGUSR1)
    assert server.wait_for_line(wanted, start=start) is not None, server.lines()[start:]
    lines = server.lines()[start:]
    return [line for line in lines[:lines.index(wanted) + 1] if RELOAD_LINE.search(line)]


def reloaded(server):
    return "Reloaded the INI file %s" % program_path(server.ini_path)


def relay_is_open(client):
    payload = b"still relaying"
    return echo_through(client.sock, payload) == payload


@linux_only
@both_event_modes
def test_a_reload_serves_new_connections_with_the_new_settings_and_keeps_the_old_relays(
        varnel, destinations):
    server = varnel()
    before = open_socks5_relay(server.port, "127.0.0.1", destinations.echo_port)
    write_settings(server, IdleTimeout=IDLE_MS, ReadTimeout=4000)
    assert reload(server, reloaded(server)) == [
        "ReadTimeout changed from 5000 to 4000",
        "IdleTimeout changed from 0 to %d" % IDLE_MS,
        reloaded(server)]
    after = open_socks5_relay(server.port, "127.0.0.1", destinations.echo_port)
    assert relay_is_open(after)
    assert after.closed_by_proxy(), "the new relay has the new idle time-out"
    # The relay from before has none, and goes on past it.
    time.sleep(2 * IDLE_MS / 1000)
    assert relay_is_open(before)
    before.close()
    after.close()


@linux_only
@both_event_modes
def test_a_reload_changes_the_access_rules_of_the_next_connection(varnel, destinations):
    server = varnel()
    write_settings(server, DenyDestinations="127.0.0.1")
    assert reload(server, reloaded(server)) == [
        'DenyDestinations changed from "" to 127.0.0.1/32', reloaded(server)]
    with RawSocksClient(server.port) as client:
        assert client.socks5_greet() == b"\x05\x00"
        assert client.socks5_connect("127.0.0.1", destinations.echo_port)[:2] == b"\x05\x02"


BROKEN_FILES = [
    ("not_a_number", {"ReadTimeout": "soon"},
     'Invalid value "soon" for key "ReadTimeout" in section [General] of the INI file %s: '
     "expected a decimal number from -2147483648 to 4294967295"),
    ("bad_rule", {"AllowClients": "10.0.0.0/33"},
     'Invalid entry "10.0.0.0/33" for key "AllowClients" in section [General] of the INI '
     "file %s: expected an IPv4 or IPv6 address with an optional /prefix length, such as "
     "10.0.0.0/8 or ::1"),
    ("no_protocol", {"Socks4": 0, "Socks5": 0},
     "Socks Server must be configured to support Socks 4 and / or Socks 5"),
]


@linux_only
@pytest.mark.parametrize("changes,error", [case[1:] for case in BROKEN_FILES],
                         ids=[case[0] for case in BROKEN_FILES])
def test_a_broken_reload_keeps_serving_with_the_running_settings(varnel, destinations,
                                                                 changes, error):
    server = varnel(IdleTimeout=IDLE_MS)
    relay = open_socks5_relay(server.port, "127.0.0.1", destinations.echo_port)
    write_settings(server, IdleTimeout=0, **changes)
    line = error % program_path(server.ini_path) if "%s" in error else error
    assert reload(server, FAILED) == [line, FAILED]
    assert relay_is_open(relay)
    relay.close()
    # A new relay still has the idle time-out of the running settings.
    with open_socks5_relay(server.port, "127.0.0.1", destinations.echo_port) as client:
        assert client.closed_by_proxy()
    assert server.alive()


@linux_only
def test_a_missing_ini_file_fails_the_reload(varnel):
    server = varnel()
    os.remove(server.ini_path)
    assert reload(server, FAILED) == [
        "Failed to read the INI file %s, Error:2 (No such file or directory)"
        % program_path(server.ini_path), FAILED]


@linux_only
def test_a_key_that_cannot_change_while_serving_keeps_its_value(varnel, destinations):
    server = varnel()
    old_port = server.port
    new_port = free_port()
    write_settings(server, Port=new_port, ThreadPoolSize=3, EventThreads=2, ReadTimeout=4000)
    assert reload(server, reloaded(server)) == [
        "Port changed from %d to %d; it takes effect at the next start" % (old_port, new_port),
        "ReadTimeout changed from 5000 to 4000",
        "ThreadPoolSize changed from 8 to 3; it takes effect at the next start",
        "EventThreads changed from 0 to 2; it takes effect at the next start",
        reloaded(server)]
    with open_socks5_relay(old_port, "127.0.0.1", destinations.echo_port) as client:
        assert relay_is_open(client)
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", new_port), timeout=IO_TIMEOUT).close()
    # The next reload compares with the running value again, and says so again.
    assert reload(server, reloaded(server)) == [
        "Port changed from %d to %d; it takes effect at the next start" % (old_port, new_port),
        "ThreadPoolSize changed from 8 to 3; it takes effect at the next start",
        "EventThreads changed from 0 to 2; it takes effect at the next start",
        reloaded(server)]


@linux_only
def test_the_password_is_named_without_its_values(varnel):
    server = varnel(Username="alice", Password="old secret")
    write_settings(server, Password="new secret")
    lines = reload(server, reloaded(server))
    assert lines == ["Password changed", reloaded(server)]


# --- --check ---------------------------------------------------------------------------------

def run_check(*args, cwd=None):
    result = subprocess.run(program_command(EXE, "--check", *args), cwd=cwd,
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=START_TIMEOUT)
    assert sanitizer_report(result.stderr.decode("utf-8", "replace")) is None, result.stderr
    return result.returncode, [output_line(raw) for raw in result.stdout.splitlines(True)]


def write_ini(path, text):
    with open(path, "w") as f:
        f.write("[General]\n" + text)
    return str(path)


def test_check_prints_the_report_of_a_good_file_without_serving(tmp_path):
    port = free_port()
    ini = write_ini(tmp_path / "good.ini", "Port=%d\nListenBindAddress=127.0.0.1\n"
                                           "ConnectTimeout=10000\nLogFile=%s\n"
                    % (port, program_path(str(tmp_path / "never.log"))))
    status, lines = run_check(ini)
    assert status == 0, lines
    assert lines[:3] == ["Listening for incoming connections on port %d" % port,
                         "Binding to local address for incoming connections: 127.0.0.1",
                         "Read timeout: 3000 ms"], lines
    assert "Connect timeout: 10000 ms" in lines
    assert lines[-1] == "Valid password is: "
    # Nothing listens, and the log file is not made.
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT).close()
    assert not os.path.exists(tmp_path / "never.log")


CHECK_FAULTS = [
    ("bad_number", "RelayBufferSize=0\n",
     'Invalid value "0" for key "RelayBufferSize" in section [General] of the INI file %s: '
     "expected a number of bytes from 1 to 1048576"),
    ("no_method", "AnonymousAuthentication=0\nUsernamePasswordAuthentication=0\n",
     "Socks Server must be configured to support Anonymous and / or UserName / Password "
     "Authentication"),
]


@pytest.mark.parametrize("text,error", [case[1:] for case in CHECK_FAULTS],
                         ids=[case[0] for case in CHECK_FAULTS])
def test_check_prints_the_error_of_a_bad_file_and_exits_1(tmp_path, text, error):
    ini = write_ini(tmp_path / "bad.ini", text)
    expected = error % program_path(ini) if "%s" in error else error
    assert run_check(ini) == (1, [expected])


def test_check_of_a_missing_file_exits_1(tmp_path):
    missing = str(tmp_path / "missing.ini")
    status, lines = run_check(missing)
    assert status == 1
    assert len(lines) == 1 and lines[0].startswith(
        "Failed to read the INI file %s, Error:" % program_path(missing)), lines
