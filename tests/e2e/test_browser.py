"""Headless Chromium loads a page through the proxy: the page, its stylesheet, script and
image, and a resource the script fetches, each over a relayed connection; and, with the
example INI's settings in both modes, a page whose images come from 40 hosts, a connection
to each kept open."""

import http.server
import os
import re
import struct
import subprocess
import threading
import time
import zlib

import pytest

from e2e_support import IO_TIMEOUT, free_port, ini_values

BROWSER_TIMEOUT = 120
DATA = "fetched through the proxy"
MARKER = '<p id="marker">css=rgb(1, 2, 3) image=2x3 data=%s</p>' % DATA
PAGE_PATHS = {"/index.html", "/style.css", "/script.js", "/image.png", "/data.txt"}

INDEX = """<!DOCTYPE html>
<html><head><link rel="stylesheet" href="/style.css"><script src="/script.js"></script></head>
<body><p id="marker">waiting</p><img id="picture" src="/image.png"></body></html>
"""
STYLE = "#marker { color: rgb(1, 2, 3); }\n"
# Written into the page only once the stylesheet applies, the image has loaded and the
# fetch after the load event has come back.
SCRIPT = """window.addEventListener("load", async () => {
    const marker = document.getElementById("marker");
    const picture = document.getElementById("picture");
    const response = await fetch("/data.txt");
    const data = (await response.text()).trim();
    marker.textContent = ["css=" + getComputedStyle(marker).color,
        "image=" + picture.naturalWidth + "x" + picture.naturalHeight, "data=" + data].join(" ");
});
"""


def png(width, height):
    def chunk(kind, data):
        return (struct.pack("!I", len(data)) + kind + data
                + struct.pack("!I", zlib.crc32(kind + data)))

    rows = b"".join(b"\x00" + b"\xff\x00\x00" * width for _ in range(height))
    header = struct.pack("!IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows))
            + chunk(b"IEND", b""))


class _PageServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, directory):
        self.directory = directory
        self.requests = []
        self.lock = threading.Lock()

        def handler(*args):
            return _PageHandler(*args, directory=directory)

        super().__init__(("127.0.0.1", 0), handler)


class _PageHandler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        with self.server.lock:
            self.server.requests.append((self.path, self.client_address[1]))
        super().do_GET()

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def page_server(tmp_path_factory):
    root = tmp_path_factory.mktemp("page")
    for name, text in (("index.html", INDEX), ("style.css", STYLE), ("script.js", SCRIPT),
                       ("data.txt", DATA + "\n")):
        (root / name).write_text(text)
    (root / "image.png").write_bytes(png(2, 3))
    server = _PageServer(str(root))
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1},
                     daemon=True).start()
    yield server
    server.shutdown()
    server.server_close()


def load_page(proxy_url, page_url, profile, timeout=BROWSER_TIMEOUT):
    """The page's DOM after it has loaded and its scripts had time to run."""
    args = ["chromium", "--headless=new",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--no-first-run", "--disable-gpu", "--disable-quic", "--user-data-dir=" + profile,
            "--proxy-server=" + proxy_url,
            # Chromium goes direct to loopback unless told otherwise.
            "--proxy-bypass-list=<-loopback>",
            # Virtual time waits for pending fetches, so the dump follows the script.
            "--virtual-time-budget=30000", "--dump-dom", page_url]
    if os.geteuid() == 0:
        args.insert(2, "--no-sandbox")
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)


@pytest.mark.parametrize("scheme,version", [("socks5", "SOCKS5"), ("socks4", "SOCKS4")])
def test_page_with_its_resources_loads_through_the_proxy(varnel, page_server, tmp_path,
                                                         scheme, version):
    # Chromium keeps its connections open, and each holds a worker while it lasts.
    proxy = varnel(ThreadPoolSize=16)
    port = page_server.server_address[1]
    with page_server.lock:
        page_server.requests.clear()
    loaded = load_page("%s://127.0.0.1:%d" % (scheme, proxy.port),
                       "http://127.0.0.1:%d/index.html" % port, str(tmp_path / "profile"))
    assert loaded.returncode == 0, loaded.stderr[-3000:]
    assert MARKER in loaded.stdout, loaded.stdout

    with page_server.lock:
        requests = list(page_server.requests)
    assert PAGE_PATHS <= {path for path, _ in requests}, requests
    # Every relay went to the page's server, over the version asked for, and ended when
    # the browser closed its connections; each connection the server saw was one of them.
    relay = re.compile(r"^(Begining|Ending) (SOCKS[45]): 127\.0\.0\.1:\d+ - (.*)$")
    deadline = time.monotonic() + IO_TIMEOUT
    while True:
        matches = [relay.match(line) for line in proxy.lines()]
        relays = [match.group(1, 2, 3) for match in matches if match]
        begun = sum(kind == "Begining" for kind, _, _ in relays)
        if 2 * begun == len(relays) or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    assert set(relays) == {(kind, version, "127.0.0.1:%d" % port)
                           for kind in ("Begining", "Ending")}, relays
    assert 2 * begun == len(relays), proxy.lines()
    assert len({client_port for _, client_port in requests}) <= begun, requests


