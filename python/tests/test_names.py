"""Awkward channel and entry names through kvo3-info (text, --json) and kvo3-report,
the page looked at in headless Chromium; bad values counted and listed; the tools'
end on a closed pipe; memory on frames far too large to draw."""

import html
import json
import os
import re
import subprocess
import sys
from html.parser import HTMLParser

import h5py
import numpy as np
import pytest

from conftest import BIN, OUTPUT, copy_file, run_tool

# group -> the name given to it; bytes: a name that is no UTF-8, stored as the
# converter stores it (a string typed ASCII holding the bytes)
NAMES = {
    "V0": b"bad\xff\xfebytes",
    "V1": "$\\frac{$",
    "NV": "$x^2$",
    "SPEC0": "tab\tname",
    "SPEC1": "<script>alert(1)</script>",
    "LONG": "50% of %s %d",
    "CAM": "-dash",
    "T": "\u00b5 & <b>bold</b>",
}
ENTRIES = ["tab\there", "<i>e</i>", "$y$", "-e"]


def expected(name):
    """A name as the tools show it, by this test's own rule: bytes that are no UTF-8
    as \\xNN, a tab as \\t."""
    raw = name if isinstance(name, bytes) else name.encode("utf-8")
    return raw.decode("utf-8", "backslashreplace").replace("\t", "\\t")


def no_traceback(p):
    assert "Traceback" not in p.stderr and "Traceback" not in p.stdout


@pytest.fixture(scope="module")
def awkward_h5(gen_h5, tmp_path_factory):
    path = copy_file(gen_h5, str(tmp_path_factory.mktemp("names") / "awkward.h5"))
    with h5py.File(path, "r+") as h:
        for group, name in NAMES.items():
            g = h["channels"][group]
            del g.attrs["name"]
            if isinstance(name, bytes):
                g.attrs.create("name", name, dtype=h5py.string_dtype("ascii"))
            else:
                g.attrs["name"] = name
        h["channels/NV/list"].attrs["names"] = np.array(ENTRIES, dtype=h5py.string_dtype())
    return path


def test_info_text_shows_every_name_aligned(awkward_h5):
    p = run_tool("kvo3-info", "--all", awkward_h5)
    assert p.returncode == 0, p.stderr
    assert p.stderr == ""
    lines = p.stdout.splitlines()
    head = next(l for l in lines if l.startswith("channel "))
    col = head.index("kind")
    for group, name in NAMES.items():
        line = [l for l in lines if l.startswith(expected(name) + " ")]
        assert len(line) == 1, (name, p.stdout)
        assert line[0][col - 2:col] == "  " and line[0][col] != " ", line[0]
    assert "\t" not in p.stdout


def test_info_json_keeps_the_names(awkward_h5):
    p = run_tool("kvo3-info", "--json", awkward_h5)
    assert p.returncode == 0 and p.stderr == ""
    s = json.loads(p.stdout)
    by_group = {c["group"]: c for c in s["channels"]}
    for group, name in NAMES.items():
        c = by_group[group]
        if isinstance(name, bytes):
            assert c["name_hex"] == name.hex() and c["name"] == expected(name)
        else:
            assert c["name"] == name and "name_hex" not in c


class _Text(HTMLParser):
    """The text of a page (what a reader sees, tags left out) and its tag names."""

    def __init__(self):
        super().__init__()
        self.text, self.tags = [], []

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)

    def handle_data(self, data):
        self.text.append(data)


def test_report_shows_names_as_text(awkward_h5, tmp_path):
    out = tmp_path / "rep"
    p = run_tool("kvo3-report", awkward_h5, "-o", out)
    assert p.returncode == 0, p.stderr
    assert p.stderr == ""  # no glyph or layout warning
    page = (out / "index.html").read_text(encoding="utf-8")
    parser = _Text()
    parser.feed(page)
    text = "".join(parser.text)
    for name in list(NAMES.values()) + ENTRIES:
        assert expected(name) in text, name
    assert "script" not in parser.tags and "b" not in parser.tags and "i" not in parser.tags
    # one channel picked by a name that starts with '-'
    p = run_tool("kvo3-report", awkward_h5, "-o", tmp_path / "one", "--channel=-dash")
    assert p.returncode == 0, p.stderr
    assert len(re.findall(r"<img ", (tmp_path / "one" / "index.html").read_text())) == 2


def test_a_file_name_of_markup_and_math(awkward_h5, tmp_path):
    odd = copy_file(awkward_h5, str(tmp_path / "-run $x$ <b>.h5"))
    p = run_tool("kvo3-report", "-o", tmp_path / "rep", "--", odd)
    assert p.returncode == 0, p.stderr
    page = (tmp_path / "rep" / "index.html").read_text()
    assert "<title>Run: -run $x$ &lt;b&gt;.h5</title>" in page
    p = run_tool("kvo3-info", "--", odd)
    assert p.returncode == 0 and p.stdout.startswith(odd + ": run file")


