"""Shared pieces of the batch tool's tests: the built binaries, run files, the joined-file check."""

import json
import os
import subprocess
import sys

import h5py
import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TOOL = os.path.join(ROOT, "batch", "kvo3_batch")
sys.path.insert(0, os.path.join(ROOT, "batch"))


def _binary(env, default):
    path = os.environ.get(env, os.path.join(ROOT, default))
    assert os.access(path, os.X_OK), "%s not built (%s); build first: cmake --build build" % (path, env)
    return path


@pytest.fixture(scope="session")
def standin():
    return _binary("KVO3_STANDIN_RUN", "build/kvo3_standin_run")


@pytest.fixture(scope="session")
def converter():
    return _binary("KVO3_H5CONVERT", "build/convert/kvo3_h5convert")


def batch(*args, env=None, check=None, **kw):
    """Runs kvo3_batch; returns the CompletedProcess (text output)."""
    r = subprocess.run(["/usr/bin/python3", TOOL] + [str(a) for a in args], capture_output=True,
                       text=True, errors="surrogateescape", env=env, **kw)
    if check is not None:
        assert r.returncode == check, "status %d, stdout:\n%s\nstderr:\n%s" % (r.returncode, r.stdout, r.stderr)
    return r


def base_args(out, standin, converter):
    return ["run", "--out", out, "--converter", converter,
            "--command", standin + " {run} -- {words}", "--words=-hdf5 -evstat -xdump"]


def gen_run(path, seed, first, count, nv=3, spec_values=8, cam_bpp=1, extra=False):
    """A generated run: values, named lists, a constant-shape spectrum, a camera, markers."""
    lines = ["channels 2 V", "channels 2 NV", "channel SP", "channel CAM", "channels 2 T"]
    if extra:
        lines.append("channel EXTRA")
    lines += ["generate %d seed %d first %d time 1268654400:0" % (count, seed, first),
              "gen-single V count 2", "gen-nv NV %d count 2" % nv,
              "gen-spectrum SP 2 %d stat 0x7" % spec_values,
              "gen-image CAM 4 3 %d bits %d" % (cam_bpp, 8 * cam_bpp),
              "gen-marker T count 2"]
    if extra:
        lines.append("gen-single EXTRA")
    lines.append("gen-faults nan 0.05 missing-frame 0.1")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return str(path)


def ragged_run(path, first, members, names, stat_mask):
    """Explicit events: SPR's member and value counts vary from event to event; LST's entries are named."""
    lines = ["channel SPR", "channel LST", "channel V0"]
    for k, mem in enumerate(members):
        lines.append("event %d time 1268654400:%d" % (first + k, k))
        if mem is not None:
            lines.append("chan SPR 3 pulse %d" % (first + k))
            for j, nvals in enumerate(mem):
                vals = " ".join(str(float(first + 10 * k + j + v / 8)) for v in range(nvals))
                lines.append("member 0 1 %d 1 0 %s" % (nvals, vals))
                if stat_mask:
                    nbits = bin(stat_mask).count("1")
                    lines.append("stat 0x%x %s" % (stat_mask, " ".join(str(k + j + b) for b in range(nbits))))
        lines.append("chan LST 2 pulse %d" % (first + k))
        for i, n in enumerate(names):
            lines.append("nv %s %s" % (n, float(100 * k + i + first)))
        lines.append("chan V0 2 pulse %d" % (first + k))
        lines.append("single %s" % float(k + first))
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return str(path)


def manifest(out, name):
    with open(os.path.join(out, "runs", name, "manifest.json")) as f:
        return json.load(f)


def _text(v):
    return v.decode("utf-8", "surrogateescape") if isinstance(v, bytes) else str(v)


def _fill_ok(a):
    a = np.asarray(a)
    if a.dtype.kind == "f":
        return bool(np.all(np.isnan(a)))
    if a.dtype.kind in "SO":
        return all(not x for x in a.ravel())
    return bool(np.all(a == 0))


def _keys(ds, attr):
    if attr not in ds.attrs:
        return None
    seen, out = {}, []
    for v in np.atleast_1d(ds.attrs[attr]):
        v = _text(v) if attr == "names" else int(v)
        seen[v] = seen.get(v, 0) + 1
        out.append((v, seen[v]))
    return out


KEYED = {"list": ("list", "names"), "list_valid": ("list", "names"), "stat": ("stat", "bits")}


