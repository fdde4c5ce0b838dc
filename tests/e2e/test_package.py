"""The install rules and the Debian package: what they hold, the systemd unit, and the
unpacked program serving real clients with the packaged INI."""

import configparser
import os
import re
import shutil
import signal
import stat
import subprocess

import pytest

from e2e_support import (EXE, HTTP_BODY, IO_TIMEOUT, RECEIVED, SHUT_DOWN, VarnelProcess,
                         linux_only)

# The Debian package holds the Linux build.
pytestmark = linux_only

BUILD_DIR = os.path.dirname(EXE)
VERSION = os.environ.get("VARNEL_VERSION", "")
PACKAGE_TIMEOUT = 300
PACKAGED_INI = "/etc/varnelsocks/varnelsocks.ini"
PACKAGED_USERS = "/etc/varnelsocks/varnelsocks.users"
UNIT = "/lib/systemd/system/varnelsocks.service"
LOGROTATE = "/etc/logrotate.d/varnelsocks"

PACKAGE_FILES = {
    "/usr/bin/varnelsocks": 0o755,
    # They may hold a password: the dynamic user reads them through the group varnelsocks.
    PACKAGED_INI: 0o640,
    PACKAGED_USERS: 0o640,
    UNIT: 0o644,
    LOGROTATE: 0o644,
    "/usr/share/doc/varnelsocks/README.md": 0o644,
}

# What the unit must say, key by key; a key given twice must be given exactly so.
UNIT_SERVICE = {
    "Type": "exec",
    "ExecStart": "/usr/bin/varnelsocks " + PACKAGED_INI,
    "SupplementaryGroups": "varnelsocks",
    "ExecReload": "/bin/kill -USR1 $MAINPID",
    "Restart": "on-failure",
    "DynamicUser": "yes",
    "NoNewPrivileges": "yes",
    "ProtectSystem": "strict",
    "ProtectHome": "yes",
    "PrivateTmp": "yes",
    "PrivateDevices": "yes",
    "RestrictAddressFamilies": "AF_INET AF_INET6 AF_UNIX",
    "CapabilityBoundingSet": "CAP_NET_BIND_SERVICE",
    "AmbientCapabilities": "CAP_NET_BIND_SERVICE",
    "LimitNOFILE": "65536",
    "LogsDirectory": "varnelsocks",
}


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=PACKAGE_TIMEOUT,
                          **kwargs)


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    out = tmp_path_factory.mktemp("package")
    made = run(["cpack", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"),
                "-B", str(out)])
    assert made.returncode == 0, made.stdout + made.stderr
    path = out / ("varnelsocks_%s_amd64.deb" % VERSION)
    assert VERSION and path.exists(), sorted(os.listdir(out))
    return path


@pytest.fixture(scope="module")
def unpacked(package, tmp_path_factory):
    root = tmp_path_factory.mktemp("root")
    done = run(["dpkg-deb", "-x", str(package), str(root)])
    assert done.returncode == 0, done.stderr
    return root


def test_cmake_install_puts_the_program_and_the_ini_under_the_prefix(tmp_path):
    done = run(["cmake", "--install", BUILD_DIR, "--prefix", str(tmp_path)])
    assert done.returncode == 0, done.stdout + done.stderr
    installed = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*") if p.is_file())
    # The unit belongs to the package only: its paths are the package's.
    assert installed == ["bin/varnelsocks", "etc/varnelsocks/varnelsocks.ini",
                         "etc/varnelsocks/varnelsocks.users", "share/doc/varnelsocks/README.md"]
    assert os.access(tmp_path / "bin/varnelsocks", os.X_OK)
    for name in ("varnelsocks.ini", "varnelsocks.users"):
        assert stat.S_IMODE(os.stat(tmp_path / "etc/varnelsocks" / name).st_mode) == 0o640


def test_package_holds_the_program_the_ini_the_readme_and_the_unit(package):
    listing = run(["dpkg-deb", "-c", str(package)]).stdout.splitlines()
    files = {}
    for line in listing:
        mode, owner, _size, _date, _time, name = line.split(None, 5)
        if not mode.startswith("d"):
            files[name.lstrip(".")] = (mode, owner)
    assert {name: owner for name, (_, owner) in files.items()} == {
        name: "root/root" for name in PACKAGE_FILES}
    for name, mode in PACKAGE_FILES.items():
        assert files[name][0] == stat.filemode(stat.S_IFREG | mode), name


def test_package_control_marks_the_ini_as_conffile(package, tmp_path):
    fields = run(["dpkg-deb", "-f", str(package), "Package", "Version", "Architecture",
                  "Depends"]).stdout
    assert "Package: varnelsocks\n" in fields
    assert "Version: %s\n" % VERSION in fields
    assert "Architecture: amd64\n" in fields
    assert "libc6" in fields and "libstdc++6" in fields
    control = tmp_path / "control"
    assert run(["dpkg-deb", "-e", str(package), str(control)]).returncode == 0
    assert (control / "conffiles").read_text() == "".join(
        name + "\n" for name in (PACKAGED_INI, PACKAGED_USERS, LOGROTATE))
    assert "adduser" in fields
    for script in ("postinst", "prerm", "postrm"):
        assert os.access(control / script, os.X_OK), script
        assert run(["sh", "-n", str(control / script)]).returncode == 0, script


