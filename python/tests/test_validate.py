"""kvo3-validate over sound files and over damaged copies of them."""

import os

import h5py
import numpy as np
import pytest

from conftest import copy_file, run_tool


def no_traceback(p):
    assert "Traceback" not in p.stderr and "Traceback" not in p.stdout


# -------------------------------------------------------------- kvo3-validate
def test_validate_sound_files(demo_h5, demo_status_h5, gen_h5, varying_h5, beamtime_h5,
                              varying_beamtime_h5):
    for path in (demo_h5, demo_status_h5, gen_h5, varying_h5, beamtime_h5,
                 varying_beamtime_h5):
        p = run_tool("kvo3-validate", path)
        assert p.returncode == 0, (path, p.stdout)
        assert p.stdout == "%s: no problems found\n" % path


def _set(key, value):
    def change(h):
        h[key][...] = value
    return change


def _item(key, index, value):
    def change(h):
        a = h[key][()]
        a[index] = value
        h[key][...] = a
    return change


def _delattr(key, name):
    def change(h):
        del h[key].attrs[name]
    return change


def _replace(key, data):
    def change(h):
        del h[key]
        h[key] = data
    return change


CORRUPTIONS = [
    ("demo", _item("channels/SPECTRUM/member_offset", 3, 1),
     "/channels/SPECTRUM/member_offset: decreases at index 3 (1 place in all)"),
    ("demo", _item("channels/SPECTRUM/value_offset", -1, 99),
     "/channels/SPECTRUM/value_offset: ends at 99, values has 54"),
    ("demo", _replace("channels/TRIGGER/valid", np.ones(11, np.uint8)),
     "/channels/TRIGGER/valid: shape (11,), not aligned with /events (12 rows)"),
    ("demo", _replace("events/time_sec", np.zeros(13, np.uint32)),
     "/events/time_sec: shape (13,), not aligned with /events/number (12 rows)"),
    ("demo", _set("channels/VACUUM/valid", 1),
     "/channels/VACUUM: kind none but valid 1 in 12 events (first: event 1001)"),
    ("demo", _delattr("channels/CAMERA", "kind"),
     "/channels/CAMERA: attribute 'kind' missing"),
    ("demo", _item("channels/BPM.X:2/list", (0, 1), 7.0),
     "/channels/BPM.X:2/list: an entry where list_valid is 0 in 1 event (first: event 1001)"),
    ("demo", _item("channels/BPM.X:2/valid", 1, 0),
     "/channels/BPM.X:2/list_valid: entries where valid is 0 in 1 event (first: event 1002)"),
    ("demo", _item("channels/SPECTRUM/stat", (1, 1), 4.0),
     "/channels/SPECTRUM: statistics where the mask has not set the bit in 1 event "
     "(first: event 1002)"),
    ("gen", _item("channels/SPEC0/member_valid", (4, slice(None)), 0),
     "/channels/SPEC0: values in members marked not valid in 1 event (first: event 104)"),
    ("gen", _item("channels/V0/valid", 7, 0),
     "/channels/V0/value: a value where valid is 0 in 1 event (first: event 107)"),
    ("gen", _item("channels/CAM/valid", 0, 0),
     "/channels/CAM: pixels where valid is 0 in 1 event (first: event 100)"),
    ("gen", _delattr("channels/SPEC0/stat", "bits"),
     "/channels/SPEC0/stat: attribute 'bits' missing"),
    ("gen", _delattr("/", "rows"), "/: attribute 'rows' missing"),
    ("varying", _item("channels/CAM/pixel_offset", 3, 11),
     "/channels/CAM/pixel_offset: ends at 11, pixels has 10"),
    ("varying", _item("channels/CAM/pixel_offset", 2, 3),
     "/channels/CAM/pixel_offset: decreases at index 2 (1 place in all)"),
    ("varying", _item("channels/SPEC/member_valid", 0, 0),
     "/channels/SPEC: values in members marked not valid in 1 event (first: event 1)"),
]


@pytest.mark.parametrize("source,change,problem", CORRUPTIONS)
def test_validate_lists_each_problem(demo_h5, gen_h5, varying_h5, tmp_path, source, change,
                                     problem):
    src = {"demo": demo_h5, "gen": gen_h5, "varying": varying_h5}[source]
    path = copy_file(src, str(tmp_path / "bad.h5"))
    with h5py.File(path, "r+") as h:
        change(h)
    p = run_tool("kvo3-validate", path)
    assert p.returncode == 1, p.stdout
    assert any(l.startswith(problem) for l in p.stdout.splitlines()), p.stdout
    assert "problem" in p.stderr
    no_traceback(p)


def test_validate_beamtime_missing_run_file(beamtime_h5, tmp_path):
    import shutil
    base = os.path.dirname(beamtime_h5)
    dst = tmp_path / "bt"
    shutil.copytree(base, dst)
    os.remove(dst / "runs" / "run_b.h5")
    p = run_tool("kvo3-validate", dst / "beamtime.h5")
    assert p.returncode == 1
    assert "source file runs/run_b.h5 is missing" in p.stdout
    info = run_tool("kvo3-info", dst / "beamtime.h5")
    assert info.returncode == 0
    assert "  MISSING run files: runs/run_b.h5 (their rows read as fill values" in info.stdout
    with h5py.File(dst / "beamtime.h5", "r+") as h:
        h["runs/row_start"][2] = 7
    p = run_tool("kvo3-validate", dst / "beamtime.h5")
    assert "/runs/row_start: run 2 starts at row 7, expected 30" in p.stdout




def _as_layout_2(h):
    """The converter's additions of layout version 2, as the converter writes them."""
    from kvo3data.statnames import stat_bit_name
    h.attrs["layout"] = "kvo3_h5convert"
    h.attrs["layout_version"] = 2
    h.attrs["converter_options"] = "--shape CAM=6x8"
    for g in h["channels"].values():
        if g.attrs["kind"] == "spectrum":
            g.attrs["value_format"] = "%.e"
            g.attrs["max_values"] = np.uint64(g["values"].shape[-1])
            if "stat" in g:
                g["stat"].attrs["names"] = np.array(
                    [stat_bit_name(b) for b in g["stat"].attrs["bits"]],
                    dtype=object).astype(h5py.string_dtype())
        if g.attrs["kind"] == "image":
            g.attrs["height"], g.attrs["width"] = 6, 8


def test_layout_2_attributes_read_and_checked(gen_h5, tmp_path):
    path = copy_file(gen_h5, str(tmp_path / "v2.h5"))
    with h5py.File(path, "r+") as h:
        _as_layout_2(h)
    p = run_tool("kvo3-validate", path)
    assert p.returncode == 0, p.stdout
    info = run_tool("kvo3-info", path).stdout
    assert "run file (kvo3_h5convert layout 2)" in info
    assert "gen.txt with --shape CAM=6x8" in info
    with h5py.File(path, "r+") as h:
        del h["channels/SPEC1"].attrs["max_values"]
        del h["channels/SPEC0/stat"].attrs["names"]
        h["channels/CAM"].attrs["height"] = 4
    p = run_tool("kvo3-validate", path)
    assert p.returncode == 1
    lines = p.stdout.splitlines()
    for want in ("/channels/SPEC1: attribute 'max_values' missing",
                 "/channels/SPEC0/stat: attribute 'names' missing",
                 "/channels/CAM: height x width = 4 x 8, frames have 48 pixels"):
        assert want in lines, p.stdout