def _same_block(joined, src, jgroup, sgroup, name):
    """joined[rows] against the run's dataset: same values where the run has them, fill beyond."""
    src = src[()]
    jk = sk = None
    if name in KEYED and KEYED[name][0] in sgroup:
        sk = _keys(sgroup[KEYED[name][0]], KEYED[name][1])
        jk = _keys(jgroup[KEYED[name][0]], KEYED[name][1])
    if sk is not None and jk is not None:
        cols = [jk.index(k) for k in sk]
        np.testing.assert_array_equal(joined[..., cols], src, err_msg=name)
        rest = [c for c in range(joined.shape[-1]) if c not in cols]
        assert _fill_ok(joined[..., rest]), name
        return
    assert joined.ndim == src.ndim, name
    inner = (slice(None),) + tuple(slice(0, s) for s in src.shape[1:])
    np.testing.assert_array_equal(joined[inner], src, err_msg=name)
    mask = np.ones(joined.shape, bool)
    mask[inner] = False
    assert _fill_ok(joined[mask]), name


def check_joined(out, expect_runs=None):
    """Reads OUT/beamtime.h5 back and compares it event by event with the per-run files."""
    path = os.path.join(out, "beamtime.h5")
    with h5py.File(path, "r") as bt:
        assert _text(bt.attrs["layout"]) == "kvo3_beamtime"
        assert int(bt.attrs["layout_version"]) == 2
        runs = bt["runs"]
        names = [_text(x) for x in runs["name"][()]]
        status = [_text(x) for x in runs["status"][()]]
        files = [_text(x) for x in runs["file"][()]]
        if expect_runs is not None:
            assert names == expect_runs
        assert int(bt.attrs["runs"]) == len(names)
        total = int(bt.attrs["rows"])
        assert bt["events/run"].shape == (total,)
        jch = {_text(g.attrs["name"]): g for g in bt["channels"].values()}
        row = 0
        for i, name in enumerate(names):
            assert int(runs["row_start"][i]) == row
            if status[i] != "done":
                assert int(runs["events"][i]) == 0 and files[i] == ""
                continue
            with h5py.File(os.path.join(out, files[i]), "r") as rf:
                n = rf["events/number"].shape[0]
                assert int(runs["events"][i]) == n
                s = slice(row, row + n)
                m = manifest(out, name)
                assert m["events"] == n
                if n:
                    assert int(runs["first_event"][i]) == int(rf["events/number"][0])
                    assert int(runs["last_event"][i]) == int(rf["events/number"][n - 1])
                np.testing.assert_array_equal(bt["events/run"][s], i)
                for k, d in rf["events"].items():
                    np.testing.assert_array_equal(bt["events"][k][s], d[()], err_msg=k)
                seen = set()
                for g in rf["channels"].values():
                    cname = _text(g.attrs["name"])
                    seen.add(cname)
                    J = jch[cname]
                    if name in [_text(x) for x in J.attrs.get("unjoined_runs", [])]:
                        assert not J["valid"][s].any()
                        continue
                    if "member_offset" in g or "pixel_offset" in g:
                        _check_ragged(J, g, row, n)
                        continue
                    if "member_offset" in J or "pixel_offset" in J:
                        _check_flattened(J, g, row, n)
                        continue
                    for k, d in g.items():
                        _same_block(J[k][s], d, J, g, k)
                for cname, J in jch.items():
                    if cname not in seen:
                        assert not J["valid"][s].any(), cname
            row += n
        assert row == total
        # No copies: every per-event dataset is a view on the per-run files.
        for k, d in bt["events"].items():
            assert d.is_virtual or k == "run"
        for g in bt["channels"].values():
            for k, d in g.items():
                assert d.is_virtual or k.endswith("_offset"), (g.name, k)
    return names, total


def _check_flattened(J, g, row, n):
    """A constant-shape run in a joined channel of varying shape: an event with data has its M
    members (a frame of P pixels), a member with data its L values; the others have none."""
    for k in ("valid", "srv_block_status", "chan_status"):
        if k in g:
            np.testing.assert_array_equal(J[k][row:row + n], g[k][()], err_msg=k)
    valid = g["valid"][()].astype(bool)
    if "member_offset" in J and "values" in g:
        v = g["values"][()]
        m, length = v.shape[1], v.shape[2]
        mv = g["member_valid"][()].astype(bool)
        mo = J["member_offset"][row:row + n + 1].astype(np.int64)
        np.testing.assert_array_equal(np.diff(mo), np.where(valid, m, 0))
        a, b = int(mo[0]), int(mo[-1])
        np.testing.assert_array_equal(J["member_valid"][a:b], g["member_valid"][()][valid].ravel())
        if "stat" in g:
            st = g["stat"][()][valid]
            _same_block(J["stat"][a:b], _Arr(st.reshape(-1, st.shape[-1])), J, g, "stat")
        vo = J["value_offset"][a:b + 1].astype(np.int64)
        has = mv[valid].ravel()
        np.testing.assert_array_equal(np.diff(vo), np.where(has, length, 0))
        np.testing.assert_array_equal(J["values"][int(vo[0]):int(vo[-1])],
                                      v[valid].reshape(-1, length)[has].ravel())
        if "invalid" in g:
            np.testing.assert_array_equal(J["invalid"][int(vo[0]):int(vo[-1])],
                                          g["invalid"][()][valid].reshape(-1, length)[has].ravel())
    if "pixel_offset" in J and "pixels" in g:
        px = g["pixels"][()]
        p = int(np.prod(px.shape[1:]))
        po = J["pixel_offset"][row:row + n + 1].astype(np.int64)
        np.testing.assert_array_equal(np.diff(po), np.where(valid, p, 0))
        np.testing.assert_array_equal(J["pixels"][int(po[0]):int(po[-1])], px[valid].ravel())


