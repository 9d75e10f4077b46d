"""A beamtime view of many runs, joined by the batch tool over copies of two small
converted runs: reading one channel across all runs holds at most a block of runs' files
open, so peak memory grows by far less than the HDF5 library's 0.5 MB per open file
(peak RSS of a child process from getrusage: a memory bound, not a timing); and views of
one run, of exactly a block of runs and of a block and one more read as plain h5py
reads of the view."""

import json
import os
import shutil
import subprocess
import sys
import tempfile

import h5py
import numpy as np
import pytest

import kvo3data
from conftest import CONVERT, PYDIR, ROOT, STANDIN, _need_tools

sys.path.insert(0, os.path.join(ROOT, "tools"))
from bench_view import make_tree  # noqa: E402  (the benchmark's tree of copied runs)

BATCH = os.path.join(ROOT, "batch", "kvo3_batch")
EVENTS = 20


def _gen(seed):
    return ("channels 2 V\nchannel SP\nchannel CAM\nchannel T\n"
            "generate %d seed %d first %d time 1268654400:0\n" % (EVENTS, seed, 1 + seed * EVENTS)
            + "gen-single V count 2\ngen-spectrum SP 2 4 stat 0x7\ngen-image CAM 4 4 1\n"
            "gen-marker T\ngen-faults nan 0.05 missing-frame 0.1\n")


@pytest.fixture(scope="module")
def base(tmp_path_factory):
    """(work directory, [(run file, manifest)], batch.json) of two converted runs; the
    work directory on /dev/shm when there is one (the copies are many small files)."""
    if not os.access(BATCH, os.X_OK):
        pytest.skip("the batch tool batch/kvo3_batch is not in this tree")
    _need_tools()
    shm = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
    work = tempfile.mkdtemp(prefix="kvo3-view-test-", dir=shm or str(tmp_path_factory.mktemp("w")))
    try:
        raw = os.path.join(work, "raw")
        os.mkdir(raw)
        paths = []
        for k in range(2):
            paths.append(os.path.join(raw, "base%d.run" % k))
            with open(paths[-1], "w") as f:
                f.write(_gen(k))
        out = os.path.join(work, "base")
        subprocess.run([sys.executable, BATCH, "run", "--out", out, "--no-join", "-j", "2",
                        "--converter", CONVERT, "--command", STANDIN + " {run} -- {words}",
                        "--words=-hdf5"] + paths, check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(out, "batch.json")) as f:
            cfg = json.load(f)
        runs = []
        for r in cfg["runs"]:
            d = os.path.join(out, "runs", r["name"])
            with open(os.path.join(d, "manifest.json")) as f:
                runs.append((os.path.join(d, r["name"] + ".h5"), json.load(f)))
        yield work, runs, cfg
    finally:
        shutil.rmtree(work, ignore_errors=True)


def _view(base, n):
    """A batch output directory of N done runs (copies of the two base runs, each its own
    file and manifest, made as the view benchmark makes them), joined by `kvo3_batch join`;
    returns the view's path."""
    work, bases, cfg0 = base
    out = make_tree(work, bases, cfg0, n)
    subprocess.run([sys.executable, BATCH, "join", out], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(out, "beamtime.h5")


CHILD = r"""
import resource, sys
sys.path.insert(0, sys.argv[1])
import kvo3data
with kvo3data.open(sys.argv[2]) as f:
    c = f["V0"]
    rows = len(c.series()) + len(c.valid())
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024, rows)
"""


def _peak_mb(view, n):
    p = subprocess.run([sys.executable, "-c", CHILD, PYDIR, view], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True, timeout=600)
    assert p.returncode == 0, p.stderr
    peak, rows = (int(x) for x in p.stdout.split())
    assert rows == 2 * n * EVENTS
    return peak


def test_one_channel_across_many_runs_in_bounded_memory(base):
    few, many = 200, 600  # both past a block of runs (limits.view_files, 128)
    peaks = {}
    for n in (few, many):
        view = _view(base, n)
        peaks[n] = _peak_mb(view, n)
        shutil.rmtree(os.path.dirname(view))
    per_run = (peaks[many] - peaks[few]) / float(many - few)
    # Holding every run's file open costs the library about 0.5 MB a run.
    assert per_run < 0.15, "peak %s MB: %.3f MB more per run" % (peaks, per_run)


@pytest.mark.parametrize("n", [1, 64, 65])
def test_block_ends_read_as_h5py_reads_the_view(base, n, monkeypatch):
    monkeypatch.setattr(kvo3data.limits, "view_files", 64)
    view = _view(base, n)
    try:
        with kvo3data.open(view) as f, h5py.File(view, "r") as h:
            names = [x.decode() if isinstance(x, bytes) else x for x in h["runs/name"][()]]
            starts = h["runs/row_start"][()].astype(np.int64)
            events = h["runs/events"][()].astype(np.int64)
            run = np.repeat(np.arange(len(names)), events)
            assert len(names) == n and (starts == np.cumsum(events) - events).all()
            number = h["events/number"][()]
            s = f["V0"].series()
            assert list(s.index) == [(names[r], e) for r, e in zip(run, number)]
            np.testing.assert_array_equal(s.to_numpy(), h["channels/V0/value"][()])
            for ch in ("V0", "V1", "SP", "CAM", "T"):
                np.testing.assert_array_equal(f[ch].valid().to_numpy(),
                                              h["channels/%s/valid" % ch][()].astype(bool))
            sp = h["channels/SP"]
            np.testing.assert_array_equal(f["SP"].values(), sp["values"][()])
            np.testing.assert_array_equal(f["SP"].member_valid(),
                                          sp["member_valid"][()].astype(bool))
            np.testing.assert_array_equal(f["SP"].stat().to_numpy(),
                                          sp["stat"][()].reshape(-1, sp["stat"].shape[-1]))
            np.testing.assert_array_equal(f["CAM"].frames().reshape(len(number), -1),
                                          h["channels/CAM/pixels"][()].reshape(len(number), -1))
            # a selection across the block's end, in an order of its own with a repeat
            rows = sorted({0, len(number) - 1, min(len(number) - 1, 64 * EVENTS)})[::-1] + [0]
            np.testing.assert_array_equal(f["V0"].series(rows=rows).to_numpy(),
                                          h["channels/V0/value"][()][rows])
            if n > 1:
                assert f["SP"].values(run=n - 1).shape == (EVENTS, 2, 4)
    finally:
        shutil.rmtree(os.path.dirname(view))
