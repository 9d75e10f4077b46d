"""kvo3data over real converted files: channels, values, spectra, frames, selections."""

import io
import os

import h5py
import numpy as np
import pandas as pd
import pytest

import kvo3data
from conftest import copy_file


def test_channels_listed_in_table_order_with_kind_dtype_shape(gen_h5):
    with kvo3data.open(gen_h5) as f:
        ch = f.channels
        assert list(ch.index) == ["V0", "V1", "NV", "SPEC0", "SPEC1", "LONG", "CAM", "T"]
        assert list(ch["kind"]) == ["value", "value", "value", "spectrum", "spectrum",
                                    "spectrum", "image", "marker"]
        assert ch.loc["SPEC0", "shape"] == (2, 16)
        assert ch.loc["LONG", "shape"] == (1, 100)
        assert ch.loc["CAM", "shape"] == (6, 8)
        assert ch.loc["CAM", "dtype"] == "uint8"
        assert ch.loc["NV", "shape"] == (4,)
        assert ch.loc["V0", "dtype"] == "float32"
        assert len(f) == 60


def test_value_series_indexed_by_event_number(gen_h5):
    with kvo3data.open(gen_h5) as f, h5py.File(gen_h5) as h:
        s = f["V1"].series()
        assert isinstance(s, pd.Series)
        assert list(s.index) == list(range(100, 160))
        assert s.index.name == "event"
        np.testing.assert_array_equal(s.to_numpy(), h["channels/V1/value"][()])
        # NaN faults stay in the values; the mask is separate
        assert s.isna().any() == np.isnan(h["channels/V1/value"][()]).any()


def test_named_list_columns_and_entry_mask(demo_h5):
    with kvo3data.open(demo_h5) as f:
        c = f["BPM.X:2"]
        lst = c.list()
        assert list(lst.columns) == ["X1", "X 2", "(null)"]
        # event 1002 of the demo run: nv X1 0.25, nv "X 2" -1.5, nv-noname 3
        assert lst.loc[1002].tolist() == [0.25, -1.5, 3.0]
        assert c.list_valid().loc[1002].tolist() == [True, True, True]
        assert c.list_valid().loc[1001].tolist() == [False, False, False]
        assert c.series().loc[1001] == 1.5
        assert np.isnan(c.series().loc[1002])
        both = c.data()
        assert list(both.columns) == ["value", "X1", "X 2", "(null)"]


def test_valid_mask_is_at_hand_and_never_applied(gen_h5):
    with kvo3data.open(gen_h5) as f, h5py.File(gen_h5) as h:
        cam = f["CAM"]
        valid = cam.valid()
        want = h["channels/CAM/valid"][()].astype(bool)
        assert not want.all()  # the run has missing frames
        np.testing.assert_array_equal(valid.to_numpy(), want)
        frames = cam.frames()
        assert frames.shape == (60, 6, 8)  # every event, the missing ones too
        assert not frames[~want].any()


def test_spectra_constant_shape_as_3d_array(gen_h5):
    with kvo3data.open(gen_h5) as f, h5py.File(gen_h5) as h:
        c = f["SPEC0"]
        v = c.values(events=slice(105, 109))
        assert v.shape == (5, 2, 16)
        np.testing.assert_array_equal(v, h["channels/SPEC0/values"][5:10])
        mv = c.member_valid(events=slice(105, 109))
        assert mv.dtype == bool and mv.shape == (5, 2)


def test_spectra_varying_shape_as_per_event_arrays(demo_h5):
    with kvo3data.open(demo_h5) as f:
        c = f["SPECTRUM"]
        assert not c.constant and c.shape is None
        v = c.values()
        assert isinstance(v, pd.Series) and list(v.index) == f.channels.pipe(
            lambda _: list(f.numbers()))
        # event 1001: one member 1 2 3 4; event 1003: 1 2 3 4 and a failed member
        assert [m.tolist() for m in v.loc[1001]] == [[1, 2, 3, 4]]
        assert [m.tolist() for m in v.loc[1003]] == [[1, 2, 3, 4], []]
        assert c.member_valid().loc[1003].tolist() == [True, False]
        assert c.members_per_event().loc[1003] == 2


