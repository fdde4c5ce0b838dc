"""Fixtures of the end-to-end tests: the proxy executable and its loopback destinations."""

import pytest

from e2e_support import Destinations, VarnelProcess


@pytest.fixture(scope="session")
def destinations():
    servers = Destinations()
    yield servers
    servers.close()


def _starter(directory):
    processes = []

    def start(**settings):
        """Starts the executable with these INI settings (on top of loopback defaults) and
        returns once it listens and a worker has served."""
        process = VarnelProcess(str(directory), settings)
        processes.append(process)
        process.wait_started()
        return process

    return start, processes


@pytest.fixture
def varnel(tmp_path):
    start, processes = _starter(tmp_path)
    yield start
    for process in processes:
        process.kill()


@pytest.fixture(scope="module")
def varnel_module(tmp_path_factory):
    """Like varnel, for servers shared by the tests of one module."""
    start, processes = _starter(tmp_path_factory.mktemp("varnel"))
    yield start
    for process in processes:
        process.kill()
