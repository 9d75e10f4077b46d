"""The joined view: awkward names, runs of other shapes and value formats, runs that cannot be
joined, exclusions, a failed join, the private directory it is written in."""

import json
import os
import stat
import subprocess
import shutil
import sys
import tempfile
from pathlib import Path

import h5py
import numpy as np
import pytest

from conftest import ROOT, base_args, batch, check_joined, gen_run, manifest, validate_view

NAMES = ["p%%q", "50%", "s%b x", "-rf", "{dir}", "n\udcffe"]   # the last: the byte 0xff


def _quoted(name):
    """A run-file token for a name of any bytes."""
    b = name.encode("utf-8", "surrogateescape")
    return '"' + "".join(chr(c) if 32 < c < 127 and c not in (34, 92) else "\\x%02x" % c
                         for c in b) + '"'


def _texts(ds):
    return [x.decode("utf-8", "surrogateescape") if isinstance(x, bytes) else x for x in ds]


def _run_file(path, k, first):
    lines = []
    for n in NAMES:
        lines.append("channel %s" % _quoted(n))
    lines.append("channel %s" % _quoted("sp " + NAMES[k]))
    lines.append("generate %d seed %d first %d" % (4 + k, k + 1, first))
    for n in NAMES:
        lines.append("gen-single %s" % _quoted(n))
    lines.append("gen-spectrum %s 2 3" % _quoted("sp " + NAMES[k]))
    with open(os.fsencode(path), "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def test_awkward_run_and_channel_names_join_and_read_back(tmp_path, standin, converter):
    raw = str(tmp_path / "raw")
    os.mkdir(raw)
    runs = [_run_file(os.path.join(raw, n + ".run"), k, 100 * k + 1) for k, n in enumerate(NAMES)]
    out = str(tmp_path / "out")
    r = subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "batch", "kvo3_batch")]
                       + base_args(out, standin, converter) + ["--"] + runs,
                       capture_output=True)
    assert r.returncode == 0, r.stderr.decode(errors="replace")
    assert b"Traceback" not in r.stderr
    names, total = check_joined(out, NAMES)
    assert total == sum(4 + k for k in range(len(NAMES)))
    with h5py.File(os.path.join(out, "beamtime.h5"), "r") as bt:
        assert _texts(bt["runs/name"][()]) == NAMES
        got = {}
        for g in bt["channels"].values():
            a = g.attrs["name"]
            got[a.decode("utf-8", "surrogateescape") if isinstance(a, bytes) else a] = g
        assert set(got) == set(NAMES) | {"sp " + n for n in NAMES}
        for k, run in enumerate(NAMES):
            s = slice(int(bt["runs/row_start"][k]), int(bt["runs/row_start"][k]) + 4 + k)
            with h5py.File(os.path.join(out, "runs", run, run + ".h5").encode("utf-8", "surrogateescape"),
                           "r") as rf:
                own = {(_texts([g.attrs["name"]])[0]): g for g in rf["channels"].values()}
                for n in NAMES:
                    # Real values, not fill: the links resolve to this run's file.
                    assert bt["channels"][got[n].name]["valid"][s].all(), (run, n)
                    np.testing.assert_array_equal(got[n]["value"][s], own[n]["value"][()])
                sp = got["sp " + run]
                np.testing.assert_array_equal(sp["values"][s], own["sp " + run]["values"][()])


def _spectrum_run(path, first, members, values, cam=None, fti_name=None):
    lines = ["channel SP", "channel CAM", "channel V",
             "generate 6 seed 3 first %d" % first,
             "gen-spectrum SP %d %d" % (members, values), "gen-single V"]
    if cam:
        lines.append("gen-image CAM %d %d 1" % cam)
    lines.append("gen-faults missing-frame 0.3")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return str(path)


