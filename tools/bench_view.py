#!/usr/bin/python3
"""The view of many runs: join time, open time, one channel read across all runs.

usage: bench_view.py ROOT WORKDIR [COUNTS...]    (default 10 100 1000)

A few small runs are generated and processed once through the stand-in and
the converter (`kvo3_batch run -j`); for each count N an output directory of
N done runs is made by copying those runs' files under new names, each with
its manifest rewritten for its name. Then, each in a fresh process:
`kvo3_batch join OUT` (wall time, peak RSS of the tool and its children), and
the view opened and one single-value channel read across all runs with plain
h5py and through kvo3data (`File[name].series()`, wall times, peak RSS). Printed with the load
average at the start of each measurement.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from typing import Dict, List, Tuple

BASE = 4          # distinct generated runs
EVENTS = 50       # events per run
CHANNEL = "V0"    # a single-value channel

READER = r"""
import json, sys, time, resource
root, view, how = sys.argv[1], sys.argv[2], sys.argv[3]
t0 = time.perf_counter()
if how == "h5py":
    import h5py
    t1 = time.perf_counter()
    f = h5py.File(view, "r")
    d = f["channels/%s/value"]
    t2 = time.perf_counter()
    v = d[()]
else:
    sys.path.insert(0, root + "/python")
    from kvo3data import open as open_view  # loads the reader (its names load on first use)
    t1 = time.perf_counter()
    f = open_view(view)
    c = f["%s"]
    t2 = time.perf_counter()
    v = c.series()
t3 = time.perf_counter()
print(json.dumps({"import": t1 - t0, "open": t2 - t1, "read": t3 - t2, "rows": len(v),
                  "rss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
""" % (CHANNEL, CHANNEL)


def gen(path: str, seed: int) -> None:
    with open(path, "w") as f:
        f.write("channels 4 V\nchannel SP\nchannel CAM\nchannels 2 T\n"
                "generate %d seed %d first %d time 1268654400:0\n" % (EVENTS, seed, 1 + seed * EVENTS)
                + "gen-single V count 4\ngen-spectrum SP 2 16 stat 0x7\n"
                "gen-image CAM 8 8 1\ngen-marker T count 2\ngen-faults nan 0.01\n")


def timed(cmd: List[str]) -> Tuple[float, float, str]:
    """(wall seconds, peak RSS MB of the process and its waited-for children, stdout)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        t = time.perf_counter()
        p = subprocess.Popen(cmd, stdout=out, stderr=err)
        _, status, ru = os.wait4(p.pid, 0)
        wall = time.perf_counter() - t
        p.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        if p.returncode != 0:
            sys.exit("failed: %s\n%s" % (" ".join(cmd), err.read().decode("utf-8", "replace")))
        # ru_maxrss of wait4: the largest of the process's and its reaped children's.
        return wall, ru.ru_maxrss / 1024, out.read().decode("utf-8", "replace")


def make_tree(work: str, bases: List[Tuple[str, Dict[str, object]]], cfg0: Dict[str, object],
              n: int) -> str:
    """WORK/out-N: a batch output directory of N done runs, copies of the base runs under
    new names, each its own file and manifest; returns its path (also the view test's)."""
    out = os.path.join(work, "out-%d" % n)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(os.path.join(out, "runs"))
    runs = []
    for k in range(n):
        name = "run%05d" % k
        h5, m0 = bases[k % len(bases)]
        d = os.path.join(out, "runs", name)
        os.mkdir(d)
        shutil.copyfile(h5, os.path.join(d, name + ".h5"))
        m = dict(m0)
        m["run"] = name
        m["file"] = "runs/%s/%s.h5" % (name, name)
        m["outputs"] = [name + ".h5"]
        with open(os.path.join(d, "manifest.json"), "w") as f:
            json.dump(m, f, indent=1, sort_keys=True)
        runs.append({"name": name, "path": str(m0.get("run_file", ""))})
    cfg = dict(cfg0)
    cfg["runs"] = runs
    with open(os.path.join(out, "batch.json"), "w") as f:
        json.dump(cfg, f, indent=1, sort_keys=True)
    return out


def main() -> None:
    root, work = sys.argv[1], sys.argv[2]
    counts = [int(x) for x in sys.argv[3:]] or [10, 100, 1000]
    py = "/usr/bin/python3"
    tool = os.path.join(root, "batch", "kvo3_batch")
    shutil.rmtree(work, ignore_errors=True)
    raw = os.path.join(work, "raw")
    os.makedirs(raw)
    paths = []
    for k in range(BASE):
        p = os.path.join(raw, "base%d.run" % k)
        gen(p, k)
        paths.append(p)
    base_out = os.path.join(work, "base")
    subprocess.run([py, tool, "run", "--out", base_out, "--no-join", "-j", str(BASE),
                    "--converter", os.path.join(root, "build", "convert", "kvo3_h5convert"),
                    "--command", os.path.join(root, "build", "kvo3_standin_run") + " {run} -- {words}",
                    "--words=-hdf5"] + paths, check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(base_out, "batch.json")) as f:
        cfg0 = json.load(f)
    bases = []
    for r in cfg0["runs"]:
        d = os.path.join(base_out, "runs", r["name"])
        with open(os.path.join(d, "manifest.json")) as f:
            bases.append((os.path.join(d, r["name"] + ".h5"), json.load(f)))
    print("runs of %d events (4 single values, a spectrum 2x16, a camera 8x8, 2 markers); "
          "%d processors; channel %s" % (EVENTS, os.cpu_count() or 0, CHANNEL))
    print("%6s %8s %8s %9s %9s %9s %9s %9s %9s %9s %9s %6s" % (
        "runs", "make s", "join s", "join MB", "h5 open", "h5 read", "h5 MB",
        "k3 open", "k3 read", "k3 MB", "view MB", "load"))
    for n in counts:
        t = time.perf_counter()
        out = make_tree(work, bases, cfg0, n)
        make = time.perf_counter() - t
        load = os.getloadavg()[0]
        jw, jrss, _ = timed([py, tool, "join", out])
        view = os.path.join(out, "beamtime.h5")
        got = {}
        for how in ("h5py", "kvo3data"):
            _, rss, text = timed([py, "-c", READER, root, view, how])
            r = json.loads(text)
            assert r["rows"] == n * EVENTS, r
            got[how] = (r["open"], r["read"], r["rss_mb"])
        print("%6d %8.2f %8.2f %9.0f %9.3f %9.3f %9.0f %9.3f %9.3f %9.0f %9.1f %6.1f" % (
            n, make, jw, jrss, got["h5py"][0], got["h5py"][1], got["h5py"][2],
            got["kvo3data"][0], got["kvo3data"][1], got["kvo3data"][2],
            os.path.getsize(view) / 1e6, load), flush=True)
    if not os.environ.get("BENCH_VIEW_KEEP"):  # kept for profiling
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
