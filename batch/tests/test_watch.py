"""kvo3_batch watch: readiness under a fake clock; the real command fed a directory step by step.

The end-to-end tests wait for the watch's own output line of each event
(read from its pipe), never for a time; the files are made ready by their
.done markers, which the test writes.
"""

import os
import queue
import re
import signal
import subprocess
import sys
import threading
import time

import h5py
import pytest

from conftest import ROOT, TOOL, batch, gen_run, manifest, private_tmpfs

from kvo3batch.ready import Readiness


class Clock:
    def __init__(self) -> None:
        self.t = 1000.0

    def __call__(self) -> float:
        return self.t


def _ready(tmp_path, **kw):
    said = []
    clock = Clock()
    r = Readiness([str(tmp_path)], pattern="*.run", clock=clock, say=said.append, **kw)
    return r, clock, said


def test_file_written_in_pieces_is_taken_only_after_the_settle_time(tmp_path):
    # Pauses (2 s of the clock) longer than the poll step (1 s), shorter than the settle time (5 s).
    r, clock, said = _ready(tmp_path, settle=5.0)
    f = tmp_path / "a.run"
    f.write_text("channel V\n")
    assert r.scan() == []
    for piece in range(3):
        for _ in range(2):
            clock.t += 1.0
            assert r.scan() == [], said
        with open(f, "a") as fh:
            fh.write("x" * (piece + 1) + "\n")
    assert r.scan() == []  # the last piece is seen here: the settle time counts from now
    assert sum("growing: " in s for s in said) == 1, said  # said once, not on every scan
    clock.t += 4.9
    assert r.scan() == []
    clock.t += 0.2
    assert r.scan() == [str(f)]
    assert any(s.startswith("ready: ") for s in said)
    assert r.next_due() == 0.0
    r.mark_taken(str(f), None)
    clock.t += 100
    assert r.scan() == []


def test_done_marker_decides_whatever_the_clock(tmp_path):
    r, clock, said = _ready(tmp_path, settle=0.0, ready_suffix=".done")
    f = tmp_path / "b.run"
    f.write_text("channel V\n")
    clock.t += 1e6
    assert r.scan() == []
    (tmp_path / "b.run.done").write_text("")
    assert r.scan() == [str(f)]  # the marker itself is no run


def test_file_that_disappears_before_it_is_taken_is_forgotten(tmp_path):
    r, clock, said = _ready(tmp_path, settle=5.0)
    f = tmp_path / "c.run"
    f.write_text("channel V\n")
    r.scan()
    f.unlink()
    clock.t += 10
    assert r.scan() == []
    assert [s for s in said if s.startswith("gone: ")] == [
        "gone: %s disappeared before it was taken; forgotten" % f]
    f.write_text("channel V\n")  # a new file under the name: watched from the start again
    assert r.scan() == []
    clock.t += 5
    assert r.scan() == [str(f)]


def test_file_that_reappears_changed_after_it_was_done_is_reported_not_taken(tmp_path):
    r, clock, said = _ready(tmp_path, settle=1.0)
    f = tmp_path / "d.run"
    f.write_text("channel V\n")
    r.mark_taken(str(f), None)
    f.unlink()
    assert r.scan() == []
    f.write_text("channel V\nchannel W\n")
    for _ in range(3):
        clock.t += 10
        assert r.scan() == []
    changed = [s for s in said if s.startswith("changed: ") and "after its run was done" in s]
    assert len(changed) == 1 and str(f) in changed[0], said


@pytest.mark.parametrize("kind", ["missing dir", "glob matching nothing"])
def test_source_problems_are_said_once_and_watched_on(tmp_path, kind):
    said = []
    src = str(tmp_path / "later") if kind == "missing dir" else str(tmp_path / "later" / "*.run")
    r = Readiness([src], pattern="*.run", settle=0.0, clock=Clock(), say=said.append)
    for _ in range(3):
        assert r.scan() == []
    assert len(said) == 1 and src in said[0], said
    (tmp_path / "later").mkdir()
    (tmp_path / "later" / "x.run").write_text("channel V\n")
    r.scan()
    assert r.scan() == [str(tmp_path / "later" / "x.run")]


