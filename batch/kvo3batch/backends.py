"""Where the runs' tasks go: this machine (local) or a Slurm array job."""

import json
import os
import signal
import subprocess
import sys
import time
from typing import Any, Dict, IO, List, Optional, Tuple

from . import store
from .report import Progress
from .store import BatchError, BatchFailure


def _python() -> str:
    """The Python that runs this tool (a venv's when installed into one), for its
    tasks; Debian's when that path could not stand in the job script's first line."""
    exe = sys.executable or ""
    if os.path.isabs(exe) and os.access(exe, os.X_OK) and exe.isprintable() and " " not in exe:
        return exe
    return "/usr/bin/python3"


PYTHON = _python()


def task_argv(tool: str, tree: store.Tree, name: str, threads: Optional[int] = None,
              redo_changed: bool = False) -> List[str]:
    # NAME=VALUE forms: no run name (e.g. "--help" or "-rf") can be read as an option.
    argv = [PYTHON, tool, "task", "--out=" + tree.out, "--name=" + name]
    if threads is not None:
        argv.append("--threads=%d" % threads)
    if redo_changed:
        argv.append("--redo-changed")
    return argv


def _ended(tree: store.Tree, name: str, status: Optional[int]) -> Tuple[str, Optional[Dict[str, Any]]]:
    """The state a task left; a task that left no result is a failed run."""
    try:
        st, m = store.run_state(tree, name)
    except BatchError as e:
        return store.FAILED, {"reason": str(e)}
    if st not in (store.DONE, store.FAILED, store.INTERRUPTED):
        what = "status %s" % status if status is not None else "no status known"
        last = store.tail(tree.log(name), 1)  # the task's own word on why, when it had one
        m = dict(m or {}, reason="its task ended (%s) and left no result%s"
                 % (what, ": " + last[0].strip() if last and last[0].strip() else ""))
        st = store.FAILED
    return st, m


def run_local(tree: store.Tree, todo: List[str], jobs: int, tool: str, threads: Optional[int] = None,
              redo_changed: bool = False, orphans: Optional[List[str]] = None) -> Optional[int]:
    """Runs up to `jobs` tasks at once; reports each as it ends.

    orphans: runs whose tasks an earlier call started and that still hold
    their run's lock; they count towards `jobs` and are waited for.
    """
    orphans = list(orphans or [])
    prog = Progress(len(todo) + len(orphans))
    queue = list(todo)
    active: Dict[str, Tuple[subprocess.Popen, IO[str]]] = {}
    stopping: Dict[str, Optional[int]] = {"sig": None}

    def on_signal(signum: int, frame: Any) -> None:
        stopping["sig"] = signum
        for p, _ in active.values():
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)

    old = {s: signal.signal(s, on_signal) for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)}
    try:
        while queue or active or orphans:
            while queue and len(active) + len(orphans) < jobs and stopping["sig"] is None:
                name = queue.pop(0)
                os.makedirs(tree.run_dir(name), exist_ok=True)
                logf: IO[str] = open(tree.log(name), "a")
                p = subprocess.Popen(task_argv(tool, tree, name, threads, redo_changed),
                                     stdin=subprocess.DEVNULL, stdout=logf, stderr=logf)
                active[name] = (p, logf)
            if not active and (not orphans or stopping["sig"] is not None):
                break
            time.sleep(0.05)
            prog.tick(len(active) + len(orphans))
            for name in [n for n, (p, _) in active.items() if p.poll() is not None]:
                p, logf = active.pop(name)
                logf.close()
                st, m = _ended(tree, name, p.returncode)
                prog.finished(name, st, m, len(active) + len(orphans))
            for name in [n for n in orphans if store.lock_free(tree.lock(n))]:
                orphans.remove(name)
                st, m = _ended(tree, name, None)
                prog.finished(name, st, m, len(active) + len(orphans))
    finally:
        for s, h in old.items():
            signal.signal(s, h)
    return stopping["sig"]


