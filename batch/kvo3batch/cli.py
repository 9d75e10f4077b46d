"""kvo3_batch: a beamtime of runs through the host, converted, joined into one HDF5 view."""

import argparse
import glob
import os
import shlex
import shutil
import sys

from . import backends, report, store
from .store import BatchError, Tree

EPILOG = """\
example:
  kvo3_batch run --out bt --command 'build/kvo3_standin_run {run} -- {words}' \\
      --words='-hdf5 -evstat -xdump' 'raw/*.run'
  kvo3_batch run --out bt --backend slurm --partition batch --time 1:00:00 --no-wait 'raw/*.run'
  kvo3_batch status bt; kvo3_batch collect bt
"""


# The script's own real path (set by batch/kvo3_batch); tasks start it again.
TOOL = None


def tool_path():
    return TOOL or os.path.realpath(os.path.join(os.path.dirname(os.path.realpath(__file__)), "..",
                                                 "kvo3_batch"))


def find_converter():
    here = os.path.dirname(tool_path())
    for c in (os.path.join(here, "kvo3_h5convert"),
              os.path.join(here, "..", "build", "convert", "kvo3_h5convert")):
        if os.path.isfile(c) and os.access(c, os.X_OK):
            return os.path.realpath(c)
    return shutil.which("kvo3_h5convert")


def expand_runs(args, listfile):
    paths = []
    for a in args:
        if not os.path.exists(a) and any(ch in a for ch in "*?["):
            hits = sorted(glob.glob(a))
            if not hits:
                raise BatchError("no run file matches %s" % a)
            paths.extend(hits)
        else:
            paths.append(a)
    if listfile:
        try:
            with open(listfile, encoding="utf-8") as f:
                base = os.path.dirname(os.path.abspath(listfile))
                for ln in f:
                    ln = ln.strip()
                    if ln and not ln.startswith("#"):
                        paths.append(os.path.join(base, ln))
        except OSError as e:
            raise BatchError("%s: cannot read the run list: %s" % (listfile, e.strerror))
    return [os.path.abspath(p) for p in paths]


def merge_runs(cfg, paths):
    by_name = {r["name"]: r["path"] for r in cfg["runs"]}
    added = 0
    for p in paths:
        n = store.run_name(p)
        if n in by_name:
            if by_name[n] != p:
                raise BatchError("two runs have the name %s: %s and %s; run names come from the "
                                 "file names, so rename one or process them into separate output "
                                 "directories" % (n, by_name[n], p))
            continue
        by_name[n] = p
        cfg["runs"].append({"name": n, "path": p})
        added += 1
    return added


def cmd_run(a):
    tree = Tree(a.out)
    try:
        os.makedirs(tree.runs_dir, exist_ok=True)
    except OSError as e:
        raise BatchError("%s: cannot make the output directory: %s" % (tree.out, e.strerror))
    lock = store.take_lock(os.path.join(tree.out, ".batch.lock"))
    if lock is None:
        raise BatchError("another kvo3_batch is working on %s; wait for it to end" % tree.out)
    cfg = store.read_json(tree.batch_file) or {"runs": []}
    if a.command is not None:
        words = shlex.split(a.command)
        if not words:
            raise BatchError("--command is empty")
        if "/" in words[0] and not os.path.isabs(words[0]):
            words[0] = os.path.abspath(words[0])
        cfg["command"] = words
    if "command" not in cfg:
        raise BatchError("give the host command with --command (e.g. --command "
                         "'build/kvo3_standin_run {run} -- {words}' --words '-hdf5 -evstat -xdump')")
    if a.words is not None:
        cfg["words"] = shlex.split(a.words)
    if cfg.get("words") and "{words}" not in cfg["command"]:
        raise BatchError("--words given, but the command has no {words} word to put them in")
    if a.table is not None:
        cfg["table"] = a.table
    cfg.setdefault("table", "user_out.txt")
    if a.convert_option is not None:
        cfg["convert_options"] = a.convert_option
    conv = a.converter or cfg.get("converter") or find_converter()
    if not conv:
        raise BatchError("kvo3_h5convert not found: build it (cmake --build build) or give --converter PATH")
    cfg["converter"] = os.path.abspath(conv)
    paths = expand_runs(a.runs, a.list)
    added = merge_runs(cfg, paths)
    if not cfg["runs"]:
        raise BatchError("no runs given: name run files, globs or --list FILE")
    try:
        tree.save(cfg)
    except OSError as e:
        raise BatchError("%s: cannot write %s: %s; free space on its disk and call again"
                         % (tree.out, store.BATCH_FILE, e.strerror))

    held = backends.pending_runs(cfg) if cfg.get("slurm_jobs") else {}
    states = {r["name"]: store.run_state(tree, r["name"])[0] for r in cfg["runs"]}
    todo, skipped_failed = [], []
    for r in cfg["runs"]:
        n, st = r["name"], states[r["name"]]
        if n in held or st == store.RUNNING:
            continue
        if st == store.FAILED and not a.retry_failed:
            skipped_failed.append(n)
            continue
        if st != store.DONE:
            todo.append(n)
    ndone = sum(1 for s in states.values() if s == store.DONE)
    print("kvo3_batch: %d runs (%d new): %d done already, %d to process, %d held by Slurm or "
          "running, %d failed%s" % (len(cfg["runs"]), added, ndone, len(todo), len(held),
                                    len(skipped_failed),
                                    " (not retried: give --retry-failed)" if skipped_failed else ""),
          file=sys.stderr)
    for n in skipped_failed:
        m = store.read_json(tree.manifest(n)) or {}
        print("  failed earlier: %s: %s (log %s)" % (n, m.get("reason", "?"), tree.log(n)),
              file=sys.stderr)
    sig = None
    if todo and a.backend == "local":
        jobs = a.jobs or os.cpu_count() or 1
        print("kvo3_batch: local backend, %d at once" % jobs, file=sys.stderr)
        sig = backends.run_local(tree, todo, jobs, tool_path())
    elif todo and a.backend == "slurm":
        job = backends.submit(tree, cfg, todo, a, tool_path())
        print("kvo3_batch: submitted array job %s of %d tasks" % (job, len(todo)), file=sys.stderr)
        if a.no_wait:
            print("kvo3_batch: follow it with 'kvo3_batch status %s'; join with 'kvo3_batch collect %s'"
                  % (tree.out, tree.out), file=sys.stderr)
            return 0
        os.close(lock)
        lock = None
        backends.wait_jobs(tree, cfg)
    elif held and a.backend == "slurm" and not a.no_wait:
        backends.wait_jobs(tree, cfg)
    if sig is not None:
        print("kvo3_batch: stopped by signal %d; runs cut off are processed again on the next call"
              % sig, file=sys.stderr)
        return 130
    return finish(tree, cfg, a.no_join)