def test_unreadable_directory_is_said_once(tmp_path):
    if os.geteuid() == 0:
        pytest.skip("root reads a directory of mode 000; the message needs an unprivileged user")
    d = tmp_path / "locked"
    d.mkdir()
    d.chmod(0)
    said = []
    try:
        r = Readiness([str(d)], settle=0.0, clock=Clock(), say=said.append)
        r.scan()
        r.scan()
    finally:
        d.chmod(0o755)
    assert len(said) == 1 and "cannot be read" in said[0]


# ---------------------------------------------------------------- the real command

class Watcher:
    """The watch as a child process; its output lines are read into a queue by a thread."""

    def __init__(self, args, env=None):
        self.p = subprocess.Popen(["/usr/bin/python3", TOOL, "watch"] + [str(a) for a in args],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                  env=env, stdin=subprocess.DEVNULL)
        self.lines = []
        self.q = queue.Queue()
        self.t = threading.Thread(target=self._read, daemon=True)
        self.t.start()

    def _read(self):
        for ln in self.p.stdout:
            self.q.put(ln.rstrip("\n"))
        self.q.put(None)

    def wait_for(self, pattern, cap=180.0):
        """The first line from now on that matches (a cap against a hang, not a timing)."""
        rx = re.compile(pattern)
        end = time.monotonic() + cap
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("no line matching %r; output:\n%s" % (pattern, "\n".join(self.lines)))
            try:
                ln = self.q.get(timeout=left)
            except queue.Empty:
                continue
            if ln is None:
                raise AssertionError("the watch ended (status %s) before %r; output:\n%s"
                                     % (self.p.wait(), pattern, "\n".join(self.lines)))
            self.lines.append(ln)
            if rx.search(ln):
                return ln

    def end(self):
        rc = self.p.wait(timeout=180)
        self.t.join(timeout=30)
        while True:
            ln = self.q.get_nowait() if not self.q.empty() else None
            if ln is None:
                break
            self.lines.append(ln)
        return rc

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
        return self.end()


def view_done_runs(out):
    with h5py.File(os.path.join(out, "beamtime.h5"), "r") as f:
        names = [x.decode() if isinstance(x, bytes) else x for x in f["runs/name"][()]]
        status = [x.decode() if isinstance(x, bytes) else x for x in f["runs/status"][()]]
        events = {n: int(e) for n, e, s in zip(names, f["runs/events"][()], status) if s == "done"}
        assert int(f.attrs["rows"]) == sum(events.values())
        assert f["events/number"].shape == (sum(events.values()),)
    return events


class ViewReader(threading.Thread):
    """Opens the view again and again while the watch replaces it; every open must read whole."""

    def __init__(self, out):
        super().__init__(daemon=True)
        self.path = os.path.join(out, "beamtime.h5")
        self.stop = threading.Event()
        self.reads = 0
        self.errors = []

    def run(self):
        while not self.stop.is_set():
            if not os.path.exists(self.path):
                self.stop.wait(0.005)  # no view yet
                continue
            try:
                with h5py.File(self.path, "r") as f:
                    n = int(f.attrs["rows"])
                    assert f["events/number"][()].shape == (n,)
                self.reads += 1
            except Exception as e:  # any failure to read a whole view is the fault looked for
                self.errors.append(repr(e))


def watch_args(out, standin, converter, *more):
    return ["--out", out, "--converter", converter, "--command", standin + " {run} -- {words}",
            "--words=-hdf5 -evstat -xdump", "--interval", "0.2"] + list(more)


