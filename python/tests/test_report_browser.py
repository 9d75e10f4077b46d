"""The quick-look report opened in headless Chromium: no console error, every image loads."""

import os
import re

import pytest

from browser import find_chromium, load_page
from conftest import OUTPUT, make_h5, run_tool

chromium = find_chromium()
needs_chromium = pytest.mark.skipif(
    chromium is None, reason="Chromium not found (Debian: apt-get install chromium; or set "
    "KVO3_CHROMIUM); the page is not checked in a browser")
pytest.importorskip("websocket", reason="python3-websocket is needed to drive Chromium")

BIG_RUN = """\
generation 2010
channels 3 V
channel NV
channel SPEC
channel CAM
channel T
generate 100000 seed 11 first 500000 time 1268654400:0 period 1000
gen-single V count 3
gen-nv NV 3
gen-spectrum SPEC 1 32 stat 0x5
gen-image CAM 8 8 1
gen-marker T
gen-faults missing-frame 0.02 failed-query 0.01 bad-status 0.001 nan 0.001
"""


def check_page(report_dir, name):
    shot = os.path.join(OUTPUT, name + ".png")
    if os.path.exists(shot):
        os.remove(shot)
    page = load_page(os.path.join(report_dir, "index.html"), shot, chromium)
    assert page.console_errors == []
    assert page.failed_requests == []
    assert page.images, "the page shows no image"
    for img in page.images:
        assert img["complete"] and img["width"] > 0 and img["height"] > 0, img
    with open(shot, "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"
    print("screenshot: %s" % shot)
    return page


@needs_chromium
def test_checker_sees_console_errors_and_broken_images(tmp_path):
    (tmp_path / "index.html").write_text(
        "<!DOCTYPE html><html><head><title>t</title></head><body>"
        '<img src="missing.png"><script>console.error("boom")</script></body></html>')
    page = load_page(str(tmp_path / "index.html"), str(tmp_path / "shot.png"), chromium)
    assert any("boom" in e for e in page.console_errors)
    assert page.images == [{"src": "missing.png", "complete": True, "width": 0, "height": 0}]
    assert page.failed_requests


@needs_chromium
@pytest.mark.parametrize("fixture", ["gen_h5", "demo_status_h5", "varying_h5", "beamtime_h5"])
def test_report_loads_in_chromium(request, tmp_path, fixture):
    path = request.getfixturevalue(fixture)
    out = tmp_path / "report"
    p = run_tool("kvo3-report", path, "-o", out)
    assert p.returncode == 0, p.stderr
    page = check_page(str(out), "report-" + fixture.replace("_h5", ""))
    html = (out / "index.html").read_text()
    assert len(page.images) == len(re.findall(r"<img ", html))
    assert page.title.startswith(("Run: ", "Beamtime: "))


@needs_chromium
def test_report_of_100000_events(tmp_path):
    path = make_h5(str(tmp_path), "big", BIG_RUN, outmode=1)
    out = tmp_path / "report"
    p = run_tool("kvo3-report", path, "-o", out)
    assert p.returncode == 0, p.stderr
    print(p.stdout.strip())
    html = (out / "index.html").read_text()
    assert "100000 (numbers 500000 to 599999)" in html
    assert "traces in 2000 bins of about 50 events" in html
    assert "spectra and frames from at most 2000 of the 100000 events" in html
    page = check_page(str(out), "report-100000-events")
    assert len(page.images) == 1 + 7
