"""The output tree: batch settings, per-run manifests, locks, atomic writes."""

import errno
import fcntl
import fnmatch
import json
import os
import re
import secrets
import socket
import time
from typing import Any, BinaryIO, Callable, Dict, List, Optional, Tuple

BATCH_FILE = "batch.json"
MANIFEST = "manifest.json"
LOG = "log.txt"
LOCK = ".lock"
BATCH_LOCK = ".batch.lock"
# The table the plug-in writes when not told another name (its -out default).
DEFAULT_TABLE = "user_out.txt"

# Final states a manifest can hold; "running" is written when a task starts.
DONE, FAILED, RUNNING, INTERRUPTED = "done", "failed", "running", "interrupted"
STATES = (DONE, FAILED, RUNNING, INTERRUPTED)

# The settings that make a run's results: a call on an existing batch that
# gives other values is refused unless it says --change-settings.
SETTINGS = ("command", "words", "table", "convert_options", "shapes")

_DIMS = re.compile(r"^([1-9][0-9]{0,9})x([1-9][0-9]{0,9})$")


def parse_shape(value: str) -> Tuple[Optional[str], str, int, int]:
    """A --shape value, GLOB=CHANNEL=HxW or CHANNEL=HxW: (glob or None, channel, h, w).

    HxW follows the last '='; with two or more '=' the glob is what precedes the first.
    Raises ValueError naming what is wrong."""
    head, eq, dims = value.rpartition("=")
    m = _DIMS.match(dims)
    if not eq or not head or m is None:
        raise ValueError("%r is not [GLOB=]CHANNEL=HEIGHTxWIDTH (e.g. 'raw/roi2_*=CAM=8x8')" % value)
    h, w = int(m.group(1)), int(m.group(2))
    if h * w > 0xFFFFFFFF:
        raise ValueError("%r: a frame of %d x %d pixels is more than the converter takes" % (value, h, w))
    glob_, eq2, channel = head.partition("=")
    if not eq2:
        return None, head, h, w
    if not glob_ or not channel:
        raise ValueError("%r: give GLOB=CHANNEL=HEIGHTxWIDTH with a glob and a channel" % value)
    return glob_, channel, h, w


def path_matches(pattern: str, path: str) -> bool:
    """Whether the run-file PATH matches the glob: the whole path, or any of its trailing
    parts ('raw/roi2_a.run', 'roi2_a.run'), so a glob relative to where the batch was
    started, or on the file name alone, matches the absolute path batch.json keeps."""
    parts = path.split("/")
    return any(fnmatch.fnmatchcase("/".join(parts[k:]), pattern) for k in range(len(parts)))


def shapes_of_run(shapes: List[str], path: str) -> List[str]:
    """The converter's CHANNEL=HxW values for the run at PATH, in the order given.

    Raises ValueError when two values give one channel other shapes."""
    out: Dict[str, Tuple[str, str]] = {}
    for value in shapes:
        g, channel, h, w = parse_shape(value)
        if g is not None and not path_matches(g, path):
            continue
        dims = "%dx%d" % (h, w)
        if channel in out and out[channel][0] != dims:
            raise ValueError("--shape %r and %r both match run file %s and give channel %s "
                             "other shapes; make the globs match one of them"
                             % (out[channel][1], value, path, channel))
        out.setdefault(channel, (dims, value))
    return ["%s=%s" % (c, d) for c, (d, _) in out.items()]


class BatchError(Exception):
    """A wrong use of the tool (exit status 2), reported without a trace."""


class BatchFailure(BatchError):
    """A failure of the files or the system around the batch (exit status 1): a
    damaged or missing file, a directory that cannot be written, Slurm refusing."""


class DamagedFile(BatchFailure):
    """A batch.json or manifest.json that does not read or has the wrong shape."""

    def __init__(self, path: str, what: str, advice: str) -> None:
        super().__init__("%s: %s; %s" % (path, what, advice))
        self.path = path


def now_iso() -> str:
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


def _umask() -> int:
    m = os.umask(0)
    os.umask(m)
    return m


