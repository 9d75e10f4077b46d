"""Small crafted files that declare huge data: peak memory of the tools and the API stays
bounded (measured with getrusage in a child process; a memory bound, not a timing)."""

import os
import subprocess
import sys
import zlib

import h5py
import numpy as np
import pytest

from conftest import PYDIR

BOUND_MB = 400


def _run_file(path, n, chunk=1 << 17):
    """A run file of N rows in the converter's layout with only the first chunk written."""
    with h5py.File(path, "w") as h:
        h.attrs.update({"layout": "kvo3_h5convert", "layout_version": 2, "source": "x.txt",
                        "rows": n, "skipped_rows": 0, "status_columns": 0,
                        "converter_options": ""})
        ev = h.create_group("events")
        c = min(chunk, n)
        for key, dt in (("number", np.uint64), ("time_sec", np.uint32),
                        ("time_usec", np.uint32)):
            ds = ev.create_dataset(key, (n,), dt, chunks=(c,), maxshape=(None,),
                                   compression="gzip")
            ds[:c] = np.arange(c, dtype=dt)
        ev.create_dataset("time_iso", (n,), "S26", chunks=(c,), maxshape=(None,),
                          compression="gzip")
        g = h.create_group("channels").create_group("V")
        g.attrs.update({"name": "V", "kind": "value", "column": 0})
        g.create_dataset("valid", (n,), np.uint8, chunks=(c,), maxshape=(None,),
                         compression="gzip")
        g.create_dataset("value", (n,), np.float32, chunks=(c,), maxshape=(None,),
                         compression="gzip", fillvalue=np.nan)
        return h


def _sparse_rows(path):
    _run_file(path, 1 << 29)


def _camera(h, rows):
    """A camera channel CAM of ROWS valid events, its pixels still to make."""
    g = h["channels"].create_group("CAM")
    g.attrs.update({"name": "CAM", "kind": "image", "column": 1})
    g.create_dataset("valid", data=np.ones(rows, np.uint8), maxshape=(None,))
    return g


def _huge_frames(path):
    _run_file(path, 2)
    with h5py.File(path, "r+") as h:
        g = _camera(h, 2)
        g.create_dataset("pixels", (2, 65536, 65536), np.uint8, chunks=(1, 128, 65536),
                         compression="gzip")


def _giant_chunk(path):
    _run_file(path, 1)
    with h5py.File(path, "r+") as h:
        g = _camera(h, 1)
        ds = g.create_dataset("pixels", (1, 1 << 15, 1 << 15), np.uint8,
                              chunks=(1, 1 << 15, 1 << 15), compression="gzip")
        z = zlib.compressobj(1)
        block = bytes(1 << 20)
        parts = [z.compress(block) for _ in range(1 << 10)] + [z.flush()]
        ds.id.write_direct_chunk((0, 0, 0), b"".join(parts))


CHILD = r"""
import resource, sys, contextlib, io
sys.path.insert(0, sys.argv[1])
import kvo3data
from kvo3data import cli
path = sys.argv[2]
codes = []
for main, argv in ((cli.info_main, [path]), (cli.info_main, ["--json", path]),
                   (cli.validate_main, [path])):
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        codes.append(main(argv))
    sys.stderr.write(out.getvalue()[-2000:] + err.getvalue())
with kvo3data.open(path) as f:
    for c in f:
        for call in (lambda: c.valid_count(), lambda: c.data(rows=[0]),
                     lambda: c.data(events=[0])):
            try:
                call()
            except kvo3data.Kvo3Error as e:
                sys.stderr.write("API: %s\n" % e)
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024, *codes)
"""


@pytest.mark.parametrize("make,expect", [
    (_sparse_rows, None),
    (_huge_frames, "rows of 4.0 GiB each, more than the read limit"),
    (_giant_chunk, "chunks of 1.0 GiB, more than the 64.0 MiB"),
])
def test_peak_memory_of_crafted_files(tmp_path, make, expect):
    path = str(tmp_path / "crafted.h5")
    make(path)
    assert os.path.getsize(path) < 8 << 20
    p = subprocess.run([sys.executable, "-c", CHILD, PYDIR, path], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True, timeout=600)
    assert p.returncode == 0, p.stderr
    peak_mb, *codes = (int(x) for x in p.stdout.split())
    assert peak_mb < BOUND_MB, (peak_mb, p.stderr)
    assert "Traceback" not in p.stderr
    if expect:
        assert expect in p.stderr
        assert codes[2] == 1  # kvo3-validate reports it
