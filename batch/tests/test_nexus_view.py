"""The view's NeXus description, read by silx's NXdata reader and by plain h5py."""

from __future__ import annotations

import datetime

import h5py
import numpy as np
import pytest

from conftest import base_args, batch, gen_run, ragged_run

nxdata = pytest.importorskip("silx.io.nxdata", reason="python3-silx is not installed (tools/setup.sh installs it)")


def _iso(usec: int) -> str:
    t = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc) + datetime.timedelta(microseconds=usec)
    return t.isoformat(timespec="microseconds")


def test_every_channel_of_the_view_has_an_nxdata_group_silx_accepts(tmp_path, standin, converter):
    runs = [gen_run(tmp_path / "a.run", 1, 1, 30), gen_run(tmp_path / "b.run", 2, 500, 20, cam_bpp=2),
            ragged_run(tmp_path / "r.run", 900, [[2, 3], [1], None, [4, 4, 1]], ["X", "Y"], 0x3)]
    out = tmp_path / "bt"
    batch(*base_args(out, standin, converter), *runs, check=0)
    with h5py.File(out / "beamtime.h5", "r") as f:
        entry = f[f.attrs["default"]]
        assert f.attrs["NX_class"] == "NXroot" and entry.attrs["NX_class"] == "NXentry"
        assert f["runs"].attrs["NX_class"] == "NXcollection"
        assert list(entry["runs/name"].asstr()[()]) == ["a", "b", "r"]
        rows = f["events/number"].shape[0]
        groups = {k: g for k, g in entry.items()
                  if isinstance(g, h5py.Group) and g.attrs.get("NX_class") == "NXdata"}
        assert {g.attrs["channel"] for g in groups.values()} == {"/channels/" + k for k in f["channels"]}
        for key, g in groups.items():
            assert nxdata.is_valid_nxdata(g), (key, nxdata.NXdata(g).issues)
            ch = f[g.attrs["channel"]]
            sig = g[g.attrs["signal"]]
            assert sig.shape[0] == rows
            if g.attrs["signal"] in ch:
                np.testing.assert_array_equal(sig[()], ch[g.attrs["signal"]][()])
            else:
                off = ch["member_offset" if g.attrs["signal"] == "member_count" else "pixel_offset"][()]
                np.testing.assert_array_equal(sig[()], np.diff(off.astype(np.int64)))
            np.testing.assert_array_equal(g["event"][()], f["events/number"][()])
        t = f["events/time_sec"][()].astype(np.int64) * 1000000 + f["events/time_usec"][()]
        assert entry["start_time"][()].decode() == _iso(int(t.min()))
        assert entry["end_time"][()].decode() == _iso(int(t.max()))
        assert entry["program_name"][()] == b"kvo3_batch"
        d = nxdata.get_default(f)
        assert d is not None and d.is_valid and d.group.name == "/entry/CAM"
