"""Which watched run files are complete: unchanged for a settle time, or a companion file there.

Readiness knows nothing of the batch: it is given the watched sources, asked
to scan now and then, and told which files were taken. Its clock is injected,
so tests drive it without sleeping.
"""

import fnmatch
import glob
import os
import time
from typing import Callable, Dict, List, Optional, Set, Tuple

GLOB_CHARS = "*?["

Stamp = Tuple[int, int]  # (size, mtime_ns)


def is_glob(word: str) -> bool:
    return any(ch in word for ch in GLOB_CHARS)


class _Seen:
    """A file seen but not yet taken."""

    def __init__(self, stamp: Stamp, now: float) -> None:
        self.stamp = stamp
        self.since = now  # when the stamp was last seen to change
        self.growing_said = False


class Readiness:
    """Tracks the watched files from one scan to the next.

    sources: directories (their files matching `pattern`), globs, or file paths.
    A file is ready when its size and modification time were unchanged for
    `settle` seconds of `clock`, or, with `ready_suffix`, when PATH+suffix exists.
    `say(text)` gets one line per event (new, growing, ready, gone, changed,
    and each problem of a source, once until it changes).
    """

    def __init__(self, sources: List[str], pattern: str = "*", settle: float = 30.0,
                 ready_suffix: Optional[str] = None, clock: Callable[[], float] = time.monotonic,
                 say: Callable[[str], None] = print) -> None:
        self.sources = sources
        self.pattern = pattern
        self.settle = settle
        self.suffix = ready_suffix
        self.clock = clock
        self.say = say
        self.seen: Dict[str, _Seen] = {}
        self.taken: Dict[str, Stamp] = {}  # path -> the stamp it was taken with
        self.changed_said: Dict[str, Optional[Stamp]] = {}
        self.ready: Set[str] = set()  # said ready, not yet taken
        self._source_note: Dict[str, str] = {}

    # ------------------------------------------------------------ sources
    def _note(self, src: str, text: Optional[str]) -> None:
        """A source's problem, said once until it changes (None: no problem now)."""
        old = self._source_note.get(src)
        if text is None:
            if old is not None:
                del self._source_note[src]
                self.say("%s: there now" % src)
            return
        if old != text:
            self._source_note[src] = text
            self.say(text)

    def candidates(self) -> List[str]:
        """The files the sources name now (absolute paths), sorted."""
        out: Set[str] = set()
        for src in self.sources:
            if os.path.isdir(src):
                try:
                    names = os.listdir(src)
                except OSError as e:
                    self._note(src, "%s: the directory cannot be read (%s); fix its permissions, "
                               "it is tried again every scan" % (src, e.strerror))
                    continue
                self._note(src, None)
                for n in names:
                    if fnmatch.fnmatchcase(n, self.pattern):
                        out.add(os.path.abspath(os.path.join(src, n)))
            elif is_glob(src):
                hits = glob.glob(src)
                if not hits:
                    self._note(src, "%s: no file matches yet (watched)" % src)
                else:
                    self._note(src, None)
                out.update(os.path.abspath(h) for h in hits)
            elif os.path.isfile(src):
                self._note(src, None)
                out.add(os.path.abspath(src))
            else:
                # A file or a directory still to come: both are watched.
                self._note(src, "%s: does not exist (yet)" % src)
        if self.suffix:
            out = {p for p in out if not p.endswith(self.suffix)}
        return sorted(out)

    # ------------------------------------------------------------ scanning
    @staticmethod
    def stamp(path: str) -> Optional[Stamp]:
        try:
            st = os.stat(path)
        except OSError:
            return None
        if not os.path.isfile(path):
            return None
        return (st.st_size, st.st_mtime_ns)

    def mark_taken(self, path: str, stamp: Optional[Stamp]) -> None:
        """The file is the batch's now (with the stamp its run was made from, when known)."""
        path = os.path.abspath(path)
        self.seen.pop(path, None)
        self.ready.discard(path)
        st = stamp if stamp is not None else self.stamp(path)
        self.taken[path] = st if st is not None else (-1, -1)
        self.changed_said[path] = None

    def scan(self) -> List[str]:
        """Scans the sources; returns the files ready now and not yet taken (sorted)."""
        now = self.clock()
        paths = self.candidates()
        present = set(paths)
        for path in paths:
            st = self.stamp(path)
            if st is None:
                continue
            if path in self.taken:
                self._check_changed(path, st)
                continue
            s = self.seen.get(path)
            if s is None:
                self.seen[path] = _Seen(st, now)
                self.say("new: %s (%d bytes)%s" % (path, st[0], self._waiting_for()))
                continue
            if st != s.stamp:
                grew = st[0] - s.stamp[0]
                s.stamp, s.since = st, now
                if path in self.ready and not self.suffix:
                    self.ready.discard(path)
                if not s.growing_said:
                    s.growing_said = True
                    self.say("growing: %s (%d bytes, %+d since the last scan); waiting until it "
                             "stays unchanged" % (path, st[0], grew))
        for path in [p for p in self.seen if p not in present or self.stamp(p) is None]:
            del self.seen[path]
            self.ready.discard(path)
            self.say("gone: %s disappeared before it was taken; forgotten" % path)
        for path in [p for p in self.taken if p not in present]:
            if self.changed_said.get(path) != (-2, -2):
                self.changed_said[path] = (-2, -2)
                self.say("changed: %s is gone since its run was done; the run is kept" % path)
        out = []
        for path, s in sorted(self.seen.items()):
            if self._is_ready(path, s, now):
                if path not in self.ready:
                    self.ready.add(path)
                    self.say("ready: %s" % path)
                out.append(path)
        return out

    def _waiting_for(self) -> str:
        if self.suffix:
            return "; waiting for its %s file" % self.suffix
        return "; waiting until it stays unchanged for %g s" % self.settle

    def _is_ready(self, path: str, s: _Seen, now: float) -> bool:
        if self.suffix:
            return os.path.exists(path + self.suffix)
        return now - s.since >= self.settle

    def _check_changed(self, path: str, st: Stamp) -> None:
        if st == self.taken[path]:
            if self.changed_said.get(path) is not None:
                self.changed_said[path] = None
            return
        if self.changed_said.get(path) == st:
            return
        self.changed_said[path] = st
        self.say("changed: %s changed after its run was done (now %d bytes); it is not processed "
                 "again: 'kvo3_batch run --out OUT --redo-changed' redoes it" % (path, st[0]))

    def waiting(self) -> int:
        return len(self.seen)

    def growing(self) -> int:
        return sum(1 for s in self.seen.values() if s.growing_said)

    def next_due(self) -> Optional[float]:
        """Seconds of the clock until the first file waiting could be ready by the settle rule."""
        if self.suffix or not self.seen:
            return None
        now = self.clock()
        return max(0.0, min(s.since + self.settle - now for s in self.seen.values()))
