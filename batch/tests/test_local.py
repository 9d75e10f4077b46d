"""The local backend through the stand-in host: failing, killed and resumed batches; the joined file."""

import os
import re
import signal
import subprocess

import h5py
import numpy as np
import pytest

from conftest import (TOOL, base_args, batch, check_joined, gen_run, manifest, private_tmpfs,
                      ragged_run)


def test_failed_and_killed_runs_then_resumed(tmp_path, standin, converter):
    from test_state import Fifo, block_args
    raw = tmp_path / "raw"
    raw.mkdir()
    for k in range(3):
        gen_run(raw / ("r%d.run" % k), seed=k, first=1000 * (k + 1), count=40 + k)
    # Its host waits on the test's FIFO before it starts (test_state.BLOCKHOST).
    gen_run(raw / "block3.run", seed=3, first=1, count=90)
    (raw / "r4bad.run").write_text("channel X\nbogus statement\n")
    out = str(tmp_path / "out")
    args = block_args(tmp_path, out, standin, converter) + ["-j", "2", str(raw / "*.run")]

    # First call: killed (with its tasks and hosts) while the blocked run's host waits.
    fifo = Fifo(tmp_path / "gate")
    p = subprocess.Popen(["/usr/bin/python3", TOOL] + args, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, start_new_session=True,
                         env=dict(os.environ, KVO3_TEST_FIFO=fifo.path))
    try:
        fifo.wait_reader(lambda: p.stdout.read().decode() if p.poll() is not None else "")
        os.killpg(p.pid, signal.SIGSTOP)
        assert manifest(out, "block3")["state"] == "running"
    finally:
        os.killpg(p.pid, signal.SIGKILL)
        p.wait()
        p.stdout.close()
        if fifo.w is not None:
            fifo.w.close()  # its reader is gone: nothing to release
    assert not os.path.exists(os.path.join(out, "runs", "block3", "block3.h5"))

    st = batch("status", out)
    assert st.returncode == 1
    line = next(ln for ln in st.stdout.splitlines() if ln.startswith("block3 "))
    assert line.split()[1] == "interrupted"
    assert "what to do: call again" in st.stdout

    # Second call: resumes (the gate open: a file that holds its byte); the failing run
    # fails, everything else is done.
    gate = tmp_path / "open-gate"
    gate.write_bytes(b"x")
    open_env = dict(os.environ, KVO3_TEST_FIFO=str(gate))
    before = {n: manifest(out, n) for n in ("r0", "r1", "r2")
              if os.path.exists(os.path.join(out, "runs", n, "manifest.json"))}
    r = batch(*args, check=1, env=open_env)
    for n, m in before.items():
        if m["state"] == "done":
            assert manifest(out, n) == m, "a done run was processed again"
    for n in ("r0", "r1", "r2", "block3"):
        assert manifest(out, n)["state"] == "done", n
    # Progress as runs end, then the summary table.
    assert re.search(r"\[\d/\d\] block3 done, 90 events in [\d.]+ s \| done \d, failed \d, "
                     r"running \d, \d+ events/s, about \d:\d\d:\d\d left", r.stderr), r.stderr
    table = r.stdout.splitlines()
    assert table[0].split() == ["run", "status", "events", "first", "last", "seconds"]
    assert table[1].split()[:5] == ["block3", "done", "90", "1", "90"]
    assert manifest(out, "block3")["events"] == 90
    m = manifest(out, "r4bad")
    assert m["state"] == "failed" and m["exit_status"] == 1
    assert "r4bad" in r.stdout and os.path.join(out, "runs", "r4bad", "log.txt") in r.stdout
    assert "unknown statement 'bogus'" in r.stdout          # the log's last lines
    assert "--retry-failed" in r.stdout
    names, total = check_joined(out, ["block3", "r0", "r1", "r2", "r4bad"])
    assert total == 40 + 41 + 42 + 90

    # Third call: the failed run is not retried without --retry-failed.
    r = batch(*args, check=1, env=open_env)
    assert "not retried: give --retry-failed" in r.stderr
    assert "r4bad" in r.stderr
    assert manifest(out, "r4bad")["start"] == m["start"]

    # Fixed, and retried.
    gen_run(raw / "r4bad.run", seed=4, first=9000, count=5)
    batch(*(args + ["--retry-failed"]), check=0, env=open_env)
    assert manifest(out, "r4bad")["state"] == "done"
    check_joined(out, ["block3", "r0", "r1", "r2", "r4bad"])


