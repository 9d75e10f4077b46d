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
from typing import Any, Dict, IO, List, Optional, Tuple

from . import store
from .store import DONE, FAILED, INTERRUPTED, RUNNING

KEEP = {store.LOG, store.LOCK}

# The plug-in's line on a table or event-ID file it could not write whole. The
# host's exit status does not say so (the plug-in cannot set it), so this line
# is the plug-in's contract for it.
PLUGIN_WRITE_FAILURE = b"kvo3_daq_user: failed to write "
# The converter's exit statuses (convert/exit_status.h, docs/h5convert.md),
# its contract with the batch: failures are told apart by them, never by
# the converter's messages.
CONVERT_DONE = 0
CONVERT_FAILED = 1  # any failure without a status of its own
CONVERT_USAGE = 2
CONVERT_BAD_ROW = 3
CONVERT_INPUT_CHANGED = 4
CONVERT_DISK_FULL = 5

PLACEHOLDERS = ("run", "name", "dir", "words")
_PLACEHOLDER = re.compile(r"\{\{|\}\}|\{([^{}]*)\}|[{}]")


def template_problem(template: List[str]) -> Optional[str]:
    """What is wrong with a command template (split into words); None when it is sound."""
    has_run = False
    for w in template:
        for m in _PLACEHOLDER.finditer(w):
            tok = m.group(0)
            if tok in ("{{", "}}"):
                continue
            if m.group(1) is None:
                return ("a lone '%s' in the word %r (write {{ or }} for a brace)" % (tok, w))
            if m.group(1) not in PLACEHOLDERS:
                return ("unknown placeholder %s in the word %r (known: %s; write {{ or }} for a "
                        "brace)" % (tok, w, ", ".join("{%s}" % p for p in PLACEHOLDERS)))
            if m.group(1) == "words" and w != "{words}":
                return "{words} must be a word of its own, not part of %r" % w
            has_run = has_run or m.group(1) == "run"
    if not has_run:
        return "no {run} in it: the host would not be given the run file"
    return None


def expand_command(template: List[str], words: List[str], run_path: str, name: str,
                   run_dir: str) -> List[str]:
    """The host's argument list: placeholders filled in one pass over each word, no shell.

    {run} is the run file's absolute path, {name} the run name, {dir} the
    run's directory; a word that is exactly {words} becomes the plug-in
    words, each its own argument; {{ and }} are braces. A value put in is
    never searched for placeholders again.
    """
    values = {"run": run_path, "name": name, "dir": run_dir}

    def put(m: "re.Match[str]") -> str:
        tok = m.group(0)
        if tok == "{{":
            return "{"
        if tok == "}}":
            return "}"
        return values[m.group(1)]

    argv: List[str] = []
    for w in template:
        if w == "{words}":
            argv.extend(words)
            continue
        argv.append(_PLACEHOLDER.sub(put, w))
    return argv


def _clear(run_dir: str) -> None:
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
    """Copies a child's output into the log, noting the first line holding a marker and the last line.

    The lines are seen here even when the log itself cannot be written (a full disk).
    """

    def __init__(self, pipe: IO[bytes], log: IO[bytes], marker: Optional[bytes]) -> None:
        super().__init__(daemon=True)
        self.pipe, self.log, self.marker = pipe, log, marker
        self.marked: Optional[str] = None
        self.last = ""

    def run(self) -> None:
        for ln in self.pipe:
            text = ln.decode("utf-8", "replace").strip()
            if text:
                self.last = text
            if self.marked is None and self.marker is not None and self.marker in ln:
                self.marked = text
            try:
                self.log.write(ln)
            except OSError:
                pass
        try:
            self.log.flush()
        except OSError:
            pass


def _disk_full(path: str) -> bool:
    try:
        st = os.statvfs(path)
    except OSError:
        return False
    return st.f_bavail == 0


def _text(v: Any) -> str:
    return v.decode("utf-8", "replace") if isinstance(v, bytes) else str(v)