def test_runs_of_other_shapes_are_never_padded(tmp_path, standin, converter):
    """Spectra of 2x4 and 3x8, frames of 4x3 and 8x8: joined as varying-shape data, each
    run's values and frames in its own size, its shapes in /runs."""
    raw = tmp_path / "raw"
    raw.mkdir()
    runs = [_spectrum_run(raw / "a.run", 1, 2, 4, cam=(4, 3)),
            _spectrum_run(raw / "b.run", 101, 3, 8, cam=(8, 8)),
            _spectrum_run(raw / "c.run", 201, 2, 4, cam=(4, 3))]
    out = str(tmp_path / "out")
    batch(*(base_args(out, standin, converter) + runs), check=0)
    check_joined(out, ["a", "b", "c"])
    with h5py.File(os.path.join(out, "beamtime.h5"), "r") as bt:
        sp, cam = bt["channels/SP"], bt["channels/CAM"]
        assert sp["values"].ndim == 1 and "value_offset" in sp
        assert cam["pixels"].ndim == 1 and "pixel_offset" in cam
        po = cam["pixel_offset"][()]
        sizes = np.diff(po)
        valid = cam["valid"][()].astype(bool)
        run = bt["events/run"][()]
        # A frame has its run's own pixel count; an event without one has none.
        np.testing.assert_array_equal(sizes, np.where(valid, np.where(run == 1, 64, 12), 0))
        assert not valid.all()
        # No --shape: the pixel counts (the table gives no frame shape).
        np.testing.assert_array_equal(bt["runs/frame_shape"][:, 0], [[0, 12], [0, 64], [0, 12]])
        np.testing.assert_array_equal(bt["runs/spectrum_shape"][:, 0], [[2, 4], [3, 8], [2, 4]])
        mo = sp["member_offset"][()]
        np.testing.assert_array_equal(np.diff(mo), np.where(sp["valid"][()] == 1,
                                                            np.where(run == 1, 3, 2), 0))


def test_same_shapes_stay_constant(tmp_path, standin, converter):
    raw = tmp_path / "raw"
    raw.mkdir()
    runs = [_spectrum_run(raw / "a.run", 1, 2, 4, cam=(4, 3)),
            _spectrum_run(raw / "b.run", 101, 2, 4, cam=(4, 3))]
    out = str(tmp_path / "out")
    batch(*(base_args(out, standin, converter) + runs), check=0)
    check_joined(out, ["a", "b"])
    with h5py.File(os.path.join(out, "beamtime.h5"), "r") as bt:
        assert bt["channels/SP/values"].shape == (12, 2, 4)
        assert bt["channels/CAM/pixels"].shape == (12, 12)


def test_integer_run_is_left_out_of_a_float_channel(tmp_path, standin, converter):
    """-fti SP in the run named SP only (the list is the run's name): its spectrum holds
    integers, the other run's floats; never one dataset of both."""
    raw = tmp_path / "raw"
    raw.mkdir()
    runs = [_spectrum_run(raw / "zz.run", 1, 2, 4), _spectrum_run(raw / "SP.run", 101, 2, 4)]
    out = str(tmp_path / "out")
    r = batch("run", "--out", out, "--converter", converter,
              "--command", standin + " {run} -- -hdf5 -fti {name}", *runs, check=0)
    with h5py.File(os.path.join(out, "runs/SP/SP.h5"), "r") as f:
        assert f["channels/SP/values"].dtype.kind == "i"
    assert "channel SP: run SP left out of the joined view (integer values" in r.stderr
    check_joined(out, ["zz", "SP"])
    with h5py.File(os.path.join(out, "beamtime.h5"), "r") as bt:
        sp = bt["channels/SP"]
        assert sp["values"].dtype.kind == "f"
        assert _texts(sp.attrs["unjoined_runs"]) == ["SP"]
        assert "integer values" in _texts(sp.attrs["unjoined_reasons"])[0]
        assert not sp["valid"][6:].any()


def _two_done_runs(tmp_path, standin, converter):
    raw = Path(tmp_path) / "raw"
    raw.mkdir()
    runs = [gen_run(raw / "r1.run", 1, 1, 10), gen_run(raw / "r2.run", 2, 50, 7)]
    out = str(Path(tmp_path) / "out")
    batch(*(base_args(out, standin, converter) + runs), check=0)
    return out


