"""kvo3_batch: a beamtime of runs through the host, converted, joined into one HDF5 view."""

import argparse
import glob
import importlib
import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
from typing import Any, Dict, List, Optional

from . import backends, report, store, task
from .store import BatchError, BatchFailure, Tree
from .tool import tool_path

EPILOG = """\
example:
  kvo3_batch run --out bt --command 'build/kvo3_standin_run {run} -- {words}' \\
      --words='-hdf5 -evstat -xdump' 'raw/*.run'
  kvo3_batch run --out bt --backend slurm --partition batch --time 1:00:00 --no-wait 'raw/*.run'
  kvo3_batch status bt; kvo3_batch collect bt
"""



def kvo3data_missing() -> Optional[str]:
    """Why the package kvo3data cannot be imported (the join takes the files' names from
    its module layout), or None when it can."""
    try:
        importlib.import_module("kvo3data.layout")
    except ImportError as e:
        return str(e)
    return None


def find_converter() -> Optional[str]:
    here = os.path.dirname(tool_path())
    for c in (os.path.join(here, "kvo3_h5convert"),
              os.path.join(here, "..", "build", "convert", "kvo3_h5convert")):
        if os.path.isfile(c) and os.access(c, os.X_OK):
            return os.path.realpath(c)
    return shutil.which("kvo3_h5convert")


def expand_runs(args: List[str], listfile: Optional[str]) -> List[str]:
    paths = []
    for a in args:
        if not os.path.exists(a) and any(ch in a for ch in "*?["):
            hits = sorted(glob.glob(a))
            if not hits:
                raise BatchFailure("no run file matches %s" % a)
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
            raise BatchFailure("%s: cannot read the run list: %s" % (listfile, e.strerror))
    return [os.path.abspath(p) for p in paths]


def merge_runs(cfg: Dict[str, Any], paths: List[str]) -> int:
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


def split_words(option: str, text: str) -> List[str]:
    try:
        return shlex.split(text)
    except ValueError as e:
        raise BatchError("%s %r: %s; close the quote (the value is split as a shell would split "
                         "it, but never run by one)" % (option, text, str(e).lower()))


def converter_takes_threads(conv: str) -> bool:
    """Whether the converter has --threads (its option list names it)."""
    try:
        r = subprocess.run([conv, "--help"], capture_output=True, text=True, timeout=60,
                           stdin=subprocess.DEVNULL)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return "--threads" in r.stdout + r.stderr


def _show(v: Any) -> str:
    if isinstance(v, list):
        return " ".join(shlex.quote(w) for w in v) if v else "(none)"
    return repr(v)


def settings_from_args(a: argparse.Namespace, cfg: Dict[str, Any]) -> Dict[str, Any]:
    """The settings this call gives (only those it names), checked as far as they go alone."""
    given: Dict[str, Any] = {}
    if a.command is not None:
        words = split_words("--command", a.command)
        if not words:
            raise BatchError("--command is empty; give the host command, e.g. --command "
                             "'build/kvo3_standin_run {run} -- {words}'")
        if "/" in words[0] and not os.path.isabs(words[0]):
            words[0] = os.path.abspath(words[0])
        given["command"] = words
    if a.words is not None:
        given["words"] = split_words("--words", a.words)
    if a.table is not None:
        if not a.table or "/" in a.table or a.table in (".", ".."):
            raise BatchError("--table %r: give the file name the host writes in its directory"
                             % a.table)
        given["table"] = a.table
    if a.convert_option is not None:
        given["convert_options"] = list(a.convert_option)
    if a.shape is not None:
        for value in a.shape:
            try:
                store.parse_shape(value)
            except ValueError as e:
                raise BatchError("--shape %s" % e)
        given["shapes"] = list(a.shape)
    return given