def file_facts(path: str) -> Dict[str, Any]:
    """Events, first and last event, skipped rows and frame shapes of a converted file.

    frame_shapes: {channel: [height, width]} for frames of a known shape,
    [pixels] for frames of one size without a shape, None for frames of
    varying size (their sizes are in the file's pixel_offset).
    """
    import h5py
    # Imported here: cli imports this module before it checks that kvo3data can be imported.
    from kvo3data import layout as L
    with h5py.File(path, "r") as f:
        num = f[L.EVENTS + "/" + L.NUMBER]
        n = int(num.shape[0])
        shapes: Dict[str, Any] = {}
        for g in f[L.CHANNELS].values() if L.CHANNELS in f else []:
            if _text(g.attrs.get(L.KIND, "")) != L.IMAGE:
                continue
            cname = _text(g.attrs.get(L.NAME, g.name.rsplit("/", 1)[-1]))
            if L.HEIGHT in g.attrs and L.WIDTH in g.attrs:
                shapes[cname] = [int(g.attrs[L.HEIGHT]), int(g.attrs[L.WIDTH])]
            elif L.PIXEL_OFFSET in g:
                shapes[cname] = None
            elif L.PIXELS in g:
                shapes[cname] = [int(x) for x in g[L.PIXELS].shape[1:]]
        return {"events": n, "first_event": int(num[0]) if n else None,
                "last_event": int(num[n - 1]) if n else None,
                "skipped_rows": int(f.attrs.get(L.SKIPPED_ROWS, 0)), "frame_shapes": shapes}


def _fsync_file(path: str) -> None:
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NOFOLLOW)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


class _Stop(Exception):
    pass


def converter_argv(cfg: Dict[str, Any], threads: Optional[int], table: str, h5: str,
                   run_path: str = "") -> List[str]:
    opts = list(cfg.get("convert_options", []))
    # Each value one word (--shape=CHANNEL=HxW), so no channel name reads as an option.
    opts += ["--shape=" + s for s in store.shapes_of_run(cfg.get("shapes", []), run_path)]
    own = [] if (threads is None or not cfg.get("converter_threads")
                 or any(o == "--threads" or o.startswith("--threads=") for o in opts)) \
        else ["--threads", str(threads)]
    return [cfg["converter"]] + own + opts + ["--", table, h5]


