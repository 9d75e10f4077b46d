"""Fixtures: real HDF5 files made by the stand-in host (-hdf5) and kvo3_h5convert."""

import os
import shutil
import subprocess
import sys

import h5py
import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
PYDIR = os.path.dirname(HERE)
ROOT = os.path.dirname(PYDIR)
sys.path.insert(0, PYDIR)

STANDIN = os.environ.get("KVO3_STANDIN_RUN", os.path.join(ROOT, "build", "kvo3_standin_run"))
CONVERT = os.environ.get("KVO3_H5CONVERT",
                         os.path.join(ROOT, "build", "convert", "kvo3_h5convert"))
OUTPUT = os.environ.get("KVO3_TEST_OUTPUT", os.path.join(ROOT, "build", "python-test-output"))
BIN = os.path.join(PYDIR, "bin")

# A generated run: constant spectra with statistics, a spectrum of 300 values
# per member (cut at 100 without -dumpall), a camera, faults and bad status words.
GEN_RUN = """\
generation 2010
channels 2 V
channel NV
channels 2 SPEC
channel LONG
channel CAM
channel T
generate %(count)d seed %(seed)d first %(first)d time 1268654400:0
gen-single V count 2
gen-nv NV 4
gen-spectrum SPEC 2 16 stat 0x7 count 2
gen-spectrum LONG 1 300
gen-image CAM 8 6 1
gen-marker T
gen-faults missing-frame 0.1 failed-query 0.1 bad-status 0.1 nan 0.05
"""

# Frames of two sizes and a spectrum of varying shape.
VARYING_RUN = """\
generation 2010
channel CAM
channel SPEC
event 1 time 1268654400:0
chan CAM 4
frame 1 4
geometry 0 1 2 0 1 2
pixels 1 2 3 4
chan SPEC 3
member 0 1 2 1 0 5 6
event 2 time 1268654400:100000
chan CAM 4
frame 1 6
geometry 0 1 3 0 1 2
pixels 9 8 7 6 5 4
chan SPEC 3
member 0 1 3 1 0 1 2 3
member 0 1 1 1 0 4
event 3 time 1268654400:200000
chan CAM 4
chan SPEC 3
member-fails
"""


def _need_tools():
    for path in (STANDIN, CONVERT):
        if not os.access(path, os.X_OK):
            pytest.skip("%s is not built (run tools/check.sh, which builds it)" % path)