def test_stat_columns_by_name(demo_h5, gen_h5):
    with kvo3data.open(demo_h5) as f:
        st = f["SPECTRUM"].stat()
        assert list(st.columns) == ["SPEC_STAT_MIN", "SPEC_STAT_MAX", "SPEC_STAT_MEAN",
                                    "SPEC_STAT_SIGMA"]
        # event 1001: stat 0x5 1 2.5 (bit 0 min = 1, bit 2 mean = 2.5)
        row = st.loc[(1001, 0)]
        assert row["SPEC_STAT_MIN"] == 1.0 and row["SPEC_STAT_MEAN"] == 2.5
        assert np.isnan(row["SPEC_STAT_MAX"])
        assert f["SPECTRUM"].stat_mask().loc[(1001, 0)] == 5
    with kvo3data.open(gen_h5) as f, h5py.File(gen_h5) as h:
        st = f["SPEC1"].stat(events=[101, 102])
        assert list(st.index) == [(101, 0), (101, 1), (102, 0), (102, 1)]
        np.testing.assert_array_equal(st.to_numpy(),
                                      h["channels/SPEC1/stat"][1:3].reshape(4, 3))


def test_stat_names_from_the_files_attribute_when_present(demo_h5, tmp_path):
    path = copy_file(demo_h5, str(tmp_path / "named.h5"))
    with h5py.File(path, "r+") as h:
        h["channels/SPECTRUM/stat"].attrs["names"] = np.array(
            ["lo", "hi", "avg", "sig"], dtype=object).astype(h5py.string_dtype())
    with kvo3data.open(path) as f:
        assert list(f["SPECTRUM"].stat().columns) == ["lo", "hi", "avg", "sig"]


def test_frames_with_shape_known_and_given(demo_h5, gen_h5, tmp_path):
    with kvo3data.open(demo_h5) as f:
        cam = f["CAMERA"]
        assert cam.frame_shape is None and cam.frames().shape == (12, 12)
        fr = cam.frames(shape=(3, 4), events=1001)
        assert fr[0].tolist() == [[0, 1, 2, 3], [10, 11, 12, 13], [20, 21, 22, 23]]
        with pytest.raises(kvo3data.Kvo3Error, match="12 pixels, not 5 x 2"):
            cam.frames(shape=(5, 2))
    # height and width attributes give the shape of a flat pixels dataset
    path = copy_file(demo_h5, str(tmp_path / "hw.h5"))
    with h5py.File(path, "r+") as h:
        h["channels/CAMERA"].attrs["height"] = 3
        h["channels/CAMERA"].attrs["width"] = 4
    with kvo3data.open(path) as f:
        assert f["CAMERA"].frame_shape == (3, 4)
        assert f["CAMERA"].frames().shape == (12, 3, 4)
    with kvo3data.open(gen_h5) as f:
        assert f["CAM"].frames(rows=slice(0, 3)).shape == (3, 6, 8)


def test_frames_of_varying_size(varying_h5):
    with kvo3data.open(varying_h5) as f:
        fr = f["CAM"].frames()
        assert [a.tolist() for a in fr] == [[1, 2, 3, 4], [9, 8, 7, 6, 5, 4], []]
        assert f["CAM"].frames(shape=(2, 3)).loc[2].tolist() == [[9, 8, 7], [6, 5, 4]]
        assert f["CAM"].valid().tolist() == [True, True, False]


def test_cut_and_one_digit_notes(gen_h5, gen_dumpall_h5):
    with kvo3data.open(gen_h5) as f:
        assert f["LONG"].looks_cut and f["LONG"].max_values == 100
        assert not f["SPEC0"].looks_cut and f["SPEC0"].max_values == 16
        assert any("cut at 100" in n for n in f["LONG"].notes())
        assert f["SPEC0"].value_format == "%.e"
        assert any("one significant digit" in n for n in f["SPEC0"].notes())
    with kvo3data.open(gen_dumpall_h5) as f:
        assert f["LONG"].shape == (1, 300) and not f["LONG"].looks_cut