@pytest.mark.parametrize("tool,args", [
    ("kvo3-info", ["--json", "{f}"]),
    ("kvo3-info", ["--all", "{f}"]),
    ("kvo3-validate", ["{f}"]),
])
def test_a_closed_pipe_ends_quietly(awkward_h5, tool, args):
    # the reading end is closed before the tool starts: its first write fails
    r, w = os.pipe()
    os.close(r)
    try:
        p = subprocess.run([os.path.join(BIN, tool)] + [a.format(f=awkward_h5) for a in args],
                           stdout=w, stderr=subprocess.PIPE, text=True)
    finally:
        os.close(w)
    assert p.returncode in (0, 141), p.stderr
    assert p.stderr == ""


# --------------------------------------------------------------- bad values
@pytest.fixture(scope="module")
def bad_values_h5(gen_h5, tmp_path_factory):
    """V1 with NaN, +inf, -inf and 1e30 in valid events; NV's entry 2 with 1e30 and -inf."""
    path = copy_file(gen_h5, str(tmp_path_factory.mktemp("bad") / "bad_values.h5"))
    with h5py.File(path, "r+") as h:
        ok = h["channels/V1/valid"][()].astype(bool)
        v = h["channels/V1/value"][()]
        good = np.flatnonzero(ok & np.isfinite(v))
        for k, bad in zip((3, 5, 7, 9), (np.nan, np.inf, -np.inf, 1e30)):
            v[good[k]] = bad
        h["channels/V1/value"][...] = v
        lst = h["channels/NV/list"][()]
        lv = h["channels/NV/list_valid"][()].astype(bool) & \
            h["channels/NV/valid"][()].astype(bool)[:, None]
        rows = np.flatnonzero(lv[:, 2] & np.isfinite(lst[:, 2]))
        lst[rows[1], 2] = 1e30
        lst[rows[4], 2] = -np.inf
        h["channels/NV/list"][...] = lst
    return path


def _expected_counts(path, group, column=None):
    """NaN, +inf, -inf of a series read with h5py, among the values marked valid."""
    with h5py.File(path) as h:
        g = h["channels"][group]
        ok = g["valid"][()].astype(bool)
        if column is None:
            v = g["value"][()].astype(np.float64)
        else:
            v = g["list"][()][:, column].astype(np.float64)
            ok &= g["list_valid"][()][:, column].astype(bool)
        num = h["events/number"][()]
    v = v[ok]
    return (int(np.isnan(v).sum()), int((v == np.inf).sum()), int((v == -np.inf).sum()),
            num[ok], v)


class _Tables(HTMLParser):
    """Every table of a page as lists of cell texts, with the id of its section."""

    def __init__(self):
        super().__init__()
        self.tables, self.section, self.cell = [], None, None

    def handle_starttag(self, tag, attrs):
        if tag == "section":
            self.section = dict(attrs).get("id")
        elif tag == "table":
            self.tables.append((self.section, []))
        elif tag == "tr":
            self.tables[-1][1].append([])
        elif tag in ("td", "th"):
            self.cell = []

    def handle_endtag(self, tag):
        if tag in ("td", "th") and self.cell is not None:
            self.tables[-1][1][-1].append("".join(self.cell))
            self.cell = None

    def handle_data(self, data):
        if self.cell is not None:
            self.cell.append(data)


def test_bad_values_counted_and_listed(bad_values_h5, tmp_path):
    out = tmp_path / "rep"
    p = run_tool("kvo3-report", bad_values_h5, "-o", out, "--channel", "V1", "--channel", "NV")
    assert p.returncode == 0, p.stderr
    parser = _Tables()
    parser.feed((out / "index.html").read_text())
    for section, group, column, label in (("ch0", "V1", None, "value"),
                                          ("ch1", "NV", 2, "entry E2")):
        nan, pinf, ninf, numbers, values = _expected_counts(bad_values_h5, group, column)
        counts, listing = [rows for sec, rows in parser.tables if sec == section][:2]
        row = next(r for r in counts if r[0] == label)
        head = counts[0]
        cell = dict(zip(head, row))
        assert cell["usable values"] == str(values.size)
        assert cell["NaN"].startswith("%d of %d " % (nan, values.size))
        assert cell["+inf"].startswith("%d of %d " % (pinf, values.size))
        assert cell["-inf"].startswith("%d of %d " % (ninf, values.size))
        assert int(cell["outliers"].split()[0]) >= 1  # the 1e30 at least
        listed = {(int(r[0]), r[2], r[3]) for r in listing[1:] if r[1] == label}
        finite = np.where(np.isfinite(values), values, -np.inf)
        big = int(np.argmax(finite))  # the 1e30, as float32 stores it
        assert (int(numbers[big]), "outlier", repr(float(values[big]))) in listed
        for kind, want in (("+inf", np.inf), ("-inf", -np.inf)):
            for ev in numbers[values == want]:
                assert (int(ev), kind, str(want)) in listed
    assert "bad values listed" in (out / "index.html").read_text()


