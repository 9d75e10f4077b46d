"""Selections as pandas makes them: order and repeats kept, event numbers checked, results
beside their index; checked against plain h5py reads."""

import h5py
import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st

import kvo3data

# gen_h5 holds events 100 to 159 in rows 0 to 59
ORDER_CASES = [
    ({"events": [107, 103]}, [7, 3]),
    ({"events": [103, 103]}, [3, 3]),
    ({"events": [159, 100, 159]}, [59, 0, 59]),
    ({"rows": [7, 3]}, [7, 3]),
    ({"rows": [2, 2, 0]}, [2, 2, 0]),
    ({"rows": slice(10, 4, -2)}, [10, 8, 6]),
    ({"events": np.array([110, 101], dtype=np.uint64)}, [10, 1]),
    ({"events": 104}, [4]),
    ({"events": slice(104, 106)}, [4, 5, 6]),
]


@pytest.mark.parametrize("sel,rows", ORDER_CASES)
def test_selection_keeps_order_and_repeats(gen_h5, sel, rows):
    with kvo3data.open(gen_h5) as f, h5py.File(gen_h5) as h:
        num = h["events/number"][()]
        want_index = [int(num[r]) for r in rows]
        s = f["V0"].series(**sel)
        assert list(s.index) == want_index
        np.testing.assert_array_equal(s.to_numpy(), h["channels/V0/value"][()][rows])
        fr = f["CAM"].frames(**sel)
        np.testing.assert_array_equal(fr, h["channels/CAM/pixels"][()][rows])
        idx, vals = f["SPEC0"].values(with_index=True, **sel)
        assert list(idx) == want_index
        np.testing.assert_array_equal(vals, h["channels/SPEC0/values"][()][rows])
        st_ = f["SPEC0"].stat(**sel)
        assert [e for e, _ in st_.index][::2] == want_index


def test_varying_shapes_keep_order(varying_h5):
    with kvo3data.open(varying_h5) as f:
        fr = f["CAM"].frames(events=[2, 1, 2])
        assert list(fr.index) == [2, 1, 2]
        assert [a.tolist() for a in fr] == [[9, 8, 7, 6, 5, 4], [1, 2, 3, 4],
                                            [9, 8, 7, 6, 5, 4]]
        sp = f["SPEC"].values(events=[2, 1])
        assert [[m.tolist() for m in ev] for ev in sp] == [[[1, 2, 3], [4]], [[5, 6]]]
        assert f["SPEC"].members_per_event(events=[3, 2, 1]).tolist() == [1, 2, 1]


@pytest.mark.parametrize("events,error,text", [
    (3.7, kvo3data.SelectionTypeError, "got 3.7"),
    ("105", kvo3data.SelectionTypeError, "got '105'"),
    (True, kvo3data.SelectionTypeError, "got True"),
    ([105, 2.5], kvo3data.SelectionTypeError, "got 2.5"),
    (-1, kvo3data.EventRangeError, "event number -1 is outside 0 to 2\\*\\*64 - 1"),
    (2 ** 64, kvo3data.EventRangeError, "event number 18446744073709551616 is outside"),
    (np.array([-3]), kvo3data.EventRangeError, "event number -3"),
    (slice(1.5, 200), kvo3data.SelectionTypeError, "got 1.5"),
    ([99, 100], kvo3data.EventRangeError, "no event 99; the file holds events 100 to 159"),
])
def test_event_numbers_are_checked(gen_h5, events, error, text):
    with kvo3data.open(gen_h5) as f:
        with pytest.raises(error, match=text):
            f["V0"].series(events=events)
    assert issubclass(kvo3data.SelectionTypeError, TypeError)


def test_rows_are_checked(gen_h5):
    with kvo3data.open(gen_h5) as f:
        with pytest.raises(kvo3data.SelectionTypeError, match="got 1.0"):
            f["V0"].series(rows=[1.0])
        with pytest.raises(kvo3data.EventRangeError, match="row -1 is outside"):
            f["V0"].series(rows=[-1])


def test_shape_that_contradicts_the_stored_one(gen_h5, demo_h5):
    with kvo3data.open(gen_h5) as f:  # stored as [event, 6, 8]
        with pytest.raises(kvo3data.ShapeError, match="stores frames of 6 x 8; shape=\\(8, 6\\)"):
            f["CAM"].frames(shape=(8, 6))
        assert f["CAM"].frames(shape=(6, 8), rows=[0]).shape == (1, 6, 8)
    with kvo3data.open(demo_h5) as f:  # flat: any shape of that size
        assert f["CAMERA"].frames(shape=(4, 3)).shape[1:] == (4, 3)


def test_time_selection(gen_h5):
    with kvo3data.open(gen_h5) as f, h5py.File(gen_h5) as h:
        us = h["events/time_sec"][()].astype(np.int64) * 10 ** 6 + h["events/time_usec"][()]
        t0, t1 = pd.Timestamp(int(us[5]), unit="us"), pd.Timestamp(int(us[9]), unit="us")
        s = f["V0"].series(time=slice(t0, t1))
        want = np.nonzero((us >= us[5]) & (us <= us[9]))[0]
        np.testing.assert_array_equal(s.to_numpy(), h["channels/V0/value"][()][want])
        with pytest.raises(kvo3data.EventRangeError, match="no events from 1990"):
            f["V0"].series(time=slice("1990-01-01", "1990-01-02"))


def test_beamtime_event_error_names_each_run(beamtime_h5):
    with kvo3data.open(beamtime_h5) as f:
        with pytest.raises(kvo3data.EventRangeError,
                           match="the runs hold events run_a 1000 to 1029, run_b 1000 to 1019"):
            f["V0"].series(events=[5000])
        s = f["V0"].series(events=[1003])  # event 1003 in both runs, as pandas' .loc
        assert list(s.index) == [("run_a", 1003), ("run_b", 1003)]


@settings(max_examples=60, deadline=None)
@given(st.lists(st.integers(0, 59), min_size=0, max_size=30))
def test_any_row_list_equals_numpy_fancy_indexing(gen_file_values, rows):
    path, values, numbers = gen_file_values
    with kvo3data.open(path) as f:
        if not rows:
            assert len(f["V1"].series(rows=rows)) == 0
            return
        s = f["V1"].series(rows=rows)
        np.testing.assert_array_equal(s.to_numpy(), values[rows])
        assert list(s.index) == list(numbers[rows])
        s2 = f["V1"].series(events=[int(numbers[r]) for r in rows])
        np.testing.assert_array_equal(s2.to_numpy(), values[rows])


@pytest.fixture(scope="module")
def gen_file_values(gen_h5):
    with h5py.File(gen_h5) as h:
        return gen_h5, h["channels/V1/value"][()], h["events/number"][()]
