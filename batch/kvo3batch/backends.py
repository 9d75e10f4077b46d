"""Where the runs' tasks go: this machine (local) or a Slurm array job."""

import json
import os
import signal
import subprocess
import sys
import time

from . import store
from .report import Progress
from .store import BatchError

PYTHON = "/usr/bin/python3"


def task_argv(tool, tree, name):
    return [PYTHON, tool, "task", tree.out, "--", name]  # a name may begin with "-"


def run_local(tree, todo, jobs, tool):
    """Runs up to `jobs` tasks at once; reports each as it ends."""
    prog = Progress(len(todo))
    queue = list(todo)
    active = {}
    stopping = {"sig": None}

    def on_signal(signum, frame):
        stopping["sig"] = signum
        for p, _ in active.values():
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)

    old = {s: signal.signal(s, on_signal) for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)}
    try:
        while queue or active:
            while queue and len(active) < jobs and stopping["sig"] is None:
                name = queue.pop(0)
                os.makedirs(tree.run_dir(name), exist_ok=True)
                logf = open(tree.log(name), "a")
                p = subprocess.Popen(task_argv(tool, tree, name), stdin=subprocess.DEVNULL,
                                     stdout=logf, stderr=logf)
                active[name] = (p, logf)
            if not active:
                break
            time.sleep(0.05)
            prog.tick(len(active))
            for name in [n for n, (p, _) in active.items() if p.poll() is not None]:
                p, logf = active.pop(name)
                logf.close()
                st, m = store.run_state(tree, name)
                if st not in (store.DONE, store.FAILED, store.INTERRUPTED):
                    m = dict(m or {}, reason="its task ended with status %s and left no result"
                             % p.returncode)
                    st = store.FAILED
                prog.finished(name, st, m, len(active))
    finally:
        for s, h in old.items():
            signal.signal(s, h)
    return stopping["sig"]


# ---------------------------------------------------------------- Slurm

def _tool(name):
    return os.environ.get("KVO3_BATCH_" + name.upper(), name)


def submit(tree, cfg, todo, opts, tool):
    """Submits one array job, one task per run; returns its job id."""
    os.makedirs(tree.slurm_dir, exist_ok=True)
    stamp = time.strftime("%Y%m%dT%H%M%S", time.gmtime()) + "-%d" % os.getpid()
    listfile = os.path.join(tree.slurm_dir, "array-%s.json" % stamp)
    store.write_json(listfile, todo)
    script = os.path.join(tree.slurm_dir, "array-%s.py" % stamp)
    # The job script is Python, so no path ever passes through a shell.
    store.write_atomic(script, "#!%s\n# kvo3_batch array task: one run per task index\nimport os\n"
                       "os.execv(%r, [%r, %r, 'task', %r, '--array', %r,\n"
                       "          os.environ.get('SLURM_ARRAY_TASK_ID', '')])\n"
                       % (PYTHON, PYTHON, PYTHON, tool, tree.out, listfile))
    os.chmod(script, 0o755)
    array = "0-%d" % (len(todo) - 1)
    if opts.max_running:
        array += "%%%d" % opts.max_running
    argv = [_tool("sbatch"), "--parsable", "--array=" + array, "--job-name=" + opts.job_name,
            "--output=" + os.path.join(tree.slurm_dir, "%A_%a.out"), "--chdir=" + tree.out]
    for opt, val in (("--partition", opts.partition), ("--time", opts.time), ("--mem", opts.mem),
                     ("--cpus-per-task", opts.cpus)):
        if val:
            argv.append("%s=%s" % (opt, val))
    argv += list(opts.sbatch_option or [])
    argv.append(script)
    try:
        r = subprocess.run(argv, capture_output=True, text=True)
    except OSError as e:
        raise BatchError("sbatch cannot be started (%s): is Slurm installed here?" % e.strerror)
    if r.returncode != 0:
        raise BatchError("sbatch refused the array job (status %d): %s" % (r.returncode, r.stderr.strip()))
    job = r.stdout.strip().split(";")[0]
    cfg.setdefault("slurm_jobs", []).append(
        {"job": job, "list": listfile, "runs": todo, "submitted": store.now_iso()})
    tree.save(cfg)
    return job