def cmd_run(a: argparse.Namespace) -> int:
    tree = Tree(a.out)
    try:
        os.makedirs(tree.out, exist_ok=True)
    except OSError as e:
        raise BatchFailure("%s: cannot make the output directory: %s" % (tree.out, e.strerror))
    lock = store.take_lock(tree.batch_lock)
    if lock is None:
        raise BatchFailure("another kvo3_batch is working on %s; wait for it to end" % tree.out)
    held = [lock]
    try:
        return _run_locked(a, tree, held)
    finally:
        # Released when the call ends (a watch calls run again and again in one process).
        if held:
            os.close(held.pop())


def _run_locked(a: argparse.Namespace, tree: Tree, lock_held: List[int]) -> int:
    old = tree.read()
    cfg: Dict[str, Any] = old if old is not None else {"runs": []}
    given = settings_from_args(a, cfg)
    if old is not None and "command" in old:
        other = [k for k in store.SETTINGS if k in given
                 and given[k] != old.get(k, store.DEFAULT_TABLE if k == "table" else [])]
        if other and not a.change_settings:
            raise BatchError(
                "%s: this call gives other settings than the batch's (%s); the batch's runs are "
                "made with its own: leave them out to resume, or give --change-settings to use "
                "the new ones for the runs processed from now on"
                % (tree.out, "; ".join("%s %s, the batch has %s"
                                       % (OPTION[k], _show(given[k]),
                                          _show(old.get(k, store.DEFAULT_TABLE if k == "table" else [])))
                                       for k in other)))
    cfg.update(given)
    if "command" not in cfg:
        raise BatchError("give the host command with --command (e.g. --command "
                         "'build/kvo3_standin_run {run} -- {words}' --words '-hdf5 -evstat -xdump')")
    problem = task.template_problem(cfg["command"])
    if problem:
        raise BatchError("--command %s: %s" % (_show(cfg["command"]), problem))
    if cfg.get("words") and "{words}" not in cfg["command"]:
        raise BatchError("--words given, but the command has no {words} word to put them in")
    if "-hdf5" not in cfg.get("words", []) + cfg["command"]:
        raise BatchError("the plug-in words have no -hdf5 (--words %s, --command %s): the converter "
                         "reads only tables in the HDF5 layout; add -hdf5 to --words"
                         % (_show(cfg.get("words", [])), _show(cfg["command"])))
    cfg.setdefault("table", store.DEFAULT_TABLE)
    cfg.setdefault("convert_options", [])
    conv = a.converter or cfg.get("converter") or find_converter()
    if not conv:
        raise BatchFailure("kvo3_h5convert not found: build it (cmake --build build) or give --converter PATH")
    cfg["converter"] = os.path.abspath(conv)
    if not (os.path.isfile(cfg["converter"]) and os.access(cfg["converter"], os.X_OK)):
        raise BatchFailure("converter %s is not an executable file: build it or give --converter PATH"
                         % cfg["converter"])
    cfg["converter_threads"] = converter_takes_threads(cfg["converter"])
    if a.drop_table:
        cfg["drop_table"] = True
    # The backend and its options are kept; a call names another only to change them.
    backend = a.backend or cfg.get("backend") or "local"
    cfg["backend"] = backend
    slurm = dict(cfg.get("slurm") or {})
    for key in ("partition", "time", "mem", "cpus", "max_running", "job_name"):
        if getattr(a, key) is not None:
            slurm[key] = getattr(a, key)
    if a.sbatch_option is not None:
        slurm["sbatch_options"] = list(a.sbatch_option)
    cfg["slurm"] = slurm
    if a.jobs is not None:
        cfg["jobs"] = a.jobs
    paths = expand_runs(a.runs, a.list)
    added = merge_runs(cfg, paths)
    if not cfg["runs"]:
        raise BatchError("no runs given: name run files, globs or --list FILE")
    shapes = cfg.get("shapes", [])
    for r in cfg["runs"]:
        try:
            store.shapes_of_run(shapes, r["path"])
        except ValueError as e:
            raise BatchError(str(e))
    for value in shapes:
        g = store.parse_shape(value)[0]
        if g is not None and not any(store.path_matches(g, r["path"]) for r in cfg["runs"]):
            print("kvo3_batch: --shape %s matches no run file of the batch" % value, file=sys.stderr)
    # Every manifest is read before anything is written or started.
    states = {r["name"]: store.run_state(tree, r["name"]) for r in cfg["runs"]}
    try:
        os.makedirs(tree.runs_dir, exist_ok=True)
        tree.save(cfg)
    except OSError as e:
        raise BatchFailure("%s: cannot write %s: %s; free space on its disk and call again"
                         % (tree.out, store.BATCH_FILE, e.strerror))

    held, squeue_error = backends.pending_runs(cfg) if cfg.get("slurm_jobs") else ({}, None)
    todo, skipped_failed, changed, orphans = [], [], [], []
    for r in cfg["runs"]:
        n, (st, m) = r["name"], states[r["name"]]
        if n in held:
            continue
        if st == store.RUNNING:
            orphans.append(n)
            continue
        if st == store.FAILED and not a.retry_failed:
            skipped_failed.append(n)
            continue
        if st == store.DONE:
            why = store.changed_since(m or {}, r["path"])
            if why:
                changed.append((n, why))
                if a.redo_changed:
                    todo.append(n)
            continue
        todo.append(n)
    ndone = sum(1 for s, _ in states.values() if s == store.DONE)
    print("kvo3_batch: %d runs (%d new): %d done already, %d to process, %d held by Slurm, "
          "%d running from an earlier call, %d failed%s"
          % (len(cfg["runs"]), added, ndone, len(todo), len(held), len(orphans),
             len(skipped_failed), " (not retried: give --retry-failed)" if skipped_failed else ""),
          file=sys.stderr)
    if squeue_error:
        print("kvo3_batch: the Slurm state of %d runs is unknown (%s): they are not submitted again"
              % (len(held), squeue_error), file=sys.stderr)
    for n in skipped_failed:
        m = states[n][1] or {}
        print("  failed earlier: %s: %s (log %s)" % (n, m.get("reason", "?"), tree.log(n)),
              file=sys.stderr)
    for n, why in changed:
        print("  changed: %s: %s; %s" % (n, why, "processed again (--redo-changed)" if a.redo_changed
                                          else "give --redo-changed to process it again"),
              file=sys.stderr)
    if orphans:
        print("kvo3_batch: waiting for %d runs that tasks of an earlier call still process: %s"
              % (len(orphans), " ".join(orphans)), file=sys.stderr, flush=True)
    sig = None
    if backend == "local":
        cores = store.cpu_count()
        jobs = cfg.get("jobs") or cores
        threads = max(1, cores // jobs)
        if todo or orphans:
            print("kvo3_batch: local backend, %d at once, %d converter threads each"
                  % (jobs, threads), file=sys.stderr, flush=True)
            sig = backends.run_local(tree, todo, jobs, tool_path(), threads, a.redo_changed, orphans)
    elif todo:
        job = backends.submit(tree, cfg, todo, slurm, tool_path(), a.redo_changed)
        print("kvo3_batch: submitted array job %s of %d tasks" % (job, len(todo)), file=sys.stderr,
              flush=True)
        if a.no_wait:
            print("kvo3_batch: follow it with 'kvo3_batch status %s'; join with 'kvo3_batch collect %s'"
                  % (tree.out, tree.out), file=sys.stderr)
            return 0
    if sig is not None:
        print("kvo3_batch: stopped by signal %d; runs cut off are processed again on the next call"
              % sig, file=sys.stderr)
        return 130
    if a.no_wait and backend == "slurm":
        return 0
    if backend == "slurm" and lock_held:
        os.close(lock_held.pop())  # status and the tasks' own calls go on while Slurm works
    wait_all(tree, cfg)
    return finish(tree, cfg, a.no_join)


def wait_all(tree: Tree, cfg: Dict[str, Any]) -> None:
    """Waits for the batch's Slurm tasks and for tasks of earlier calls that hold their run's lock."""
    if any(not j.get("finished") for j in cfg.get("slurm_jobs", [])):
        backends.wait_jobs(tree, cfg)
    left = backends.locked_runs(tree, cfg)
    if left:
        print("kvo3_batch: waiting for %d runs that tasks of an earlier call still process: %s"
              % (len(left), " ".join(left)), file=sys.stderr, flush=True)
        backends.wait_locked(tree, left)


def finish(tree: Tree, cfg: Dict[str, Any], no_join: bool = False) -> int:
    counts = report.summary(tree, cfg)
    rc = 0 if counts.get(store.DONE, 0) == len(cfg["runs"]) else 1
    if not no_join:
        rc = max(rc, do_join(tree, cfg))
    if rc:
        print("kvo3_batch: not every run is done or joined; see above", file=sys.stderr)
    return rc


def do_join(tree: Tree, cfg: Dict[str, Any]) -> int:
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


def cmd_status(a: argparse.Namespace) -> int:
    tree = Tree(a.out)
    cfg = tree.load()
    held, why = backends.pending_runs(cfg) if cfg.get("slurm_jobs") else ({}, None)
    if a.json:
        obj = report.status_object(tree, cfg, held, why)
        json.dump(obj, sys.stdout, indent=1, sort_keys=True)
        sys.stdout.write("\n")
        counts = obj["counts"]
    else:
        counts = report.summary(tree, cfg, held=held, squeue_error=why)
    return 0 if counts.get(store.DONE, 0) == len(cfg["runs"]) else 1


def cmd_collect(a: argparse.Namespace) -> int:
    tree = Tree(a.out)
    cfg = tree.load()
    lock = store.take_lock(tree.batch_lock)
    if lock is None:
        raise BatchFailure("another kvo3_batch is working on %s; wait for it to end" % tree.out)
    os.close(lock)
    wait_all(tree, cfg)
    return finish(tree, cfg)


def cmd_join(a: argparse.Namespace) -> int:
    tree = Tree(a.out)
    cfg = tree.load()
    return do_join(tree, cfg)


def cmd_exclude(a: argparse.Namespace) -> int:
    """exclude / include: a run out of the view and back (recorded; its files are kept)."""
    from . import join
    tree = Tree(a.out)
    cfg = tree.load()
    if a.name not in [r["name"] for r in cfg["runs"]]:
        raise BatchFailure("%s: the batch has no run %s ('kvo3_batch status %s' lists its runs)"
                         % (tree.out, a.name, tree.out))
    lock = store.take_lock(tree.batch_lock)
    if lock is None:
        raise BatchFailure("another kvo3_batch is working on %s; wait for it to end" % tree.out)
    try:
        reason = a.reason if a.cmd == "exclude" else None
        try:
            changed = join.set_excluded(tree, a.name, reason)
        except OSError as e:
            raise BatchFailure("%s: cannot record it: %s" % (tree.out, e.strerror))
        if a.cmd == "include" and not changed:
            print("kvo3_batch: run %s was not excluded" % a.name, file=sys.stderr)
        return do_join(tree, cfg)
    finally:
        os.close(lock)


def _cmd_watch(a: argparse.Namespace) -> int:
    from . import watch
    return watch.cmd_watch(a, cmd_run)


def cmd_task(a: argparse.Namespace) -> int:
    tree = Tree(a.out)
    if a.array:
        return backends.run_array_task(tree, a.array, a.index or "", a.redo_changed)
    if a.name is None:
        raise BatchError("task: give --name=NAME or --array=LIST")
    return task.run_one(tree, tree.load(), a.name, threads=a.threads, redo_changed=a.redo_changed)


# The options of the settings, for messages.
OPTION = {"command": "--command", "words": "--words", "table": "--table",
          "convert_options": "--convert-option", "shapes": "--shape"}


class Once(argparse.Action):
    """An option that may be given once: a second value is a usage error, not silently the one kept."""

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace,
                 values: Any, option_string: Optional[str] = None) -> None:
        if getattr(namespace, "_given_" + self.dest, False):
            parser.error("%s given twice; give it once" % (option_string or self.dest))
        setattr(namespace, "_given_" + self.dest, True)
        setattr(namespace, self.dest, values)