def test_joined_view_matches_runs_event_by_event(tmp_path, standin, converter, monkeypatch):
    """Channels missing from runs, lists with other entries, other sizes and types, varying shapes."""
    raw = tmp_path / "raw"
    raw.mkdir()
    runs = [
        gen_run(raw / "a.run", seed=1, first=1, count=30, nv=2, spec_values=8, cam_bpp=1),
        gen_run(raw / "b.run", seed=2, first=101, count=25, nv=4, spec_values=16, cam_bpp=2, extra=True),
        ragged_run(raw / "c.run", 201, [[2, 3], None, [1], [4, 1, 2]], ["Q1", "Q2"], 0x5),
        ragged_run(raw / "d.run", 301, [[1, 1, 5], [2], None], ["Q2", "Q3", "Q1"], 0x3),
        gen_run(raw / "e.run", seed=5, first=401, count=0),
        # SPR of constant shape here (2 members of 3 values where delivered): read as flat.
        ragged_run(raw / "f.run", 501, [[3, 3], None, [3, 3]], ["Q3"], 0x1),
    ]
    # SP is a single value in g, a spectrum elsewhere: g is left out of SP's view.
    (raw / "g.run").write_text("channel SP\ngenerate 4 seed 7 first 601\ngen-single SP\n")
    runs.append(str(raw / "g.run"))
    out = str(tmp_path / "out")
    r = batch(*(base_args(out, standin, converter) + runs), check=0)
    assert "channel SP: run g left out of the joined view (kind value, not spectrum" in r.stderr
    monkeypatch.chdir(tmp_path / "raw")          # the view opens from anywhere
    names, total = check_joined(out, ["a", "b", "c", "d", "e", "f", "g"])
    assert total == 30 + 25 + 4 + 3 + 3 + 4
    with h5py.File(os.path.join(out, "beamtime.h5"), "r") as bt:
        ch = bt["channels"]
        # EXTRA is only in b: fill value and valid 0 in the other runs' rows.
        assert ch["EXTRA/valid"][30:55].all() and not ch["EXTRA/valid"][:30].any()
        assert np.isnan(ch["EXTRA/value"][:30]).all()
        # Named entries matched by name, not by column.
        assert [x.decode() if isinstance(x, bytes) else x for x in ch["LST/list"].attrs["names"]] == \
            ["Q1", "Q2", "Q3"]
        with h5py.File(os.path.join(out, "runs/d/d.h5"), "r") as d:
            col = [x.decode() if isinstance(x, bytes) else x for x in d["channels/LST/list"].attrs["names"]]
            np.testing.assert_array_equal(ch["LST/list"][59:62, 1], d["channels/LST/list"][:, col.index("Q2")])
        # Spectrum values of 8 and 16 per member: of varying shape, each run's own (no padding).
        assert ch["SP/values"].ndim == 1 and "value_offset" in ch["SP"]
        np.testing.assert_array_equal(bt["runs/spectrum_shape"][:, 0],
                                      [[2, 8], [2, 16], [0, 0], [0, 0], [0, 0], [0, 0], [0, 0]])
        assert [x.decode() if isinstance(x, bytes) else x for x in ch["SP"].attrs["unjoined_runs"]] == ["g"]
        assert not ch["SP/valid"][65:].any() and _text_attr(ch["SP"], "kind") == "spectrum"
        # Frames of one and two bytes per pixel: uint16 holds both.
        assert ch["CAM/pixels"].dtype == np.uint16
        # Statistics bits 0, 2 (c) and 0, 1 (d): columns of bits 0, 1, 2.
        assert list(ch["SPR/stat"].attrs["bits"]) == [0, 1, 2]
        assert ch["SPR/member_offset"].shape == (70,)
        # c and d's members, then f's: 2 in each of its events with data, none in the other.
        assert int(ch["SPR/member_offset"][-1]) == 2 + 1 + 3 + 3 + 1 + 2 * 2
        with h5py.File(os.path.join(out, "runs/f/f.h5"), "r") as f:
            assert f["channels/SPR/values"].shape == (3, 2, 3)     # constant in its own file
        assert "unjoined_runs" not in ch["SPR"].attrs