def make_h5(workdir, name, run_text=None, words=(), convert_args=(), outmode=0):
    """Run the stand-in host on RUN_TEXT (None: the demo run) with -hdf5 and WORDS,
    convert the table with kvo3_h5convert CONVERT_ARGS; returns the .h5 path."""
    _need_tools()
    os.makedirs(workdir, exist_ok=True)
    table = os.path.join(workdir, name + ".txt")
    cmd = [STANDIN, "--outmode", str(outmode)]
    if run_text is not None:
        run = os.path.join(workdir, name + ".run")
        with open(run, "w") as out:
            out.write(run_text)
        cmd.append(run)
    cmd += ["--", "-hdf5", "-out", table] + list(words)
    subprocess.run(cmd, cwd=workdir, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    h5 = os.path.join(workdir, name + ".h5")
    subprocess.run([CONVERT] + list(convert_args) + [table, h5], check=True,
                   stdout=subprocess.DEVNULL)
    return h5


@pytest.fixture(scope="session")
def work(tmp_path_factory):
    return str(tmp_path_factory.mktemp("kvo3data"))


@pytest.fixture(scope="session")
def demo_h5(work):
    return make_h5(work, "demo")


@pytest.fixture(scope="session")
def demo_status_h5(work):
    return make_h5(work, "demo_status", outmode=1)


@pytest.fixture(scope="session")
def gen_h5(work):
    return make_h5(work, "gen", GEN_RUN % {"count": 60, "seed": 3, "first": 100},
                   convert_args=["--shape", "CAM=6x8"], outmode=1)


@pytest.fixture(scope="session")
def gen_dumpall_h5(work):
    return make_h5(work, "gen_dumpall", GEN_RUN % {"count": 20, "seed": 3, "first": 100},
                   words=["-dumpall"], outmode=1)


@pytest.fixture(scope="session")
def varying_h5(work):
    return make_h5(work, "varying", VARYING_RUN)


def copy_file(src, dst):
    shutil.copyfile(src, dst)
    return dst


def build_beamtime(outdir, runs):
    """A joined beamtime file over RUNS [(name, h5 path or None, status)], laid out as
    the batch tool writes it: virtual datasets over the runs' files, /events/run,
    /runs, and rebased offsets of varying-shape channels as real datasets."""
    os.makedirs(outdir, exist_ok=True)
    files = []
    for name, path, status in runs:
        if path is not None:
            local = os.path.join(outdir, "runs", name + ".h5")
            os.makedirs(os.path.dirname(local), exist_ok=True)
            shutil.copyfile(path, local)
            files.append((name, local, status))
        else:
            files.append((name, None, status))
    srcs = [(n, h5py.File(p, "r"), s) for n, p, s in files if p is not None]
    out_path = os.path.join(outdir, "beamtime.h5")
    with h5py.File(out_path, "w") as out:
        sizes = [src["events/number"].shape[0] for _, src, _ in srcs]
        total = int(sum(sizes))
        out.attrs["layout"] = "kvo3_beamtime"
        out.attrs["layout_version"] = 1
        out.attrs["runs"] = len(files)
        out.attrs["rows"] = total
        g = out.create_group("runs")
        names, rel, first, last, events, start, status = [], [], [], [], [], [], []
        row = 0
        k = 0
        for name, path, st in files:
            names.append(name)
            status.append(st)
            if path is None:
                rel.append("")
                first.append(0), last.append(0), events.append(0), start.append(row)
                continue
            src = srcs[k][1]
            k += 1
            num = src["events/number"][()]
            rel.append(os.path.relpath(path, outdir))
            first.append(int(num[0])), last.append(int(num[-1]))
            events.append(len(num)), start.append(row)
            row += len(num)
        sdt = h5py.string_dtype()
        g["name"] = np.array(names, dtype=object).astype(sdt)
        g["file"] = np.array(rel, dtype=object).astype(sdt)
        g["status"] = np.array(status, dtype=object).astype(sdt)
        for key, v in (("first_event", first), ("last_event", last), ("events", events),
                       ("row_start", start)):
            g[key] = np.array(v, dtype=np.uint64)
        relpaths = [os.path.relpath(p, outdir) for _, p, _ in files if p is not None]

        def virtual(dst_group, key, parts):
            """Concatenate dataset KEY of each source group (None: missing) along axis 0."""
            present = [(i, ds) for i, ds in enumerate(parts) if ds is not None]
            ds0 = present[0][1]
            shape = (total,) + ds0.shape[1:]
            layout = h5py.VirtualLayout(shape=shape, dtype=ds0.dtype)
            offset = 0
            for i, n in enumerate(sizes):
                if parts[i] is not None:
                    layout[offset:offset + n] = h5py.VirtualSource(
                        relpaths[i], parts[i].name, shape=parts[i].shape)
                offset += n
            fill = {"f": np.nan, "S": None, "O": None}.get(ds0.dtype.kind, 0)
            dst_group.create_virtual_dataset(key, layout, fillvalue=fill)

        ev = out.create_group("events")
        for key in srcs[0][1]["events"]:
            virtual(ev, key, [src["events"][key] for _, src, _ in srcs])
        ev["run"] = np.repeat(np.arange(len(files), dtype=np.uint32)[
            [i for i, (_, p, _) in enumerate(files) if p is not None]], sizes)
        ch = out.create_group("channels", track_order=True)
        groups = []
        for _, src, _ in srcs:
            for key in src["channels"]:
                if key not in groups:
                    groups.append(key)
        for key in groups:
            parts = [src["channels"][key] if key in src["channels"] else None
                     for _, src, _ in srcs]
            first_g = next(p for p in parts if p is not None)
            dg = ch.create_group(key)
            for a, v in first_g.attrs.items():
                dg.attrs[a] = v
            varying = "member_offset" in first_g or "pixel_offset" in first_g
            for dkey in first_g:
                ds = first_g[dkey]
                if not varying or dkey in ("valid", "chan_status", "srv_block_status"):
                    virtual(dg, dkey, [p[dkey] if p is not None else None for p in parts])
                elif dkey in ("member_offset", "pixel_offset", "value_offset"):
                    continue
                else:  # flat data of a varying channel: a real concatenation
                    dg[dkey] = np.concatenate([p[dkey][()] for p in parts if p is not None])
                for a, v in ds.attrs.items():
                    dg[dkey].attrs[a] = v
            if varying:
                if "member_offset" in first_g:
                    pairs = (("member_offset", "member_valid"), ("value_offset", "values"))
                else:
                    pairs = (("pixel_offset", "pixels"),)
                for okey, _ in pairs:
                    pieces, base = [np.zeros(1, np.uint64)], 0
                    for p in parts:
                        off = p[okey][()].astype(np.uint64)
                        pieces.append(off[1:] + np.uint64(base))
                        base += int(off[-1])
                    dg[okey] = np.concatenate(pieces)
    for _, src, _ in srcs:
        src.close()
    return out_path


@pytest.fixture(scope="session")
def beamtime_h5(work):
    a = make_h5(os.path.join(work, "bt_src"), "run_a",
                GEN_RUN % {"count": 30, "seed": 5, "first": 1000}, outmode=1,
                convert_args=["--shape", "CAM=6x8"])
    # run_b lacks the channel T: its rows read T as not valid
    b = make_h5(os.path.join(work, "bt_src"), "run_b",
                (GEN_RUN % {"count": 20, "seed": 6, "first": 1000}).replace(
                    "channel T\n", "").replace("gen-marker T\n", ""), outmode=1,
                convert_args=["--shape", "CAM=6x8"])
    return build_beamtime(os.path.join(work, "beamtime"),
                          [("run_a", a, "done"), ("run_x", None, "failed"), ("run_b", b, "done")])


@pytest.fixture(scope="session")
def varying_beamtime_h5(work, varying_h5):
    return build_beamtime(os.path.join(work, "beamtime_varying"),
                          [("v1", varying_h5, "done"), ("v2", varying_h5, "done")])


def run_tool(name, *args, cwd=None):
    """Run BIN/NAME ARGS; returns the CompletedProcess (text)."""
    return subprocess.run([os.path.join(BIN, name)] + [str(a) for a in args], cwd=cwd,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
