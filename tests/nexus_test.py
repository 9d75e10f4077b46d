"""The NeXus description of converted files, read by silx's NXdata reader and by plain h5py.

Every NXdata group of files of every kind must be one that silx accepts, its
signal must be the channel's own data (or, for varying data, the counts the
offsets give), the default chain must lead to a plot, and the entry's times
must be the first and last event time. A silx data viewer under Xvfb shows the
default plot of the demo's file; its screenshot is kept with the test output.
"""

from __future__ import annotations

import datetime
import os
import shutil
import signal
import subprocess
import sys
from typing import Iterator

import h5py
import numpy as np
import pytest

STANDIN = os.environ.get("KVO3_STANDIN_RUN", "build/kvo3_standin_run")
CONVERT = os.environ.get("KVO3_H5CONVERT", "build/convert/kvo3_h5convert")
OUTPUT = os.environ.get("KVO3_TEST_OUTPUT", "build/nexus-test-output")
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

nxdata = pytest.importorskip("silx.io.nxdata", reason="python3-silx is not installed (tools/setup.sh installs it)")

VARYING = """\
generation 2010
channel CAM
channel SPEC
channel start_time
event 1 time 1268654400:0
chan CAM 4
frame 1 4
geometry 0 1 2 0 1 2
pixels 1 2 3 4
chan SPEC 3
member 0 1 2 1 0 5 6
chan start_time 2
single 4
event 2 time 1268654399:900000
chan CAM 4
frame 1 6
geometry 0 1 3 0 1 2
pixels 9 8 7 6 5 4
chan SPEC 3
member 0 1 3 1 0 1 2 3
member 0 1 1 1 0 4
event 3 time 1268654401:200000
chan CAM 4
chan SPEC 3
member-fails
chan start_time 2
single 5
"""

GENERATED = """\
generation 2024
channels 2 V
channel NV
channel SPEC
channel CAM
channel T
channel EQ
generate 40 seed 5 first 7 time 1700000000:250000
gen-single V count 2
gen-nv NV 3
gen-spectrum SPEC 2 16 stat 0x7
gen-image CAM 5 4 2
gen-marker T
gen-eqdata EQ
gen-faults missing-frame 0.1 failed-query 0.05 nan 0.05
"""

NO_EVENTS = "generation 2010\nchannel A\nchannel CAM\n"

CASES = {
    "demo": (None, [], []),
    "demo-shape": (None, ["-fti", "BPM.X"], ["--shape", "CAMERA=3x4"]),
    "varying": (VARYING, [], []),
    "generated": (GENERATED, ["-nonvn", "-dumpall"], ["--skip-bad-rows"]),
    "no-events": (NO_EVENTS, [], []),
}


