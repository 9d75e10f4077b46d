"""Settings, state and tasks of a batch: damaged files, the checked template, kept settings,
changed run files, tasks of an earlier call, converter threads, dropped tables, status --json."""

import json
import os
import signal
import socket
import subprocess
import sys
import threading

import h5py
import pytest

from conftest import HERE, ROOT, TOOL, base_args, batch, check_joined, gen_run, manifest


def _one_line_error(r, *words, status=2):
    """One line, no traceback, naming what it is about; exit 2 for a usage error, 1 for a failure."""
    assert r.returncode == status, (r.returncode, r.stdout, r.stderr)
    assert "Traceback" not in r.stderr and "Traceback" not in r.stdout
    for w in words:
        assert w in r.stderr, (w, r.stderr)


def _tree_bytes(out):
    """Every file of OUT with its bytes (locks left out): what a refused call must not change."""
    got = {}
    for d, _, files in os.walk(out):
        for f in files:
            if f.endswith(".lock"):
                continue
            p = os.path.join(d, f)
            with open(p, "rb") as fh:
                got[os.path.relpath(p, out)] = fh.read()
    return got


@pytest.fixture
def done_batch(tmp_path, standin, converter):
    raw = tmp_path / "raw"
    raw.mkdir()
    runs = [gen_run(raw / "r1.run", 1, 1, 6), gen_run(raw / "r2.run", 2, 100, 4)]
    out = str(tmp_path / "out")
    batch(*(base_args(out, standin, converter) + runs), check=0)
    return out, raw


