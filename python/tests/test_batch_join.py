"""The package and its tools over a beamtime file joined by the batch tool itself."""

import os
import subprocess

import h5py
import numpy as np
import pandas as pd
import pytest

import kvo3data
from conftest import CONVERT, GEN_RUN, ROOT, STANDIN, _need_tools, run_tool

BATCH = os.path.join(ROOT, "batch", "kvo3_batch")


@pytest.fixture(scope="module")
def batch_out(tmp_path_factory):
    if not os.access(BATCH, os.X_OK):
        pytest.skip("the batch tool batch/kvo3_batch is not in this tree")
    _need_tools()
    raw = tmp_path_factory.mktemp("raw")
    with open(os.path.join(ROOT, "runs", "demo.run")) as f:
        (raw / "a_demo.run").write_text(f.read())
    (raw / "b_gen.run").write_text(GEN_RUN % {"count": 40, "seed": 1, "first": 100})
    # other sizes: 3 members of 8 values and two-byte pixels; no channel T
    (raw / "c_gen.run").write_text(
        (GEN_RUN % {"count": 30, "seed": 2, "first": 500})
        .replace("SPEC 2 16 stat 0x7", "SPEC 3 8 stat 0x19")
        .replace("gen-image CAM 8 6 1", "gen-image CAM 8 6 2 bits 12")
        .replace("channel T\n", "").replace("gen-marker T\n", ""))
    (raw / "d_bad.run").write_text("generation 2010\nchanel X\n")
    out = tmp_path_factory.mktemp("bt")
    p = subprocess.run([BATCH, "run", "--out", str(out), "--converter", CONVERT,
                        "--command", "%s --outmode 1 {run} -- {words}" % STANDIN,
                        "--words=-hdf5", str(raw / "*.run")],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    assert p.returncode == 1, p.stdout  # d_bad fails; the others are joined
    assert os.path.exists(out / "beamtime.h5"), p.stdout
    return out


def test_joined_file_is_sound_and_summarised(batch_out):
    bt = batch_out / "beamtime.h5"
    p = run_tool("kvo3-validate", bt)
    assert p.returncode == 0, p.stdout
    p = run_tool("kvo3-info", bt)
    assert p.returncode == 0, p.stderr
    assert "  runs: 4 (3 done, 1 failed)" in p.stdout
    assert "  events: 82, numbers 100 to 2006" in p.stdout


@pytest.fixture(params=[1, 2, 3, 64])
def view_files(request, monkeypatch):
    """kvo3data.limits.view_files: a view of 3 run files read in blocks of one run, of
    two (a block and one more), exactly one block, and all at once."""
    monkeypatch.setattr(kvo3data.limits, "view_files", request.param)
    return request.param


def _rows(sel, n):
    return np.arange(n)[sel] if isinstance(sel, slice) else np.asarray(sel, dtype=np.int64)


def test_view_datasets_read_in_blocks_are_the_runs(batch_out, view_files):
    """Every virtual dataset of the view, read by the package a block of runs at a time,
    is h5py's read of the whole view dataset, and each mapping's rows are the run file's
    source block (plain h5py); rows of no mapping hold the fill value."""
    from kvo3data import _h5
    bt = batch_out / "beamtime.h5"
    names = []
    with h5py.File(bt, "r") as h, kvo3data.open(bt) as f:
        h.visititems(lambda n, o: names.append(n) if isinstance(o, h5py.Dataset)
                     and o.is_virtual else None)
        kinds = {f[n.split("/")[1]].kind for n in names if n.startswith("channels/")}
        assert kinds >= {"value", "spectrum", "image", "marker"} and len(names) > 30
        for n in names:
            group, key = n.rsplit("/", 1)
            ds = _h5.dataset(f, f.h5[group], key, ndim=None, kinds="fiubSO")
            assert isinstance(ds, _h5.ViewDataset)
            want = h[n][()]
            rows = len(want)
            cut = int(ds.cuts[0]) if ds.cuts.size else rows // 2
            sels = [slice(None), slice(max(0, cut - 2), cut + 3), []]
            for sel in sels + ([[rows - 1, 0, min(cut, rows - 1), 0]] if rows else []):
                got = _h5.read(ds, _h5.Rows(index=_rows(sel, rows)), "view")
                assert got.dtype == want.dtype
                np.testing.assert_array_equal(got, want[_rows(sel, rows)], err_msg=n)
            covered = np.zeros(want.shape, bool)
            for m in h[n].virtual_sources():
                src = os.path.join(batch_out, m.file_name.replace("%%", "%"))
                assert m.src_space.get_select_type() == h5py.h5s.SEL_ALL \
                    or m.src_space.get_select_hyper_nblocks() == 1
                s0, s1 = m.src_space.get_select_bounds()
                with h5py.File(src, "r") as run:
                    part = run[m.dset_name][tuple(slice(a, b + 1) for a, b in zip(s0, s1))]
                    part = part.reshape(-1)
                v0, v1 = m.vspace.get_select_bounds()
                block = tuple(slice(a, b + 1) for a, b in zip(v0, v1))
                got = _h5.read(ds, _h5.Rows(v0[0], v1[0] + 1), "view")
                np.testing.assert_array_equal(
                    got[(slice(None),) + block[1:]].reshape(-1),
                    part.astype(want.dtype), err_msg="%s from %s" % (n, src))
                covered[block] = True
            if want.dtype.kind == "f":
                assert np.isnan(want[~covered]).all(), n
            elif want.dtype.kind in "iub":
                assert not want[~covered].any(), n


@pytest.mark.parametrize("chunks", [None, 7, "auto"])
def test_view_to_xarray_read_in_blocks_is_h5pys(batch_out, view_files, chunks):
    """to_xarray of a view (NumPy, Dask chunks across the blocks' ends, one chunk) holds
    h5py's read of each variable's dataset."""
    pytest.importorskip("xarray")
    if chunks is not None:
        pytest.importorskip("dask")
    bt = batch_out / "beamtime.h5"
    with kvo3data.open(bt) as f, h5py.File(bt, "r") as h:
        ds = f.to_xarray(chunks=chunks)
        assert len(ds.data_vars) > 10
        for var in ds.data_vars.values():
            want = h[var.attrs["dataset"]][()]
            got = np.asarray(var.values)
            if got.dtype == bool:
                want = want.astype(bool)
            np.testing.assert_array_equal(got.reshape(want.shape), want,
                                          err_msg=var.attrs["dataset"])


def test_joined_values_are_the_runs_values(batch_out, view_files):
    bt = batch_out / "beamtime.h5"
    with kvo3data.open(bt) as f, \
            h5py.File(batch_out / "runs" / "c_gen" / "c_gen.h5") as c, \
            h5py.File(batch_out / "runs" / "a_demo" / "a_demo.h5") as a:
        assert list(f.runs["name"]) == ["a_demo", "b_gen", "c_gen", "d_bad"]
        v = f["SPEC0"].values(run="c_gen")
        own = c["channels/SPEC0/values"][()]
        # Spectra of other sizes in other runs: the view holds each run's own (never padded);
        # one run reads in its own shape, NaN where a member has no values.
        mv = c["channels/SPEC0/member_valid"][()].astype(bool)
        ok = c["channels/SPEC0/valid"][()].astype(bool)
        assert own.shape == (30, 3, 8) and v.shape == own.shape
        have = mv & ok[:, None]
        np.testing.assert_array_equal(v[have], own[have])
        assert np.isnan(v[~have]).all() and (~have).any()
        # Across runs: per-event lists of per-member arrays, a failed member empty.
        got = list(f["SPEC0"].values())
        got = [ev for ev, r in zip(got, f.run_of_rows(f.select())) if r == 2]
        want = [[own[e, j].tolist() if mv[e, j] else [] for j in range(3)] if ok[e] else []
                for e in range(30)]
        assert [[len(m) for m in ev] for ev in got] == [[len(m) for m in ev] for ev in want]
        for ev, wev in zip(got, want):
            for m, wm in zip(ev, wev):
                np.testing.assert_array_equal(np.asarray(m, dtype=float), np.asarray(wm, dtype=float))
        st = f["SPEC0"].stat(run="c_gen")
        assert "SPEC_STAT_RMS" in st.columns and "SPEC_STAT_SIGMA" in st.columns
        sp = f["SPECTRUM"].values(run="a_demo")
        assert [m.tolist() for m in sp.loc[("a_demo", 1003)]] == [[1, 2, 3, 4], []]
        assert len(sp) == 12
        assert a["channels/SPECTRUM/valid"][()].all()
        assert f["SPECTRUM"].members_per_event(run="b_gen").sum() == 0
        assert not f["T"].valid(run="c_gen").any() and f["T"].valid(run="b_gen").all()
        np.testing.assert_array_equal(f["CAM"].frames(run="c_gen"),
                                      c["channels/CAM/pixels"][()])


def test_joined_report(batch_out, tmp_path):
    p = run_tool("kvo3-report", batch_out / "beamtime.h5", "-o", tmp_path / "rep")
    assert p.returncode == 0, p.stderr
    page = (tmp_path / "rep" / "index.html").read_text()
    assert "<tr><td>d_bad</td><td>failed</td><td>0</td><td>-</td><td>-</td></tr>" in page
    # 6 channels of the demo, 8 of the generated runs; the coverage map and one figure each
    assert page.count("<section") == 14 and page.count("<img ") == 15


def test_unjoined_runs_are_named(batch_out, tmp_path):
    import shutil
    dst = tmp_path / "bt"
    shutil.copytree(batch_out, dst)
    with h5py.File(dst / "beamtime.h5", "r+") as h:
        h["channels/CAM"].attrs["unjoined_runs"] = np.array(
            ["c_gen"], dtype=object).astype(h5py.string_dtype())
    p = run_tool("kvo3-info", dst / "beamtime.h5")
    assert "  CAM: not joined from run c_gen (another layout): those rows read as not valid; " \
        "the data are in the runs' own files" in p.stdout


@pytest.fixture(scope="module")
def shaped_out(tmp_path_factory):
    """Two runs whose camera and spectra differ in size, each camera given its shape by
    kvo3_batch run --shape GLOB=CAM=HxW."""
    if not os.access(BATCH, os.X_OK):
        pytest.skip("the batch tool batch/kvo3_batch is not in this tree")
    _need_tools()
    raw = tmp_path_factory.mktemp("raw")
    (raw / "b_wide.run").write_text(GEN_RUN % {"count": 40, "seed": 1, "first": 100})
    (raw / "c_small.run").write_text(
        (GEN_RUN % {"count": 30, "seed": 2, "first": 500})
        .replace("SPEC 2 16 stat 0x7", "SPEC 3 8 stat 0x19")
        .replace("gen-image CAM 8 6 1", "gen-image CAM 4 5 2 bits 12"))
    out = tmp_path_factory.mktemp("bt")
    p = subprocess.run([BATCH, "run", "--out", str(out), "--converter", CONVERT,
                        "--command", "%s --outmode 1 {run} -- {words}" % STANDIN,
                        "--words=-hdf5", "--shape", "b_*=CAM=8x6", "--shape", "*/c_*=CAM=4x5",
                        str(raw / "*.run")],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    assert p.returncode == 0, p.stdout
    return out


RUNS = [("b_wide", (8, 6), (2, 16)), ("c_small", (4, 5), (3, 8))]


@pytest.mark.parametrize("name, frame, spectrum", RUNS)
def test_a_run_reads_in_its_own_shape(shaped_out, name, frame, spectrum, view_files):
    """frames(run=), values(run=), member_valid(run=), invalid(run=) of a view are the run's
    own file's arrays (plain h5py), in its shape; missing frames and members are fill."""
    with kvo3data.open(shaped_out / "beamtime.h5") as f, \
            h5py.File(shaped_out / "runs" / name / (name + ".h5"), "r") as own:
        cam, sp = f["CAM"], f["SPEC0"]
        assert cam.shape is None and sp.shape is None  # varying in the view
        assert cam.run_frame_shape(name) == frame and sp.run_spectrum_shape(name) == spectrum
        px = own["channels/CAM/pixels"][()]
        ok = own["channels/CAM/valid"][()].astype(bool)
        assert px.shape[1:] == frame and ok.any() and not ok.all()
        got = cam.frames(run=name)
        assert isinstance(got, np.ndarray) and got.shape == px.shape
        np.testing.assert_array_equal(got[ok], px[ok])
        assert not got[~ok].any()
        idx, some = cam.frames(run=name, rows=[3, 1], with_index=True)
        np.testing.assert_array_equal(some, got[[3, 1]])
        assert list(idx.get_level_values("run")) == [name, name]
        g = own["channels/SPEC0"]
        ev = g["valid"][()].astype(bool)
        mv = g["member_valid"][()].astype(bool) & ev[:, None]
        vals = sp.values(run=name)
        assert vals.shape == g["values"].shape == (len(ev),) + spectrum
        np.testing.assert_array_equal(vals[mv], g["values"][()][mv])
        assert np.isnan(vals[~mv]).all() and (~mv).any()
        np.testing.assert_array_equal(sp.member_valid(run=name), mv)
        if "invalid" in g:
            np.testing.assert_array_equal(sp.invalid(run=name)[mv], g["invalid"][()][mv] == 1)


def test_frames_across_runs_each_in_its_runs_shape(shaped_out, view_files):
    with kvo3data.open(shaped_out / "beamtime.h5") as f:
        s = f["CAM"].frames()
        valid = f["CAM"].valid()
        assert isinstance(s, pd.Series) and len(s) == 70 and s.index.equals(valid.index)
        shapes = {n: hw for n, hw, _ in RUNS}
        assert [fr.shape for fr in s] == [shapes[run] if ok else (0,)
                                          for (run, _), ok in valid.items()]


def test_without_frame_shape_the_runs_own_files_give_it(shaped_out, tmp_path):
    import shutil
    dst = tmp_path / "bt"
    shutil.copytree(shaped_out, dst)
    with h5py.File(dst / "beamtime.h5", "r+") as h:
        del h["runs/frame_shape"]
    with kvo3data.open(dst / "beamtime.h5") as f:
        for name, frame, _ in RUNS:
            assert f["CAM"].run_frame_shape(name) == frame
            assert f["CAM"].frames(run=name).shape[1:] == frame