def convert(tmp: str, name: str) -> str:
    run, words, options = CASES[name]
    for tool in (STANDIN, CONVERT):
        if not os.access(tool, os.X_OK):
            pytest.skip("%s is not built (tools/check.sh builds it)" % tool)
    args = [STANDIN]
    if run is not None:
        path = os.path.join(tmp, name + ".run")
        with open(path, "w") as f:
            f.write(run)
        args.append(path)
    table = os.path.join(tmp, name + ".txt")
    subprocess.run(args + ["--", "-hdf5", "-out", table] + words, cwd=tmp, check=True,
                   stdout=subprocess.DEVNULL)
    out = os.path.join(tmp, name + ".h5")
    subprocess.run([CONVERT] + options + [table, out], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return out


def iso(sec: int, usec: int) -> str:
    t = datetime.datetime.fromtimestamp(sec, datetime.timezone.utc) + datetime.timedelta(microseconds=usec)
    return t.isoformat(timespec="microseconds")


def nxdata_groups(entry: h5py.Group) -> Iterator[tuple[str, h5py.Group]]:
    for key, obj in entry.items():
        if isinstance(obj, h5py.Group) and obj.attrs.get("NX_class") == "NXdata":
            yield key, obj


@pytest.mark.parametrize("name", sorted(CASES))
def test_every_channel_has_an_nxdata_group_silx_accepts(tmp_path, name):
    path = convert(str(tmp_path), name)
    with h5py.File(path, "r") as f:
        assert f.attrs["NX_class"] == "NXroot" and f.attrs["layout_version"] == 4
        entry = f[f.attrs["default"]]
        assert entry.attrs["NX_class"] == "NXentry"
        rows = f["events/number"].shape[0]
        channels = list(f["channels"])
        groups = dict(nxdata_groups(entry))
        assert len(groups) == len(channels) > 0
        seen = set()
        for key, g in groups.items():
            assert nxdata.is_valid_nxdata(g), (key, nxdata.NXdata(g).issues)
            ch = f[g.attrs["channel"]]
            seen.add(ch.name)
            sig_name = g.attrs["signal"]
            sig = g[sig_name]
            assert sig.shape[0] == rows
            assert list(g.attrs["axes"])[0] == "event" and len(g.attrs["axes"]) == max(sig.ndim, 1)
            np.testing.assert_array_equal(g["event"][()], f["events/number"][()])
            assert sig.attrs["long_name"].startswith(ch.attrs["name"])
            if sig_name in ch:
                # a hard link: the very dataset of the channel
                assert h5py.h5o.get_info(sig.id).addr == h5py.h5o.get_info(ch[sig_name].id).addr
            else:
                offsets = ch["member_offset" if sig_name == "member_count" else "pixel_offset"][()]
                np.testing.assert_array_equal(sig[()], np.diff(offsets.astype(np.int64)))
            np.testing.assert_array_equal(g["valid"][()], ch["valid"][()])
        assert seen == {"/channels/" + c for c in channels}
        if rows:
            sec = f["events/time_sec"][()].astype(np.int64)
            usec = f["events/time_usec"][()].astype(np.int64)
            t = sec * 1000000 + usec
            first, last = int(np.argmin(t)), int(np.argmax(t))
            assert entry["start_time"][()].decode() == iso(int(sec[first]), int(usec[first]))
            assert entry["end_time"][()].decode() == iso(int(sec[last]), int(usec[last]))
        else:
            assert "start_time" not in entry
        assert entry["program_name"][()] == b"kvo3_h5convert"
        assert entry["program_name"].attrs["version"]
        assert entry["input_table"][()].decode() == os.path.join(str(tmp_path), name + ".txt")
        default = nxdata.get_default(f)
        assert default is not None and default.is_valid


def test_default_plot_is_the_first_image_else_the_first_value(tmp_path):
    with h5py.File(convert(str(tmp_path), "demo-shape"), "r") as f:
        assert f["entry"].attrs["default"] == "CAMERA"
        assert f["entry/CAMERA/pixels"].attrs["interpretation"] == "image"
    with h5py.File(convert(str(tmp_path), "varying"), "r") as f:
        # CAM's frames vary in size: the first value channel is shown
        assert f["entry"].attrs["default"] == "start_time~2"
        assert f["entry/start_time"][()].decode() == "2010-03-15T11:59:59.900000+00:00"


def test_h5dump_shows_the_attributes(tmp_path):
    if shutil.which("h5dump") is None:
        pytest.skip("h5dump is not installed (hdf5-tools)")
    text = subprocess.run(["h5dump", "-H", convert(str(tmp_path), "demo")], check=True,
                          capture_output=True, text=True).stdout
    for needle in ('GROUP "entry"', 'ATTRIBUTE "NX_class"', 'ATTRIBUTE "signal"', 'ATTRIBUTE "axes"',
                   'ATTRIBUTE "default"', 'ATTRIBUTE "long_name"', 'DATASET "start_time"'):
        assert needle in text


def test_the_package_and_validator_read_the_file(tmp_path):
    path = convert(str(tmp_path), "generated")
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
    for tool in ("kvo3-validate", "kvo3-info"):
        r = subprocess.run([sys.executable, os.path.join(ROOT, "python", "bin", tool), path], env=env,
                           capture_output=True, text=True)
        assert r.returncode == 0, r.stdout + r.stderr


SHOT = """
import os, sys, h5py
from silx.gui import qt
from silx.io import nxdata
from silx.gui.data.DataViewerFrame import DataViewerFrame
from silx.gui.data import DataViews
app = qt.QApplication([])
f = h5py.File(sys.argv[1], "r")
d = nxdata.get_default(f)
w = DataViewerFrame()
w.setData(d.group)
w.resize(800, 600)
w.show()
for _ in range(50):
    app.processEvents()
print(d.group.name, w.displayedView().modeId() == DataViews.NXDATA_MODE)
saved = w.grab().save(sys.argv[2])
w.close()
w.deleteLater()
app.processEvents()
f.close()
sys.stdout.flush()
# Qt's teardown at interpreter exit is not what is tested here
os._exit(0 if saved else 3)
"""


def open_default_in_viewer(tmp_path, path: str, shot_name: str) -> list[str]:
    """Opens the file's default NXdata in silx's data viewer under an Xvfb the test starts;
    returns what the viewer showed: the group and whether its view is the NXdata one."""
    xvfb = shutil.which("Xvfb")
    if xvfb is None:
        pytest.skip("Xvfb is not installed (xvfb)")
    pytest.importorskip("silx.gui.qt", reason="silx's Qt binding is not installed")
    read, write = os.pipe()
    server = subprocess.Popen([xvfb, "-displayfd", str(write), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                              pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    try:
        with os.fdopen(read) as r:
            display = r.readline().strip()  # Xvfb writes its display number once it is ready
        if not display:
            pytest.skip("Xvfb did not start")
        os.makedirs(OUTPUT, exist_ok=True)
        shot = os.path.join(OUTPUT, shot_name)
        env = dict(os.environ, DISPLAY=":" + display, QT_QPA_PLATFORM="xcb",
                   XDG_RUNTIME_DIR=str(tmp_path))
        r = subprocess.run([sys.executable, "-c", SHOT, path, shot], env=env, capture_output=True,
                           text=True, timeout=120)
        assert r.returncode == 0, r.stderr
        with open(shot, "rb") as f:
            assert f.read(8) == b"\x89PNG\r\n\x1a\n"
        return r.stdout.split()
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=30)


def test_the_default_plot_opens_in_a_silx_viewer(tmp_path):
    path = convert(str(tmp_path), "demo-shape")
    assert open_default_in_viewer(tmp_path, path, "silx-demo-default.png") == ["/entry/CAMERA", "True"]


def test_the_default_plot_of_a_beamtime_view_opens_in_a_silx_viewer(tmp_path):
    runs = []
    for k in range(2):
        runs.append(str(tmp_path / ("r%d.run" % k)))
        with open(runs[-1], "w") as f:
            f.write(GENERATED.replace("seed 5 first 7", "seed %d first %d" % (k + 1, 100 * k + 1)))
    out = tmp_path / "bt"
    r = subprocess.run([sys.executable, os.path.join(ROOT, "batch", "kvo3_batch"), "run", "--out", str(out),
                        "--converter", CONVERT, "--command", STANDIN + " {run} -- {words}",
                        "--words=-hdf5", "--convert-option=--skip-bad-rows"] + runs,
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    view = str(out / "beamtime.h5")
    with h5py.File(view, "r") as f:
        for key, g in nxdata_groups(f["entry"]):
            assert nxdata.is_valid_nxdata(g), (key, nxdata.NXdata(g).issues)
    assert open_default_in_viewer(tmp_path, view, "silx-beamtime-default.png") == ["/entry/CAM", "True"]