class _Arr:
    """An array standing in for a dataset where _same_block reads one ([()])."""

    def __init__(self, a):
        self.a = a

    def __getitem__(self, key):
        return self.a[key]


def _check_ragged(J, g, row, n):
    for k in g:
        if k in ("valid", "srv_block_status", "chan_status"):
            np.testing.assert_array_equal(J[k][row:row + n], g[k][()], err_msg=k)
    if "member_offset" in g:
        smo, jmo = g["member_offset"][()], J["member_offset"][()]
        svo, jvo = g["value_offset"][()], J["value_offset"][()]
        for e in range(n):
            a, b = int(smo[e]), int(smo[e + 1])
            ja, jb = int(jmo[row + e]), int(jmo[row + e + 1])
            assert jb - ja == b - a
            for k in ("member_valid", "stat_mask"):
                if k in g:
                    np.testing.assert_array_equal(J[k][ja:jb], g[k][a:b], err_msg=k)
            if "stat" in g:
                _same_block(J["stat"][ja:jb], g["stat"][a:b] if b > a else g["stat"][0:0], J, g, "stat")
            for j in range(b - a):
                va, vb = int(svo[a + j]), int(svo[a + j + 1])
                jva, jvb = int(jvo[ja + j]), int(jvo[ja + j + 1])
                np.testing.assert_array_equal(J["values"][jva:jvb], g["values"][va:vb])
    if "pixel_offset" in g:
        spo, jpo = g["pixel_offset"][()], J["pixel_offset"][()]
        for e in range(n):
            np.testing.assert_array_equal(J["pixels"][int(jpo[row + e]):int(jpo[row + e + 1])],
                                          g["pixels"][int(spo[e]):int(spo[e + 1])])


VALIDATE = os.path.join(ROOT, "python", "bin", "kvo3-validate")


def validate_view(path):
    """The project's validator on a view: no problems."""
    r = subprocess.run(["/usr/bin/python3", VALIDATE, str(path)], capture_output=True, text=True)
    assert r.returncode == 0, "kvo3-validate %s: status %d\n%s%s" % (path, r.returncode, r.stdout,
                                                                      r.stderr)


@pytest.fixture(autouse=True)
def every_view_validates(tmp_path):
    """After each test, every beamtime.h5 it left passes the project's validator."""
    yield
    if not os.path.exists(VALIDATE):
        return
    for d, _, files in os.walk(tmp_path):
        if "beamtime.h5" in files:
            validate_view(os.path.join(d, "beamtime.h5"))


# Under ctest a file whose every test was skipped ends with the status that ctest
# shows as skipped (KVO3_ALL_SKIPPED_STATUS), not as passed.
_outcomes = {"run": 0, "skipped": 0}


def pytest_runtest_logreport(report):
    if report.skipped:
        _outcomes["skipped"] += 1
    elif report.when == "call":
        _outcomes["run"] += 1


def pytest_sessionfinish(session, exitstatus):
    code = os.environ.get("KVO3_ALL_SKIPPED_STATUS")
    if code and exitstatus == 0 and _outcomes["skipped"] and not _outcomes["run"]:
        session.exitstatus = int(code)


def private_tmpfs(path, size):
    """Mounts a tmpfs of SIZE on PATH in a mount namespace of this process's own; '' or why not."""
    import ctypes
    if os.geteuid() != 0:
        return "a tmpfs needs root here"
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x00020000) != 0:  # CLONE_NEWNS
        return "unshare: %s" % os.strerror(ctypes.get_errno())
    if libc.mount(b"none", b"/", None, 0x4000 | 0x40000, None) != 0:  # MS_REC | MS_PRIVATE
        return "mount --make-rprivate: %s" % os.strerror(ctypes.get_errno())
    opts = ("size=%d" % size).encode()
    if libc.mount(b"tmpfs", str(path).encode(), b"tmpfs", 0, opts) != 0:
        return "mount tmpfs: %s" % os.strerror(ctypes.get_errno())
    return ""
