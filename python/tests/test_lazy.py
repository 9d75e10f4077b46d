"""Lazy xarray over Dask, and per-run reductions on dask.distributed, against plain h5py."""

import os
import subprocess
import sys
import time

import h5py
import numpy as np
import pytest

import kvo3data
from conftest import PYDIR

pytest.importorskip("dask")
pytest.importorskip("xarray")


def test_to_xarray_is_lazy_and_equals_h5py(gen_h5):
    import dask.array as da
    with kvo3data.open(gen_h5) as f, h5py.File(gen_h5) as h:
        ds = f.to_xarray(chunks=16)
        v = ds["SPEC0/values"]
        assert isinstance(v.data, da.Array) and v.data.chunks[0][:2] == (16, 16)
        want = h["channels/SPEC0/values"][()]
        np.testing.assert_array_equal(v.values, want)
        assert float(v.mean().compute()) == pytest.approx(float(np.nanmean(want)), rel=1e-6)
        assert v.attrs["value_format"] == "%.e" and v.attrs["fill_value"] == "NaN"
        assert "held data" in ds["CAM/valid"].attrs["meaning"]
        np.testing.assert_array_equal(ds["CAM/frames"].values, h["channels/CAM/pixels"][()])
        sub = f.to_xarray(channels=["V0"], events=[110, 101])
        assert list(sub["event"].values) == [110, 101]
        t = ds["time"].values
        part = ds.sel(time=slice(t[3], t[7]))
        assert list(part["event"].values) == list(h["events/number"][3:8])


def test_beamtime_dataset_is_indexed_by_run_and_event(beamtime_h5):
    base = os.path.dirname(beamtime_h5)
    with kvo3data.open(beamtime_h5) as f, \
            h5py.File(os.path.join(base, "runs", "run_b.h5")) as b:
        ds = f.to_xarray(channels=["V0", "CAM"])
        assert ds.sizes["row"] == 50
        one = ds.sel(run="run_b", event=1003)
        assert float(one["V0/value"]) == pytest.approx(float(b["channels/V0/value"][3]),
                                                       nan_ok=True)
        np.testing.assert_array_equal(ds.sel(run="run_b")["CAM/frames"].values,
                                      b["channels/CAM/pixels"][()])


def _numpy_per_run(beamtime_h5, key):
    base = os.path.dirname(beamtime_h5)
    out = {}
    for name in ("run_a", "run_b"):
        with h5py.File(os.path.join(base, "runs", name + ".h5")) as r:
            x = r["channels/CAM/" + key][()].astype(np.float64)
            ok = r["channels/CAM/valid"][()].astype(bool)
            out[name] = (x[ok].sum(axis=0), int(ok.sum()))
    return out


def test_per_run_on_a_scheduler_and_two_worker_processes(beamtime_h5, tmp_path):
    """Starts a dask scheduler and two workers on 127.0.0.1 and stops them by their pids."""
    pytest.importorskip("distributed")
    sched_file = str(tmp_path / "scheduler.json")
    env = dict(os.environ, PYTHONPATH=PYDIR)
    procs = []
    try:
        procs.append(subprocess.Popen(
            [sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
             "--port", "0", "--no-dashboard", "--scheduler-file", sched_file],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        deadline = time.monotonic() + 120
        while not os.path.exists(sched_file):  # poll readiness, generous cap
            assert procs[0].poll() is None and time.monotonic() < deadline, "no scheduler"
            time.sleep(0.1)
        for _ in range(2):
            procs.append(subprocess.Popen(
                [sys.executable, "-m", "distributed.cli.dask_worker", "--nworkers", "1",
                 "--nthreads", "1", "--no-dashboard", "--scheduler-file", sched_file],
                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        import json
        from distributed import Client
        address = json.load(open(sched_file))["address"]
        with Client(address, timeout="60s") as client:
            client.wait_for_workers(2, timeout=120)
            assert len(client.scheduler_info()["workers"]) == 2
        res = kvo3data.per_run(beamtime_h5, "CAM", scheduler=address, chunks=8)
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
    want = _numpy_per_run(beamtime_h5, "pixels")
    assert list(res["run"].values) == ["run_a", "run_b"]
    for name, (total, events) in want.items():
        np.testing.assert_allclose(res["sum"].sel(run=name).values, total)
        np.testing.assert_allclose(res["mean"].sel(run=name).values, total / events)
        assert int(res["events"].sel(run=name)) == events


def test_per_run_threads_and_errors(beamtime_h5, varying_h5):
    res = kvo3data.per_run(beamtime_h5, "CAM", scheduler="threads")
    want = _numpy_per_run(beamtime_h5, "pixels")
    np.testing.assert_allclose(res["sum"].sel(run="run_b").values, want["run_b"][0])
    with pytest.raises(kvo3data.Kvo3Error, match="varying shape"):
        kvo3data.per_run(varying_h5, "CAM", scheduler="threads")


CHILD = r"""
import resource, sys
sys.path.insert(0, sys.argv[1])
import kvo3data
with kvo3data.open(sys.argv[2]) as f:
    ds = f.to_xarray()
    m = float(ds["S/values"].mean().compute())
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024, repr(m))
"""


def test_to_xarray_of_a_1gib_file_stays_small(tmp_path):
    path = str(tmp_path / "big.h5")
    n, length = 1 << 16, 4096  # 65536 events of 16 KiB: 1 GiB of float32 values
    with h5py.File(path, "w") as h:
        h.attrs.update({"layout": "kvo3_h5convert", "layout_version": 2, "rows": n})
        ev = h.create_group("events")
        ev["number"] = np.arange(n, dtype=np.uint64)
        ev["time_sec"] = np.full(n, 1268654400, np.uint32)
        ev["time_usec"] = np.arange(n, dtype=np.uint32)
        ev["time_iso"] = np.array([b"2010-03-15"] * n)
        g = h.create_group("channels").create_group("S")
        g.attrs.update({"name": "S", "kind": "spectrum", "column": 0})
        g["valid"] = np.ones(n, np.uint8)
        g["member_valid"] = np.ones((n, 1), np.uint8)
        vals = g.create_dataset("values", (n, 1, length), np.float32, chunks=(64, 1, length))
        total = 0.0
        for a in range(0, n, 4096):
            block = (np.arange(a, a + 4096, dtype=np.float64)[:, None, None] % 97
                     + np.arange(length)[None, None, :] / length).astype(np.float32)
            vals[a:a + 4096] = block
            total += float(block.astype(np.float64).sum())
    assert os.path.getsize(path) > 1 << 30
    p = subprocess.run([sys.executable, "-c", CHILD, PYDIR, path], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True, timeout=600)
    assert p.returncode == 0, p.stderr
    peak, mean = p.stdout.split()
    # about 180 MB run alone, 350 to 400 MB beside other work (Dask threads reading ahead);
    # the bound catches reading the file whole (over 1 GiB)
    assert int(peak) < 600, p.stdout
    assert float(mean) == pytest.approx(total / (n * length), rel=1e-6)