def test_integer_spectra_and_value_format_attribute(work, tmp_path):
    from conftest import GEN_RUN, make_h5
    path = make_h5(str(tmp_path), "fti", GEN_RUN % {"count": 5, "seed": 1, "first": 1},
                   words=["-fti", "SPEC0"])
    with kvo3data.open(path) as f:
        assert f["SPEC0"].dtype.kind == "i" and f["SPEC0"].value_format == "%d"
        assert not any("significant" in n for n in f["SPEC0"].notes())
        assert f["SPEC1"].value_format == "%.e"
    with h5py.File(path, "r+") as h:
        h["channels/SPEC1"].attrs["value_format"] = "%d"
        h["channels/SPEC1"].attrs["max_values"] = np.uint64(7)
    with kvo3data.open(path) as f:
        assert f["SPEC1"].value_format == "%d" and f["SPEC1"].max_values == 7


def test_mean_spectrum_leaves_out_failed_members(gen_h5):
    with kvo3data.open(gen_h5) as f, h5py.File(gen_h5) as h:
        v = h["channels/SPEC0/values"][()].astype(float)
        mv = h["channels/SPEC0/member_valid"][()].astype(bool)
        v[~mv] = np.nan
        want = np.nanmean(v, axis=0)
        np.testing.assert_allclose(f["SPEC0"].mean(), want, rtol=1e-6)
    with kvo3data.open(gen_h5) as f:
        np.testing.assert_allclose(f["SPEC0"].mean(events=[103]),
                                   np.where(mv[3][:, None], h5py.File(gen_h5)[
                                       "channels/SPEC0/values"][3], np.nan), rtol=1e-6)


def test_event_selection_forms(gen_h5):
    with kvo3data.open(gen_h5) as f:
        c = f["V0"]
        assert list(c.series(events=slice(110, 112)).index) == [110, 111, 112]
        assert list(c.series(events=[120, 105, 120]).index) == [120, 105, 120]
        assert list(c.series(events=130).index) == [130]
        assert list(c.series(rows=slice(-2, None)).index) == [158, 159]
        assert list(c.series(events=slice(None, 101)).index) == [100, 101]
        with pytest.raises(kvo3data.EventRangeError, match="no events from 500 to 600; "
                           "the file holds events 100 to 159"):
            c.series(events=slice(500, 600))
        with pytest.raises(kvo3data.EventRangeError, match="no event 99"):
            c.series(events=[99, 100])
        with pytest.raises(kvo3data.EventRangeError, match="row 60 is outside"):
            c.series(rows=[60])
        with pytest.raises(kvo3data.EventRangeError, match="a run file"):
            c.series(run="other")


def test_unknown_channel_names_close_matches(demo_h5):
    with kvo3data.open(demo_h5) as f:
        with pytest.raises(kvo3data.UnknownChannel, match="no channel 'BPM.X:3'.*'BPM.X:2'"):
            f["BPM.X:3"]
        with pytest.raises(KeyError):
            f["nothing"]
        assert "BPM.X:2" in f and "BPM.X" not in f


@pytest.mark.parametrize("make,error,text", [
    (lambda p: open(p, "w").write("EventId,Time\n1,2\n"), kvo3data.NotOurFile,
     "not an HDF5 file"),
    (lambda p: h5py.File(p, "w").create_dataset("x", data=[1]), kvo3data.NotOurFile,
     "not one written by kvo3_h5convert"),
    (lambda p: None, kvo3data.Kvo3Error, "no such file"),
])
def test_files_not_ours(tmp_path, make, error, text):
    path = str(tmp_path / "x.h5")
    make(path)
    with pytest.raises(error, match=text):
        kvo3data.open(path)


