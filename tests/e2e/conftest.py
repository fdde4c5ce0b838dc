"""Fixtures of the end-to-end tests: the proxy executable and its loopback destinations."""

import os
import shutil
import socket
import subprocess

import pytest

from e2e_support import WINE, WINESERVER, Destinations, VarnelProcess, sanitizer_report


@pytest.fixture(scope="session", autouse=True)
def loopback_only():
    """No test runs where a packet could leave the machine: CTest starts each one through
    loopback-only.sh, in a network namespace that has nothing but loopback."""
    interfaces = [name for _, name in socket.if_nameindex()]
    if interfaces != ["lo"]:
        pytest.exit("end-to-end tests run only through loopback-only.sh, not beside the "
                    "interfaces %s" % interfaces, returncode=2)


@pytest.fixture(scope="session", autouse=True)
def wine_prefix(loopback_only):
    """For the Windows build: a Wine prefix of this test file's own, so that its Wine
    server, which makes every socket of the program, lives in this network namespace. A
    copy of the booted prefix in links (no data is copied); the server and Wine's helper
    processes are started with their output sent elsewhere, or they would hold the
    program's output open, and are ended at the end."""
    if WINE is None:
        yield
        return
    prefix = os.environ["VARNEL_WINEPREFIX"]
    shutil.rmtree(prefix, ignore_errors=True)
    subprocess.run(["cp", "-al", os.environ["VARNEL_WINEPREFIX_TEMPLATE"], prefix], check=True)
    os.environ.update(WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL,
             "stderr": subprocess.DEVNULL, "timeout": 120}
    subprocess.run([WINESERVER, "-p"], **quiet)
    # On a loaded machine a first boot of the prefix now and then fails
    # (status 1) and the next one succeeds: one more try before giving up.
    if subprocess.run([WINE, "wineboot"], **quiet).returncode != 0:
        subprocess.run([WINESERVER, "-k"], **quiet)
        subprocess.run([WINESERVER, "-p"], **quiet)
        subprocess.run([WINE, "wineboot"], check=True, **quiet)
    yield
    subprocess.run([WINESERVER, "-k"], **quiet)
    shutil.rmtree(prefix, ignore_errors=True)


@pytest.fixture(scope="session")
def destinations():
    servers = Destinations()
    yield servers
    servers.close()


@pytest.fixture(scope="module", params=[0, 2], ids=["events0", "events2"])
def event_threads(request):
    """EventThreads of a test that runs in both modes (both_event_modes): 0 serves each
    client on a worker from its greeting to its close, 2 carries negotiation and relay on
    two event threads. Module-wide, so that a module's shared servers start once a mode."""
    return request.param


def _mode_settings(request):
    """The EventThreads of a test that uses event_threads, else nothing: the default."""
    if "event_threads" not in request.fixturenames:
        return {}
    return {"EventThreads": request.getfixturevalue("event_threads")}


def _starter(directory, base=None):
    processes = []

    def start(descriptor_limit=None, ini_path=None, **settings):
        """Starts the executable with these INI settings (on top of loopback defaults and
        base), or with the INI file ini_path whose port settings name, and returns once it
        has printed its report."""
        process = VarnelProcess(str(directory), {**(base or {}), **settings}, ini_path=ini_path,
                                descriptor_limit=descriptor_limit)
        processes.append(process)
        process.wait_started()
        return process

    return start, processes


def _end(processes):
    for process in processes:
        process.kill()
    reports = [sanitizer_report(process.error_text()) for process in processes]
    assert not any(reports), reports


@pytest.fixture
def varnel(request, tmp_path):
    """Starts servers for one test; in both modes when the test uses event_threads."""
    start, processes = _starter(tmp_path, _mode_settings(request))
    yield start
    _end(processes)


@pytest.fixture(scope="module")
def varnel_module(tmp_path_factory):
    """Like varnel, for servers shared by the tests of one module; a fixture of such a
    server that runs in both modes passes EventThreads itself."""
    start, processes = _starter(tmp_path_factory.mktemp("varnel"))
    yield start
    _end(processes)
