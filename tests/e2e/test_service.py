"""The program as a Windows service, under Wine's service manager: installed by the program
itself, started and stopped with net, watched with sc, serving a real client, removed again.

Wine's net returns once the service manager has taken the request, before the service has
started or stopped, so the tests watch the state with sc until it arrives."""

import os
import re
import shutil
import socket
import subprocess
import time
import zipfile

import pytest

from e2e_support import (EXE, HTTP_BODY, IO_TIMEOUT, RECEIVED, SHUT_DOWN, WINE, free_port,
                         output_line, program_command, program_path, windows_only)

pytestmark = windows_only

SERVICE = "varnelsocks"
SERVICE_TIMEOUT = 30.0
COMMAND_TIMEOUT = 120

# The exit codes that sc shows: 1066 says the service's own code counts.
SERVICE_SPECIFIC_ERROR = 1066


def run_program(*args, exe=EXE, cwd=None):
    """Runs the program to its end; its exit status and lines."""
    result = subprocess.run(program_command(exe, *args), cwd=cwd, stdin=subprocess.DEVNULL,
                            capture_output=True, timeout=COMMAND_TIMEOUT)
    return result.returncode, [output_line(line) for line in result.stdout.splitlines(True)]


def wine(*args):
    return subprocess.run([WINE, *args], stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=COMMAND_TIMEOUT)


def service_status():
    """The state name and both exit codes that sc reports, or None without the service."""
    result = wine("sc", "query", SERVICE)
    if result.returncode != 0:
        return None
    text = result.stdout.decode("utf-8", "replace")
    fields = {key: re.search(key + r"\s*:\s*(\w+)\s*(\w*)", text) for key in
              ("STATE", "WIN32_EXIT_CODE", "SERVICE_EXIT_CODE")}
    assert all(fields.values()), text
    return (fields["STATE"].group(2), int(fields["WIN32_EXIT_CODE"].group(1)),
            int(fields["SERVICE_EXIT_CODE"].group(1)))


def wait_for_status(wanted):
    """Watches the service until wanted(status) holds; the last status seen."""
    deadline = time.monotonic() + SERVICE_TIMEOUT
    status = service_status()
    while not wanted(status) and time.monotonic() < deadline:
        time.sleep(0.2)
        status = service_status()
    return status


def wait_for_state(state):
    return wait_for_status(lambda status: status is not None and status[0] == state)


def write_ini(path, port, extra=""):
    with open(path, "w") as f:
        f.write("[General]\nPort=%d\nListenBindAddress=127.0.0.1\nThreadPoolSize=2\n%s"
                % (port, extra))
    return path


def log_lines(path):
    """The lines of a log file, each ended with CR LF as a Windows text line is."""
    with open(path, "rb") as f:
        raw_lines = f.read().splitlines(keepends=True)
    assert all(raw.endswith(b"\r\n") for raw in raw_lines), raw_lines
    return [output_line(raw) for raw in raw_lines]