def unit_lines(unpacked):
    return (unpacked / UNIT.lstrip("/")).read_text().splitlines()


def read_unit(unpacked):
    """The unit's keys; LoadCredential, which it gives once a file, is left to
    credentials()."""
    parser = configparser.ConfigParser(strict=True, interpolation=None)
    parser.optionxform = str
    parser.read_string("\n".join(line for line in unit_lines(unpacked)
                                 if not line.startswith("LoadCredential=")))
    return parser


def credentials(unpacked):
    return [line.split("=", 1)[1] for line in unit_lines(unpacked)
            if line.startswith("LoadCredential=")]


def test_unit_runs_the_program_in_the_foreground_hardened(unpacked):
    parser = read_unit(unpacked)
    service = dict(parser["Service"])
    for key, value in UNIT_SERVICE.items():
        assert service.get(key) == value, key
    # No credential: a copy taken at the start, which a reload would read unchanged.
    assert credentials(unpacked) == []
    assert parser["Install"]["WantedBy"] == "multi-user.target"


def test_systemd_accepts_the_unit(unpacked, tmp_path):
    # systemd checks that the program exists: point the unit at the unpacked one.
    program = str(unpacked / "usr/bin/varnelsocks")
    text = (unpacked / UNIT.lstrip("/")).read_text()
    unit = tmp_path / "varnelsocks.service"
    unit.write_text(text.replace("/usr/bin/varnelsocks", program))
    verified = run(["systemd-analyze", "verify", "--man=no", str(unit)])
    # It warns about unknown keys and bad values, and still exits 0.
    assert (verified.returncode, verified.stdout + verified.stderr) == (0, "")


def copy_configuration(unpacked, tmp_path):
    """The packaged INI and users file side by side, as an operator edits them."""
    copies = tmp_path / "varnelsocks"
    shutil.copytree(unpacked / os.path.dirname(PACKAGED_INI).lstrip("/"), copies)
    return copies


def test_the_packaged_users_file_is_found_beside_the_packaged_ini(unpacked, tmp_path):
    # As an operator turns it on: the INI's commented line without its ";".
    copies = copy_configuration(unpacked, tmp_path)
    ini = copies / "varnelsocks.ini"
    text = ini.read_text()
    assert "\n;UsersFile=varnelsocks.users\n" in text
    ini.write_text(text.replace("\n;UsersFile=", "\nUsersFile="))
    server = VarnelProcess(str(tmp_path), {"Port": 1080, "ListenBindAddress": "127.0.0.1"},
                           ini_path=str(ini), exe=str(unpacked / "usr/bin/varnelsocks"))
    try:
        server.wait_started()
        report = "Users file: %s (0 users)" % (copies / "varnelsocks.users")
        assert server.wait_for_line(report) == report, server.lines()
    finally:
        server.kill()


@pytest.mark.parametrize("proxy_option", ["--socks5", "--socks5-hostname", "--socks4"])
def test_unpacked_program_serves_with_the_packaged_ini(unpacked, destinations, tmp_path,
                                                       proxy_option):
    # The unit's command line, on the unpacked INI.
    service = read_unit(unpacked)["Service"]
    program, argument = service["ExecStart"].split()
    ini = str(unpacked / argument.lstrip("/"))
    # The packaged INI listens on 127.0.0.1:1080, free in the test's own network namespace.
    server = VarnelProcess(str(tmp_path), {"Port": 1080, "ListenBindAddress": "127.0.0.1"},
                           ini_path=ini, exe=str(unpacked / program.lstrip("/")))
    try:
        server.wait_started()
        host = "localhost" if proxy_option == "--socks5-hostname" else "127.0.0.1"
        fetched = run(["curl", "-sS", "--max-time", str(int(IO_TIMEOUT)), proxy_option,
                       "127.0.0.1:1080", "http://%s:%d/" % (host, destinations.http_port)])
        assert fetched.stdout == HTTP_BODY.decode(), fetched.stderr
        version = "SOCKS4" if proxy_option == "--socks4" else "SOCKS5"
        ending = re.compile(r"^Ending %s: 127\.0\.0\.1:\d+ - %s:%d$" % (
            version, re.escape(host), destinations.http_port))
        assert server.wait_for_line(ending), server.lines()
        # systemctl reload runs the unit's ExecReload.
        reload = service["ExecReload"].replace("$MAINPID", str(server.proc.pid)).split()
        assert run(reload).returncode == 0
        assert server.wait_for_line("Reloaded the INI file " + ini), server.lines()
        # systemd stops a service with SIGTERM.
        server.proc.send_signal(signal.SIGTERM)
        assert server.wait_exit() == 0, server.error_text()
        assert server.lines()[-2:] == [RECEIVED, SHUT_DOWN]
    finally:
        server.kill()
