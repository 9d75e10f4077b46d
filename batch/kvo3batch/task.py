"""One run: the host in the run's own directory, then the conversion, then the manifest."""

import errno
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

from . import store
from .store import DONE, FAILED, INTERRUPTED, RUNNING

KEEP = {store.LOG, store.LOCK}


def expand_command(template, words, run_path, name, run_dir):
    """The host's argument list: placeholders filled word by word, no shell.

    {run} is the run file's absolute path, {name} the run name, {dir} the
    run's directory; a word that is exactly {words} becomes the plug-in
    words, each its own argument.
    """
    argv = []
    for w in template:
        if w == "{words}":
            argv.extend(words)
            continue
        # One pass over the word: a replaced value (a path holding '{dir}') is never expanded again.
        values = {"{run}": run_path, "{name}": name, "{dir}": run_dir}
        argv.append(re.sub(r"\{run\}|\{name\}|\{dir\}", lambda m: values[m.group(0)], w))
    return argv


def _clear(run_dir):
    """Removes what an earlier attempt left (host outputs, HDF5 file), keeping log and lock."""
    for entry in os.listdir(run_dir):
        if entry in KEEP:
            continue
        p = os.path.join(run_dir, entry)
        if os.path.isdir(p) and not os.path.islink(p):
            shutil.rmtree(p, ignore_errors=True)
        else:
            try:
                os.unlink(p)
            except FileNotFoundError:
                pass


class _Copier(threading.Thread):
    """Copies the host's output into the log, noting the plug-in's lines about lost output.

    The lines are seen here even when the log itself cannot be written (a full disk).
    """

    def __init__(self, pipe, log, marker):
        super().__init__(daemon=True)
        self.pipe, self.log, self.marker, self.lost = pipe, log, marker, None

    def run(self):
        for ln in self.pipe:
            if self.lost is None and self.marker in ln:
                self.lost = ln.decode("utf-8", "replace").strip()
            try:
                self.log.write(ln)
            except OSError:
                pass
        try:
            self.log.flush()
        except OSError:
            pass


def _disk_full(path):
    try:
        st = os.statvfs(path)
    except OSError:
        return False
    return st.f_bavail == 0


class _Stop(Exception):
    pass