def _text_attr(g, name):
    v = g.attrs[name]
    return v.decode() if isinstance(v, bytes) else str(v)


def test_later_run_added_and_joined(tmp_path, standin, converter):
    raw = tmp_path / "raw"
    raw.mkdir()
    out = str(tmp_path / "out")
    args = base_args(out, standin, converter)
    batch(*(args + [gen_run(raw / "r1.run", 1, 1, 10)]), check=0)
    m1 = manifest(out, "r1")
    # A later call adds a run; the done one is kept, the view rebuilt over both.
    r = batch(*(args + [gen_run(raw / "r2.run", 2, 50, 7)]), check=0)
    assert "1 done already, 1 to process" in r.stderr
    assert manifest(out, "r1") == m1
    check_joined(out, ["r1", "r2"])
    # join alone rebuilds the same view.
    os.unlink(os.path.join(out, "beamtime.h5"))
    batch("join", out, check=0)
    check_joined(out, ["r1", "r2"])


@pytest.mark.parametrize("case", ["missing-run", "no-host", "no-table", "bad-table"])
def test_bad_input_names_run_log_and_remedy(tmp_path, standin, converter, case):
    raw = tmp_path / "raw"
    raw.mkdir()
    good = gen_run(raw / "good.run", 1, 1, 5)
    out = str(tmp_path / "out")
    words, conv_opts, command, run = "-hdf5", [], standin + " {run} -- {words}", good
    expect = None
    if case == "missing-run":
        run = str(raw / "gone.run")
        expect = "run file %s is missing" % run
    elif case == "no-host":
        command = str(tmp_path / "no-such-host") + " {run} -hdf5"
        words = ""
        expect = "host command %s cannot be started" % (tmp_path / "no-such-host")
    elif case == "no-table":
        words = "-hdf5 -nodump -evstat"
        expect = "the host wrote no table user_out.txt"
    elif case == "bad-table":
        # The event-ID file taken for the table: the converter refuses it (status 1).
        words = "-hdf5 -evstat"
        conv_opts = ["--table", "user_evids.txt"]
        expect = "the table could not be converted (converter status 1): "
    args = ["run", "--out", out, "--converter", converter, "--command", command]
    if words:
        args.append("--words=" + words)
    r = batch(*(args + conv_opts + [run]), check=1)
    name = os.path.splitext(os.path.basename(run))[0]
    m = manifest(out, name)
    assert m["state"] == "failed"
    assert expect in m["reason"]
    assert expect in r.stdout and os.path.join(out, "runs", name, "log.txt") in r.stdout
    assert "what to do:" in r.stdout and "--retry-failed" in r.stdout
    assert not os.path.exists(os.path.join(out, "runs", name, name + ".h5"))
    # Nothing of it counts as done in the view.
    with h5py.File(os.path.join(out, "beamtime.h5"), "r") as bt:
        assert [x.decode() if isinstance(x, bytes) else x for x in bt["runs/status"][()]] == ["failed"]
        assert int(bt.attrs["rows"]) == 0


def test_duplicate_run_names_are_refused(tmp_path, standin, converter):
    (tmp_path / "x").mkdir()
    (tmp_path / "y").mkdir()
    a = gen_run(tmp_path / "x" / "run7.run", 1, 1, 3)
    b = gen_run(tmp_path / "y" / "run7.run", 2, 9, 3)
    out = str(tmp_path / "out")
    r = batch(*(base_args(out, standin, converter) + [a, b]), check=2)
    assert "two runs have the name run7" in r.stderr and a in r.stderr and b in r.stderr
    assert not os.path.exists(os.path.join(out, "runs", "run7"))


def test_run_paths_are_never_shell_code(tmp_path, standin, converter):
    d = tmp_path / "we'ird $(touch pwned) dir"
    d.mkdir()
    run = gen_run(d / "r;ls.run", 1, 1, 4)
    out = str(tmp_path / "out")
    batch(*(base_args(out, standin, converter) + [run]), check=0, cwd=str(tmp_path))
    assert manifest(out, "r;ls")["command"][1] == run
    assert not (tmp_path / "pwned").exists()
    check_joined(out, ["r;ls"])


