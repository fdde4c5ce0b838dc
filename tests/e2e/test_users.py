"""Users of a users file log in with real clients; failures lock a client address out; a
reload reads the file again; --hash-password writes the lines, which passlib reads, as the
server reads passlib's."""

import os
import pty
import re
import select
import signal
import socket
import subprocess
import time

import pytest
import socks
from passlib.hash import pbkdf2_sha256

from e2e_support import (EXE, IO_TIMEOUT, START_TIMEOUT, WINE, RawSocksClient, both_event_modes,
                         echo_through, linux_only, program_command, program_path,
                         sanitizer_report)

# Cheap hashes keep the tests quick; the iteration count is the file's to say.
ITERATIONS = 2000
LOCK_LINE = "Refusing logins from 127.0.0.1 for 60 s after 5 failures"


def not_allowed(user, client="127.0.0.1"):
    return ("CSocksClient::DoUserNameAuthentication, Not allowing Socks5 user authentication "
            "from , User:%s, client:%s" % (user, client))


def hash_password(args, password_input):
    """--hash-password with args, the password on a pipe."""
    result = subprocess.run(program_command(EXE, "--hash-password", *args),
                            input=password_input, capture_output=True, timeout=START_TIMEOUT)
    assert sanitizer_report(result.stderr.decode("utf-8", "replace")) is None, result.stderr
    return result


def program_line(user, password):
    result = hash_password([user, str(ITERATIONS)], password.encode() + b"\n")
    assert result.returncode == 0, result.stderr
    return result.stdout.decode().rstrip("\r\n")


@pytest.fixture
def users_file(tmp_path):
    """alice's line written by the program, bob's hash by passlib."""
    path = tmp_path / "users.txt"
    path.write_text("# the team\n%s\n\nbob:%s  # passlib's\n"
                    % (program_line("alice", "Wonder"),
                       pbkdf2_sha256.using(rounds=ITERATIONS).hash("Builder")))
    return str(path)


@pytest.fixture
def proxy(varnel, users_file):
    # The INI's user stays as it is, beside the file's.
    server = varnel(UsersFile="users.txt", AnonymousAuthentication=0, Username="carol",
                    Password="Clear")
    report = "Users file: %s (2 users)" % program_path(users_file)
    assert server.wait_for_line(report) == report, server.lines()
    return server


def curl(proxy_port, url, user):
    return subprocess.run(["curl", "-sS", "--max-time", str(int(IO_TIMEOUT)), "--socks5",
                           "127.0.0.1:%d" % proxy_port, "--proxy-user", user, url],
                          capture_output=True, timeout=IO_TIMEOUT + 10)


def log_in(proxy_port, user, password, source=None):
    """The user name / password reply of one login."""
    with RawSocksClient(proxy_port, source=source) as client:
        assert client.socks5_greet((2,)) == b"\x05\x02"
        return client.socks5_authenticate(user, password)


@both_event_modes
def test_curl_and_pysocks_log_in_as_users_of_the_file(proxy, destinations):
    fetched = curl(proxy.port, "http://127.0.0.1:%d/" % destinations.http_port, "alice:Wonder")
    assert fetched.returncode == 0, fetched.stderr
    sock = socks.socksocket(socket.AF_INET, socket.SOCK_STREAM)
    sock.set_proxy(socks.SOCKS5, "127.0.0.1", proxy.port, username="bob", password="Builder")
    sock.settimeout(IO_TIMEOUT)
    with sock:
        sock.connect(("127.0.0.1", destinations.echo_port))
        assert echo_through(sock, b"through as bob") == b"through as bob"
    assert log_in(proxy.port, "carol", "Clear") == b"\x01\x00"


@both_event_modes
def test_a_wrong_password_is_answered_as_before(proxy, destinations):
    fetched = curl(proxy.port, "http://127.0.0.1:%d/" % destinations.http_port, "alice:wonder")
    assert fetched.returncode != 0
    assert log_in(proxy.port, "bob", "Wonder") == b"\x01\x01"
    assert log_in(proxy.port, "nobody", "Wonder") == b"\x01\x01"
    for user in ("alice", "bob", "nobody"):
        assert proxy.wait_for_line(not_allowed(user)) is not None, proxy.lines()