def active_tasks(job):
    """{array index: state} of the job's tasks Slurm still holds (pending or running)."""
    try:
        r = subprocess.run([_tool("squeue"), "-h", "-r", "-j", str(job), "-o", "%K %T"],
                           capture_output=True, text=True)
    except OSError as e:
        raise BatchError("squeue cannot be started (%s)" % e.strerror)
    if r.returncode != 0:
        if "Invalid job id" in r.stderr:
            return {}
        raise BatchError("squeue failed (status %d): %s" % (r.returncode, r.stderr.strip()))
    out = {}
    for ln in r.stdout.splitlines():
        parts = ln.split()
        if len(parts) == 2 and parts[0].isdigit():
            if parts[1] in ("PENDING", "RUNNING", "CONFIGURING", "COMPLETING", "SUSPENDED",
                            "REQUEUED", "RESIZING", "SIGNALING", "STAGE_OUT"):
                out[int(parts[0])] = parts[1]
    return out


def pending_runs(cfg):
    """{run name: (job, state)} of runs in array tasks Slurm still holds."""
    out = {}
    for j in cfg.get("slurm_jobs", []):
        if j.get("finished"):
            continue
        try:
            act = active_tasks(j["job"])
        except BatchError:
            act = None
        if act is None:
            # No answer from Slurm: count every unfinished run of the job as held.
            act = {i: "UNKNOWN" for i in range(len(j["runs"]))}
        for i, st in act.items():
            if i < len(j["runs"]):
                out[j["runs"][i]] = (j["job"], st)
    return out


def wait_jobs(tree, cfg, poll=2.0):
    """Waits for the batch's unfinished array jobs, reporting runs as their tasks end."""
    jobs = [j for j in cfg.get("slurm_jobs", []) if not j.get("finished")]
    names = [n for j in jobs for n in j["runs"]]
    prog = Progress(len(names))
    reported = set()
    while jobs:
        held_running = held_pending = 0
        for j in list(jobs):
            act = active_tasks(j["job"])
            running = sum(1 for s in act.values() if s == "RUNNING")
            held_running += running
            held_pending += sum(1 for s in act.values() if s == "PENDING")
            for i, name in enumerate(j["runs"]):
                if name in reported or i in act:
                    continue
                st, m = store.run_state(tree, name)
                if st == store.RUNNING:
                    act[i] = "COMPLETING"  # its task still holds the run's lock
                    continue
                if st == "todo" or (st == store.INTERRUPTED and m.get("state") == store.RUNNING):
                    # Slurm no longer holds the task, yet it left no result.
                    m = _mark_lost(tree, name, j["job"], i)
                    st = store.INTERRUPTED
                reported.add(name)
                prog.finished(name, st, m, running)
            if not act:
                j["finished"] = store.now_iso()
                jobs.remove(j)
                # Another call may have changed the batch meanwhile: mark the job in what is there.
                now = store.read_json(tree.batch_file) or cfg
                for k in now.get("slurm_jobs", []):
                    if k["job"] == j["job"]:
                        k["finished"] = j["finished"]
                tree.save(now)
        if jobs:
            prog.tick(held_running, held_pending)
            time.sleep(poll)


def _mark_lost(tree, name, job, index):
    out = os.path.join(tree.slurm_dir, "%s_%d.out" % (job, index))
    m = store.read_json(tree.manifest(name)) or {"run": name}
    m.update(state=store.INTERRUPTED, end=store.now_iso(), slurm_job="%s_%d" % (job, index),
             reason="its Slurm task %s_%d ended without a result (cancelled, over its time limit "
                    "or its node lost); Slurm's output: %s" % (job, index, out),
             advice="call again: interrupted runs are processed again (give more --time or --mem "
                    "when the limit was hit)")
    os.makedirs(tree.run_dir(name), exist_ok=True)
    store.write_json(tree.manifest(name), m)
    return m


def run_array_task(tree, listfile, index):
    from .task import run_one
    try:
        names = json.load(open(listfile, encoding="utf-8"))
        name = names[int(index)]
    except (OSError, ValueError, IndexError) as e:
        print("kvo3_batch task: no run for array index %r in %s: %s" % (index, listfile, e),
              file=sys.stderr)
        return 2
    cfg = tree.load()
    job = os.environ.get("SLURM_ARRAY_JOB_ID")
    tid = os.environ.get("SLURM_ARRAY_TASK_ID")
    return run_one(tree, cfg, name, slurm_job=("%s_%s" % (job, tid)) if job else None)
