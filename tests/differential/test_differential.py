"""The differential test's own checks: its comparison catches a changed
element of a converted file, and a case with nothing to compare fails."""
from __future__ import annotations

import os
import shutil
import sys
from pathlib import Path

import h5py
import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import diff_convert  # noqa: E402
import run_gen  # noqa: E402
import table_model  # noqa: E402

STANDIN = os.environ.get("KVO3_STANDIN_RUN", "")
CONVERT = os.environ.get("KVO3_H5CONVERT", "")
pytestmark = pytest.mark.skipif(not STANDIN or not CONVERT, reason="KVO3_STANDIN_RUN / KVO3_H5CONVERT not set")

# Every kind of channel in both layouts, with statistics, Invalid values and status columns.
RUN = b"""generation 2024
channel T
channel V
channel L
channel S
channel W
channel C
channel D
event 4294967296 time 7:8 status 3
chan T 1
chan V 2
single 1.5
chan L 2
nv A 1
nv B nan
chan S 3
member 0 1 2 1 0 1 nan
stat 0x5 1 2
member-fails
chan W 3
member 0 1 1 1 0 4
chan C 4
frame 2 4
geometry 0 1 2 0 1 1
pixels 1 2 3 4
chan D 4
frame 1 2
geometry 0 1 2 0 1 1
pixels 5 6
event 4294967297
chan V 2 status 9
single -0
chan L 2
nv B 2
chan S 3
member 0 1 2 1 0 3 4
member 0 1 2 1 0 5 6
chan W 3
member 0 1 2 1 0 4 5
chan D 4
frame 1 3
geometry 0 1 3 0 1 1
pixels 7 8 9
"""


def converted(tmp_path: Path) -> tuple[run_gen.Case, table_model.Expected, dict[str, object]]:
    case = run_gen.Case(0, RUN, ["--outmode", "1"], [b"-hdf5", b"-out", b"table.txt"], [b"--compress", b"none"])
    rows, elements = diff_convert.run_case(case, str(tmp_path), STANDIN, CONVERT)
    assert rows == 2 and elements > 50
    want = table_model.read_table(str(tmp_path / "table.txt"), diff_convert.options_of(case))
    root = dict(want.root_attrs, source="table.txt", converter_options="--compress none")
    return case, want, root


def changed(a: np.ndarray, k: int) -> np.ndarray:
    b = a.copy().reshape(-1)
    if b.dtype.kind == "f":
        b.view(np.uint32)[k] ^= 1  # NaN keeps being NaN only for a payload bit: take the lowest
        if np.isnan(a.reshape(-1)[k]):
            b[k] = 0
    elif b.dtype.kind == "S":
        b[k] = b[k][:-1] + (b"Y" if b[k][-1:] != b"Y" else b"Z")
    else:
        b[k] = b[k] + 1 if b[k] != np.iinfo(b.dtype).max else 0
    return b.reshape(a.shape)


def test_a_changed_element_of_any_dataset_is_caught(tmp_path: Path) -> None:
    _, want, root = converted(tmp_path)
    original = tmp_path / "out.h5"
    assert diff_convert.compare_file(str(original), want, root) > 0
    paths: list[str] = []
    with h5py.File(original, "r") as f:
        f.visititems(lambda name, obj: paths.append(name) if isinstance(obj, h5py.Dataset) else None)
    assert any(p.endswith("/stat") for p in paths) and any(p.endswith("/value_offset") for p in paths)
    for p in paths:
        for where in ("first", "last"):
            copy = tmp_path / "copy.h5"
            shutil.copyfile(original, copy)
            with h5py.File(copy, "r+") as f:
                d = f[p]
                if d.size == 0:
                    continue
                if d.shape == ():  # a text of the NeXus entry
                    v = d[()]
                    d[()] = (v.decode() if isinstance(v, bytes) else v) + "x"
                else:
                    a = d[()]
                    d[...] = changed(a, 0 if where == "first" else a.size - 1)
            with pytest.raises(diff_convert.Mismatch):
                diff_convert.compare_file(str(copy), want, root)


def test_a_changed_attribute_is_caught(tmp_path: Path) -> None:
    _, want, root = converted(tmp_path)
    copy = tmp_path / "copy.h5"
    for path, name, value in (("/", "rows", 3), ("/channels/S", "max_values", 7), ("/channels/C", "kind", "spectrum")):
        shutil.copyfile(tmp_path / "out.h5", copy)
        with h5py.File(copy, "r+") as f:
            f[path].attrs[name] = value
        with pytest.raises(diff_convert.Mismatch):
            diff_convert.compare_file(str(copy), want, root)


def test_a_case_without_rows_fails(tmp_path: Path) -> None:
    case = run_gen.Case(0, b"channel V\nevent 1 info-fails\nchan V 2\nsingle 1\n", [], [b"-hdf5", b"-out", b"table.txt"],
                        [])
    with pytest.raises(diff_convert.Mismatch, match="nothing compared"):
        diff_convert.run_case(case, str(tmp_path), STANDIN, CONVERT)


def test_cases_are_the_same_for_a_seed() -> None:
    assert run_gen.make_case(12345) == run_gen.make_case(12345)
    assert run_gen.make_case(12345).run != run_gen.make_case(12346).run