def run_one(tree: store.Tree, cfg: Dict[str, Any], name: str, slurm_job: Optional[str] = None,
            threads: Optional[int] = None, redo_changed: bool = False) -> int:
    """Processes one run; returns 0 done, 1 failed, 3 already running elsewhere, 4 interrupted."""
    run = next((r for r in cfg["runs"] if r["name"] == name), None)
    if run is None:
        print("kvo3_batch task: %s: no run %r in this batch" % (tree.out, name), file=sys.stderr)
        return 1
    d = tree.run_dir(name)
    os.makedirs(d, exist_ok=True)
    lock = store.take_lock(tree.lock(name))
    if lock is None:
        print("kvo3_batch task: run %s is being processed by another task" % name, file=sys.stderr)
        return 3
    try:
        state, m = store.run_state(tree, name)
    except store.BatchError:
        os.close(lock)
        raise
    if state == DONE and not (redo_changed and m and store.changed_since(m, run["path"])):
        os.close(lock)
        return 0
    child: Dict[str, Any] = {"proc": None}

    def on_signal(signum: int, frame: Any) -> None:
        p = child["proc"]
        if p is not None and p.poll() is None:
            p.terminate()
        raise _Stop("stopped by signal %d" % signum)

    old = {s: signal.signal(s, on_signal) for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)}
    table_name = cfg.get("table", store.DEFAULT_TABLE)
    try:
        run_shapes = store.shapes_of_run(cfg.get("shapes", []), run["path"])
    except ValueError:
        run_shapes = []  # the run's conversion says so (run checks it before any task starts)
    manifest: Dict[str, Any] = {
        "run": name,
        "run_file": run["path"],
        "state": RUNNING,
        "start": store.now_iso(),
        "host": store.hostname(),
        "pid": os.getpid(),
        "slurm_job": slurm_job,
        "settings": {"command": cfg["command"], "words": cfg.get("words", []),
                     "table": table_name, "converter": cfg["converter"],
                     "convert_options": cfg.get("convert_options", []), "threads": threads,
                     "shapes": cfg.get("shapes", []), "shape": run_shapes,
                     "drop_table": bool(cfg.get("drop_table"))},
    }
    manifest.update(store.file_stamp(run["path"]) or {})
    t0 = time.time()
    log: Optional[IO[str]] = None

    def finish(state: str, reason: Optional[str] = None, advice: Optional[str] = None,
               **extra: Any) -> int:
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

    def start_child(argv: List[str]) -> None:
        # The run's directory is its working directory; its output goes to the log.
        child["proc"] = subprocess.Popen(argv, cwd=d, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def wait_child(marker: Optional[bytes]) -> Tuple[int, _Copier]:
        # Copies the child's output into the log until it ends; its exit status
        # and what the copier saw.
        assert log is not None
        copier = _Copier(child["proc"].stdout, log.buffer, marker)  # type: ignore[attr-defined]
        copier.start()
        status = child["proc"].wait()
        copier.join()
        child["proc"].stdout.close()
        child["proc"] = None
        return status, copier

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
        rc, host_out = wait_child(PLUGIN_WRITE_FAILURE)
        manifest["exit_status"] = rc
        if rc != 0:
            what = ("killed by signal %d" % -rc) if rc < 0 else ("exited with status %d" % rc)
            return finish(FAILED, "host %s" % what,
                          "see the log; fix the run or the command, then call again with --retry-failed")
        lost = host_out.marked or ("no space left on the disk of %s" % d if _disk_full(d) else None)
        if lost:
            _clear(d)  # incomplete outputs only take the space the manifest needs
            return finish(FAILED, "the plug-in could not write its output: %s" % lost,
                          "free space on (or repair) the disk of %s, then call again with "
                          "--retry-failed" % tree.out)
        table = os.path.join(d, table_name)
        if not os.path.isfile(table):
            return finish(FAILED, "the host wrote no table %s" % table_name,
                          "give the plug-in -hdf5 in the words (and --table NAME when it writes "
                          "another file name), then call again with --retry-failed")
        conv = converter_argv(cfg, threads, table, tree.h5(name), run["path"])
        manifest["convert_command"] = conv
        log.write("kvo3_batch: convert: %r\n" % conv)
        log.flush()
        try:
            start_child(conv)
        except OSError as e:
            return finish(FAILED, "converter %s cannot be started: %s" % (conv[0], e.strerror),
                          "build the converter or give --converter PATH; then --retry-failed")
        crc, conv_out = wait_child(None)
        manifest["convert_exit_status"] = crc
        said = ": " + conv_out.last if conv_out.last else ""
        if crc == CONVERT_USAGE:
            return finish(FAILED, "the converter refused its options (status %d): %s"
                          % (crc, conv_out.last),
                          "correct --convert-option (see kvo3_h5convert --help), then call again "
                          "with --retry-failed")
        if crc == CONVERT_DISK_FULL:
            _clear(d)
            return finish(FAILED, "no space left on the disk of %s for the conversion" % d,
                          "free space on the disk of %s, then call again with --retry-failed" % tree.out)
        if crc == CONVERT_INPUT_CHANGED:
            return finish(FAILED, "the table changed while it was converted (converter status %d)%s"
                          % (crc, said),
                          "see that nothing else writes into %s (another run with the same "
                          "-out?), then call again with --retry-failed" % d)
        if crc == CONVERT_BAD_ROW:
            return finish(FAILED, "the table could not be converted: a bad row (converter status "
                          "%d)%s" % (crc, said),
                          "see the converter's message in the log; --convert-option=--skip-bad-rows "
                          "converts the other rows; then call again with --retry-failed")
        if crc != CONVERT_DONE:
            what = ("killed by signal %d" % -crc) if crc < 0 else "converter status %d" % crc
            return finish(FAILED, "the table could not be converted (%s)%s" % (what, said),
                          "see the converter's message in the log; converter options go through "
                          "--convert-option (e.g. --skip-bad-rows); then call again with --retry-failed")
        facts = file_facts(tree.h5(name))
        _fsync_file(tree.h5(name))
        store.fsync_dir(d)
        dropped = False
        if cfg.get("drop_table"):
            # The HDF5 file is on disk: the text table is no longer needed.
            os.unlink(table)
            store.fsync_dir(d)
            dropped = True
        outputs = sorted(e for e in os.listdir(d) if e not in KEEP and e != store.MANIFEST
                         and ".tmp-" not in e)
        return finish(DONE, outputs=outputs, file=tree.h5_rel(name), table_dropped=dropped, **facts)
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