@pytest.mark.parametrize("which", ["batch.json", "runs/r2/manifest.json"])
@pytest.mark.parametrize("damage", ["cut", "not-json", "list", "wrong-field"])
def test_damaged_settings_or_manifest_stop_every_call(done_batch, which, damage, standin, converter):
    out, raw = done_batch
    path = os.path.join(out, which)
    text = open(path, "rb").read()
    bad = {"cut": text[:len(text) // 2], "not-json": b"\x00\xffgarbage", "list": b"[]\n",
           "wrong-field": b'{"runs": "r1"}\n' if which == "batch.json" else b'{"state": 5}\n'}[damage]
    with open(path, "wb") as f:
        f.write(bad)
    before = _tree_bytes(out)
    new = gen_run(raw / "r3.run", 3, 500, 3)
    calls = [["status", out], ["status", "--json", out], ["join", out], ["collect", out],
             ["run", "--out", out], base_args(out, standin, converter) + [new]]
    for args in calls:
        r = batch(*args)
        _one_line_error(r, path, status=1)
        assert "no batch here" not in r.stderr
        assert len(r.stderr.strip().splitlines()) == 1, r.stderr
        # Nothing written over the batch: no new batch, no new view, the damaged file as it was.
        assert _tree_bytes(out) == before, args
    assert not os.path.exists(os.path.join(out, "runs", "r3"))


@pytest.mark.parametrize("args,names", [
    (["--command", "{standin} -- {words}"], ["no {run}"]),
    (["--command", "{standin} {runn} -- {words}"], ["unknown placeholder {runn}"]),
    (["--command", "{standin} {run} -- -x{words}"], ["{words} must be a word of its own"]),
    (["--command", "{standin} {run} -- } {words}"], ["a lone '}'"]),
    (["--command", "{standin} '{run} -- {words}"], ["--command", "close the quote"]),
    (["--words", "-hdf5 'x"], ["--words", "close the quote"]),
    (["--words", "-hdf5", "--words", "-evstat"], ["--words given twice"]),
    (["--words", "-evstat -xdump"], ["no -hdf5", "add -hdf5 to --words"]),
])
def test_bad_template_is_a_usage_error_before_any_host_starts(tmp_path, standin, converter, args, names):
    run = gen_run(tmp_path / "a.run", 1, 1, 3)
    out = str(tmp_path / "out")
    full = ["run", "--out", out, "--converter", converter]
    if "--command" not in args:
        full += ["--command", standin + " {run} -- {words}"]
    if "--words" not in args:
        full += ["--words", "-hdf5"]
    full += [a.replace("{standin}", standin) for a in args] + [run]
    r = batch(*full)
    _one_line_error(r, *names)
    assert not os.path.exists(os.path.join(out, "runs", "a")), "a host was started"
    assert not os.path.exists(os.path.join(out, "batch.json"))


def test_names_and_paths_that_look_like_options_or_placeholders(tmp_path, standin, converter):
    raw = tmp_path / "raw"
    (raw / "{name}").mkdir(parents=True)
    runs = [gen_run(raw / "--help.run", 1, 1, 3), gen_run(raw / "-rf.run", 2, 10, 4),
            gen_run(raw / "{name}" / "e.run", 3, 20, 5), gen_run(raw / "{dir}{{x}}.run", 4, 30, 2)]
    out = str(tmp_path / "out")
    batch(*(base_args(out, standin, converter) + runs), check=0)
    for path, name in zip(runs, ["--help", "-rf", "e", "{dir}{{x}}"]):
        m = manifest(out, name)
        assert m["state"] == "done", (name, m)
        assert m["command"][1] == path            # the path itself, never expanded again
        with h5py.File(os.path.join(out, "runs", name, name + ".h5"), "r") as f:
            assert f["events/number"].shape[0] == m["events"]
    check_joined(out, ["--help", "-rf", "e", "{dir}{{x}}"])


def test_settings_are_kept_and_other_ones_refused(tmp_path, standin, converter):
    raw = tmp_path / "raw"
    raw.mkdir()
    out = str(tmp_path / "out")
    args = base_args(out, standin, converter) + ["--convert-option=--compress=none"]
    batch(*(args + [gen_run(raw / "a.run", 1, 1, 4)]), check=0)
    cfg = open(os.path.join(out, "batch.json"), "rb").read()
    for other in (["--words=-hdf5 -evstat"], ["--command", standin + " {run} -- {words} -evstat"],
                  ["--convert-option=--compress=deflate=1"], ["--table", "other.txt"]):
        r = batch("run", "--out", out, *other, str(gen_run(raw / "b.run", 2, 50, 3)))
        _one_line_error(r, other[0].split("=")[0], "--change-settings")
        assert open(os.path.join(out, "batch.json"), "rb").read() == cfg
        assert not os.path.exists(os.path.join(out, "runs", "b"))
    # The same values again, or none, resume the batch.
    batch(*(args + [str(raw / "b.run")]), check=0)
    assert manifest(out, "b")["settings"]["words"] == ["-hdf5", "-evstat", "-xdump"]
    # With --change-settings new runs are made with the new words; each manifest keeps its own.
    batch("run", "--out", out, "--words=-hdf5", "--change-settings",
          gen_run(raw / "c.run", 3, 90, 3), check=0)
    assert manifest(out, "a")["settings"]["words"] == ["-hdf5", "-evstat", "-xdump"]
    m = manifest(out, "c")
    assert m["settings"]["words"] == ["-hdf5"]
    assert m["settings"]["convert_options"] == ["--compress=none"]
    assert m["command"][-1] == "-hdf5"
    check_joined(out, ["a", "b", "c"])


def test_changed_run_file_is_reported_and_redone(tmp_path, standin, converter):
    raw = tmp_path / "raw"
    raw.mkdir()
    out = str(tmp_path / "out")
    a = gen_run(raw / "a.run", 1, 1, 4)
    b = gen_run(raw / "b.run", 2, 50, 3)
    batch(*(base_args(out, standin, converter) + [a, b]), check=0)
    m = manifest(out, "a")
    st = os.stat(a)
    assert (m["run_size"], m["run_mtime_ns"]) == (st.st_size, st.st_mtime_ns)
    gen_run(raw / "a.run", 1, 1, 12)                 # the run file rewritten: 12 events now
    os.utime(b, ns=(st.st_atime_ns, st.st_mtime_ns + 10**9))   # b only touched
    r = batch("status", out, check=0)
    assert "a  " in r.stdout and "done (changed)" in r.stdout
    assert "changed a: its run file changed since it was done (size" in r.stdout
    assert "changed b: its run file changed since it was done (modified" in r.stdout
    js = json.loads(batch("status", "--json", out, check=0).stdout)
    assert [x["changed"] is not None for x in js["runs"]] == [True, True]
    r = batch("run", "--out", out, check=0)
    assert "changed: a: its run file changed" in r.stderr and "--redo-changed" in r.stderr
    assert manifest(out, "a")["events"] == 4          # not redone without --redo-changed
    r = batch("run", "--out", out, "--redo-changed", check=0)
    assert manifest(out, "a")["events"] == 12
    assert manifest(out, "a")["run_size"] == os.stat(a).st_size
    check_joined(out, ["a", "b"])
    assert "changed" not in batch("status", out, check=0).stdout


BLOCKHOST = """\
import os, sys
# A host that, for a run whose file name begins with 'block', first waits for a byte on the
# test's FIFO, then runs the stand-in.
if os.path.basename(sys.argv[1]).startswith("block"):
    with open(os.environ["KVO3_TEST_FIFO"], "rb") as f:
        f.read(1)
os.execv(%r, [%r] + sys.argv[1:])
"""


class Fifo:
    """A FIFO the test holds: opened for writing once the blocked host has opened it for reading."""

    def __init__(self, path):
        self.path = str(path)
        os.mkfifo(self.path)
        self.w = None
        self.t = threading.Thread(target=self._open, daemon=True)
        self.t.start()

    def _open(self):
        self.w = open(self.path, "wb")

    def wait_reader(self, what):
        # A guard only: the host opens the FIFO as soon as its task starts.
        self.t.join(timeout=300)
        if self.t.is_alive():
            with open(self.path, "rb"):
                pass
            pytest.fail("the blocked host never started: " + what())

    def release(self):
        if self.w is None:
            self.t.join(timeout=0)
            if self.w is None:
                # Nobody reads: open the read end ourselves so the opening thread ends.
                fd = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)
                self.t.join()
                os.close(fd)
        if not self.w.closed:
            self.w.write(b"x")
            self.w.close()