def test_full_disk_is_reported_and_nothing_counts_as_done(tmp_path, standin, converter):
    """The output directory on a file system of 2 MiB (a tmpfs the test mounts and unmounts)."""
    full = tmp_path / "small"
    full.mkdir()
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(full)],
                       capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip("cannot mount a small tmpfs here (%s): no full disk to test on" % r.stderr.strip())
    try:
        raw = tmp_path / "raw"
        raw.mkdir()
        big = gen_run(raw / "big.run", 1, 1, 4000)        # a table of several MB
        small = gen_run(raw / "small.run", 2, 9000, 3)
        out = str(full / "out")
        r = batch(*(base_args(out, standin, converter) + ["-j", "1", big, small]), check=1)
        m = manifest(out, "big")
        assert m["state"] == "failed"
        assert "could not write its output" in m["reason"] or "no space left" in m["reason"].lower()
        assert "free space" in m["advice"]
        assert "big" in r.stdout and os.path.join(out, "runs", "big", "log.txt") in r.stdout
        assert not os.path.exists(os.path.join(out, "runs", "big", "big.h5"))
        assert manifest(out, "small")["state"] == "done"
        check_joined(out, ["big", "small"])
    finally:
        subprocess.run(["umount", str(full)], check=False)


def test_converter_statuses_are_those_of_the_converter():
    """The batch's constants against the converter's own list (convert/exit_status.h)."""
    from conftest import ROOT
    from kvo3batch import task
    with open(os.path.join(ROOT, "convert", "exit_status.h")) as f:
        enum = f.read().split("enum class exit_status")[1].split("};")[0]
    declared = {m.group(1): int(m.group(2)) for m in re.finditer(r"(\w+) = (\d+),", enum)}
    assert declared == {"converted": task.CONVERT_DONE, "failed": task.CONVERT_FAILED,
                        "usage": task.CONVERT_USAGE, "bad_row": task.CONVERT_BAD_ROW,
                        "input_changed": task.CONVERT_INPUT_CHANGED,
                        "disk_full": task.CONVERT_DISK_FULL}


def _script(path, text):
    path.write_text("#!/bin/sh\n" + text)
    path.chmod(0o755)
    return str(path)


# A converter that says one thing and exits with another status: the run is
# classified by the status alone (a message naming a full disk with status 1
# is no full disk; status 5 with any message is one).
@pytest.mark.parametrize("status, said, reason, advice", [
    (5, "kvo3_h5convert: some fault", "no space left on the disk of ", "free space on the disk of"),
    (1, "kvo3_h5convert: cannot write x (No space left on device); no output written",
     "the table could not be converted (converter status 1): kvo3_h5convert: cannot write x",
     "see the converter's message"),
    (2, "kvo3_h5convert: unknown option", "the converter refused its options (status 2)",
     "correct --convert-option"),
    (3, "t.txt:2:1: value of no known form", "a bad row (converter status 3): t.txt:2:1",
     "--skip-bad-rows"),
    (4, "kvo3_h5convert: no space left", "the table changed while it was converted (converter status 4)",
     "see that nothing else writes into"),
])
def test_conversion_failure_is_classified_by_the_exit_status(tmp_path, standin, status, said, reason,
                                                             advice):
    run = gen_run(tmp_path / "r.run", 1, 1, 3)
    conv = _script(tmp_path / "conv", "echo '%s' >&2\nexit %d\n" % (said, status))
    out = str(tmp_path / "out")
    batch(*(base_args(out, standin, conv) + [run]), check=1)
    m = manifest(out, "r")
    assert m["state"] == "failed" and m["convert_exit_status"] == status
    assert reason in m["reason"], m["reason"]
    assert advice in m["advice"], m["advice"]