def finish(tree, cfg, no_join=False):
    counts = report.summary(tree, cfg)
    rc = 0 if counts.get(store.DONE, 0) == len(cfg["runs"]) else 1
    if not no_join:
        rc = max(rc, do_join(tree, cfg))
    if rc:
        print("kvo3_batch: not every run is done or joined; see above", file=sys.stderr)
    return rc


def do_join(tree, cfg):
    """Rebuilds the view; 1 when it failed or a run that should be in it is not."""
    from . import join
    try:
        res = join.join(tree, cfg)
    except join.JoinError as e:
        print("kvo3_batch: %s not rebuilt (the earlier one is kept): %s; free space on its disk "
              "or fix the cause, then 'kvo3_batch join %s'" % (tree.joined, e, tree.out),
              file=sys.stderr)
        return 1
    print("joined %d runs, %d events into %s" % (res.runs, res.rows, tree.joined))
    if res.problems:
        print("kvo3_batch: %d run%s not in the view: %s" % (
            len(res.problems), "" if len(res.problems) == 1 else "s",
            ", ".join(n for n, _ in res.problems)), file=sys.stderr)
        return 1
    return 0


def cmd_status(a):
    tree = Tree(a.out)
    cfg = tree.load()
    held = backends.pending_runs(cfg) if cfg.get("slurm_jobs") else {}
    counts = report.summary(tree, cfg, held=held)
    return 0 if counts.get(store.DONE, 0) == len(cfg["runs"]) else 1


def cmd_collect(a):
    tree = Tree(a.out)
    cfg = tree.load()
    lock = store.take_lock(os.path.join(tree.out, ".batch.lock"))
    if lock is None:
        raise BatchError("another kvo3_batch is working on %s; wait for it to end" % tree.out)
    os.close(lock)
    if cfg.get("slurm_jobs"):
        backends.wait_jobs(tree, cfg)
    return finish(tree, cfg)


def cmd_join(a):
    tree = Tree(a.out)
    cfg = tree.load()
    return do_join(tree, cfg)


def cmd_exclude(a):
    """exclude / include: a run out of the view and back (recorded; its files are kept)."""
    from . import join
    tree = Tree(a.out)
    cfg = tree.load()
    if a.name not in [r["name"] for r in cfg["runs"]]:
        raise BatchError("%s: the batch has no run %s ('kvo3_batch status %s' lists its runs)"
                         % (tree.out, a.name, tree.out))
    lock = store.take_lock(os.path.join(tree.out, ".batch.lock"))
    if lock is None:
        raise BatchError("another kvo3_batch is working on %s; wait for it to end" % tree.out)
    try:
        reason = a.reason if a.cmd == "exclude" else None
        try:
            changed = join.set_excluded(tree, a.name, reason)
        except OSError as e:
            raise BatchError("%s: cannot record it: %s" % (tree.out, e.strerror))
        if a.cmd == "include" and not changed:
            print("kvo3_batch: run %s was not excluded" % a.name, file=sys.stderr)
        return do_join(tree, cfg)
    finally:
        os.close(lock)


