#!/usr/bin/python3
"""Throughput of kvo3_batch's local backend with 1, 2, 4, 8, 16 runs at once.

usage: bench_batch.py ROOT WORKDIR [RUNS [EVENTS]]

The same RUNS generated runs (EVENTS events each) are processed into a fresh
output directory for each number of runs at once; printed: wall time, events
per second, speedup and parallel efficiency against one at a time, the bytes
written per second, beside the disk's own sequential write bandwidth measured
in the same directory, the processor time used per second of wall time
(cores used), the processor time per run, the machine's load average at the start, and the time of the join.
"""

import os
import resource
import shutil
import subprocess
import sys
import time


def gen(path, seed, events):
    with open(path, "w") as f:
        f.write("channels 4 V\nchannel SP\nchannel CAM\nchannels 2 T\n"
                "generate %d seed %d first %d time 1268654400:0\n" % (events, seed, 1 + seed * events)
                + "gen-single V count 4\ngen-spectrum SP 2 16 stat 0x7\n"
                "gen-image CAM 8 8 1\ngen-marker T count 2\ngen-faults nan 0.01\n")


def disk_write_bandwidth(d, size=1 << 30):
    """Sequential write of `size` bytes with fsync, in bytes per second."""
    p = os.path.join(d, "bandwidth.tmp")
    block = os.urandom(1 << 20)
    t = time.time()
    with open(p, "wb") as f:
        for _ in range(size >> 20):
            f.write(block)
        f.flush()
        os.fsync(f.fileno())
    dt = time.time() - t
    os.unlink(p)
    return size / dt


def tree_bytes(d):
    n = 0
    for root, _, files in os.walk(d):
        for f in files:
            try:
                n += os.path.getsize(os.path.join(root, f))
            except OSError:
                pass
    return n


def main():
    root, work = sys.argv[1], sys.argv[2]
    nruns = int(sys.argv[3]) if len(sys.argv) > 3 else 32
    events = int(sys.argv[4]) if len(sys.argv) > 4 else 60000
    tool = os.path.join(root, "batch", "kvo3_batch")
    standin = os.path.join(root, "build", "kvo3_standin_run")
    conv = os.path.join(root, "build", "convert", "kvo3_h5convert")
    raw = os.path.join(work, "raw")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(raw)
    runs = []
    for k in range(nruns):
        p = os.path.join(raw, "run%03d.run" % k)
        gen(p, k, events)
        runs.append(p)
    bw = disk_write_bandwidth(work)
    print("%d runs of %d events; %d processors; disk's sequential write %.0f MB/s"
          % (nruns, events, os.cpu_count(), bw / 1e6))
    print("%-8s %9s %12s %8s %10s %12s %10s %11s %9s" % (
        "at once", "seconds", "events/s", "speedup", "efficiency", "written MB/s", "cores used",
        "CPU s/run", "load"))
    base = None
    for jobs in (1, 2, 4, 8, 16):
        out = os.path.join(work, "out-%d" % jobs)
        load0 = os.getloadavg()[0]
        ru0 = resource.getrusage(resource.RUSAGE_CHILDREN)
        t = time.time()
        r = subprocess.run(["/usr/bin/python3", tool, "run", "--out", out, "--no-join", "-j", str(jobs),
                            "--converter", conv, "--command", standin + " {run} -- {words}",
                            "--words=-hdf5"] + runs, capture_output=True, text=True)
        dt = time.time() - t
        ru1 = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (ru1.ru_utime - ru0.ru_utime) + (ru1.ru_stime - ru0.ru_stime)
        if r.returncode != 0:
            sys.exit("batch failed:\n" + r.stdout + r.stderr)
        written = tree_bytes(out)
        base = base or dt
        sp = base / dt
        print("%-8d %9.2f %12.0f %8.2f %10.2f %12.0f %10.1f %11.2f %9.1f"
              % (jobs, dt, nruns * events / dt, sp, sp / jobs, written / dt / 1e6, cpu / dt,
                 cpu / nruns, load0))
        if jobs != 16:
            shutil.rmtree(out)
    t = time.time()
    subprocess.run(["/usr/bin/python3", tool, "join", out], check=True, capture_output=True)
    print("join of %d runs: %.2f s; beamtime.h5 %d bytes" % (nruns, time.time() - t,
                                                            os.path.getsize(os.path.join(out, "beamtime.h5"))))
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