def run_options(r: argparse.ArgumentParser) -> None:
    """The options of run; watch has the same ones (each round is a call of run)."""
    r.add_argument("--out", "-o", required=True, action=Once, help="output directory")
    r.add_argument("--list", action=Once, help="a file of run paths, one per line")
    r.add_argument("--command", action=Once,
                   help="host command template; {run} = the run file, {words} = the "
                   "plug-in words, {name} = the run name, {dir} = its directory")
    r.add_argument("--words", action=Once, help="the plug-in words put where {words} stands")
    r.add_argument("--table", action=Once,
                   help="the table the host writes in its directory (%s)" % store.DEFAULT_TABLE)
    r.add_argument("--converter", action=Once, help="path of kvo3_h5convert")
    r.add_argument("--convert-option", action="append", metavar="OPT",
                   help="an option word for kvo3_h5convert (repeatable)")
    r.add_argument("--shape", action="append", metavar="[GLOB=]CHANNEL=HxW",
                   help="the converter's --shape CHANNEL=HxW for the runs whose run-file path "
                   "or file name matches GLOB (every run without GLOB=; repeatable)")
    r.add_argument("--change-settings", action="store_true",
                   help="accept other --command, --words, --table, --convert-option or --shape values "
                   "than the batch's (for the runs processed from now on)")
    r.add_argument("--backend", choices=("local", "slurm"), action=Once,
                   help="local (default) or slurm; a resumed batch keeps its own")
    r.add_argument("-j", "--jobs", type=int, action=Once, help="local: runs at once (default: cores)")
    r.add_argument("--retry-failed", action="store_true", help="process failed runs again")
    r.add_argument("--redo-changed", action="store_true",
                   help="process done runs again whose run file changed since")
    r.add_argument("--drop-table", action="store_true",
                   help="remove a run's text table once its HDF5 file is done and synced")
    r.add_argument("--no-join", action="store_true", help="do not rebuild OUT/beamtime.h5")
    r.add_argument("--partition", action=Once, help="slurm: partition")
    r.add_argument("--time", action=Once, help="slurm: time limit per task")
    r.add_argument("--mem", action=Once, help="slurm: memory per task")
    r.add_argument("--cpus", type=int, action=Once, help="slurm: CPUs per task")
    r.add_argument("--max-running", type=int, action=Once,
                   help="slurm: at most this many tasks at once")
    r.add_argument("--job-name", action=Once, help="slurm: job name (kvo3_batch)")
    r.add_argument("--sbatch-option", action="append", metavar="OPT", help="slurm: more sbatch words")
    r.add_argument("--no-wait", action="store_true", help="slurm: submit and return")


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="kvo3_batch", epilog=EPILOG,
                                formatter_class=argparse.RawDescriptionHelpFormatter,
                                description="Processes many runs through the host, each in its own "
                                "directory OUT/runs/NAME/, converts each table to HDF5 and joins "
                                "them into OUT/beamtime.h5 (HDF5 virtual datasets).")
    from ._version import __version__
    p.add_argument("--version", action="version", version="kvo3_batch (kvo3_daq_user) %s" % __version__)
    sub = p.add_subparsers(dest="cmd", required=True,
                           metavar="{run,watch,status,collect,join,exclude,include}")
    r = sub.add_parser("run", help="process runs (resumes: done runs are skipped)")
    r.add_argument("runs", nargs="*", metavar="RUN", help="run files or globs")
    run_options(r)
    r.set_defaults(func=cmd_run)
    w = sub.add_parser("watch", help="take run files as they arrive, process each once as run "
                       "does, keep the view (and --report) current")
    w.add_argument("runs", nargs="*", metavar="DIR|GLOB",
                   help="directories (their files matching --pattern) or globs to watch")
    run_options(w)
    w.add_argument("--pattern", default="*.run", action=Once,
                   help="file names taken in watched directories (default *.run)")
    w.add_argument("--interval", type=float, default=10.0, action=Once, metavar="SECONDS",
                   help="seconds between scans (default 10); also the report page's reload")
    w.add_argument("--settle", type=float, default=30.0, action=Once, metavar="SECONDS",
                   help="a file is complete when unchanged for this long (default 30)")
    w.add_argument("--ready-suffix", action=Once, metavar="SUFFIX",
                   help="a file is complete when RUN+SUFFIX exists (e.g. .done), not by --settle")
    w.add_argument("--report", action=Once, metavar="DIR",
                   help="keep a live quick-look there: the beamtime page and the newest run's report")
    w.add_argument("--until", action=Once, metavar="TIME",
                   help="end at this time (HH:MM[:SS], the next one, or YYYY-MM-DDTHH:MM[:SS])")
    w.add_argument("--idle-exit", type=float, action=Once, metavar="SECONDS",
                   help="end when no new file came for this long")
    w.add_argument("--max-runs", type=int, action=Once, metavar="N",
                   help="end after N runs were processed")
    w.set_defaults(func=_cmd_watch)
    for name, func, hlp in (("status", cmd_status, "the state of every run, now"),
                            ("collect", cmd_collect, "wait for the tasks, join, summary"),
                            ("join", cmd_join, "rebuild OUT/beamtime.h5 from the done runs")):
        s = sub.add_parser(name, help=hlp)
        s.add_argument("out", metavar="OUT")
        if name == "status":
            s.add_argument("--json", action="store_true",
                           help="the batch and every run as one JSON object")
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
    t.add_argument("--out", required=True)
    t.add_argument("--name")
    t.add_argument("--array")
    t.add_argument("--index")
    t.add_argument("--threads", type=int)
    t.add_argument("--redo-changed", action="store_true")
    t.set_defaults(func=cmd_task)
    return p