# --- a page of 40 hosts ---------------------------------------------------------------------

EXAMPLE_INI = os.path.join(os.path.dirname(__file__), "..", "..", "varnelsocks.ini")
HOSTS = ["127.0.0.%d" % last for last in range(2, 42)]
# Generous for a loaded two-core machine; a browser that waits for a worker waits minutes.
HOSTS_PAGE_S = 20
IMAGE = png(2, 3)


class _ImageHandler(http.server.BaseHTTPRequestHandler):
    """The image, over a connection kept open as a browser's is."""

    protocol_version = "HTTP/1.1"

    def do_GET(self):
        with self.server.lock:
            self.server.requests.append(self.path)
        self.send_response(200)
        self.send_header("Content-Type", "image/png")
        self.send_header("Content-Length", str(len(IMAGE)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(IMAGE)

    def log_message(self, *args):
        pass


class _ImageServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, host):
        self.requests = []
        self.lock = threading.Lock()
        super().__init__((host, 0), _ImageHandler)


def hosts_page(servers):
    images = "".join('<img src="http://%s:%d/image.png">' % server.server_address
                     for server in servers)
    # The marker changes once every image has loaded, and says how many did.
    return """<!DOCTYPE html>
<html><head><script>
window.addEventListener("load", () => {
    const loaded = [...document.images].filter(image => image.naturalWidth === 2).length;
    document.getElementById("marker").textContent = "loaded=" + loaded;
});
</script></head><body><p id="marker">waiting</p>%s</body></html>
""" % images


@pytest.fixture(scope="module")
def image_servers():
    servers = [_ImageServer(host) for host in HOSTS]
    for server in servers:
        threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1},
                         daemon=True).start()
    yield servers
    for server in servers:
        server.shutdown()
        server.server_close()


def example_ini(directory, port, changes):
    """The example INI's keys as the program reads them, but for the port and changes."""
    values = ini_values(EXAMPLE_INI)
    values.update(port=str(port), **{key.lower(): str(value) for key, value in changes.items()})
    path = os.path.join(str(directory), "example.ini")
    with open(path, "w") as f:
        f.write("[General]\n" + "".join("%s=%s\n" % item for item in values.items()))
    return path


# On the workers each connection the browser keeps open holds a worker: the example's pool
# of 20 would load about half the images, and a pool for every connection is what the test
# needs there. The event threads carry them all with the example's own pool.
@pytest.mark.parametrize("changes", [{"EventThreads": 0, "ThreadPoolSize": 64},
                                     {"EventThreads": 2}], ids=["events0", "events2"])
def test_page_of_40_hosts_loads_with_the_example_settings(varnel, page_server, image_servers,
                                                          tmp_path, changes):
    port = free_port()
    proxy = varnel(ini_path=example_ini(tmp_path, port, changes), Port=port)
    with open(os.path.join(page_server.directory, "hosts.html"), "w") as f:
        f.write(hosts_page(image_servers))
    for server in image_servers:
        with server.lock:
            server.requests.clear()
    started = time.monotonic()
    loaded = load_page("socks5://127.0.0.1:%d" % port,
                       "http://127.0.0.1:%d/hosts.html" % page_server.server_address[1],
                       str(tmp_path / "profile"), timeout=3 * HOSTS_PAGE_S)
    elapsed = time.monotonic() - started
    assert loaded.returncode == 0, loaded.stderr[-3000:]
    assert '<p id="marker">loaded=%d</p>' % len(HOSTS) in loaded.stdout, loaded.stdout[:3000]
    assert elapsed < HOSTS_PAGE_S, elapsed
    for server in image_servers:
        with server.lock:
            assert "/image.png" in server.requests, server.server_address
    begun = {line.rsplit(" - ", 1)[1] for line in proxy.lines()
             if line.startswith("Begining SOCKS5: ")}
    assert {"%s:%d" % server.server_address for server in image_servers} <= begun, begun