@both_event_modes
def test_five_failures_lock_the_address_out(proxy):
    for _ in range(5):
        assert log_in(proxy.port, "alice", "guess") == b"\x01\x01"
    assert proxy.wait_for_line(LOCK_LINE) == LOCK_LINE, proxy.lines()
    # Refused as a wrong password is, the right one too; another address is not.
    start = len(proxy.lines())
    assert log_in(proxy.port, "alice", "Wonder") == b"\x01\x01"
    assert proxy.wait_for_line(not_allowed("alice"), start=start) is not None
    assert log_in(proxy.port, "alice", "Wonder", source="127.0.0.2") == b"\x01\x00"
    assert proxy.lines().count(LOCK_LINE) == 1


def test_a_lock_out_ends_after_a_minute(proxy):
    for _ in range(5):
        assert log_in(proxy.port, "carol", "guess") == b"\x01\x01"
    locked = time.monotonic()
    assert proxy.wait_for_line(LOCK_LINE) == LOCK_LINE, proxy.lines()
    assert log_in(proxy.port, "carol", "Clear") == b"\x01\x01"
    time.sleep(max(0.0, locked + 61 - time.monotonic()))
    assert log_in(proxy.port, "carol", "Clear") == b"\x01\x00"


@pytest.mark.parametrize("args,iterations", [
    (["alice"], 600000),
    (["alice", "1500"], 1500),
    ([], 600000),
])
def test_hash_password_from_a_pipe_prints_a_line_that_passlib_verifies(args, iterations):
    result = hash_password(args, b"Wonder\r\n")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.decode().splitlines()
    assert len(lines) == 1, lines
    name, _, hashed = lines[0].rpartition(":")
    assert name == (args[0] if args else "")
    assert hashed.startswith("$pbkdf2-sha256$%d$" % iterations), hashed
    assert pbkdf2_sha256.verify("Wonder", hashed)
    assert not pbkdf2_sha256.verify("Wonder\r", hashed)


@pytest.mark.parametrize("args,password_input,error", [
    (["a:b"], b"Wonder\n", 'Invalid user name "a:b" for --hash-password: expected 1 to 255 '
     'bytes without ":" or "#" and without blanks at either end'),
    (["alice", "0"], b"Wonder\n", 'Invalid iteration count "0" for --hash-password: expected a '
     "number from 1 to 2147483647"),
    (["alice"], b"", "No password on standard input"),
    (["alice"], b"\n", "The password must be 1 to 255 bytes long"),
])
def test_hash_password_refuses_with_a_line_on_standard_error(args, password_input, error):
    result = hash_password(args, password_input)
    assert result.returncode == 1
    assert result.stdout == b""
    assert result.stderr.decode().splitlines() == [error]


def shown(seen):
    """What a terminal shows of its output, without blanks: Wine's console draws its text
    with cursor moves instead of blanks."""
    return re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", seen).replace(b" ", b"")


def read_terminal_until(master, wanted, seen):
    deadline = time.monotonic() + START_TIMEOUT
    while wanted not in shown(seen) and time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.5)
        if ready:
            try:
                chunk = os.read(master, 1024)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
    return seen


def type_after_prompt(master, keys):
    """Types as a person does, after the prompt. Wine's console sets the terminal to raw
    mode only once its read has begun, a moment after the prompt; what comes before, the
    terminal itself would echo."""
    if WINE is not None:
        time.sleep(1.0)
    os.write(master, keys)