def wait_locked(tree: store.Tree, names: List[str], poll: float = 0.1) -> None:
    """Waits for runs whose lock a task of an earlier call holds, reporting each as it ends."""
    names = list(names)
    if not names:
        return
    prog = Progress(len(names))
    while names:
        for name in [n for n in names if store.lock_free(tree.lock(n))]:
            names.remove(name)
            st, m = _ended(tree, name, None)
            prog.finished(name, st, m, len(names))
        if names:
            prog.tick(len(names))
            time.sleep(poll)


def locked_runs(tree: store.Tree, cfg: Dict[str, Any], skip: Any = ()) -> List[str]:
    """Runs whose task holds the run's lock now (a 'running' manifest), outside `skip`."""
    out = []
    for r in cfg["runs"]:
        if r["name"] in skip:
            continue
        m = store.read_manifest(tree.manifest(r["name"]))
        if m is not None and m.get("state") == store.RUNNING and not store.lock_free(tree.lock(r["name"])):
            out.append(r["name"])
    return out


# ---------------------------------------------------------------- Slurm

# Slurm options kept in batch.json's "slurm" object: (key, sbatch option).
SLURM_OPTIONS = (("partition", "--partition"), ("time", "--time"), ("mem", "--mem"),
                 ("cpus", "--cpus-per-task"))


def _tool(name: str) -> str:
    return os.environ.get("KVO3_BATCH_" + name.upper(), name)


def submit(tree: store.Tree, cfg: Dict[str, Any], todo: List[str], opts: Dict[str, Any], tool: str,
           redo_changed: bool = False) -> str:
    """Submits one array job, one task per run; returns its job id."""
    os.makedirs(tree.slurm_dir, exist_ok=True)
    stamp = time.strftime("%Y%m%dT%H%M%S", time.gmtime()) + "-%d" % os.getpid()
    listfile = os.path.join(tree.slurm_dir, "array-%s.json" % stamp)
    store.write_json(listfile, todo)
    script = os.path.join(tree.slurm_dir, "array-%s.py" % stamp)
    extra = ", '--redo-changed'" if redo_changed else ""
    # The job script is Python, so no path ever passes through a shell.
    store.write_atomic(script, "#!%s\n# kvo3_batch array task: one run per task index\nimport os\n"
                       "os.execv(%r, [%r, %r, 'task', '--out=' + %r, '--array=' + %r,\n"
                       "          '--index=' + os.environ.get('SLURM_ARRAY_TASK_ID', '')%s])\n"
                       % (PYTHON, PYTHON, PYTHON, tool, tree.out, listfile, extra), mode=0o777)
    array = "0-%d" % (len(todo) - 1)
    if opts.get("max_running"):
        array += "%%%d" % opts["max_running"]
    argv = [_tool("sbatch"), "--parsable", "--array=" + array,
            "--job-name=" + (opts.get("job_name") or "kvo3_batch"),
            "--output=" + os.path.join(tree.slurm_dir, "%A_%a.out"), "--chdir=" + tree.out]
    for key, opt in SLURM_OPTIONS:
        if opts.get(key):
            argv.append("%s=%s" % (opt, opts[key]))
    argv += list(opts.get("sbatch_options") or [])
    argv.append(script)
    try:
        r = subprocess.run(argv, capture_output=True, text=True)
    except OSError as e:
        raise BatchFailure("sbatch cannot be started (%s): is Slurm installed here?" % e.strerror)
    if r.returncode != 0:
        raise BatchFailure("sbatch refused the array job (status %d): %s" % (r.returncode, r.stderr.strip()))
    job = r.stdout.strip().split(";")[0]
    cfg.setdefault("slurm_jobs", []).append(
        {"job": job, "list": listfile, "runs": todo, "submitted": store.now_iso()})
    tree.save(cfg)
    return job


def active_tasks(job: str) -> Dict[int, str]:
    """{array index: state} of the job's tasks Slurm still holds (pending or running)."""
    try:
        r = subprocess.run([_tool("squeue"), "-h", "-r", "-j", str(job), "-o", "%K %T"],
                           capture_output=True, text=True)
    except OSError as e:
        raise BatchFailure("squeue cannot be started (%s)" % e.strerror)
    if r.returncode != 0:
        if "Invalid job id" in r.stderr:
            return {}
        raise BatchFailure("squeue failed (status %d): %s" % (r.returncode, r.stderr.strip()))
    out = {}
    for ln in r.stdout.splitlines():
        parts = ln.split()
        if len(parts) == 2 and parts[0].isdigit():
            if parts[1] in ("PENDING", "RUNNING", "CONFIGURING", "COMPLETING", "SUSPENDED",
                            "REQUEUED", "RESIZING", "SIGNALING", "STAGE_OUT"):
                out[int(parts[0])] = parts[1]
    return out