def test_conversion_on_a_disk_that_fills_is_classified_by_the_status(tmp_path, standin, converter):
    """The host's table fits on a tmpfs of 2 MiB; a wrapper fills the disk from the run's directory
    before it starts the real converter, which finds no room for its output (status 5)."""
    small = tmp_path / "small"
    small.mkdir()
    why = private_tmpfs(small, 2 << 20)  # in a mount namespace of this test process
    if why:
        pytest.skip("no small disk to fill: " + why)
    try:
        run = gen_run(tmp_path / "r.run", 1, 1, 3)
        # The filler goes into the run's directory (the converter's working
        # directory), which a failed run's clean-up empties; the tool's probe
        # of the converter (--help, from the tool's own directory) fills nothing.
        conv = _script(tmp_path / "fill-then-convert",
                       "[ \"$1\" = --help ] || head -c 4194304 /dev/zero > pad 2>/dev/null\n"
                       "exec '%s' \"$@\"\n" % converter)
        out = str(small / "out")
        batch(*(base_args(out, standin, conv) + [run]), check=1)
        m = manifest(out, "r")
        assert m["state"] == "failed" and m["convert_exit_status"] == 5, m
        assert m["reason"] == "no space left on the disk of %s for the conversion" % os.path.join(
            out, "runs", "r"), m["reason"]
        assert "free space" in m["advice"]
        assert "pad" not in os.listdir(os.path.join(out, "runs", "r"))  # the space is given back
    finally:
        subprocess.run(["umount", "-l", str(small)], check=False)


def test_list_file_and_words_in_the_template(tmp_path, standin, converter):
    raw = tmp_path / "raw"
    raw.mkdir()
    gen_run(raw / "b.run", 2, 50, 4)
    gen_run(raw / "a.run", 1, 1, 3)
    (raw / "runs.txt").write_text("# the beamtime, in this order\nb.run\n\na.run\n")
    out = str(tmp_path / "out")
    batch("run", "--out", out, "--converter", converter, "--list", str(raw / "runs.txt"),
          "--command", standin + " {run} -- -hdf5 -evstat", check=0)
    assert manifest(out, "b")["command"] == [standin, str(raw / "b.run"), "--", "-hdf5", "-evstat"]
    assert os.path.exists(os.path.join(out, "runs", "b", "user_evids.txt"))
    check_joined(out, ["b", "a"])
    # --words without a {words} word to put them in is refused.
    r = batch("run", "--out", out, "--words", "-hdf5", "--change-settings", check=2)
    assert "no {words} word" in r.stderr


@pytest.mark.parametrize("command", ["run", "join"])
def test_without_kvo3data_one_line_and_status_1(tmp_path, standin, converter, command):
    """The launcher and the package copied without kvo3data beside them: one line naming
    the package and what to do, status 1, no trace, nothing started."""
    import importlib.util
    import shutil
    import sys
    from conftest import ROOT
    if importlib.util.find_spec("kvo3data") is not None and not any(
            os.path.realpath(p) in (os.path.join(ROOT, "batch"), os.path.join(ROOT, "python"))
            for p in sys.path if p):
        pytest.skip("kvo3data is installed in this Python's own path")
    alone = tmp_path / "alone"
    alone.mkdir()
    shutil.copy(TOOL, alone / "kvo3_batch")
    shutil.copytree(os.path.join(ROOT, "batch", "kvo3batch"), alone / "kvo3batch",
                    ignore=shutil.ignore_patterns("__pycache__"))
    out = str(tmp_path / "out")
    args = (base_args(out, standin, converter) + [gen_run(tmp_path / "a.run", 1, 1, 3)]
            if command == "run" else ["join", out])
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    r = subprocess.run(["/usr/bin/python3", "-s", str(alone / "kvo3_batch")] + args,
                       capture_output=True, text=True, env=env)
    assert r.returncode == 1, r.stderr
    assert r.stdout == ""
    assert r.stderr.count("\n") == 1 and "Traceback" not in r.stderr
    assert r.stderr.startswith("kvo3_batch: the Python package kvo3data cannot be imported")
    assert not os.path.exists(out)