def test_watch_fed_over_time_with_done_markers(tmp_path, standin, converter):
    raw = tmp_path / "raw"  # made only after the watch started
    out = str(tmp_path / "out")
    rep = tmp_path / "report"
    w = Watcher(watch_args(out, standin, converter, "--ready-suffix", ".done", "--report", rep,
                           "-j", "2", raw))
    reader = ViewReader(out)
    reader.start()
    try:
        w.wait_for(r"raw: does not exist \(yet\)")
        raw.mkdir()
        # A second watch on the same OUT is refused.
        r2 = batch("watch", *watch_args(out, standin, converter, raw))
        assert r2.returncode == 1 and "another kvo3_batch watch" in r2.stderr, r2.stderr

        gen_run(raw / "r1.run", seed=1, first=1, count=30)
        w.wait_for(r"new: .*/r1\.run")
        (raw / "r1.run.done").write_text("")
        w.wait_for(r"done: r1, 30 events")
        assert view_done_runs(out) == {"r1": 30}

        (raw / "r2bad.run").write_text("channel X\nbogus statement\n")
        (raw / "r2bad.run.done").write_text("")
        w.wait_for(r"failed: r2bad: ")
        assert view_done_runs(out) == {"r1": 30}  # the watch goes on

        (raw / "gone.run").write_text("channel X\n")
        w.wait_for(r"new: .*/gone\.run")
        (raw / "gone.run").unlink()
        w.wait_for(r"gone: .*/gone\.run disappeared before it was taken")

        gen_run(raw / "r3.run", seed=3, first=100, count=20)
        (raw / "r3.run.done").write_text("")
        w.wait_for(r"done: r3, 20 events")
        assert view_done_runs(out) == {"r1": 30, "r3": 20}

        # r1 written again after it was done: reported, not processed twice.
        gen_run(raw / "r1.run", seed=7, first=1, count=50)
        w.wait_for(r"changed: .*/r1\.run changed after its run was done")
        assert manifest(out, "r1")["events"] == 30
    finally:
        rc = w.stop()
        reader.stop.set()
        reader.join(timeout=30)
    assert rc == 130, "\n".join(w.lines)
    text = "\n".join(w.lines)
    for name in ("r1", "r3"):
        assert len(re.findall(r"done: %s," % name, text)) == 1, text
    assert "r2bad" in text and "Traceback" not in text
    assert reader.errors == [] and reader.reads > 0, reader.errors
    assert view_done_runs(out) == {"r1": 30, "r3": 20}

    # The report pages are whole; the newest run's report is there; the failed run is named.
    page = (rep / "index.html").read_text()
    assert page.rstrip().endswith("</html>")
    assert re.search(r"Newest run: <b>r3</b> \(20 events\)", page), page
    assert "Not done: r2bad" in page
    assert 'http-equiv="refresh" content="1"' in page
    assert (rep / "runs" / "r3" / "index.html").read_text().rstrip().endswith("</html>")
    assert (rep / "trends.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert not [n for n in os.listdir(rep) if ".tmp-" in n]

    # Restarted: nothing is processed twice; the failed run is redone with --retry-failed.
    (raw / "r2bad.run").write_text("channel V\nevent 1\nchan V 2 pulse 1\nsingle 1.5\n")
    w = Watcher(watch_args(out, standin, converter, "--ready-suffix", ".done", "--retry-failed",
                           "--idle-exit", "0.5", raw))
    w.wait_for(r"done: r2bad, 1 events")
    rc = w.end()
    text = "\n".join(w.lines)
    assert rc == 0, text
    assert not re.search(r"done: r[13],", text), text
    assert view_done_runs(out) == {"r1": 30, "r2bad": 1, "r3": 20}


def test_watch_settle_time_and_max_runs(tmp_path, standin, converter):
    raw = tmp_path / "raw"
    raw.mkdir()
    out = str(tmp_path / "out")
    gen_run(raw / "a.run", seed=1, first=1, count=12)
    gen_run(raw / "b.run", seed=2, first=50, count=8)
    w = Watcher(watch_args(out, standin, converter, "--settle", "0.3", "--max-runs", "2",
                           str(raw / "*.run")))
    w.wait_for(r"done: a, 12 events")
    rc = w.end()
    text = "\n".join(w.lines)
    assert rc == 0, text
    assert "2 runs processed (--max-runs)" in text
    assert view_done_runs(out) == {"a": 12, "b": 8}


@pytest.mark.parametrize("args,message", [
    (["--no-wait"], "--no-wait: a watch waits"),
    (["--settle", "-1"], "--settle must be 0 or more"),
    (["--max-runs", "0"], "--max-runs must be more than 0"),
    (["--ready-suffix", "a/b"], "--ready-suffix"),
    (["--until", "soon"], "--until 'soon'"),
])
def test_watch_usage_errors(tmp_path, standin, converter, args, message):
    r = batch("watch", *watch_args(str(tmp_path / "out"), standin, converter, *args),
              str(tmp_path))
    assert r.returncode == 2 and message in r.stderr, r.stderr
    assert "Traceback" not in r.stderr


def test_report_page_reloads_in_chromium_and_shows_the_newest_run(tmp_path, standin, converter):
    sys.path.insert(0, os.path.join(ROOT, "python", "tests"))
    import browser
    if browser.find_chromium() is None:
        pytest.skip("Chromium is not installed (tools/setup.sh installs it)")
    raw = tmp_path / "raw"
    raw.mkdir()
    out = str(tmp_path / "out")
    rep = tmp_path / "report"
    w = Watcher(watch_args(out, standin, converter, "--ready-suffix", ".done", "--report", rep, raw))
    page = None
    try:
        gen_run(raw / "first.run", seed=1, first=1, count=10)
        (raw / "first.run.done").write_text("")
        w.wait_for(r"done: first, 10 events")
        page = browser.LivePage(str(rep / "index.html"))
        assert "first" in page.text()
        gen_run(raw / "second.run", seed=2, first=50, count=12)
        (raw / "second.run.done").write_text("")
        w.wait_for(r"done: second, 12 events")
        # The page reloads itself (every --interval, at least each second); each
        # load is one look, with a cap on the looks against a hang, not a timing.
        for _ in range(120):
            if "Newest run: second (12 events)" in page.text():
                break
            page.next_load()
        text = page.text()
        assert "Newest run: second (12 events)" in text, text
        assert re.search(r"Last updated \d{4}-\d\d-\d\d \d\d:\d\d:\d\d", text), text
        assert "Processing now: nothing" in text, text
    finally:
        if page is not None:
            page.close()
        w.stop()


def test_watch_on_a_full_disk_names_the_run_and_goes_on(tmp_path, standin, converter):
    raw = tmp_path / "raw"
    raw.mkdir()
    out = tmp_path / "out"
    out.mkdir()
    why = private_tmpfs(out, 3 << 20)
    if why:
        pytest.skip("no small disk for OUT: " + why)
    w = Watcher(watch_args(str(out), standin, converter, "--ready-suffix", ".done", raw))
    try:
        gen_run(raw / "small.run", seed=1, first=1, count=10)
        (raw / "small.run.done").write_text("")
        w.wait_for(r"done: small, 10 events")
        # Some 20 MB of table: the disk fills while the host writes it.
        (raw / "big.run").write_text("channel CAM\ngenerate 300 seed 4 time 1268654400:0\n"
                                     "gen-image CAM 256 256 1\n")
        (raw / "big.run.done").write_text("")
        w.wait_for(r"failed: big: ")
        assert view_done_runs(str(out)) == {"small": 10}  # the view of the done run is kept
        gen_run(raw / "after.run", seed=2, first=100, count=5)
        (raw / "after.run.done").write_text("")
        w.wait_for(r"done: after, 5 events")  # the failed run's table was cut back: room again
    finally:
        rc = w.stop()
    text = "\n".join(w.lines)
    assert rc == 130 and "Traceback" not in text, text
    assert re.search(r"failed: big: .*(space|disk|full|write)", text, re.I), text
    assert view_done_runs(str(out)) == {"small": 10, "after": 5}