def block_args(tmp_path, out, standin, converter):
    host = tmp_path / "blockhost.py"
    host.write_text(BLOCKHOST % (standin, standin))
    return ["run", "--out", out, "--converter", converter, "--command",
            "/usr/bin/python3 %s {run} -- {words}" % host, "--words=-hdf5 -evstat"]


@pytest.mark.parametrize("resume", ["run", "collect"])
def test_tasks_of_a_killed_batch_are_counted_waited_for_and_joined(tmp_path, standin, converter, resume):
    raw = tmp_path / "raw"
    raw.mkdir()
    runs = [gen_run(raw / "block.run", 1, 1, 5), gen_run(raw / "a.run", 2, 100, 4),
            gen_run(raw / "b.run", 3, 200, 3)]
    out = str(tmp_path / "out")
    fifo = Fifo(tmp_path / "gate")
    env = dict(os.environ, KVO3_TEST_FIFO=fifo.path)
    first = subprocess.Popen(["/usr/bin/python3", TOOL] + block_args(tmp_path, out, standin, converter)
                             + ["-j", "2"] + runs, env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True)
    second = None
    try:
        fifo.wait_reader(lambda: first.stderr.read() if first.poll() is not None else "")
        first.send_signal(signal.SIGKILL)             # the batch only: its tasks go on as orphans
        first.wait()
        assert manifest(out, "block")["state"] == "running"
        second = subprocess.Popen(["/usr/bin/python3", TOOL] + ([resume, "--out", out] if resume == "run"
                                                                 else [resume, out]),
                                  env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        seen = []
        for ln in second.stderr:
            seen.append(ln)
            if "waiting for" in ln:
                break
        waited = seen[-1].rsplit("still process: ", 1)[1].split()
        assert "block" in waited, "".join(seen)
        if resume == "run":
            # a may still run too (the killed batch had started it): counted as well.
            counts = next(ln for ln in seen if ln.startswith("kvo3_batch: 3 runs"))
            assert "%d running from an earlier call" % len(waited) in counts, counts
        assert second.poll() is None                  # it waits: the orphan cannot end yet
        fifo.release()
        out_text, err = second.communicate()
        # collect processes no run of its own: b is done only when the killed batch had started it.
        b_done = os.path.exists(os.path.join(out, "runs", "b", "manifest.json")) and \
            manifest(out, "b")["state"] == "done"
        assert second.returncode == (0 if resume == "run" or b_done else 1), \
            "".join(seen) + err + out_text
        assert "block done" in err
    finally:
        fifo.release()
        first.stderr.close()
        if second is not None and second.poll() is None:
            second.kill()
            second.communicate()
    assert manifest(out, "block")["state"] == "done"
    check_joined(out, ["block", "a", "b"])


CONVERTER_WRAPPER = """\
import os, sys
# The converter with its arguments recorded; --threads taken off when the real one lacks it.
if sys.argv[1:] == ["--help"]:
    os.execv(%(real)r, [%(real)r, "--help"]) if %(real_help)r else print(%(help)r)
    sys.exit(0)
with open(%(log)r, "a") as f:
    f.write(repr(sys.argv[1:]) + "\\n")
args = sys.argv[1:]
if not %(real_help)r and "--threads" in args:
    i = args.index("--threads")
    del args[i:i + 2]
os.execv(%(real)r, [%(real)r] + args)
"""


@pytest.mark.parametrize("kind", ["advertised", "not-advertised", "real"])
def test_local_task_gets_its_share_of_processors(tmp_path, standin, converter, kind):
    has = "--threads" in subprocess.run([converter, "--help"], capture_output=True, text=True).stdout
    if kind == "real" and not has:
        pytest.skip("this tree's kvo3_h5convert has no --threads option yet")
    log = tmp_path / "conv.log"
    wrapper = tmp_path / "conv.py"
    wrapper.write_text("#!/usr/bin/python3\n" + CONVERTER_WRAPPER % {
        "real": converter, "real_help": kind == "real", "log": str(log),
        "help": "--threads N  compressing threads" if kind == "advertised" else "--skip-bad-rows"})
    wrapper.chmod(0o755)
    raw = tmp_path / "raw"
    raw.mkdir()
    runs = [gen_run(raw / ("r%d.run" % k), k, 100 * k + 1, 3) for k in range(3)]
    out = str(tmp_path / "out")
    cores = len(os.sched_getaffinity(0))
    batch(*(base_args(out, standin, str(wrapper)) + ["-j", "2"] + runs), check=0)
    calls = [eval(ln) for ln in log.read_text().splitlines()]
    assert len(calls) == 3
    share = max(1, cores // 2)
    for c in calls:
        if kind == "not-advertised":
            assert "--threads" not in c
        else:
            assert c[:2] == ["--threads", str(share)], c
        assert c[-3] == "--"                          # table and output behind --
    assert manifest(out, "r0")["settings"]["threads"] == share
    check_joined(out, ["r0", "r1", "r2"])


def test_drop_table_and_status_json_record_the_run(tmp_path, standin, converter):
    raw = tmp_path / "raw"
    raw.mkdir()
    good = gen_run(raw / "good.run", 1, 7, 6)
    (raw / "bad.run").write_text("channel X\nbogus statement\n")
    out = str(tmp_path / "out")
    batch(*(base_args(out, standin, converter) + ["--drop-table", "--convert-option=--shape=CAM=3x4",
                                                  good, str(raw / "bad.run")]), check=1)
    d = os.path.join(out, "runs", "good")
    assert not os.path.exists(os.path.join(d, "user_out.txt"))
    assert os.path.exists(os.path.join(d, "user_evids.txt"))
    r = batch("status", "--json", out, check=1)
    js = json.loads(r.stdout)
    assert js["backend"] == "local" and js["counts"] == {"done": 1, "failed": 1}
    assert js["settings"]["drop_table"] is True
    g, b = js["runs"]
    with h5py.File(os.path.join(d, "good.h5"), "r") as f:
        n = f["events/number"].shape[0]
        first, last = int(f["events/number"][0]), int(f["events/number"][-1])
        cam = f["channels/CAM/pixels"].shape
    st = os.stat(good)
    assert g["name"] == "good" and g["state"] == "done" and g["run_file"] == good
    assert (g["run_size"], g["run_mtime_ns"]) == (st.st_size, st.st_mtime_ns)
    assert (g["events"], g["first_event"], g["last_event"]) == (n, first, last) == (6, 7, 12)
    assert g["frame_shapes"] == {"CAM": list(cam[1:])} == {"CAM": [3, 4]}
    assert g["skipped_rows"] == 0 and g["exit_status"] == 0 and g["convert_exit_status"] == 0
    assert g["host"] == socket.gethostname() and g["start"] <= g["end"]
    assert g["settings"]["words"] == ["-hdf5", "-evstat", "-xdump"] and g["table_dropped"] is True
    assert g["file"] == "runs/good/good.h5"
    assert b["state"] == "failed" and b["exit_status"] == 1 and "host exited" in b["reason"]
    assert b["file"] is None and b["events"] is None
    check_joined(out, ["good", "bad"])


def test_manifest_temporary_file_is_never_written_through_a_symlink(tmp_path, monkeypatch):
    from kvo3batch import store
    names = iter(["planted", "fresh"])
    monkeypatch.setattr(store.secrets, "token_hex", lambda n: next(names))
    victim = tmp_path / "victim.txt"
    victim.write_text("keep me")
    (tmp_path / "manifest.json.tmp-planted").symlink_to(victim)
    store.write_json(str(tmp_path / "manifest.json"), {"state": "done"})
    assert victim.read_text() == "keep me"
    assert json.loads((tmp_path / "manifest.json").read_text()) == {"state": "done"}
    assert not (tmp_path / "manifest.json").is_symlink()
    assert not (tmp_path / "manifest.json.tmp-fresh").exists()


@pytest.mark.parametrize("case,status,words", [
    ("glob matching nothing", 1, ["no run file matches", "nosuch*.run"]),
    ("run list missing", 1, ["cannot read the run list", "runs.txt"]),
    ("converter not executable", 1, ["is not an executable file", "not-a-program"]),
    ("output under a file", 1, ["cannot make the output directory"]),
    ("no runs named", 2, ["no runs given"]),
])
def test_failures_before_anything_runs_exit_1_usage_errors_2(tmp_path, standin, converter, case,
                                                              status, words):
    run = gen_run(tmp_path / "a.run", 1, 1, 3)
    out = str(tmp_path / "out")
    conv = converter
    runs = [run]
    if case == "glob matching nothing":
        runs = [str(tmp_path / "nosuch*.run")]
    elif case == "run list missing":
        runs = ["--list", str(tmp_path / "runs.txt")]
    elif case == "converter not executable":
        (tmp_path / "not-a-program").write_text("")
        conv = str(tmp_path / "not-a-program")
    elif case == "output under a file":
        (tmp_path / "file").write_text("")
        out = str(tmp_path / "file" / "out")
    elif case == "no runs named":
        runs = []
    r = batch(*(base_args(out, standin, conv) + runs))
    _one_line_error(r, *words, status=status)
    assert len(r.stderr.strip().splitlines()) == 1, r.stderr
    assert not os.path.exists(os.path.join(out, "runs", "a")), "a host was started"