def cmd_task(a):
    tree = Tree(a.out)
    if a.array:
        return backends.run_array_task(tree, a.array, a.name)
    from .task import run_one
    return run_one(tree, tree.load(), a.name)


def parser():
    p = argparse.ArgumentParser(prog="kvo3_batch", epilog=EPILOG,
                                formatter_class=argparse.RawDescriptionHelpFormatter,
                                description="Processes many runs through the host, each in its own "
                                "directory OUT/runs/NAME/, converts each table to HDF5 and joins "
                                "them into OUT/beamtime.h5 (HDF5 virtual datasets).")
    sub = p.add_subparsers(dest="cmd", required=True, metavar="{run,status,collect,join,exclude,include}")
    r = sub.add_parser("run", help="process runs (resumes: done runs are skipped)")
    r.add_argument("runs", nargs="*", metavar="RUN", help="run files or globs")
    r.add_argument("--out", "-o", required=True, help="output directory")
    r.add_argument("--list", help="a file of run paths, one per line")
    r.add_argument("--command", help="host command template; {run} = the run file, {words} = the "
                   "plug-in words, {name} = the run name, {dir} = its directory")
    r.add_argument("--words", help="the plug-in words put where {words} stands")
    r.add_argument("--table", help="the table the host writes in its directory (user_out.txt)")
    r.add_argument("--converter", help="path of kvo3_h5convert")
    r.add_argument("--convert-option", action="append", metavar="OPT",
                   help="an option word for kvo3_h5convert (repeatable)")
    r.add_argument("--backend", choices=("local", "slurm"), default="local")
    r.add_argument("-j", "--jobs", type=int, help="local: runs at once (default: cores)")
    r.add_argument("--retry-failed", action="store_true", help="process failed runs again")
    r.add_argument("--no-join", action="store_true", help="do not rebuild OUT/beamtime.h5")
    r.add_argument("--partition", help="slurm: partition")
    r.add_argument("--time", help="slurm: time limit per task")
    r.add_argument("--mem", help="slurm: memory per task")
    r.add_argument("--cpus", help="slurm: CPUs per task")
    r.add_argument("--max-running", type=int, help="slurm: at most this many tasks at once")
    r.add_argument("--job-name", default="kvo3_batch", help="slurm: job name")
    r.add_argument("--sbatch-option", action="append", metavar="OPT", help="slurm: more sbatch words")
    r.add_argument("--no-wait", action="store_true", help="slurm: submit and return")
    r.set_defaults(func=cmd_run)
    for name, func, hlp in (("status", cmd_status, "the state of every run, now"),
                            ("collect", cmd_collect, "wait for Slurm tasks, join, summary"),
                            ("join", cmd_join, "rebuild OUT/beamtime.h5 from the done runs")):
        s = sub.add_parser(name, help=hlp)
        s.add_argument("out", metavar="OUT")
        s.set_defaults(func=func)
    e = sub.add_parser("exclude", help="take a run out of the view (its files are kept)")
    e.add_argument("out", metavar="OUT")
    e.add_argument("name", metavar="NAME")
    e.add_argument("--reason", required=True, help="why (recorded, shown in /runs)")
    e.set_defaults(func=cmd_exclude)
    e = sub.add_parser("include", help="bring an excluded run back into the view")
    e.add_argument("out", metavar="OUT")
    e.add_argument("name", metavar="NAME")
    e.set_defaults(func=cmd_exclude)
    t = sub.add_parser("task")  # one run; started by the backends
    t.add_argument("out")
    t.add_argument("--array")
    t.add_argument("name")
    t.set_defaults(func=cmd_task)
    return p


# Options whose value usually begins with '-' (plug-in and converter words).
_DASH_VALUES = ("--words", "--convert-option", "--sbatch-option")


def _join_dash_values(argv):
    """'--words -hdf5 ...' read as '--words=-hdf5 ...' (argparse takes '-hdf5' for an option)."""
    out, i = [], 0
    while i < len(argv):
        if argv[i] in _DASH_VALUES and i + 1 < len(argv):
            out.append(argv[i] + "=" + argv[i + 1])
            i += 2
            continue
        if argv[i] == "--":
            out.extend(argv[i:])
            break
        out.append(argv[i])
        i += 1
    return out


def main(argv=None):
    # Run and channel names of any bytes are printed as those bytes.
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.reconfigure(errors="surrogateescape")
        except (AttributeError, ValueError):
            pass
    p = parser()
    a = p.parse_args(_join_dash_values(sys.argv[1:] if argv is None else argv))
    if getattr(a, "jobs", None) is not None and a.jobs < 1:
        p.error("-j must be at least 1")
    try:
        return a.func(a)
    except BatchError as e:
        print("kvo3_batch: %s" % e, file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        return 130