@pytest.mark.parametrize("again,status", [("Wonder", 0), ("Wander", 1)])
def test_hash_password_on_a_terminal_asks_twice_without_showing_it(again, status):
    master, slave = pty.openpty()
    proc = subprocess.Popen(program_command(EXE, "--hash-password", "alice", str(ITERATIONS)),
                            stdin=slave, stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    try:
        seen = read_terminal_until(master, b"Password:", b"")
        type_after_prompt(master, b"Wonder\r")
        seen = read_terminal_until(master, b"Passwordagain:", seen)
        type_after_prompt(master, again.encode() + b"\r")
        output, _ = proc.communicate(timeout=START_TIMEOUT)
        seen = read_terminal_until(master, b"" if status == 0 else b"differ", seen)
    finally:
        if proc.poll() is None:
            proc.kill()
        os.close(master)
    assert proc.returncode == status, seen
    assert b"Passwordagain:" in shown(seen), seen
    assert b"Wonder" not in shown(seen) and b"Wander" not in shown(seen), seen
    if status == 0:
        name, _, hashed = output.decode().strip().partition(":")
        assert name == "alice" and pbkdf2_sha256.verify("Wonder", hashed)
    else:
        assert output == b"" and b"Thepasswordsdiffer" in shown(seen), seen


@pytest.mark.parametrize("text,error", [
    ("alice:Wonder\n", "Invalid line 1 of the users file %s: a hash of an unknown format; "
     "expected NAME:HASH with HASH as $pbkdf2-sha256$ITERATIONS$SALT$CHECKSUM"),
    ("# ok\n\nalice\n", 'Invalid line 3 of the users file %s: no ":" after a user name; '
     "expected NAME:HASH with HASH as $pbkdf2-sha256$ITERATIONS$SALT$CHECKSUM"),
    (None, "Failed to read the users file %s, Error:"),
])
def test_a_bad_users_file_stops_the_start_up(tmp_path, text, error):
    users = tmp_path / "users.txt"
    if text is not None:
        users.write_text(text)
    ini = tmp_path / "test.ini"
    ini.write_text("[General]\nListenBindAddress=127.0.0.1\nUsersFile=%s\n"
                   % program_path(str(users)))
    result = subprocess.run(program_command(EXE, str(ini)), cwd=str(tmp_path),
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=START_TIMEOUT)
    assert result.returncode == 1
    lines = result.stdout.decode().splitlines()
    assert len(lines) == 1 and lines[0].startswith(error % program_path(str(users))), lines


def reload_users(server, text):
    """Writes the users file anew and reloads; the lines of the reload up to its last."""
    with open(os.path.join(os.path.dirname(server.ini_path), "users.txt"), "w") as f:
        f.write(text)
    start = len(server.lines())
    server.proc.send_signal(signal.SIGUSR1)
    ended = re.compile(r"^Reload")
    assert server.wait_for_line(ended, start=start) is not None, server.lines()[start:]
    lines = server.lines()[start:]
    return lines[:next(i for i, line in enumerate(lines) if ended.match(line)) + 1]


@linux_only
@both_event_modes
def test_a_reload_adds_and_removes_users_and_the_relays_go_on(proxy, users_file, destinations):
    relay = RawSocksClient(proxy.port)
    assert relay.socks5_greet((2,)) == b"\x05\x02"
    assert relay.socks5_authenticate("bob", "Builder") == b"\x01\x00"
    assert relay.socks5_connect("127.0.0.1", destinations.echo_port)[:2] == b"\x05\x00"
    with open(users_file) as f:
        alice_line = f.read().splitlines()[1]
    lines = reload_users(proxy, "%s\n%s\n" % (alice_line, program_line("dave", "Diver")))
    assert [line for line in lines if line.startswith(("Users file", "Reload"))] == [
        "Users file: %s (2 users)" % program_path(users_file),
        "Reloaded the INI file %s" % program_path(proxy.ini_path)]
    assert log_in(proxy.port, "dave", "Diver") == b"\x01\x00"
    assert log_in(proxy.port, "bob", "Builder") == b"\x01\x01"
    assert echo_through(relay.sock, b"bob goes on") == b"bob goes on"
    relay.close()


@linux_only
def test_a_broken_users_file_on_reload_keeps_the_users(proxy, users_file):
    lines = reload_users(proxy, "alice:Wonder\n")
    assert lines[-2:] == [
        "Invalid line 1 of the users file %s: a hash of an unknown format; expected NAME:HASH "
        "with HASH as $pbkdf2-sha256$ITERATIONS$SALT$CHECKSUM" % users_file,
        "Reload failed; the running settings are kept"], lines
    assert log_in(proxy.port, "alice", "Wonder") == b"\x01\x00"