def test_joined_file_reads_with_the_python_reader(tmp_path, standin, converter):
    """The project's reader (python/kvo3data) over the batch's real joined file."""
    from conftest import ROOT
    if not os.path.isdir(os.path.join(ROOT, "python", "kvo3data")):
        pytest.skip("python/kvo3data is not in this tree")
    import sys
    sys.path.insert(0, os.path.join(ROOT, "python"))
    import kvo3data
    raw = tmp_path / "raw"
    raw.mkdir()
    runs = [gen_run(raw / "a.run", 1, 1, 6),
            ragged_run(raw / "c.run", 201, [[2, 3], None, [1]], ["Q1"], 0x1),
            ragged_run(raw / "f.run", 501, [[3, 3], [3, 3]], ["Q1"], 0x1)]
    out = str(tmp_path / "out")
    batch(*(base_args(out, standin, converter) + runs), check=0)
    with kvo3data.open(os.path.join(out, "beamtime.h5")) as f:
        assert f.is_beamtime and len(f) == 6 + 3 + 2
        assert list(f.runs["name"]) == ["a", "c", "f"]
        v = f["V0"].series()
        for name in ("a", "c", "f"):
            with h5py.File(os.path.join(out, "runs", name, name + ".h5"), "r") as r:
                np.testing.assert_array_equal(v.loc[name].to_numpy(), r["channels/V0/value"][()])
                np.testing.assert_array_equal(v.loc[name].index.to_numpy(), r["events/number"][()])
        sp = f["SPR"].values()
        with h5py.File(os.path.join(out, "runs/c/c.h5"), "r") as r:
            g = r["channels/SPR"]
            mo, vo, vals = g["member_offset"][()], g["value_offset"][()], g["values"][()]
            want = [[vals[vo[j]:vo[j + 1]].tolist() for j in range(mo[e], mo[e + 1])] for e in range(3)]
        assert [[m.tolist() for m in ev] for ev in sp.loc["c"]] == want
        with h5py.File(os.path.join(out, "runs/f/f.h5"), "r") as r:
            want = r["channels/SPR/values"][()]
        assert [[m.tolist() for m in ev] for ev in sp.loc["f"]] == want.tolist()


def _failing_disk(d):
    """ext4 on a loop device over a tmpfs far smaller than it, mounted on D/mnt in a mount
    namespace of this test process: writes land in the page cache and fail when written
    back. Returns the mount point, or skips with the reason."""
    import ctypes
    import shutil
    if os.geteuid() != 0:
        pytest.skip("a failing disk needs root (loop devices, mounts)")
    mkfs = shutil.which("mkfs.ext4") or "/sbin/mkfs.ext4"
    if not os.access(mkfs, os.X_OK) or shutil.which("losetup") is None:
        pytest.skip("mkfs.ext4 or losetup is not installed (e2fsprogs, util-linux)")
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x00020000) != 0 or libc.mount(b"none", b"/", None, 0x4000 | 0x40000, None) != 0:
        pytest.skip("no private mount namespace: %s" % os.strerror(ctypes.get_errno()))
    store, mnt = d / "store", d / "mnt"
    store.mkdir()
    mnt.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", str(store)]).returncode != 0:
        pytest.skip("cannot mount a tmpfs")
    image = store / "disk.img"
    with open(image, "wb") as f:
        f.truncate(256 << 20)
    subprocess.run([mkfs, "-q", "-F", "-O", "^has_journal", "-E", "nodiscard,lazy_itable_init=1", "-m", "0",
                    str(image)], check=True, capture_output=True)
    loop = subprocess.run(["losetup", "--find", "--show", str(image)], capture_output=True, text=True)
    if loop.returncode != 0:
        pytest.skip("no loop device: " + loop.stderr.strip())
    dev = loop.stdout.strip()
    r = subprocess.run(["mount", "-t", "ext4", "-o", "errors=continue", dev, str(mnt)], capture_output=True, text=True)
    subprocess.run(["losetup", "-d", dev])  # detached once unmounted
    if r.returncode != 0:
        pytest.skip("cannot mount ext4 on the loop device: " + r.stderr.strip())
    return mnt


def test_out_on_a_disk_whose_write_back_fails_is_a_failure_with_the_reason(tmp_path, standin, converter):
    mnt = _failing_disk(tmp_path)
    run = tmp_path / "cam.run"
    run.write_text("channel CAM\ngenerate 400 seed 4 time 1268654400:0\ngen-image CAM 128 128 1\n")
    r = batch(*base_args(mnt / "bt", standin, converter), run)
    try:
        assert r.returncode == 1, r.stdout + r.stderr
        assert "Traceback" not in r.stderr
        # the write-back failure is named (the table's, the converter's or the settings' sync)
        assert re.search(r"(may be lost|fsync|Input/output error|No space left)", r.stdout + r.stderr), r.stderr
        # said as the task ends, also when not even its manifest could be written
        assert "cam failed: " in r.stderr, r.stderr
    finally:
        subprocess.run(["umount", "-l", str(mnt)])
        subprocess.run(["umount", "-l", str(tmp_path / "store")])