def test_truncated_file(gen_h5, tmp_path):
    path = str(tmp_path / "cut.h5")
    with open(gen_h5, "rb") as src:
        data = src.read()
    for size in (len(data) // 2, 4096, 600):
        with open(path, "wb") as out:
            out.write(data[:size])
        with pytest.raises(kvo3data.Kvo3Error, match="truncated or damaged"):
            with kvo3data.open(path) as f:
                for c in f:
                    c.data()


class CountingFile(io.RawIOBase):
    """A file object that counts the bytes h5py reads through it."""

    def __init__(self, path):
        self.f = open(path, "rb")
        self.bytes = 0

    def readable(self):
        return True

    def seekable(self):
        return True

    def seek(self, pos, whence=0):
        return self.f.seek(pos, whence)

    def tell(self):
        return self.f.tell()

    def readinto(self, b):
        n = self.f.readinto(b)
        self.bytes += n or 0
        return n


def test_selection_reads_only_its_chunks(tmp_path):
    from conftest import make_h5
    run = ("channel SPEC\ngenerate 20000 seed 2\ngen-spectrum SPEC 1 256\n")
    path = make_h5(str(tmp_path), "big", run, words=["-dumpall"],
                   convert_args=["--compress", "none"])
    size = os.path.getsize(path)
    cf = CountingFile(path)
    with kvo3data.open(cf) as f:
        opened = cf.bytes
        v = f["SPEC"].values(rows=slice(10000, 10010))
        assert v.shape == (10, 1, 256)
        part = cf.bytes - opened
        whole = f["SPEC"].values()
        assert whole.shape == (20000, 1, 256)
        np.testing.assert_array_equal(whole[10000:10010], v)
    # ten events of a 20 MB dataset in chunks of about 1 MiB
    assert size > 15_000_000
    assert part < 3_000_000, (part, size)
    assert cf.bytes - opened > 15_000_000


def test_to_xarray_has_event_coordinate(gen_h5, demo_h5):
    xr = pytest.importorskip("xarray")
    with kvo3data.open(gen_h5) as f:
        ds = f.to_xarray()
        assert isinstance(ds, xr.Dataset)
        assert list(ds["event"].values) == list(range(100, 160))
        np.testing.assert_array_equal(ds["SPEC0/values"].sel(event=104).values,
                                      f["SPEC0"].values(events=104)[0])
        assert list(ds["NV/entry"].values) == ["E0", "E1", "E2", "E3"]
        assert ds["CAM/frames"].shape == (60, 6, 8)
        one = f["V0"].to_xarray(events=slice(100, 104))
        assert list(one["event"].values) == [100, 101, 102, 103, 104]
        np.testing.assert_array_equal(one["value"].values, f["V0"].series(rows=slice(0, 5)))
    with kvo3data.open(demo_h5) as f:
        ds = f.to_xarray()
        assert ds.attrs["left_out"] == "SPECTRUM"
        with pytest.raises(kvo3data.Kvo3Error, match="varying shape"):
            f["SPECTRUM"].to_xarray()


def test_events_table_times(demo_h5, demo_status_h5):
    with kvo3data.open(demo_h5) as f:
        ev = f.events()
        assert ev.loc[1002, "time"] == pd.Timestamp("2010-03-15 12:00:00.100020", tz="UTC")
        assert ev.loc[1003, "time_iso"] == "2010-03-15T12:00:01Z"
        assert "status" not in ev
        first, last = f.time_range()
        assert first == pd.Timestamp("2010-03-15 12:00:00", tz="UTC")
    with kvo3data.open(demo_status_h5) as f:
        assert f.events().loc[1002, "status"] == 3   # event 1002: the fast block's 0x3
        assert f["CAMERA"].bad().loc[1003]           # status word 0x20 in event 1003
        assert f["CAMERA"].status().loc[1003, "chan_status"] == 0x20
        assert f["CAMERA"].bad_count() >= 1
    with kvo3data.open(demo_h5) as f:
        assert f["CAMERA"].bad() is None and f["CAMERA"].status() is None
