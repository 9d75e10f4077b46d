"""A joined beamtime file (virtual datasets over per-run files) read like a run file."""

import os

import h5py
import numpy as np
import pytest

import kvo3data


def test_beamtime_index_is_run_and_event(beamtime_h5):
    with kvo3data.open(beamtime_h5) as f:
        assert f.is_beamtime and len(f) == 50
        s = f["V0"].series()
        assert s.index.names == ["run", "event"]
        assert list(s.index[:2]) == [("run_a", 1000), ("run_a", 1001)]
        assert list(s.index[30:32]) == [("run_b", 1000), ("run_b", 1001)]
        runs = f.runs
        assert list(runs["name"]) == ["run_a", "run_x", "run_b"]
        assert list(runs["status"]) == ["done", "failed", "done"]


def test_beamtime_values_are_the_runs_values(beamtime_h5):
    base = os.path.dirname(beamtime_h5)
    with kvo3data.open(beamtime_h5) as f, \
            h5py.File(os.path.join(base, "runs", "run_a.h5")) as a, \
            h5py.File(os.path.join(base, "runs", "run_b.h5")) as b:
        want = np.concatenate([a["channels/SPEC1/values"][()], b["channels/SPEC1/values"][()]])
        np.testing.assert_array_equal(f["SPEC1"].values(), want)
        np.testing.assert_array_equal(f["SPEC1"].values(run="run_b"), b["channels/SPEC1/values"])
        np.testing.assert_array_equal(f["CAM"].frames(run=2, events=slice(1003, 1004)),
                                      b["channels/CAM/pixels"][3:5])
        st = f["SPEC0"].stat(run="run_b", events=[1001])
        assert list(st.index) == [("run_b", 1001, 0), ("run_b", 1001, 1)]


def test_channel_missing_from_a_run_is_not_valid_there(beamtime_h5):
    with kvo3data.open(beamtime_h5) as f:
        v = f["T"].valid()
        assert v.loc["run_a"].all()
        assert not v.loc["run_b"].any()


def test_beamtime_selection_errors(beamtime_h5):
    with kvo3data.open(beamtime_h5) as f:
        with pytest.raises(kvo3data.EventRangeError, match="no run 'run_q'; the runs are "
                           "run_a, run_x, run_b"):
            f["V0"].series(run="run_q")
        with pytest.raises(kvo3data.EventRangeError, match="no run 5"):
            f["V0"].series(run=5)
        with pytest.raises(kvo3data.EventRangeError, match="no events from 1025 to 1030"):
            f["V0"].series(run="run_b", events=slice(1025, 1030))
        assert len(f["V0"].series(run="run_x")) == 0


def test_beamtime_varying_spectra_and_frames(varying_beamtime_h5):
    with kvo3data.open(varying_beamtime_h5) as f:
        sp = f["SPEC"].values()
        assert [[m.tolist() for m in ev] for ev in sp.loc["v2"]] == \
            [[[5, 6]], [[1, 2, 3], [4]], [[]]]
        fr = f["CAM"].frames(run="v2")
        assert [a.tolist() for a in fr] == [[1, 2, 3, 4], [9, 8, 7, 6, 5, 4], []]


def test_beamtime_to_xarray_has_run_coordinate(beamtime_h5):
    pytest.importorskip("xarray")
    with kvo3data.open(beamtime_h5) as f:
        ds = f.to_xarray(channels=["V0", "CAM"])
        assert list(ds["run"].values[[0, 29, 30]]) == ["run_a", "run_a", "run_b"]
        assert ds["event"].values[30] == 1000
        assert ds["CAM/frames"].shape == (50, 6, 8)
