"""kvo3-info as a user runs it, and bad input to the three tools."""

import json

import h5py
import numpy as np
import pytest

from conftest import run_tool


def no_traceback(p):
    assert "Traceback" not in p.stderr and "Traceback" not in p.stdout


# ------------------------------------------------------------------ kvo3-info
def test_info_screen(gen_h5):
    p = run_tool("kvo3-info", gen_h5)
    assert p.returncode == 0, p.stderr
    out = p.stdout.splitlines()
    assert out[0] == "%s: run file (kvo3_h5convert layout 1)" % gen_h5 or \
        out[0].startswith("%s: run file (kvo3_h5convert layout " % gen_h5)
    assert "  events: 60, numbers 100 to 159" in out
    assert "  time: 2010-03-15T12:00:00Z to 2010-03-15T12:00:05.900000Z (UTC)" in out
    assert "  status columns: yes" in out
    with h5py.File(gen_h5) as h:
        cam_valid = int(np.count_nonzero(h["channels/CAM/valid"][()]))
        cam_bad = int(np.count_nonzero(h["channels/CAM/chan_status"][()]))
    cam = [l for l in out if l.startswith("CAM ")]
    assert len(cam) == 1
    words = cam[0].split()
    assert words[:7] == ["CAM", "image", "uint8", "6x8", str(cam_valid),
                         "%.1f%%" % (100 * cam_valid / 60), str(cam_bad)]
    spec = [l for l in out if l.startswith("SPEC0 ")][0].split()
    assert spec[:4] == ["SPEC0", "spectrum", "float32", "2x16"]
    assert 'LONG: members look cut at 100 values (the table was likely written without ' \
        '-dumpall)' in p.stdout
    assert 'SPEC0: values carry one significant digit (written as "%.e")' in p.stdout
    assert len(out) < 40


def test_info_json_matches_the_file(gen_h5, demo_h5):
    p = run_tool("kvo3-info", "--json", gen_h5)
    assert p.returncode == 0, p.stderr
    s = json.loads(p.stdout)
    assert s["events"] == 60 and s["first_event"] == 100 and s["last_event"] == 159
    with h5py.File(gen_h5) as h:
        for c in s["channels"]:
            g = h["channels/" + c["group"]]
            assert c["valid_events"] == int(np.count_nonzero(g["valid"][()]))
            assert c["bad_status_events"] == int(np.count_nonzero(g["chan_status"][()]))
    long = next(c for c in s["channels"] if c["name"] == "LONG")
    assert long["max_values"] == 100 and long["shape"] == [1, 100]
    assert long["stat_names"] == []
    spec = next(c for c in s["channels"] if c["name"] == "SPEC0")
    assert spec["stat_names"] == ["SPEC_STAT_MIN", "SPEC_STAT_MAX", "SPEC_STAT_MEAN"]
    d = json.loads(run_tool("kvo3-info", "--json", demo_h5).stdout)
    assert [c["bad_status_events"] for c in d["channels"]] == [None] * 6
    sp = next(c for c in d["channels"] if c["name"] == "SPECTRUM")
    assert sp["shape"] is None and sp["layout"].startswith("varying")


def test_info_event_range_and_run(gen_h5, beamtime_h5):
    p = run_tool("kvo3-info", "--json", "--events", "110:119", gen_h5)
    s = json.loads(p.stdout)
    assert s["events"] == 10 and s["first_event"] == 110 and s["last_event"] == 119
    p = run_tool("kvo3-info", "--json", "--run", "run_b", beamtime_h5)
    s = json.loads(p.stdout)
    assert s["events"] == 20 and s["kind"] == "beamtime"
    t = next(c for c in s["channels"] if c["name"] == "T")
    assert t["valid_events"] == 0
    p = run_tool("kvo3-info", beamtime_h5)
    assert "  runs: 3 (2 done, 1 failed)" in p.stdout
    assert any(l.split()[:3] == ["run_x", "failed", "0"] for l in p.stdout.splitlines())


@pytest.mark.parametrize("tool,args,status,message", [
    ("kvo3-info", ["{txt}"], 1, "not an HDF5 file"),
    ("kvo3-info", ["{missing}"], 1, "no such file"),
    ("kvo3-info", ["{cut}"], 1, "truncated or damaged"),
    ("kvo3-info", ["--events", "9000:9100", "{gen}"], 1,
     "no events from 9000 to 9100; the file holds events 100 to 159"),
    ("kvo3-info", ["--events", "x", "{gen}"], 2, "no event range"),
    ("kvo3-info", ["--run", "nope", "{gen}"], 1, "a run file"),
    ("kvo3-report", ["{gen}", "-o", "{out}", "--channel", "V9"], 1, "no channel 'V9'"),
    ("kvo3-report", ["{gen}", "-o", "{out}", "--events", "1:5"], 1, "no events from 1 to 5"),
    ("kvo3-report", ["{txt}", "-o", "{out}"], 1, "not an HDF5 file"),
    ("kvo3-report", ["{cut}", "-o", "{out}"], 1, "truncated or damaged"),
    ("kvo3-report", ["{gen}"], 2, "-o"),
    ("kvo3-validate", ["{txt}"], 1, "not an HDF5 file"),
    ("kvo3-validate", ["{cut}"], 1, "truncated or damaged"),
])
def test_bad_input_gives_message_and_status(gen_h5, tmp_path, tool, args, status, message):
    txt = tmp_path / "table.txt"
    txt.write_text("EventId,Time,TimeISO\n")
    with open(gen_h5, "rb") as src:
        (tmp_path / "cut.h5").write_bytes(src.read()[:5000])
    names = {"txt": str(txt), "missing": str(tmp_path / "none.h5"), "gen": gen_h5,
             "cut": str(tmp_path / "cut.h5"), "out": str(tmp_path / "rep")}
    p = run_tool(tool, *[a.format(**names) for a in args])
    assert p.returncode == status, (p.stdout, p.stderr)
    assert message in p.stderr + p.stdout
    no_traceback(p)
    assert not (tmp_path / "rep").exists()




def test_tools_on_a_file_of_no_events(tmp_path):
    import subprocess
    from conftest import CONVERT, make_h5
    make_h5(str(tmp_path), "demo0")
    with open(str(tmp_path / "demo0.txt")) as f:
        header = f.readline()
    with open(str(tmp_path / "empty.txt"), "w") as f:
        f.write(header)
    subprocess.run([CONVERT, str(tmp_path / "empty.txt"), str(tmp_path / "empty.h5")],
                   check=True, stdout=subprocess.DEVNULL)
    path = str(tmp_path / "empty.h5")
    p = run_tool("kvo3-info", path)
    assert p.returncode == 0 and "  events: none" in p.stdout
    assert json.loads(run_tool("kvo3-info", "--json", path).stdout)["events"] == 0
    assert run_tool("kvo3-validate", path).returncode == 0
    p = run_tool("kvo3-report", path, "-o", tmp_path / "rep")
    assert p.returncode == 0, p.stderr
    assert "none" in (tmp_path / "rep" / "index.html").read_text()