@pytest.mark.parametrize("fault,why", [
    ("h5-deleted", "is missing"),
    ("h5-damaged", "cannot be read"),
])
def test_a_run_that_cannot_be_joined_is_named_and_fails_the_join(tmp_path, standin, converter,
                                                                 fault, why):
    out = _two_done_runs(tmp_path, standin, converter)
    d = os.path.join(out, "runs", "r1")
    if fault == "h5-deleted":
        os.unlink(os.path.join(d, "r1.h5"))
    elif fault == "h5-damaged":
        with open(os.path.join(d, "r1.h5"), "r+b") as f:
            f.truncate(300)
    elif fault == "manifest-cut":
        text = open(os.path.join(d, "manifest.json")).read()
        open(os.path.join(d, "manifest.json"), "w").write(text[:len(text) // 2])
    else:
        open(os.path.join(d, "manifest.json"), "w").write("[]\n")
    r = batch("join", out, check=1)
    assert "Traceback" not in r.stderr
    line = next(ln for ln in r.stderr.splitlines() if "run r1 is not in the view" in ln)
    assert why in line
    with h5py.File(os.path.join(out, "beamtime.h5"), "r") as bt:
        assert _texts(bt["runs/status"][()]) == ["unreadable", "done"]
        assert why in _texts(bt["runs/reason"][()])[0]
        assert int(bt.attrs["rows"]) == 7
    check_joined(out, ["r1", "r2"])


def test_exclude_and_include(tmp_path, standin, converter):
    out = _two_done_runs(tmp_path, standin, converter)
    r = batch("exclude", out, "r1", "--reason", "beam lost; detector saturated", check=0)
    assert "joined 1 runs, 7 events" in r.stdout
    with h5py.File(os.path.join(out, "beamtime.h5"), "r") as bt:
        assert _texts(bt["runs/status"][()]) == ["excluded", "done"]
        assert "beam lost; detector saturated" in _texts(bt["runs/reason"][()])[0]
        assert int(bt.attrs["rows"]) == 7
    check_joined(out, ["r1", "r2"])
    assert os.path.exists(os.path.join(out, "runs", "r1", "r1.h5"))      # files kept
    assert manifest(out, "r1")["state"] == "done"
    # Recorded: a later join keeps it out.
    batch("join", out, check=0)
    with h5py.File(os.path.join(out, "beamtime.h5"), "r") as bt:
        assert int(bt.attrs["rows"]) == 7
    batch("include", out, "r1", check=0)
    with h5py.File(os.path.join(out, "beamtime.h5"), "r") as bt:
        assert _texts(bt["runs/status"][()]) == ["done", "done"] and int(bt.attrs["rows"]) == 17
    check_joined(out, ["r1", "r2"])
    r = batch("exclude", out, "nosuch", "--reason", "x", check=1)
    assert r.stderr.count("\n") == 1 and "has no run nosuch" in r.stderr


def test_runs_table_records_each_run(tmp_path, standin, converter):
    out = _two_done_runs(tmp_path, standin, converter)
    with h5py.File(os.path.join(out, "beamtime.h5"), "r") as bt:
        g = bt["runs"]
        for i, name in enumerate(["r1", "r2"]):
            m = manifest(out, name)
            assert _texts(g["run_file"][()])[i] == m["run_file"]
            assert _texts(g["start"][()])[i] == m["start"] and _texts(g["end"][()])[i] == m["end"]
            assert _texts(g["host"][()])[i] == m["host"]
            assert int(g["exit_status"][i]) == m["exit_status"] == 0
            assert int(g["skipped_rows"][i]) == 0
            assert json.loads(_texts(g["settings"][()])[i]) == m["settings"]
        np.testing.assert_array_equal(g["frame_shape"][:, 0], [[0, 12], [0, 12]])
    # A manifest of an older form (fewer fields) is read, its missing fields empty.
    p = os.path.join(out, "runs", "r2", "manifest.json")
    m = json.load(open(p))
    for k in ("host", "start", "end", "exit_status", "command", "settings"):
        m.pop(k, None)
    open(p, "w").write(json.dumps(m))
    batch("join", out, check=0)
    with h5py.File(os.path.join(out, "beamtime.h5"), "r") as bt:
        g = bt["runs"]
        assert _texts(g["host"][()])[1] == "" and int(g["exit_status"][1]) == -1
        assert _texts(g["settings"][()])[1] == "" and int(g["events"][1]) == 7


def _mount_tmpfs(path, size):
    os.makedirs(path, exist_ok=True)
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s" % size, "tmpfs", str(path)],
                       capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip("cannot mount a small tmpfs here (%s): no full disk to test on" % r.stderr.strip())


def test_failed_join_on_a_full_disk_keeps_the_old_view(tmp_path, standin, converter):
    """OUT on a tmpfs of 4 MiB (mounted and unmounted by the test), filled before the join."""
    small = tmp_path / "small"
    _mount_tmpfs(small, "4m")
    try:
        raw = tmp_path / "raw"
        raw.mkdir()
        runs = [gen_run(raw / "r1.run", 1, 1, 300), gen_run(raw / "r2.run", 2, 5000, 200)]
        out = str(small / "out")
        batch(*(base_args(out, standin, converter) + runs), check=0)
        old = open(os.path.join(out, "beamtime.h5"), "rb").read()
        fd = os.open(small / "filler", os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            while True:
                os.write(fd, b"\0" * 65536)
        except OSError:
            pass
        try:
            while True:
                os.write(fd, b"\0")
        except OSError:
            pass
        os.close(fd)
        r = batch("join", out, check=1)
        assert "Traceback" not in r.stderr and r.returncode == 1
        assert "not rebuilt (the earlier one is kept)" in r.stderr and "free space" in r.stderr
        assert open(os.path.join(out, "beamtime.h5"), "rb").read() == old
        assert [e for e in os.listdir(out) if e.startswith(".beamtime")] == []
        check_joined(out, ["r1", "r2"])
        os.unlink(small / "filler")
        batch("join", out, check=0)
        validate_view(os.path.join(out, "beamtime.h5"))
    finally:
        subprocess.run(["umount", str(small)], check=False)


def test_view_is_written_in_a_private_directory(tmp_path, standin, converter, monkeypatch):
    """While the view is written, its directory is 0700 and ours: another user can neither
    put a symlink in place of the file nor replace it; a victim file stays untouched."""
    if os.geteuid() != 0:
        pytest.skip("needs root to act as another user (setuid) against the private directory")
    base = tempfile.mkdtemp()          # reachable by other users (tmp_path's parents are not)
    os.chmod(base, 0o755)
    try:
        _private_dir_case(Path(base), standin, converter, monkeypatch)
    finally:
        shutil.rmtree(base)


def _private_dir_case(base, standin, converter, monkeypatch):
    out = _two_done_runs(base, standin, converter)
    os.chmod(out, 0o1777)   # OUT shared with everybody, as a group-writable beamtime directory
    victim = base / "victim.txt"
    victim.write_text("precious\n")
    seen = base / "seen.json"
    from kvo3batch import join, store
    real = join._build

    def spy(path, *a, **kw):
        d = os.path.dirname(path)
        st = os.stat(d)
        pid = os.fork()
        if pid == 0:  # another user tries to redirect the view to the victim
            try:
                os.setgid(65534)
                os.setuid(65534)
                try:
                    open(os.path.join(out, "probe-by-other-user"), "w").close()
                except OSError:
                    os._exit(2)           # cannot even reach OUT: the test shows nothing
                os.symlink(str(victim), path)
                os._exit(0)
            except PermissionError:
                os._exit(13)
            except BaseException:
                os._exit(1)
        _, status = os.waitpid(pid, 0)
        seen.write_text(json.dumps({"mode": stat.S_IMODE(st.st_mode), "uid": st.st_uid,
                                    "dir": d, "other": os.WEXITSTATUS(status)}))
        real(path, *a, **kw)

    monkeypatch.setattr(join, "_build", spy)
    tree = store.Tree(out)
    res = join.join(tree, tree.load(), warn=lambda m: None)
    got = json.loads(seen.read_text())
    assert got["mode"] == 0o700 and got["uid"] == os.geteuid()
    assert os.path.dirname(got["dir"]) == out
    assert got["other"] != 2, "the other user cannot reach OUT; the test shows nothing"
    assert got["other"] == 13, "another user could write into the private directory"
    assert victim.read_text() == "precious\n"
    assert res.runs == 2 and not os.path.islink(os.path.join(out, "beamtime.h5"))
    assert not os.path.exists(got["dir"])
    check_joined(out, ["r1", "r2"])



def test_view_closed_and_opened_again_while_written_is_the_same(tmp_path, standin, converter,
                                                                monkeypatch):
    """The view is closed and opened again as its mappings add up (memory flat in the number
    of runs); written so after every dataset it holds what the view written at once holds."""
    from kvo3batch import join, store
    raw = tmp_path / "raw"
    raw.mkdir()
    runs = [str(gen_run(raw / ("r%d.run" % k), k, 1 + 40 * k, 30 + k)) for k in range(3)]
    runs.append(_spectrum_run(raw / "s.run", 500, 3, 5, cam=(2, 3)))
    out = str(tmp_path / "out")
    batch(*(base_args(out, standin, converter) + runs), check=0)
    names = ["r0", "r1", "r2", "s"]
    check_joined(out, names)
    view = os.path.join(out, "beamtime.h5")
    once = os.path.join(out, "once.h5")  # beside it: the sources are named relative to it
    shutil.copyfile(view, once)
    monkeypatch.setattr(join, "REOPEN_MAPPINGS", 1)
    settle = join._Out.settle
    log = tmp_path / "reopened"  # written by the process that builds the view

    def spy(self):
        did = settle(self)
        if did:
            with open(log, "a") as f:
                f.write("x")
        return did
    monkeypatch.setattr(join._Out, "settle", spy)
    tree = store.Tree(out)
    join.join(tree, tree.load(), warn=lambda msg: None)
    check_joined(out, names)
    validate_view(view)
    r = subprocess.run(["h5diff", once, view], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    assert len(log.read_text()) > 20  # after each virtual dataset


def _own_frames(out, name):
    """A run's own file: its CAM frames [event, h, w] and valid, by plain h5py."""
    with h5py.File(os.path.join(out, "runs", name, name + ".h5"), "r") as f:
        return f["channels/CAM/pixels"][()], f["channels/CAM/valid"][()].astype(bool)


def test_shape_per_glob_gives_each_run_its_own_frame_shape(tmp_path, standin, converter):
    """Two cameras of other sizes, each run given its shape by a glob (on the path and on the
    file name): each run's file has its shape, the manifest records it, and the view's frames
    cut by /runs/frame_shape equal each run's own frames."""
    raw = tmp_path / "raw"
    raw.mkdir()
    runs = [_spectrum_run(raw / "roi1_a.run", 1, 2, 4, cam=(4, 3)),
            _spectrum_run(raw / "roi2_b.run", 101, 2, 4, cam=(8, 8))]
    out = str(tmp_path / "out")
    batch(*(base_args(out, standin, converter) + runs
            + ["--shape", "raw/roi1_*=CAM=4x3", "--shape", "roi2_?.run=CAM=8x8"]),
          cwd=str(tmp_path), check=0)
    shapes = {"roi1_a": (4, 3), "roi2_b": (8, 8)}
    for name, hw in shapes.items():
        assert manifest(out, name)["settings"]["shape"] == ["CAM=%dx%d" % hw]
        px, _ = _own_frames(out, name)
        assert px.shape[1:] == hw
    with open(os.path.join(out, "batch.json")) as f:
        assert json.load(f)["shapes"] == ["raw/roi1_*=CAM=4x3", "roi2_?.run=CAM=8x8"]
    path = os.path.join(out, "beamtime.h5")
    validate_view(path)
    with h5py.File(path, "r") as bt:
        cam = bt["channels/CAM"]
        names = _texts(bt["runs/name"][()])
        c = _texts(bt["runs/frame_shape"].attrs["names"]).index("CAM")
        fs = bt["runs/frame_shape"][()]
        assert [tuple(fs[k, c]) for k in range(len(names))] == [shapes[n] for n in names]
        po, pix = cam["pixel_offset"][()], cam["pixels"][()]
        run, start = bt["events/run"][()], bt["runs/row_start"][()]
        valid = cam["valid"][()].astype(bool)
        for k, name in enumerate(names):
            own, own_valid = _own_frames(out, name)
            rows = np.nonzero(run == k)[0]
            np.testing.assert_array_equal(valid[rows], own_valid)
            assert own_valid.any() and not own_valid.all()
            for j, i in enumerate(rows):
                assert i == start[k] + j
                if own_valid[j]:
                    np.testing.assert_array_equal(pix[po[i]:po[i + 1]].reshape(fs[k, c]), own[j])
                else:
                    assert po[i + 1] == po[i]


@pytest.mark.parametrize("args, status, says", [
    (["--shape", "CAM=4x"], 2, "not [GLOB=]CHANNEL=HEIGHTxWIDTH"),
    (["--shape", "CAM=0x3"], 2, "not [GLOB=]CHANNEL=HEIGHTxWIDTH"),
    (["--shape", "=CAM=4x3"], 2, "with a glob and a channel"),
    (["--shape", "CAM=4x3", "--shape", "*a.run=CAM=12x1"], 2, "other shapes"),
    (["--shape", "nothing*=CAM=4x3"], 0, "matches no run file"),
])
def test_shape_values_checked_before_any_host_starts(tmp_path, standin, converter, args, status,
                                                     says):
    run = _spectrum_run(tmp_path / "a.run", 1, 2, 4, cam=(4, 3))
    out = str(tmp_path / "out")
    r = batch(*(base_args(out, standin, converter) + [run] + args), check=status)
    assert says in r.stderr and "Traceback" not in r.stderr
    if status:
        assert not os.path.exists(os.path.join(out, "runs", "a", "a.h5"))


def test_changing_shape_needs_change_settings(tmp_path, standin, converter):
    run = _spectrum_run(tmp_path / "a.run", 1, 2, 4, cam=(4, 3))
    out = str(tmp_path / "out")
    batch(*(base_args(out, standin, converter) + [run, "--shape", "CAM=4x3"]), check=0)
    r = batch("run", "--out", out, "--shape", "CAM=3x4", check=2)
    assert "--shape CAM=3x4, the batch has CAM=4x3" in r.stderr
    batch("run", "--out", out, check=0)   # resuming keeps the batch's own
    r = batch("run", "--out", out, "--shape", "CAM=3x4", "--change-settings", check=0)
    with open(os.path.join(out, "batch.json")) as f:
        assert json.load(f)["shapes"] == ["CAM=3x4"]