def refuses(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
    except ConnectionRefusedError:
        return True
    return False


def curl_through(port, url, user=None):
    login = ["--proxy-user", user] if user is not None else []
    return subprocess.run(["curl", "-sS", "--max-time", str(int(IO_TIMEOUT)), "--socks5",
                           "127.0.0.1:%d" % port, *login, url], capture_output=True,
                          timeout=IO_TIMEOUT + 10)


@pytest.fixture
def service():
    """Removes the service after the test, whatever the test left."""
    yield
    if service_status() is not None:
        run_program("--uninstall-service")
    assert service_status() is None


def installed_line(exe, ini):
    return ('Installed the service varnelsocks (varnelsocks SOCKS proxy), started at boot as '
            '"%s" --service "%s"' % (program_path(exe), program_path(ini)))


def test_service_serves_from_net_start_to_net_stop(service, tmp_path, destinations):
    # A program in a folder with a blank, and no INI named: the one beside the program.
    folder = tmp_path / "proxy folder"
    folder.mkdir()
    exe = str(folder / "proxy.exe")
    shutil.copy2(EXE, exe)
    port = free_port()
    ini = write_ini(str(folder / "proxy.ini"), port)
    assert run_program("--install-service", exe=exe) == (0, [installed_line(exe, ini)])
    assert service_status() == ("STOPPED", 1077, 0)  # never started

    assert wine("net", "start", SERVICE).returncode == 0
    assert wait_for_state("RUNNING")[0] == "RUNNING"
    fetched = curl_through(port, "http://127.0.0.1:%d/" % destinations.http_port)
    assert (fetched.returncode, fetched.stdout) == (0, HTTP_BODY), fetched.stderr

    assert wine("net", "stop", SERVICE).returncode == 0
    assert wait_for_state("STOPPED") == ("STOPPED", 0, 0)
    assert refuses(port)
    assert run_program("--uninstall-service") == (0, ["Removed the service varnelsocks"])
    assert service_status() is None

    # Its lines are in the file beside the INI, from the report to the shutdown.
    log = str(folder / "proxy.log")
    lines = log_lines(log)
    assert lines[:3] == ["Log file: " + program_path(log), "Socks server is starting...",
                         "Listening for incoming connections on port %d" % port], lines
    assert "Accepting client connection from 127.0.0.1" in lines, lines
    assert lines[-2:] == [RECEIVED, SHUT_DOWN], lines


def test_the_service_writes_to_the_log_file_its_ini_names(service, tmp_path):
    port = free_port()
    log = str(tmp_path / "named.log")
    ini = write_ini(str(tmp_path / "test.ini"), port, "LogFile=%s\n" % program_path(log))
    assert run_program("--install-service", ini)[0] == 0
    assert wine("net", "start", SERVICE).returncode == 0
    assert wait_for_state("RUNNING")[0] == "RUNNING"
    assert wine("net", "stop", SERVICE).returncode == 0
    assert wait_for_state("STOPPED") == ("STOPPED", 0, 0)
    lines = log_lines(log)
    assert lines[:2] == ["Log file: " + program_path(log), "Socks server is starting..."], lines
    assert lines[-2:] == [RECEIVED, SHUT_DOWN], lines
    # Nothing went to the file beside the INI, which takes only what comes before the INI.
    assert log_lines(str(tmp_path / "test.log")) == []


def test_uninstalling_stops_a_running_service(service, tmp_path):
    port = free_port()
    ini = write_ini(str(tmp_path / "test.ini"), port)
    assert run_program("--install-service", ini)[0] == 0
    assert wine("net", "start", SERVICE).returncode == 0
    assert wait_for_state("RUNNING")[0] == "RUNNING"
    assert run_program("--uninstall-service") == (0, ["Stopped and removed the service "
                                                      "varnelsocks"])
    assert service_status() is None
    assert refuses(port)


# Wine's sc has no control command: a tool of the tests sends the control as sc would.
SERVICE_CONTROL = os.path.join(os.path.dirname(EXE), "tests", "test_service_control.exe")


def wait_for_log(path, wanted):
    """The lines of the log file once wanted is among them, or the last ones read."""
    deadline = time.monotonic() + SERVICE_TIMEOUT
    lines = log_lines(path)
    while wanted not in lines and time.monotonic() < deadline:
        time.sleep(0.2)
        lines = log_lines(path)
    return lines


def test_the_parameter_change_control_reloads_the_ini(service, tmp_path, destinations):
    port = free_port()
    ini = write_ini(str(tmp_path / "test.ini"), port)
    log = str(tmp_path / "test.log")
    assert run_program("--install-service", ini)[0] == 0
    assert wine("net", "start", SERVICE).returncode == 0
    assert wait_for_state("RUNNING")[0] == "RUNNING"
    reloaded = "Reloaded the INI file " + program_path(ini)
    # A broken file first: the service goes on with what it runs.
    write_ini(ini, port, "Socks4=0\nSocks5=0\n")
    assert wine(SERVICE_CONTROL, SERVICE, "paramchange").returncode == 0
    failed = "Reload failed; the running settings are kept"
    assert failed in wait_for_log(log, failed)
    write_ini(ini, port, "ReadTimeout=4000\nDenyDestinations=127.0.0.1\n")
    assert wine(SERVICE_CONTROL, SERVICE, "paramchange").returncode == 0
    lines = wait_for_log(log, reloaded)
    assert lines[-3:] == ['DenyDestinations changed from "" to 127.0.0.1/32',
                          "ReadTimeout changed from 3000 to 4000", reloaded], lines
    fetched = curl_through(port, "http://127.0.0.1:%d/" % destinations.http_port)
    assert fetched.returncode != 0 and fetched.stdout == b"", "the new rule refuses it"
    assert wine("net", "stop", SERVICE).returncode == 0
    assert wait_for_state("STOPPED") == ("STOPPED", 0, 0)


def hashed_line(user, password):
    """The users file's line for a user, as --hash-password prints it, with a cheap hash."""
    result = subprocess.run(program_command(EXE, "--hash-password", user, "2000"),
                            input=password.encode() + b"\n", capture_output=True,
                            timeout=COMMAND_TIMEOUT)
    assert result.returncode == 0, result.stderr
    return output_line(result.stdout)


# A relative UsersFile is found beside the INI, though the service works in the system
# folder; the parameter-change control reads the users again.
def test_the_service_reads_its_users_beside_the_ini_and_again_on_paramchange(
        service, tmp_path, destinations):
    port = free_port()
    users = tmp_path / "users.txt"
    users.write_text(hashed_line("alice", "Wonder") + "\n")
    ini = write_ini(str(tmp_path / "test.ini"), port,
                    "UsersFile=users.txt\nAnonymousAuthentication=0\n")
    log = str(tmp_path / "test.log")
    assert run_program("--install-service", ini)[0] == 0
    assert wine("net", "start", SERVICE).returncode == 0
    assert wait_for_state("RUNNING")[0] == "RUNNING"
    one = "Users file: %s (1 users)" % program_path(str(users))
    assert one in wait_for_log(log, one)
    url = "http://127.0.0.1:%d/" % destinations.http_port
    assert curl_through(port, url, "alice:Wonder").stdout == HTTP_BODY
    users.write_text(hashed_line("alice", "Wonder") + "\n" + hashed_line("bob", "Builder") + "\n")
    assert wine(SERVICE_CONTROL, SERVICE, "paramchange").returncode == 0
    reloaded = "Reloaded the INI file " + program_path(ini)
    lines = wait_for_log(log, reloaded)
    assert lines[-2:] == ["Users file: %s (2 users)" % program_path(str(users)), reloaded], lines
    assert curl_through(port, url, "bob:Builder").stdout == HTTP_BODY
    assert wine("net", "stop", SERVICE).returncode == 0
    assert wait_for_state("STOPPED") == ("STOPPED", 0, 0)


# The reason is in the service's file, and so is the reason a named log file cannot be
# opened: the service has no standard error.
@pytest.mark.parametrize("extra,reason", [
    ("Socks4=0\nSocks5=0\n", "Socks Server must be configured to support Socks 4 and / or Socks 5"),
    ("LogFile=missing\\folder\\proxy.log\n",
     "Failed to open the log file missing\\folder\\proxy.log, Error:3 ("),
], ids=["no SOCKS version", "log file in a missing folder"])
def test_a_failed_start_up_stops_with_the_service_exit_code_1(service, tmp_path, extra, reason):
    ini = write_ini(str(tmp_path / "test.ini"), free_port(), extra)
    assert run_program("--install-service", ini)[0] == 0
    wine("net", "start", SERVICE)
    assert wait_for_status(lambda status: status[1] == SERVICE_SPECIFIC_ERROR) == (
        "STOPPED", SERVICE_SPECIFIC_ERROR, 1)
    lines = log_lines(str(tmp_path / "test.log"))
    assert len(lines) == 1 and lines[0].startswith(reason), lines


@pytest.mark.parametrize("named", ["relative.ini", "absolute"])
def test_the_service_is_given_the_ini_by_its_absolute_path(service, tmp_path, named):
    ini = str(tmp_path / "absolute.ini") if named == "absolute" else named
    code, lines = run_program("--install-service", ini, cwd=str(tmp_path))
    assert (code, lines) == (0, [installed_line(EXE, str(tmp_path / os.path.basename(ini)))])


def test_installing_twice_fails_and_keeps_the_first(service, tmp_path):
    ini = write_ini(str(tmp_path / "test.ini"), free_port())
    assert run_program("--install-service", ini)[0] == 0
    code, lines = run_program("--install-service", ini)
    assert code == 1 and len(lines) == 1, lines
    assert lines[0].startswith("Failed to install the service varnelsocks, Error:1073 ("), lines
    assert service_status() == ("STOPPED", 1077, 0)


def test_uninstalling_no_service_fails(service):
    code, lines = run_program("--uninstall-service")
    assert code == 1 and len(lines) == 1, lines
    assert lines[0].startswith("Failed to remove the service varnelsocks, Error:1060 ("), lines


def test_the_service_switch_from_a_console_says_who_starts_it(tmp_path):
    # Wine's dispatcher may wait up to 10 s for a service manager before it gives up.
    code, lines = run_program("--service", write_ini(str(tmp_path / "test.ini"), free_port()))
    assert code == 1 and len(lines) == 1, lines
    assert lines[0].startswith("Failed to run as the service varnelsocks, Error:1063 ("), lines
    assert lines[0].endswith("), it must be started by the service manager"), lines


def test_the_download_holds_the_install_guide():
    with zipfile.ZipFile(os.path.join(os.path.dirname(EXE), "varnelsocks-windows-x64.zip")) as z:
        assert sorted(z.namelist()) == ["INSTALL-WINDOWS.txt", "README.md", "varnelsocks.exe",
                                        "varnelsocks.ini"]
