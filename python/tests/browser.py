"""Loading a page in headless Chromium over its DevTools protocol.

load_page(path, screenshot) starts Chromium with a new empty profile, opens the
page, and returns the console errors, the failed requests and the state of every
image and the page's text as the reader sees it (innerText); it writes a
screenshot of the whole page. Chromium is stopped by its
process id.
"""

import base64
import json
import os
import shutil
import subprocess
import tempfile
import time
import urllib.request

import websocket

FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync"]


def find_chromium():
    """Chromium from KVO3_CHROMIUM, else the first of chromium, chromium-browser on PATH."""
    env = os.environ.get("KVO3_CHROMIUM")
    if env:
        return env if os.access(env, os.X_OK) else None
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    return None


class Page:
    def __init__(self):
        self.console_errors = []
        self.failed_requests = []
        self.images = []
        self.title = None
        self.text = ""


class _Session:
    def __init__(self, url):
        self.ws = websocket.create_connection(url, timeout=60, suppress_origin=True)
        self.next_id = 0
        self.events = []

    def call(self, method, **params):
        self.next_id += 1
        my = self.next_id
        self.ws.send(json.dumps({"id": my, "method": method, "params": params}))
        while True:
            msg = json.loads(self.ws.recv())
            if msg.get("id") == my:
                if "error" in msg:
                    raise RuntimeError("%s: %s" % (method, msg["error"]))
                return msg.get("result", {})
            if "method" in msg:
                self.events.append(msg)

    def wait_event(self, method, limit=60.0):
        end = time.monotonic() + limit
        seen = next((e for e in self.events if e["method"] == method), None)
        while seen is None:
            if time.monotonic() > end:
                raise RuntimeError("Chromium sent no %s" % method)
            msg = json.loads(self.ws.recv())
            if "method" in msg:
                self.events.append(msg)
                if msg["method"] == method:
                    seen = msg
        return seen

    def close(self):
        try:
            self.ws.close()
        except OSError:
            pass


def _start(chromium, profile):
    args = [chromium] + FLAGS + ["--user-data-dir=" + profile, "--remote-debugging-port=0",
                                 "--window-size=1200,900"]
    if os.geteuid() == 0:
        args.append("--no-sandbox")
    args.append("about:blank")
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    port_file = os.path.join(profile, "DevToolsActivePort")
    end = time.monotonic() + 60
    while not os.path.exists(port_file) or os.path.getsize(port_file) == 0:
        if proc.poll() is not None:
            raise RuntimeError("Chromium ended with status %d at its start" % proc.returncode)
        if time.monotonic() > end:
            raise RuntimeError("Chromium did not open its DevTools port")
        time.sleep(0.05)
    with open(port_file) as f:
        port = int(f.readline())
    return proc, port


def _stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def load_page(path, screenshot, chromium=None):
    """Open file PATH in headless Chromium; return a Page; write SCREENSHOT (PNG)."""
    chromium = chromium or find_chromium()
    profile = tempfile.mkdtemp(prefix="kvo3-chromium-")
    proc = None
    session = None
    try:
        proc, port = _start(chromium, profile)
        with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=30) as r:
            targets = json.load(r)
        page_target = next(t for t in targets if t.get("type") == "page")
        session = _Session(page_target["webSocketDebuggerUrl"])
        for domain in ("Runtime", "Log", "Network", "Page"):
            session.call(domain + ".enable")
        session.events.clear()
        session.call("Page.navigate", url="file://" + os.path.abspath(path))
        session.wait_event("Page.loadEventFired")
        images = session.call("Runtime.evaluate", returnByValue=True, expression="""
            JSON.stringify(Array.from(document.images).map(i => ({
                src: i.getAttribute('src'), complete: i.complete,
                width: i.naturalWidth, height: i.naturalHeight})))""")
        title = session.call("Runtime.evaluate", returnByValue=True,
                             expression="document.title")
        text = session.call("Runtime.evaluate", returnByValue=True,
                            expression="document.body.innerText")
        metrics = session.call("Page.getLayoutMetrics")
        size = metrics.get("cssContentSize") or metrics.get("contentSize")
        session.call("Emulation.setDeviceMetricsOverride", width=1200,
                     height=int(min(max(size["height"], 900), 16000)), deviceScaleFactor=1,
                     mobile=False)
        shot = session.call("Page.captureScreenshot", format="png")
        os.makedirs(os.path.dirname(os.path.abspath(screenshot)), exist_ok=True)
        with open(screenshot, "wb") as out:
            out.write(base64.b64decode(shot["data"]))
        page = Page()
        page.images = json.loads(images["result"]["value"])
        page.title = title["result"]["value"]
        page.text = text["result"]["value"]
        for e in session.events:
            m, p = e["method"], e.get("params", {})
            if m == "Runtime.exceptionThrown":
                page.console_errors.append(p["exceptionDetails"].get("text", "exception"))
            elif m == "Runtime.consoleAPICalled" and p.get("type") in ("error", "assert"):
                page.console_errors.append(" ".join(str(a.get("value", a.get("description")))
                                                    for a in p.get("args", [])))
            elif m == "Log.entryAdded" and p["entry"].get("level") == "error":
                page.console_errors.append(p["entry"].get("text", ""))
            elif m == "Network.loadingFailed":
                page.failed_requests.append(p.get("errorText", "failed"))
        return page
    finally:
        if session is not None:
            session.close()
        if proc is not None:
            _stop(proc)
        shutil.rmtree(profile, ignore_errors=True)


class LivePage:
    """A page left open in headless Chromium, for pages that reload themselves.

    text() gives the page's text now; next_load() waits for the page's next
    load (its own reload); close() stops Chromium by its process id.
    """

    def __init__(self, path, chromium=None):
        chromium = chromium or find_chromium()
        self.profile = tempfile.mkdtemp(prefix="kvo3-chromium-")
        self.proc = None
        self.session = None
        try:
            self.proc, port = _start(chromium, self.profile)
            with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=30) as r:
                targets = json.load(r)
            target = next(t for t in targets if t.get("type") == "page")
            self.session = _Session(target["webSocketDebuggerUrl"])
            self.session.call("Page.enable")
            self.session.call("Runtime.enable")
            self.session.events.clear()
            self.session.call("Page.navigate", url="file://" + os.path.abspath(path))
            self.next_load()
        except BaseException:
            self.close()
            raise

    def text(self):
        r = self.session.call("Runtime.evaluate", returnByValue=True,
                              expression="document.body ? document.body.innerText : ''")
        return r["result"]["value"]

    def next_load(self, limit=60.0):
        self.session.events = [e for e in self.session.events if e["method"] != "Page.loadEventFired"]
        self.session.wait_event("Page.loadEventFired", limit)
        self.session.events = [e for e in self.session.events if e["method"] != "Page.loadEventFired"]

    def close(self):
        if self.session is not None:
            self.session.close()
            self.session = None
        if self.proc is not None:
            _stop(self.proc)
            self.proc = None
        shutil.rmtree(self.profile, ignore_errors=True)
