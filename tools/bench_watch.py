#!/usr/bin/python3
"""Benchmark of kvo3_batch watch: latency from a run file's completion to its run in the view,
and the watch's processor use while idle.

Completion is the moment the .done marker is written (--ready-suffix), so no
settle time is counted. Usage: tools/bench_watch.py BUILD_DIR
"""
import os
import subprocess
import sys
import tempfile
import time

import h5py

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOL = os.path.join(ROOT, "batch", "kvo3_batch")


def in_view(out: str, name: str) -> bool:
    try:
        with h5py.File(os.path.join(out, "beamtime.h5"), "r") as f:
            names = [x.decode() if isinstance(x, bytes) else x for x in f["runs/name"][()]]
            status = [x.decode() if isinstance(x, bytes) else x for x in f["runs/status"][()]]
            return any(n == name and s == "done" for n, s in zip(names, status))
    except (OSError, KeyError):
        return False


def cpu_seconds(pid: int) -> float:
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main() -> int:
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
    runs = {
        "small": "channels 2 V\nchannel SP\ngenerate 2000 seed 1 first 1\n"
                 "gen-single V count 2\ngen-spectrum SP 2 8\n",
        "camera": "channel CAM\nchannels 2 V\ngenerate 5000 seed 2 first 1\n"
                  "gen-image CAM 128 128 1 bits 8\ngen-single V count 2\n",
    }
    with tempfile.TemporaryDirectory() as d:
        raw, out = os.path.join(d, "raw"), os.path.join(d, "out")
        os.mkdir(raw)
        interval = 10.0
        p = subprocess.Popen(["/usr/bin/python3", TOOL, "watch", "--out", out, "--converter",
                              os.path.join(build, "convert", "kvo3_h5convert"), "--command",
                              os.path.join(build, "kvo3_standin_run") + " {run} -- {words}",
                              "--words=-hdf5 -evstat -xdump", "--ready-suffix", ".done",
                              "--interval", str(interval), raw],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(2)
            for k in range(3):
                for kind, text in runs.items():
                    name = "%s%d" % (kind, k)
                    with open(os.path.join(raw, name + ".run"), "w") as f:
                        f.write(text)
                    t0 = time.monotonic()
                    open(os.path.join(raw, name + ".run.done"), "w").close()
                    while not in_view(out, name):
                        time.sleep(0.01)
                    print("latency %-7s %-8s %.2f s" % (kind, name, time.monotonic() - t0))
            idle = 60.0
            c0, t0 = cpu_seconds(p.pid), time.monotonic()
            time.sleep(idle)
            c1, t1 = cpu_seconds(p.pid), time.monotonic()
            print("idle cpu: %.3f s of processor in %.0f s (%.3f %%), interval %g s"
                  % (c1 - c0, t1 - t0, 100 * (c1 - c0) / (t1 - t0), interval))
        finally:
            p.terminate()
            p.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