# Options whose value usually begins with '-' (plug-in and converter words).
_DASH_VALUES = ("--words", "--convert-option", "--sbatch-option")


def _join_dash_values(argv: List[str]) -> List[str]:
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


def main(argv: Optional[List[str]] = None) -> int:
    # Run and channel names of any bytes are printed as those bytes.
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.reconfigure(errors="surrogateescape")  # type: ignore[union-attr,attr-defined]
        except (AttributeError, ValueError):
            pass
    try:
        status = _main(argv)
        sys.stdout.flush()
        return status
    except BrokenPipeError:
        # The reader of the output has gone (`| head`): end quietly, as a
        # program that SIGPIPE ends, with no second error when Python
        # flushes the standard streams at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.dup2(devnull, sys.stderr.fileno())
        return 128 + signal.SIGPIPE


def _main(argv: Optional[List[str]]) -> int:
    p = parser()
    a = p.parse_args(_join_dash_values(sys.argv[1:] if argv is None else argv))
    for opt in ("interval", "settle", "idle_exit", "max_runs"):
        v = getattr(a, opt, None)
        if v is not None and not (v > 0 or (opt == "settle" and v == 0)):
            p.error("--%s must be %s" % (opt.replace("_", "-"),
                                         "0 or more" if opt == "settle" else "more than 0"))
    missing = kvo3data_missing()
    if missing is not None:
        print("kvo3_batch: the Python package kvo3data cannot be imported (%s); install it "
              "beside kvo3batch (the tools package holds both) or run the checkout's "
              "batch/kvo3_batch, whose batch/kvo3data links to python/kvo3data" % missing,
              file=sys.stderr)
        return 1
    for opt in ("jobs", "cpus", "max_running"):
        if getattr(a, opt, None) is not None and getattr(a, opt) < 1:
            p.error("--%s must be at least 1" % opt.replace("_", "-") if opt != "jobs"
                    else "-j must be at least 1")
    try:
        return a.func(a)
    except BatchFailure as e:
        print("kvo3_batch: %s" % e, file=sys.stderr)
        return 1
    except BatchError as e:
        print("kvo3_batch: %s" % e, file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        return 130