@pytest.mark.parametrize("k,n,text", [
    (99999, 100000, "99999 of 100000 (99.999 %)"),
    (1, 100000, "1 of 100000 (0.001 %)"),
    (100000, 100000, "100000 of 100000 (100.0 %)"),
    (0, 7, "0 of 7 (0.0 %)"),
    (2, 3, "2 of 3 (66.7 %)"),
    (1, 10 ** 12, "1 of 1000000000000 (0.0000000001 %)"),
])
def test_share_never_rounds_to_all_or_none(k, n, text):
    from kvo3data.summary import share
    assert share(k, n) == text


# ------------------------------------------------------------------- frames
def test_frames_on_one_colour_scale_with_a_colour_bar(gen_h5, tmp_path):
    import kvo3data
    from kvo3data.report import Report
    with kvo3data.open(gen_h5) as f:
        rep = Report(f, str(tmp_path / "unused"))
        fig = rep.plt.figure(figsize=(10, 4), layout="constrained")
        rep.frames(fig, fig.add_gridspec(1, 4), f["CAM"])
    with h5py.File(gen_h5) as h:
        valid = np.flatnonzero(h["channels/CAM/valid"][()])
        px = h["channels/CAM/pixels"][()]
    picks = sorted({valid[0], valid[len(valid) // 2], valid[-1]})
    lo, hi = min(px[k].min() for k in picks), max(px[k].max() for k in picks)
    bars = [ax for ax in fig.axes if ax.get_label() == "<colorbar>"]
    images = [im for ax in fig.axes if ax not in bars for im in ax.get_images()]
    assert len(bars) == 1 and len(images) == 4
    assert {im.get_clim() for im in images} == {images[0].get_clim()}
    clo, chi = images[0].get_clim()
    assert clo <= lo and chi >= hi
    assert bars[0].get_ylabel() == "pixel value"
    frame_axes = [ax for ax in fig.axes if ax.get_images()]
    assert frame_axes[0].get_xlabel() == "x (pixel)" and frame_axes[0].get_ylabel() == "y (pixel)"
    rep.plt.close(fig)


def test_frames_too_large_to_draw_stay_in_memory_bounds(gen_h5, tmp_path):
    """65536 x 65536 frames (never written: a small file) are named, not read."""
    path = copy_file(gen_h5, str(tmp_path / "huge.h5"))
    with h5py.File(path, "r+") as h:
        g = h["channels/CAM"]
        del g["pixels"]
        g.create_dataset("pixels", shape=(60, 65536, 65536), dtype=np.uint16,
                         chunks=(1, 256, 256), compression="gzip")
        g.attrs["height"] = 65536
        g.attrs["width"] = 65536
    code = ("import resource, subprocess, sys\n"
            "p = subprocess.run(sys.argv[1:])\n"
            "print(p.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n")
    p = subprocess.run([sys.executable, "-c", code, os.path.join(BIN, "kvo3-report"), path,
                        "-o", str(tmp_path / "rep")], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True)
    status, rss_kb = p.stdout.split()[-2:]
    assert status == "0", p.stderr
    print("peak", rss_kb)
    assert int(rss_kb) < 400 * 1024
    page = (tmp_path / "rep" / "index.html").read_text()
    assert "Frames of 4294967296 pixels are not drawn" in page


# --------------------------------------------------------------- in Chromium
def test_names_as_text_in_chromium(awkward_h5, tmp_path):
    from browser import find_chromium, load_page
    chromium = find_chromium()
    if chromium is None:
        pytest.skip("Chromium not found (Debian: apt-get install chromium; or set "
                    "KVO3_CHROMIUM); the page is not checked in a browser")
    pytest.importorskip("websocket", reason="python3-websocket is needed to drive Chromium")
    out = tmp_path / "rep"
    p = run_tool("kvo3-report", awkward_h5, "-o", out)
    assert p.returncode == 0, p.stderr
    page = load_page(str(out / "index.html"), os.path.join(OUTPUT, "report-names.png"),
                     chromium)
    assert page.console_errors == [] and page.failed_requests == []
    assert len(page.images) == 1 + len(NAMES)
    for img in page.images:
        assert img["complete"] and img["width"] > 0 and img["height"] > 0, img
    for name in list(NAMES.values()) + ENTRIES:
        assert expected(name) in page.text, name
    assert html.escape("<script>") not in page.text  # shown once, as text, not escaped twice