UNKNOWN = "UNKNOWN"


def pending_runs(cfg: Dict[str, Any]) -> Tuple[Dict[str, Tuple[str, str]], Optional[str]]:
    """({run name: (job, Slurm state)} of runs in array tasks Slurm still holds, why unknown).

    When squeue gives no answer, every run of an unfinished job is held with
    the state UNKNOWN (so it is not submitted again), and the reason is returned.
    """
    out: Dict[str, Tuple[str, str]] = {}
    why = None
    for j in cfg.get("slurm_jobs", []):
        if j.get("finished"):
            continue
        try:
            act = active_tasks(j["job"])
        except BatchError as e:
            why = str(e)
            act = {i: UNKNOWN for i in range(len(j["runs"]))}
        for i, st in act.items():
            if i < len(j["runs"]):
                out[j["runs"][i]] = (j["job"], st)
    return out, why


def wait_jobs(tree: store.Tree, cfg: Dict[str, Any], poll: float = 2.0) -> None:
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
                if st == "todo" or (st == store.INTERRUPTED and (m or {}).get("state") == store.RUNNING):
                    # Slurm no longer holds the task, yet it left no result.
                    m = _mark_lost(tree, name, j["job"], i)
                    st = store.INTERRUPTED
                reported.add(name)
                prog.finished(name, st, m, running)
            if not act:
                j["finished"] = store.now_iso()
                jobs.remove(j)
                # Another call may have changed the batch meanwhile: mark the job in what is there.
                now = tree.read() or cfg
                for k in now.get("slurm_jobs", []):
                    if k["job"] == j["job"]:
                        k["finished"] = j["finished"]
                tree.save(now)
        if jobs:
            prog.tick(held_running, held_pending)
            time.sleep(poll)


def _mark_lost(tree: store.Tree, name: str, job: str, index: int) -> Dict[str, Any]:
    out = os.path.join(tree.slurm_dir, "%s_%d.out" % (job, index))
    m = store.read_manifest(tree.manifest(name)) or {"run": name}
    m.update(state=store.INTERRUPTED, end=store.now_iso(), slurm_job="%s_%d" % (job, index),
             reason="its Slurm task %s_%d ended without a result (cancelled, over its time limit "
                    "or its node lost); Slurm's output: %s" % (job, index, out),
             advice="call again: interrupted runs are processed again (give more --time or --mem "
                    "when the limit was hit)")
    os.makedirs(tree.run_dir(name), exist_ok=True)
    store.write_json(tree.manifest(name), m)
    return m


def slurm_threads(cfg: Dict[str, Any]) -> Optional[int]:
    """A Slurm task's share of processors: SLURM_CPUS_PER_TASK, else the batch's --cpus."""
    for v in (os.environ.get("SLURM_CPUS_PER_TASK"), (cfg.get("slurm") or {}).get("cpus")):
        try:
            if v is not None and int(v) >= 1:
                return int(v)
        except ValueError:
            pass
    return None


def run_array_task(tree: store.Tree, listfile: str, index: str, redo_changed: bool = False) -> int:
    from .task import run_one
    try:
        with open(listfile, encoding="utf-8") as f:
            names = json.load(f)
        name = names[int(index)]
    except (OSError, ValueError, IndexError, TypeError) as e:
        print("kvo3_batch task: no run for array index %r in %s: %s" % (index, listfile, e),
              file=sys.stderr)
        return 2
    cfg = tree.load()
    job = os.environ.get("SLURM_ARRAY_JOB_ID")
    tid = os.environ.get("SLURM_ARRAY_TASK_ID")
    return run_one(tree, cfg, name, slurm_job=("%s_%s" % (job, tid)) if job else None,
                   threads=slurm_threads(cfg), redo_changed=redo_changed)
