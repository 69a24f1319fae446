"""Runs the real tavelin-desktop-app on a private X display (Xvfb) against a local HTTP server standing
in for the maker's service, and drives its page through WebKitGTK's WebDriver. The tests run under a
D-Bus session bus of their own (dbus-run-session)."""

import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request
from pathlib import Path

APP = os.environ["TAVELIN_DESKTOP_APP"]
SHOTS = Path(os.environ.get("TAVELIN_SCREENSHOT_DIR", tempfile.gettempdir()))
TITLE = "Hollowick Tavelin"


def wait_until(what, check, timeout=90.0, step=0.2):
    end = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(step)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Display:
    """An Xvfb server; the display number is the one it picks itself."""

    def __init__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
            pass_fds=[w], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number

    def close(self):
        self.proc.terminate()
        self.proc.wait(30)


class ServiceStub(http.server.ThreadingHTTPServer):
    """Records every request the program makes to the maker's service."""

    def __init__(self):
        self.requests = []
        self.lock = threading.Lock()
        # What the update check is told; a test may set its own before the program starts.
        self.updates_reply = {"version": "0.5.0", "notes": "", "url": "https://hollowick.com/"}

        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def _record(self):
                length = int(self.headers.get("content-length") or 0)
                body = self.rfile.read(length) if length else b""
                with outer.lock:
                    outer.requests.append((self.command, self.path, body))
                if self.path.startswith("/api/updates/"):
                    reply = json.dumps(outer.updates_reply).encode()
                else:
                    reply = b"{}"
                self.send_response(200)
                self.send_header("content-type", "application/json")
                self.send_header("content-length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            do_GET = do_POST = _record

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    @property
    def base(self):
        return f"http://127.0.0.1:{self.server_address[1]}"

    def paths(self):
        with self.lock:
            return [p for _, p, _ in self.requests]

    def telemetry_events(self):
        with self.lock:
            bodies = [b for m, p, b in self.requests if p == "/api/telemetry"]
        return [e["e"] for b in bodies for e in json.loads(b)["events"]]

    def close(self):
        self.shutdown()
        self.server_close()


def x(*argv, check=True):
    out = subprocess.run(argv, capture_output=True, text=True, timeout=60)
    if check and out.returncode != 0:
        raise AssertionError(f"{argv}: {out.returncode} {out.stderr}")
    return out.stdout


class DesktopCase(unittest.TestCase):
    """A display, a service stub and a private home folder per test."""

    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="tavelin-shell-"))
        self.home = self.tmp / "home"
        self.home.mkdir()
        self.display = Display()
        self.addCleanup(self.display.close)
        os.environ["DISPLAY"] = self.display.name  # for the X tools the test runs
        self.service = ServiceStub()
        self.addCleanup(self.service.close)
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.procs = []
        self.addCleanup(self._end_processes)

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        env.update(HOME=str(self.home), DISPLAY=self.display.name, HOLLOWICK_API_BASE=self.service.base,
                   GDK_BACKEND="x11", NO_AT_BRIDGE="1", LIBGL_ALWAYS_SOFTWARE="1")
        env.update(extra)
        return env

    @property
    def view_dir(self):
        return self.home / ".cache" / "com.hollowick.tavelin" / "view"

    @property
    def config_dir(self):
        return self.home / ".config" / "com.hollowick.tavelin"

    def start_app(self, ignored_signals=(), **extra):
        """Starts the program; `ignored_signals` are ignored in it from the start, as a shell script
        leaves SIGINT ignored in its background jobs."""
        def ignore():
            for sig in ignored_signals:
                signal.signal(sig, signal.SIG_IGN)
        with open(self.tmp / f"app-{len(self.procs)}.log", "wb") as log:
            proc = subprocess.Popen([APP], env=self.env(**extra), stdout=log, stderr=subprocess.STDOUT,
                                    preexec_fn=ignore if ignored_signals else None)
        self.procs.append(proc)
        return proc

    def _end_processes(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait(30)

    def app_log(self):
        return "\n".join(p.read_text(errors="replace") for p in sorted(self.tmp.glob("app-*.log")))

    # --- the window, seen from the X server
    def windows(self):
        out = x("xdotool", "search", "--name", f"^{TITLE}$", check=False)
        return [int(w) for w in out.split()]

    def wait_for_window(self):
        return wait_until("the window", lambda: (self.windows() or [None])[0])

    def window_info(self, wid):
        info = {}
        for line in x("xwininfo", "-id", str(wid)).splitlines():
            if ":" in line:
                k, v = line.split(":", 1)
                info[k.strip()] = v.strip()
        return info

    def screenshot(self, wid, name):
        SHOTS.mkdir(parents=True, exist_ok=True)
        path = SHOTS / f"{name}.png"
        x("import", "-display", self.display.name, "-window", str(wid), str(path))
        colours = int(x("convert", str(path), "-format", "%k", "info:").strip())
        return path, colours


class WebDriver:
    """WebKitWebDriver driving the program through the automation session it allows when asked."""

    def __init__(self, case, binary=APP):
        self.case = case
        self.port = free_port()
        env = case.env(TAVELIN_AUTOMATION="1")
        with open(case.tmp / "webdriver.log", "wb") as log:
            self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env, stdout=log,
                                         stderr=subprocess.STDOUT)
        case.addCleanup(self.close)
        wait_until("WebKitWebDriver", self._ready, timeout=60)
        value = self._request("POST", "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": []}}}}, timeout=180)
        self.session = value["sessionId"]
        self.capabilities = value.get("capabilities", {})
        self.script_timeout = None

    def _ready(self):
        try:
            self._request("GET", "/status", timeout=5)
            return True
        except (urllib.error.URLError, ConnectionError, OSError):
            return False

    def _request(self, method, path, body=None, timeout=120):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"content-type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read())["value"]
        except urllib.error.HTTPError as e:
            raise AssertionError(f"WebDriver {method} {path}: {e.code} {e.read()[:500]!r}")

    def run(self, body, *args, timeout=120):
        """Runs an async function body in the page (`args` are its arguments); returns its value or
        raises with the rejection text. `timeout` bounds the script itself: WebDriver's own default of
        30 s is no bound for work that a loaded machine slows down."""
        if self.script_timeout != timeout:
            self._request("POST", f"/session/{self.session}/timeouts", {"script": int(timeout * 1000)})
            self.script_timeout = timeout
        script = ("const done = arguments[arguments.length - 1];"
                  "(async (...args) => {" + body + "})(...Array.from(arguments).slice(0, -1))"
                  ".then(v => done({ok: true, v: v === undefined ? null : v}),"
                  " e => done({ok: false, e: typeof e === 'string' ? e : String(e && e.message || e)}));")
        out = self._request("POST", f"/session/{self.session}/execute/async", {"script": script, "args": list(args)},
                            timeout=timeout + 60)
        if not out["ok"]:
            raise PageError(out["e"])
        return out["v"]

    def find(self, css):
        return self._request("POST", f"/session/{self.session}/element", {"using": "css selector", "value": css})

    def click(self, element):
        eid = next(iter(element.values()))
        self._request("POST", f"/session/{self.session}/element/{eid}/click", {})

    def app_pid(self):
        def child():
            for stat in Path("/proc").glob("[0-9]*/stat"):
                try:
                    fields = stat.read_text().rsplit(")", 1)[1].split()
                except OSError:
                    continue
                if int(fields[1]) == self.proc.pid:
                    return int(stat.parent.name)
            return None
        return wait_until("the program under WebDriver", child, timeout=30)

    def close(self):
        # Deleting the session does not end the program: end it as a logout would.
        if self.proc.poll() is None:
            try:
                os.kill(self.app_pid(), signal.SIGTERM)
            except (AssertionError, ProcessLookupError):
                pass
            time.sleep(1)
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()


class PageError(Exception):
    pass
