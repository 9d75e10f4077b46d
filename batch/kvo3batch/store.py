"""The output tree: batch settings, per-run manifests, locks, atomic writes."""

import fcntl
import json
import os
import re
import socket
import tempfile
import time

BATCH_FILE = "batch.json"
MANIFEST = "manifest.json"
LOG = "log.txt"
LOCK = ".lock"

# Final states a manifest can hold; "running" is written when a task starts.
DONE, FAILED, RUNNING, INTERRUPTED = "done", "failed", "running", "interrupted"


class BatchError(Exception):
    """A problem with the input or the output tree, reported without a trace."""


def now_iso():
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


def _umask():
    m = os.umask(0)
    os.umask(m)
    return m


def mkstemp_public(prefix, d):
    """mkstemp with the permissions of a file made by open() (not 0600)."""
    fd, tmp = tempfile.mkstemp(prefix=prefix, dir=d)
    os.fchmod(fd, 0o666 & ~_umask())
    return fd, tmp


def write_atomic(path, text):
    """Writes text under a temporary name beside path, syncs, renames."""
    d = os.path.dirname(path) or "."
    fd, tmp = mkstemp_public(os.path.basename(path) + ".tmp-", d)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    try:
        dfd = os.open(d, os.O_RDONLY)
        try:
            os.fsync(dfd)
        finally:
            os.close(dfd)
    except OSError:
        pass


def write_json(path, obj):
    write_atomic(path, json.dumps(obj, indent=1, sort_keys=True) + "\n")


def read_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return None
    except (OSError, ValueError):
        # A torn or unreadable manifest counts as none: the run is not done.
        return None


_bad_name = re.compile(r"[\x00-\x1f\x7f/]")


def run_name(path):
    """The run's name: its file name without the last extension."""
    base = os.path.basename(path.rstrip("/"))
    stem, ext = os.path.splitext(base)
    name = stem if stem else base
    name = _bad_name.sub("_", name)
    if name in ("", ".", "..") or name.startswith("."):
        name = "_" + name
    return name


class Tree:
    """Paths of one output directory."""

    def __init__(self, out):
        self.out = os.path.abspath(out)

    @property
    def batch_file(self):
        return os.path.join(self.out, BATCH_FILE)

    @property
    def runs_dir(self):
        return os.path.join(self.out, "runs")

    @property
    def slurm_dir(self):
        return os.path.join(self.out, "slurm")

    @property
    def joined(self):
        return os.path.join(self.out, "beamtime.h5")

    def run_dir(self, name):
        return os.path.join(self.runs_dir, name)

    def manifest(self, name):
        return os.path.join(self.run_dir(name), MANIFEST)

    def log(self, name):
        return os.path.join(self.run_dir(name), LOG)

    def h5(self, name):
        return os.path.join(self.run_dir(name), name + ".h5")

    def h5_rel(self, name):
        return "runs/%s/%s.h5" % (name, name)

    def load(self):
        cfg = read_json(self.batch_file)
        if cfg is None:
            raise BatchError("%s: no batch here (no %s); start one with 'kvo3_batch run --out %s ...'"
                             % (self.out, BATCH_FILE, self.out))
        return cfg

    def save(self, cfg):
        write_json(self.batch_file, cfg)


def lock_free(path):
    """True when no process holds the lock file (so a 'running' manifest is stale)."""
    try:
        fd = os.open(path, os.O_RDWR)
    except FileNotFoundError:
        return True
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return False
    finally:
        os.close(fd)
    return True


def take_lock(path):
    """Takes the lock file exclusively; returns its descriptor or None when held."""
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(fd)
        return None
    return fd


def run_state(tree, name):
    """(state, manifest) of a run as the tree shows it now.

    'done' only when the manifest says so and the run's HDF5 file is there;
    a 'running' manifest whose lock nobody holds was cut off: 'interrupted'.
    """
    m = read_json(tree.manifest(name))
    if m is None:
        return "todo", None
    st = m.get("state")
    if st == DONE:
        if os.path.isfile(tree.h5(name)):
            return DONE, m
        return INTERRUPTED, dict(m, reason="its HDF5 file %s is missing" % tree.h5(name))
    if st == RUNNING:
        if lock_free(os.path.join(tree.run_dir(name), LOCK)):
            return INTERRUPTED, dict(m, reason="cut off while running (killed task or lost node)")
        return RUNNING, m
    if st in (FAILED, INTERRUPTED):
        return st, m
    return "todo", m


def tail(path, lines=5):
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            size = f.tell()
            f.seek(max(0, size - 16384))
            data = f.read()
    except OSError:
        return []
    text = data.decode("utf-8", "replace").splitlines()
    return text[-lines:]


def hostname():
    return socket.gethostname()