def run_one(tree, cfg, name, slurm_job=None):
    """Processes one run; returns 0 done, 1 failed, 3 already running elsewhere, 4 interrupted."""
    run = next((r for r in cfg["runs"] if r["name"] == name), None)
    if run is None:
        print("kvo3_batch task: %s: no run %r in this batch" % (tree.out, name), file=sys.stderr)
        return 1
    d = tree.run_dir(name)
    os.makedirs(d, exist_ok=True)
    lock = store.take_lock(os.path.join(d, store.LOCK))
    if lock is None:
        print("kvo3_batch task: run %s is being processed by another task" % name, file=sys.stderr)
        return 3
    state, _ = store.run_state(tree, name)
    if state == DONE:
        return 0
    child = {"proc": None}

    def on_signal(signum, frame):
        p = child["proc"]
        if p is not None and p.poll() is None:
            p.terminate()
        raise _Stop("stopped by signal %d" % signum)

    old = {s: signal.signal(s, on_signal) for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)}
    manifest = {
        "run": name,
        "run_file": run["path"],
        "state": RUNNING,
        "start": store.now_iso(),
        "host": store.hostname(),
        "pid": os.getpid(),
        "slurm_job": slurm_job,
    }
    t0 = time.time()
    log = None

    def finish(state, reason=None, advice=None, **extra):
        manifest.update(extra)
        manifest["state"] = state
        manifest["end"] = store.now_iso()
        manifest["seconds"] = round(time.time() - t0, 3)
        if reason:
            manifest["reason"] = reason
            manifest["advice"] = advice
        if log is not None:
            try:
                log.write("kvo3_batch: %s%s\n" % (state, ": " + reason if reason else ""))
                log.flush()
            except OSError:
                pass
        store.write_json(tree.manifest(name), manifest)
        return {DONE: 0, FAILED: 1, INTERRUPTED: 4}[state]

    def start_child(argv):
        # The run's directory is its working directory; its output goes to the log.
        child["proc"] = subprocess.Popen(argv, cwd=d, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def wait_child(watch):
        # Copies the child's output into the log until it ends; its exit status
        # and the first output line holding `watch` (None when there is none).
        copier = _Copier(child["proc"].stdout, log.buffer, watch)
        copier.start()
        status = child["proc"].wait()
        copier.join()
        child["proc"].stdout.close()
        child["proc"] = None
        return status, copier.lost

    try:
        _clear(d)
        store.write_json(tree.manifest(name), manifest)
        log = open(tree.log(name), "a", encoding="utf-8", errors="replace")
        argv = expand_command(cfg["command"], cfg.get("words", []), run["path"], name, d)
        manifest["command"] = argv
        log.write("kvo3_batch: run %s on %s at %s\nkvo3_batch: command: %r\n"
                  % (name, manifest["host"], manifest["start"], argv))
        log.flush()
        if not os.path.isfile(run["path"]):
            return finish(FAILED, "run file %s is missing" % run["path"],
                          "check the path; once the file is there, call again with --retry-failed")
        try:
            start_child(argv)
        except OSError as e:
            return finish(FAILED, "host command %s cannot be started: %s" % (argv[0], e.strerror),
                          "check --command (the program's path); then call again with --retry-failed")
        rc, write_failure = wait_child(b"kvo3_daq_user: failed to write ")
        manifest["exit_status"] = rc
        if rc != 0:
            what = ("killed by signal %d" % -rc) if rc < 0 else ("exited with status %d" % rc)
            return finish(FAILED, "host %s" % what,
                          "see the log; fix the run or the command, then call again with --retry-failed")
        lost = write_failure or ("no space left on the disk of %s" % d if _disk_full(d) else None)
        if lost:
            _clear(d)  # incomplete outputs only take the space the manifest needs
            return finish(FAILED, "the plug-in could not write its output: %s" % lost,
                          "free space on (or repair) the disk of %s, then call again with "
                          "--retry-failed" % tree.out)
        table = os.path.join(d, cfg.get("table", "user_out.txt"))
        if not os.path.isfile(table):
            return finish(FAILED, "the host wrote no table %s" % os.path.basename(table),
                          "give the plug-in -hdf5 in the words (and --table NAME when it writes "
                          "another file name), then call again with --retry-failed")
        conv = [cfg["converter"]] + list(cfg.get("convert_options", [])) + [table, tree.h5(name)]
        log.write("kvo3_batch: convert: %r\n" % conv)
        log.flush()
        try:
            start_child(conv)
        except OSError as e:
            return finish(FAILED, "converter %s cannot be started: %s" % (conv[0], e.strerror),
                          "build the converter or give --converter PATH; then --retry-failed")
        crc, no_space = wait_child(b"No space left on device")
        manifest["convert_exit_status"] = crc
        manifest["convert_command"] = conv
        if crc != 0 and (no_space or _disk_full(d)):
            _clear(d)
            return finish(FAILED, "no space left on the disk of %s for the conversion" % d,
                          "free space on the disk of %s, then call again with --retry-failed" % tree.out)
        if crc != 0:
            return finish(FAILED, "the table could not be converted (converter status %d)" % crc,
                          "see the converter's message in the log; converter options go through "
                          "--convert-option (e.g. --skip-bad-rows); then call again with --retry-failed")
        import h5py
        with h5py.File(tree.h5(name), "r") as f:
            num = f["events/number"]
            n = int(num.shape[0])
            first = int(num[0]) if n else None
            last = int(num[n - 1]) if n else None
        outputs = sorted(e for e in os.listdir(d) if e not in KEEP and e != store.MANIFEST
                         and ".tmp-" not in e)
        return finish(DONE, events=n, first_event=first, last_event=last,
                      outputs=outputs, file=tree.h5_rel(name))
    except _Stop as e:
        p = child["proc"]
        if p is not None:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        try:
            why = str(e)
            if slurm_job:
                why += " (Slurm task %s cancelled, over its time limit or preempted)" % slurm_job
            return finish(INTERRUPTED, why, "call again: interrupted runs are processed again")
        except OSError:
            return 4
    except OSError as e:
        # A full disk or an I/O error on the output tree.
        msg = "%s%s" % (e.strerror or e, (": " + e.filename) if getattr(e, "filename", None) else "")
        if e.errno in (errno.ENOSPC, errno.EDQUOT):
            _clear(d)
        try:
            return finish(FAILED, "output error: %s" % msg,
                          "free space on (or repair) the disk of %s, then call again with --retry-failed"
                          % tree.out)
        except OSError:
            print("kvo3_batch task: run %s: output error: %s; the run is not done" % (name, msg),
                  file=sys.stderr)
            return 1
    finally:
        for s, h in old.items():
            signal.signal(s, h)
        if log is not None:
            try:
                log.close()
            except OSError:
                pass
        os.close(lock)
