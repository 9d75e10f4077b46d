"""kvo3-report: the files it writes and the directories it refuses."""

import os
import re

from conftest import run_tool


def no_traceback(p):
    assert "Traceback" not in p.stderr and "Traceback" not in p.stdout


# ---------------------------------------------------------------- kvo3-report
def test_report_files(gen_h5, tmp_path):
    out = tmp_path / "rep 1"
    p = run_tool("kvo3-report", gen_h5, "-o", out)
    assert p.returncode == 0, p.stderr
    assert "open it in a browser: %s\n" % (out / "index.html").as_uri() in p.stdout
    assert "%20" in (out / "index.html").as_uri()
    page = (out / "index.html").read_text()
    srcs = re.findall(r'<img src="([^"]+)"', page)
    # the coverage map and one figure per channel
    assert len(srcs) == 1 + 8
    for s in srcs:
        data = (out / s).read_bytes()
        assert data[:8] == b"\x89PNG\r\n\x1a\n"
    assert not re.search(r"(?:src|href)=\"(?:https?:)?//", page)
    for text in ("Run: gen.h5", "60 (numbers 100 to 159)", "8 with a bad status word",
                 "members look cut at 100 values", "spectrum, constant: 2 members"):
        assert text in page
    umask = os.umask(0)
    os.umask(umask)
    assert os.stat(out).st_mode & 0o777 == 0o777 & ~umask
    # an earlier report is replaced, nothing temporary left beside it
    p = run_tool("kvo3-report", gen_h5, "-o", out, "--channel", "V0")
    assert p.returncode == 0
    assert len(re.findall(r"<img ", (out / "index.html").read_text())) == 2
    assert sorted(os.listdir(tmp_path)) == ["rep 1"]


def test_report_refuses_a_directory_of_other_files(gen_h5, tmp_path):
    out = tmp_path / "mine"
    out.mkdir()
    (out / "notes.txt").write_text("keep me")
    p = run_tool("kvo3-report", gen_h5, "-o", out)
    assert p.returncode == 1 and "holds other files than a report" in p.stderr
    assert os.listdir(out) == ["notes.txt"]
    no_traceback(p)


def test_report_of_beamtime_and_varying(beamtime_h5, varying_h5, tmp_path):
    p = run_tool("kvo3-report", beamtime_h5, "-o", tmp_path / "bt")
    assert p.returncode == 0, p.stderr
    page = (tmp_path / "bt" / "index.html").read_text()
    assert "Beamtime: beamtime.h5" in page
    assert "<tr><td>run_x</td><td>failed</td><td>0</td><td>-</td><td>-</td></tr>" in page
    assert "<tr><td>run_b</td><td>done</td><td>20</td><td>1000</td><td>1019</td></tr>" in page
    p = run_tool("kvo3-report", varying_h5, "-o", tmp_path / "v")
    assert p.returncode == 0, p.stderr