def fsync_dir(d: str) -> None:
    """Syncs a directory, so that a rename or unlink in it is on disk."""
    dfd = os.open(d, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(dfd)
    except OSError as e:
        if e.errno != errno.EINVAL:  # a file system that cannot sync directories
            raise
    finally:
        os.close(dfd)


def write_atomic_with(path: str, write: Callable[[BinaryIO], object], mode: int = 0o666) -> None:
    """Has WRITE fill a private temporary file beside path, syncs it, renames it over path
    and syncs the directory.

    The temporary file is created exclusively and not through a symlink
    (O_EXCL|O_NOFOLLOW) and written through that descriptor only, so no other
    user who may write in the directory can redirect it.
    """
    d = os.path.dirname(path) or "."
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
    while True:
        tmp = os.path.join(d, "%s.tmp-%s" % (os.path.basename(path), secrets.token_hex(8)))
        try:
            fd = os.open(tmp, flags, mode)
            break
        except FileExistsError:
            continue
    try:
        with os.fdopen(fd, "wb") as f:
            write(f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    fsync_dir(d)


def write_atomic(path: str, text: str, mode: int = 0o666) -> None:
    """Writes text (UTF-8) to path as write_atomic_with does."""
    write_atomic_with(path, lambda f: f.write(text.encode("utf-8")), mode)


def write_json(path: str, obj: Any) -> None:
    write_atomic(path, json.dumps(obj, indent=1, sort_keys=True) + "\n")


def read_json(path: str, advice: str = "repair it or move it away") -> Any:
    """The file's JSON value; None when the file does not exist.

    A file that exists but cannot be read or is not JSON raises DamagedFile:
    it is never taken for a missing one.
    """
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except FileNotFoundError:
        return None
    except (OSError, UnicodeDecodeError) as e:
        raise DamagedFile(path, "cannot be read (%s)" % (getattr(e, "strerror", None) or e), advice)
    try:
        return json.loads(text)
    except ValueError as e:
        raise DamagedFile(path, "is damaged (not JSON: %s)" % e, advice)


def _strings(v: Any) -> bool:
    return isinstance(v, list) and all(isinstance(x, str) for x in v)


def check_batch(path: str, cfg: Any) -> Dict[str, Any]:
    """batch.json's value when it has the shape the tool writes; DamagedFile otherwise."""
    advice = ("restore it from a backup, or move the output directory away and start the batch "
              "again; kvo3_batch does not start a new batch over it")

    def bad(what: str) -> DamagedFile:
        return DamagedFile(path, "has the wrong shape (%s)" % what, advice)

    if not isinstance(cfg, dict):
        raise bad("not an object but %s" % type(cfg).__name__)
    runs = cfg.get("runs")
    if not isinstance(runs, list):
        raise bad("no list 'runs'")
    seen = set()
    for r in runs:
        if not (isinstance(r, dict) and isinstance(r.get("name"), str)
                and isinstance(r.get("path"), str) and r["name"]):
            raise bad("a run without a name and a path")
        if r["name"] in seen or "/" in r["name"] or r["name"] in (".", ".."):
            raise bad("run name %r twice or not a name" % r["name"])
        seen.add(r["name"])
    for k in ("command", "words", "convert_options", "shapes"):
        if k in cfg and not _strings(cfg[k]):
            raise bad("'%s' is not a list of words" % k)
    for value in cfg.get("shapes", []):
        try:
            parse_shape(value)
        except ValueError as e:
            raise bad("'shapes': %s" % e)
    for k in ("table", "converter", "backend"):
        if k in cfg and not isinstance(cfg[k], str):
            raise bad("'%s' is not a string" % k)
    jobs = cfg.get("slurm_jobs", [])
    if not isinstance(jobs, list) or not all(
            isinstance(j, dict) and isinstance(j.get("job"), str) and _strings(j.get("runs"))
            for j in jobs):
        raise bad("'slurm_jobs' is not a list of jobs with their runs")
    if not isinstance(cfg.get("slurm", {}), dict):
        raise bad("'slurm' is not an object")
    return cfg


def read_manifest(path: str) -> Optional[Dict[str, Any]]:
    """A run's manifest; None when it has none; DamagedFile when it does not read."""
    advice = ("move it away (the run is then processed again on the next 'kvo3_batch run') "
              "or restore it")
    m = read_json(path, advice)
    if m is None:
        return None
    if not isinstance(m, dict):
        raise DamagedFile(path, "has the wrong shape (not an object but %s)" % type(m).__name__,
                          advice)
    if m.get("state") not in STATES:
        raise DamagedFile(path, "has the wrong shape (state %r)" % (m.get("state"),), advice)
    return m


_bad_name = re.compile(r"[\x00-\x1f\x7f/]")


def run_name(path: str) -> str:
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

    def __init__(self, out: str) -> None:
        self.out = os.path.abspath(out)

    @property
    def batch_file(self) -> str:
        return os.path.join(self.out, BATCH_FILE)

    @property
    def batch_lock(self) -> str:
        return os.path.join(self.out, BATCH_LOCK)

    @property
    def runs_dir(self) -> str:
        return os.path.join(self.out, "runs")

    @property
    def slurm_dir(self) -> str:
        return os.path.join(self.out, "slurm")

    @property
    def joined(self) -> str:
        return os.path.join(self.out, "beamtime.h5")

    def run_dir(self, name: str) -> str:
        return os.path.join(self.runs_dir, name)

    def manifest(self, name: str) -> str:
        return os.path.join(self.run_dir(name), MANIFEST)

    def log(self, name: str) -> str:
        return os.path.join(self.run_dir(name), LOG)

    def lock(self, name: str) -> str:
        return os.path.join(self.run_dir(name), LOCK)

    def h5(self, name: str) -> str:
        return os.path.join(self.run_dir(name), name + ".h5")

    def h5_rel(self, name: str) -> str:
        return "runs/%s/%s.h5" % (name, name)

    def read(self) -> Optional[Dict[str, Any]]:
        """batch.json's settings, None when there is none; DamagedFile when it does not read."""
        cfg = read_json(self.batch_file, "restore it from a backup, or move the output directory "
                        "away and start the batch again; kvo3_batch does not start a new batch "
                        "over it")
        return None if cfg is None else check_batch(self.batch_file, cfg)

    def load(self) -> Dict[str, Any]:
        cfg = self.read()
        if cfg is None:
            raise BatchFailure("%s: no batch here (no %s); start one with 'kvo3_batch run --out %s ...'"
                             % (self.out, BATCH_FILE, self.out))
        return cfg

    def save(self, cfg: Dict[str, Any]) -> None:
        write_json(self.batch_file, cfg)


def lock_free(path: str) -> bool:
    """True when no process holds the lock file (so a 'running' manifest is stale)."""
    try:
        fd = os.open(path, os.O_RDWR | os.O_CLOEXEC)
    except FileNotFoundError:
        return True
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return False
    finally:
        os.close(fd)
    return True


def take_lock(path: str) -> Optional[int]:
    """Takes the lock file exclusively; returns its descriptor or None when held."""
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(fd)
        return None
    return fd


def run_state(tree: Tree, name: str) -> Tuple[str, Optional[Dict[str, Any]]]:
    """(state, manifest) of a run as the tree shows it now.

    'done' only when the manifest says so and the run's HDF5 file is there;
    a 'running' manifest whose lock nobody holds was cut off: 'interrupted'.
    A manifest that does not read raises DamagedFile.
    """
    m = read_manifest(tree.manifest(name))
    if m is None:
        return "todo", None
    st = m.get("state")
    if st == DONE:
        if os.path.isfile(tree.h5(name)):
            return DONE, m
        return INTERRUPTED, dict(m, reason="its HDF5 file %s is missing" % tree.h5(name))
    if st == RUNNING:
        if lock_free(tree.lock(name)):
            return INTERRUPTED, dict(m, reason="cut off while running (killed task or lost node)")
        return RUNNING, m
    if st in (FAILED, INTERRUPTED):
        return st, m
    return "todo", m


def file_stamp(path: str) -> Optional[Dict[str, Any]]:
    """The run file's size and modification time as a manifest records them; None when missing."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    return {"run_size": st.st_size, "run_mtime_ns": st.st_mtime_ns,
            "run_mtime": time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(st.st_mtime))
            + ".%09dZ" % (st.st_mtime_ns % 1000000000)}


def changed_since(m: Dict[str, Any], path: str) -> Optional[str]:
    """Why the run file is not the one a done run was made from; None when it is the same."""
    if "run_size" not in m or "run_mtime_ns" not in m:
        return None  # a manifest of an older tool, which did not record them
    now = file_stamp(path)
    if now is None:
        return "its run file %s is gone" % path
    what = []
    if now["run_size"] != m["run_size"]:
        what.append("size %s -> %d bytes" % (m["run_size"], now["run_size"]))
    if now["run_mtime_ns"] != m["run_mtime_ns"]:
        what.append("modified %s -> %s" % (m.get("run_mtime", "?"), now["run_mtime"]))
    return ("its run file changed since it was done (%s)" % ", ".join(what)) if what else None


def tail(path: str, lines: int = 5) -> List[str]:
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


def hostname() -> str:
    return socket.gethostname()


def cpu_count() -> int:
    """The processors this process may run on (its CPU affinity), not the machine's count."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return os.cpu_count() or 1
