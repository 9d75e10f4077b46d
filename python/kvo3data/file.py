"""Opening a converted run file or a joined beamtime file."""

from __future__ import annotations

import builtins
import difflib
import html
import os
from typing import (IO, TYPE_CHECKING, Any, Dict, Iterator, List, Optional, Sequence, Set, Tuple,
                    Union)

import h5py
import numpy as np
import pandas as pd

from . import _h5
from . import layout as run_layout
from ._h5 import Rows, attr_int, attr_text, attr_texts, damaged_global_heap, guard_class, limits
from .channels import Channel, make_channel
from .errors import (DamagedFile, EventRangeError, Kvo3Error, NotOurFile,
                     SelectionTypeError, TooLarge, UnknownChannel)

if TYPE_CHECKING:
    import xarray

RUN_LAYOUT = run_layout.RUN_LAYOUT
BEAMTIME_LAYOUT = run_layout.VIEW_LAYOUT

PathOrFile = Union[str, "os.PathLike[str]", IO[bytes]]
#: An event selection: an event number, an inclusive slice of event numbers, or a list.
Events = Union[int, slice, Sequence[int], np.ndarray, None]
#: A row selection: a row position, a slice of positions, or a list.
RowSel = Union[int, slice, Sequence[int], np.ndarray, None]

U64_MAX = (1 << 64) - 1


def open(path: PathOrFile) -> "File":  # noqa: A001 - the package's entry point
    """Open a converted file (kvo3_h5convert) or a joined beamtime file.

    Parameters:
        path: a file name, or a binary file object open for reading.

    Raises ``Kvo3Error`` (``NotOurFile``, ``DamagedFile``, ...) naming the file when it
    cannot be read.
    """
    return File(path)


def _open_h5(path: PathOrFile) -> Tuple[str, h5py.File]:
    if isinstance(path, (str, os.PathLike)):
        name = os.fsdecode(path)
    else:
        name = str(getattr(path, "name", "<file object>"))
    if isinstance(path, (str, os.PathLike)):
        if not os.path.exists(path):
            raise Kvo3Error("%s: no such file" % name)
        if os.path.isdir(path):
            raise Kvo3Error("%s: a directory, not an HDF5 file" % name)
        try:
            with builtins.open(path, "rb") as probe:
                head = probe.read(8)
        except OSError as e:
            raise Kvo3Error("%s: cannot be read: %s" % (name, e.strerror or e)) from None
        if not h5py.is_hdf5(path):
            if head == b"\x89HDF\r\n\x1a\n":
                raise DamagedFile("%s: an HDF5 file that cannot be opened: truncated or damaged"
                                  % name)
            raise NotOurFile("%s: not an HDF5 file (convert a table with kvo3_h5convert first)"
                             % name)
        try:
            heap = damaged_global_heap(os.fspath(path))
        except OSError as e:
            raise Kvo3Error("%s: cannot be read: %s" % (name, e.strerror or e)) from None
        if heap is not None:
            raise DamagedFile("%s: damaged: the heap of its strings at byte %d does not add up; "
                              "the file cannot be read" % (name, heap))
    try:
        return name, h5py.File(path, "r")
    except Exception as e:  # h5py raises OSError, ValueError, ... for damaged files
        raise DamagedFile("%s: an HDF5 file that cannot be opened (truncated or damaged?): %s"
                          % (name, e)) from None


@guard_class
class File:
    """A converted run file or a joined beamtime file, read lazily.

    ``f.channels`` lists the channels; ``f["BPM.X:2"]`` gives one. Data are read
    only when asked for, and only the rows selected (see ``File.select``). Every
    failure of the file raises ``Kvo3Error`` naming it.

    Parameters:
        path: a file name, or a binary file object open for reading.
    """

    filename: str
    h5: h5py.File
    layout: str
    is_beamtime: bool
    layout_version: int
    converter_options: Optional[str]
    source: Optional[str]
    status_columns: bool
    n: int

    def __init__(self, path: PathOrFile) -> None:
        self._is_closed = False
        self.filename, self.h5 = _open_h5(path)
        self._path = os.path.abspath(path) if isinstance(path, (str, os.PathLike)) else None
        try:
            self._setup()
        except Kvo3Error:
            self.h5.close()
            raise
        except Exception as e:
            self.h5.close()
            raise DamagedFile("%s: cannot read the file's structure (%s: %s); it is damaged "
                              "or not written by kvo3_h5convert" % (self.filename,
                                                                    type(e).__name__, e)) \
                from None

    # guard hooks
    def _filename(self) -> str:
        return self.filename

    def _where(self) -> str:
        return "/"

    def _closed(self) -> bool:
        return self._is_closed

    # ------------------------------------------------------------------ set-up
    def _setup(self) -> None:
        h5 = self.h5
        layout = attr_text(h5, run_layout.LAYOUT)
        self.layout = layout or RUN_LAYOUT
        if layout not in (None, RUN_LAYOUT, BEAMTIME_LAYOUT):
            raise NotOurFile("%s: an HDF5 file of layout '%s', not a converted run file nor a "
                             "joined beamtime file" % (self.filename, layout))
        ev = _h5.member(self, h5, run_layout.EVENTS)
        ch = _h5.member(self, h5, run_layout.CHANNELS)
        if not isinstance(ev, h5py.Group) or not isinstance(ch, h5py.Group) \
                or ev.get(run_layout.NUMBER, getlink=True) is None:
            raise NotOurFile("%s: an HDF5 file, but not one written by kvo3_h5convert or the "
                             "batch tool (it has no /events/number and /channels)" % self.filename)
        self.is_beamtime = self.layout == BEAMTIME_LAYOUT
        self.layout_version = attr_int(h5, run_layout.LAYOUT_VERSION, 1) or 1
        self.converter_options = attr_text(h5, run_layout.CONVERTER_OPTIONS)
        self.source = attr_text(h5, run_layout.SOURCE)
        self._run_files: Optional[Set[str]] = None
        self._ev_checked: Dict[Tuple[str, str], Any] = {}
        self._num_ds: Any = None
        num = self._numbers_ds()
        self.n = int(num.shape[0])
        self.status_columns = bool(attr_int(h5, run_layout.STATUS_COLUMNS, 0))
        need = [run_layout.TIME_SEC, run_layout.TIME_USEC, run_layout.TIME_ISO]
        if self.status_columns and not self.is_beamtime:
            need.append(run_layout.EVENT_STATUS)
        for key in need:
            if ev.get(key, getlink=True) is None:
                raise DamagedFile("%s: dataset /events/%s is missing; the file is damaged or "
                                  "not written by kvo3_h5convert" % (self.filename, key))
        self._numbers: Optional[np.ndarray] = None
        self._index: Optional[List[Tuple[str, h5py.Group]]] = None
        self._made: Dict[int, Channel] = {}
        self._by_name: Dict[str, int] = {}
        self._runs: Optional[pd.DataFrame] = None
        self._shapes: Dict[str, Dict[str, np.ndarray]] = {}

    def run_shapes(self, key: str) -> Dict[str, np.ndarray]:
        """Per channel (full name) each run's shape from /runs/KEY (``frame_shape``:
        (height, width); ``spectrum_shape``: (members, values)) as int64 [runs, 2]; 0 where
        the view does not know it. Empty for a run file or a view without the dataset."""
        if key not in self._shapes:
            out: Dict[str, np.ndarray] = {}
            g = self.h5.get(run_layout.RUNS) if self.is_beamtime else None
            if isinstance(g, h5py.Group) and g.get(key, getlink=True) is not None:
                ds = _h5.dataset(self, g, key, ndim=(3,), kinds="iu")
                names = attr_texts(ds, run_layout.NAMES) or []
                a = _h5.read_all(ds, self.filename).astype(np.int64)
                if a.shape[0] != len(self.runs) or a.shape[1] != len(names) or a.shape[2] != 2:
                    raise DamagedFile("%s: /runs/%s has shape %s for %d runs and %d channels"
                                      % (self.filename, key, a.shape, len(self.runs),
                                         len(names)))
                for c, name in enumerate(names):
                    out[name] = a[:, c, :]
            self._shapes[key] = out
        return self._shapes[key]

    def _ev(self, key: str, kinds: str = "iu") -> Any:
        """Dataset KEY of /events, checked (once; None when absent)."""
        ck = (key, kinds)
        if ck not in self._ev_checked:
            g = self.h5[run_layout.EVENTS]
            self._ev_checked[ck] = None if g.get(key, getlink=True) is None else \
                _h5.dataset(self, g, key, ndim=(1,), kinds=kinds, rows=self.n)
        return self._ev_checked[ck]

    def run_files(self) -> Set[str]:
        """The run files a beamtime file names in /runs/file (normalised relative paths)."""
        if self._run_files is None:
            out: Set[str] = set()
            if self.is_beamtime and run_layout.RUNS in self.h5:
                g = _h5.member(self, self.h5, run_layout.RUNS)
                if isinstance(g, h5py.Group) and g.get(run_layout.RUN_H5, getlink=True) is not None:
                    ds = _h5.dataset(self, g, run_layout.RUN_H5, ndim=(1,), kinds="SO")
                    for v in _h5.read_all(ds, self.filename):
                        t = _h5._text(v)
                        if t:
                            out.add(os.path.normpath(t))
            self._run_files = out
        return self._run_files

    def _groups(self) -> List[h5py.Group]:
        ch = self.h5[run_layout.CHANNELS]
        out = []
        for k in ch.keys():
            g = _h5.member(self, ch, k)
            if isinstance(g, h5py.Group):
                out.append(g)
            else:
                raise DamagedFile("%s: /channels/%s is a dataset, not a channel group"
                                  % (self.filename, k))
        return out

    def close(self) -> None:
        """Close the file; later reads raise ``FileClosed``."""
        self._is_closed = True
        self.h5.close()

    def __enter__(self) -> "File":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __len__(self) -> int:
        return self.n

    def __repr__(self) -> str:
        what = "beamtime file" if self.is_beamtime else "run file"
        if self._is_closed:
            return "<kvo3data %s %s (closed)>" % (what, self.filename)
        try:
            nch = "%d channels" % len(self._channel_list())
        except Exception:  # a repr never raises
            nch = "channels unreadable"
        return "<kvo3data %s %s: %d events, %s>" % (what, self.filename, self.n, nch)

    def _repr_html_(self) -> str:
        what = "beamtime file" if self.is_beamtime else "run file"
        e = html.escape
        head = "<b>kvo3data %s</b> <code>%s</code>" % (what, e(self.filename))
        if self._is_closed:
            return head + " (closed)"
        chans = self._channel_list()
        rows = "".join("<tr><td>%s</td><td>%s</td><td>%s</td></tr>"
                       % (e(c.name), e(c.kind), e(c.layout)) for c in chans[:50])
        more = ("<p>... %d more channels</p>" % (len(chans) - 50)) if len(chans) > 50 else ""
        return ("%s: %d events, %d channels<table><tr><th>channel</th><th>kind</th>"
                "<th>layout</th></tr>%s</table>%s" % (head, self.n, len(chans), rows, more))

    # ---------------------------------------------------------------- channels
    def _channel_index(self) -> List[Tuple[str, h5py.Group]]:
        """(name, group) of every channel, in table order: read from the groups' attributes
        alone; a channel's datasets are checked when it is first asked for."""
        if self._index is None:
            index = []
            for g in self._groups():
                base = str(g.name).rsplit("/", 1)[-1]
                index.append((attr_text(g, run_layout.NAME, base) or base, g))
            self._by_name = {}
            for k, (name, _) in enumerate(index):
                self._by_name.setdefault(name, k)
            self._index = index
        return self._index

    def _channel_at(self, k: int) -> Channel:
        """Channel K of the table, made (and its datasets checked) on first use."""
        c = self._made.get(k)
        if c is None:
            c = make_channel(self, self._channel_index()[k][1])
            self._made[k] = c
        return c

    def _channel_list(self) -> List[Channel]:
        return [self._channel_at(k) for k in range(len(self._channel_index()))]

    @property
    def channel_names(self) -> List[str]:
        """The channels' full names, in table order."""
        return [name for name, _ in self._channel_index()]

    @property
    def channels(self) -> pd.DataFrame:
        """One row per channel, in table order: name, kind, layout, dtype, shape, group."""
        rows = [{"name": c.name, "kind": c.kind, "layout": c.layout,
                 "dtype": str(c.dtype) if c.dtype is not None else "",
                 "shape": c.shape, "group": c.group_name} for c in self._channel_list()]
        df = pd.DataFrame(rows, columns=["name", "kind", "layout", "dtype", "shape", "group"])
        return df.set_index("name")

    def __iter__(self) -> Iterator[Channel]:
        return iter(self._channel_list())

    def __contains__(self, name: object) -> bool:
        self._channel_index()
        return name in self._by_name

    def __getitem__(self, name: str) -> Channel:
        index = self._channel_index()
        if isinstance(name, str) and name in self._by_name:
            return self._channel_at(self._by_name[name])
        for k, (_, g) in enumerate(index):  # a group name works too
            if str(g.name).rsplit("/", 1)[-1] == name:
                return self._channel_at(k)
        close = difflib.get_close_matches(str(name), list(self._by_name), n=3)
        hint = (" (did you mean %s?)" % ", ".join("'%s'" % c for c in close)) if close else ""
        raise UnknownChannel("%s: no channel '%s'%s; kvo3-info lists the channels"
                             % (self.filename, name, hint))

    # ------------------------------------------------------------------ events
    def _numbers_ds(self) -> Any:
        if self._num_ds is None:
            self._num_ds = _h5.dataset(self, self.h5[run_layout.EVENTS], run_layout.NUMBER,
                                       ndim=(1,), kinds="iu")
        return self._num_ds

    def _cached_numbers(self) -> Optional[np.ndarray]:
        """All event numbers when they fit limits.cache_bytes (read once), else None."""
        if self._numbers is None and self.n * 8 <= limits.cache_bytes:
            self._numbers = _h5.read_all(self._numbers_ds(), self.filename).astype(np.uint64)
        return self._numbers

    def numbers(self, rows: Optional[Rows] = None) -> np.ndarray:
        """Event numbers of ROWS (all rows when None), as uint64, in ROWS' order.

        Parameters:
            rows: a ``Rows`` selection (``File.select``), or None for every row.
        """
        rows = Rows(0, self.n) if rows is None else rows
        cached = self._cached_numbers()
        if cached is not None:
            return cached[rows.positions()] if rows.index is not None \
                else cached[rows.start:rows.stop]
        return _h5.read(self._numbers_ds(), rows, self.filename).astype(np.uint64)

    def _number_blocks(self, base: Rows) -> Iterator[Tuple[np.ndarray, np.ndarray]]:
        """(positions, event numbers) of BASE in blocks of bounded size."""
        cached = self._cached_numbers()
        if cached is not None:
            pos = base.positions()
            yield pos, cached[pos]
            return
        ds = self._numbers_ds()
        step = _h5.block_rows(ds)
        if base.index is None:
            for a, b in _h5.blocks(base.stop - base.start, step):
                a, b = a + base.start, b + base.start
                yield (np.arange(a, b, dtype=np.int64),
                       _h5.read_range(ds, a, b, self.filename).astype(np.uint64))
        else:
            idx = base.index
            for a, b in _h5.blocks(idx.size, step):
                p = idx[a:b]
                yield p, _h5.read(ds, Rows(index=p), self.filename).astype(np.uint64)

    def event_span(self, rows: Optional[Rows] = None) -> Tuple[Optional[int], Optional[int]]:
        """(smallest, largest) event number of ROWS (all rows when None), read in blocks;
        (None, None) without rows.

        Parameters:
            rows: a ``Rows`` selection, or None for every row.
        """
        lo: Optional[int] = None
        hi: Optional[int] = None
        for _, num in self._number_blocks(Rows(0, self.n) if rows is None else rows):
            if num.size:
                a, b = int(num.min()), int(num.max())
                lo = a if lo is None else min(lo, a)
                hi = b if hi is None else max(hi, b)
        return lo, hi

    @property
    def runs(self) -> pd.DataFrame:
        """The runs: name, file, first_event, last_event, events, row_start, status."""
        if self._runs is None:
            if self.is_beamtime:
                g = _h5.member(self, self.h5, run_layout.RUNS)
                if not isinstance(g, h5py.Group):
                    raise DamagedFile("%s: a beamtime file without the group /runs"
                                      % self.filename)
                cols: Dict[str, Any] = {}
                for key in run_layout.RUNS_TABLE:
                    if g.get(key, getlink=True) is None:
                        continue
                    text = key in run_layout.RUNS_TEXTS
                    ds = _h5.dataset(self, g, key, ndim=(1,), kinds="SO" if text else "iu")
                    v = _h5.read_all(ds, self.filename)
                    cols[key] = [_h5._text(x) for x in v] if text else v.astype(np.int64)
                lengths = {len(v) for v in cols.values()}
                if len(lengths) > 1:
                    raise DamagedFile("%s: the datasets of /runs differ in length (%s)"
                                      % (self.filename, ", ".join(
                                          "%s %d" % (k, len(v)) for k, v in cols.items())))
                for key in (run_layout.RUN_NAME, run_layout.RUN_EVENTS, run_layout.ROW_START):
                    if key not in cols:
                        raise DamagedFile("%s: /runs/%s is missing" % (self.filename, key))
                ev, start = cols[run_layout.RUN_EVENTS], cols[run_layout.ROW_START]
                if np.any(ev < 0) or np.any(start < 0) or np.any(start + ev > self.n):
                    raise DamagedFile("%s: /runs/row_start and /runs/events point outside the "
                                      "file's %d rows" % (self.filename, self.n))
                self._runs = pd.DataFrame(cols)
            else:
                name = os.path.splitext(os.path.basename(self.source or self.filename))[0]
                ds = self._numbers_ds()
                first = int(_h5.read_range(ds, 0, 1, self.filename)[0]) if self.n else 0
                last = int(_h5.read_range(ds, self.n - 1, self.n, self.filename)[0]) \
                    if self.n else 0
                self._runs = pd.DataFrame({
                    run_layout.RUN_NAME: [name], run_layout.RUN_H5: [os.path.basename(self.filename)],
                    run_layout.FIRST_EVENT: [first], run_layout.LAST_EVENT: [last],
                    run_layout.RUN_EVENTS: [self.n], run_layout.ROW_START: [0],
                    run_layout.RUN_STATUS: ["done"]})
        return self._runs

    def run_of_rows(self, rows: Rows) -> Optional[np.ndarray]:
        """Run index of each row of ROWS (beamtime files), or None for a run file.

        Parameters:
            rows: a ``Rows`` selection.
        """
        if not self.is_beamtime:
            return None
        ds = self._ev(run_layout.EVENT_RUN)
        if ds is not None:
            run = _h5.read(ds, rows, self.filename).astype(np.int64)
            if run.size and (run.min() < 0 or run.max() >= len(self.runs)):
                raise DamagedFile("%s: /events/run holds run %d, /runs has %d runs"
                                  % (self.filename, int(run.max()), len(self.runs)))
            return run
        starts = self.runs[run_layout.ROW_START].to_numpy(np.int64)
        return np.searchsorted(starts, rows.positions(), side="right") - 1

    def index(self, rows: Rows) -> pd.Index:
        """The pandas index of ROWS: event number, and run name for a beamtime file.

        Parameters:
            rows: a ``Rows`` selection.
        """
        num = pd.Index(self.numbers(rows), name="event")
        if not self.is_beamtime:
            return num
        names = self.runs[run_layout.RUN_NAME].to_numpy(dtype=object)
        runidx = self.run_of_rows(rows)
        run = names[runidx] if len(names) else runidx
        return pd.MultiIndex.from_arrays([run, num], names=["run", "event"])

    def events(self, **sel: Any) -> pd.DataFrame:
        """Per event: time (UTC), time_sec, time_usec, time_iso, status when present.

        Parameters:
            **sel: a selection, as ``File.select`` takes (events=, rows=, run=, time=).
        """
        return self._events(self.select(**sel))

    def _events(self, rows: Rows) -> pd.DataFrame:
        cols: dict = {}
        sec_ds, usec_ds = self._ev(run_layout.TIME_SEC), self._ev(run_layout.TIME_USEC)
        sec = _h5.read(sec_ds, rows, self.filename).astype(np.int64) \
            if sec_ds is not None else None
        usec = _h5.read(usec_ds, rows, self.filename).astype(np.int64) \
            if usec_ds is not None else None
        if sec is not None:
            us = sec * 1000000 + (usec if usec is not None else 0)
            cols["time"] = pd.to_datetime(us, unit="us", utc=True)
            cols["time_sec"] = sec.astype(np.uint32)
        if usec is not None:
            cols["time_usec"] = usec.astype(np.uint32)
        iso = self._ev(run_layout.TIME_ISO, kinds="SO")
        if iso is not None:
            cols["time_iso"] = [_h5._text(x) for x in _h5.read(iso, rows, self.filename)]
        st = self._ev(run_layout.EVENT_STATUS)
        if st is not None:
            cols["status"] = _h5.read(st, rows, self.filename)
        return pd.DataFrame(cols, index=self.index(rows))

    def _time_blocks(self, base: Rows) -> Iterator[Tuple[np.ndarray, np.ndarray]]:
        """(positions, time in microseconds since the epoch) of BASE in blocks."""
        sec_ds, usec_ds = self._ev(run_layout.TIME_SEC), self._ev(run_layout.TIME_USEC)
        if sec_ds is None:
            raise Kvo3Error("%s: the file has no /events/time_sec; it cannot be selected by "
                            "time" % self.filename)
        pos = base.positions() if base.index is not None else None
        step = _h5.block_rows(sec_ds)
        for a, b in _h5.blocks(len(base), step):
            r = Rows(index=pos[a:b]) if pos is not None else Rows(base.start + a,
                                                                   base.start + b)
            sec = _h5.read(sec_ds, r, self.filename).astype(np.int64)
            usec: Any = _h5.read(usec_ds, r, self.filename).astype(np.int64) \
                if usec_ds is not None else 0
            yield r.positions(), sec * 1000000 + usec

    def time_range(self, rows: Optional[Rows] = None) -> Tuple[Optional[pd.Timestamp],
                                                               Optional[pd.Timestamp]]:
        """(first, last) event time of ROWS (all when None) as UTC pandas Timestamps, or
        (None, None); read in blocks.

        Parameters:
            rows: a ``Rows`` selection, or None for every row.
        """
        rows = Rows(0, self.n) if rows is None else rows
        if not len(rows) or self._ev(run_layout.TIME_SEC) is None:
            return None, None
        lo: Optional[int] = None
        hi: Optional[int] = None
        for _, us in self._time_blocks(rows):
            if us.size:
                a, b = int(us.min()), int(us.max())
                lo = a if lo is None else min(lo, a)
                hi = b if hi is None else max(hi, b)
        if lo is None or hi is None:
            return None, None
        return (pd.Timestamp(lo, unit="us", tz="UTC"), pd.Timestamp(hi, unit="us", tz="UTC"))

    def missing_sources(self) -> List[str]:
        """Source files of /events/number's virtual dataset that do not exist (a beamtime
        file whose run files moved or went): their rows read as fill values."""
        ds = self._numbers_ds()
        if not ds.is_virtual:
            return []
        base = os.path.dirname(os.path.abspath(self.filename))
        out: List[str] = []
        for fn in ds.files:
            path = fn if os.path.isabs(fn) else os.path.join(base, fn)
            if fn != "." and not os.path.exists(path) and fn not in out:
                out.append(fn)
        return out

    # --------------------------------------------------------------- selection
    def _run_rows(self, run: Union[str, int]) -> Tuple[int, int]:
        runs = self.runs
        if not self.is_beamtime:
            if run in (0, runs[run_layout.RUN_NAME][0]) and not isinstance(run, bool):
                return 0, self.n
            raise EventRangeError("%s: a run file; it holds the one run '%s'"
                                  % (self.filename, runs[run_layout.RUN_NAME][0]))
        names = list(runs[run_layout.RUN_NAME])
        if isinstance(run, (int, np.integer)) and not isinstance(run, (bool, np.bool_)):
            k = int(run)
            if not 0 <= k < len(runs):
                raise EventRangeError("%s: no run %d; the file holds runs 0 to %d"
                                      % (self.filename, k, len(runs) - 1))
        elif isinstance(run, str) and run in names:
            k = names.index(run)
        elif not isinstance(run, str):
            raise SelectionTypeError("%s: a run is a name or an index, got %r"
                                     % (self.filename, run))
        else:
            raise EventRangeError("%s: no run '%s'; the runs are %s"
                                  % (self.filename, run, ", ".join(names) or "none"))
        start = int(runs[run_layout.ROW_START][k])
        return start, start + int(runs[run_layout.RUN_EVENTS][k])

    def _holds(self, base: Rows, run: Any) -> str:
        """What events BASE holds, for messages: per run in a beamtime file."""
        if self.is_beamtime:
            runs = self.runs
            parts = []
            for k in range(len(runs)):
                if run is not None and k != self._run_index(run):
                    continue
                ev = int(runs[run_layout.RUN_EVENTS][k])
                if not ev:
                    continue
                if run_layout.FIRST_EVENT in runs and run_layout.LAST_EVENT in runs:
                    parts.append("%s %d to %d" % (runs[run_layout.RUN_NAME][k],
                                                  int(runs[run_layout.FIRST_EVENT][k]),
                                                  int(runs[run_layout.LAST_EVENT][k])))
                else:
                    parts.append("%s %d events" % (runs[run_layout.RUN_NAME][k], ev))
            if not parts:
                return "the selection holds no events"
            more = ", ... (%d runs in all)" % len(parts) if len(parts) > 6 else ""
            return "the runs hold events " + ", ".join(parts[:6]) + more
        lo, hi = self.event_span(base)
        return "the file holds events %s" % ("none" if lo is None or hi is None
                                             else "%d to %d" % (lo, hi))

    def _run_index(self, run: Any) -> int:
        names = list(self.runs[run_layout.RUN_NAME])
        return names.index(run) if isinstance(run, str) else int(run)

    def select(self, events: Events = None, rows: RowSel = None,
               run: Union[str, int, None] = None, time: Optional[slice] = None) -> Rows:
        """The rows of a selection, in the order asked for (repeats kept, as pandas' .loc
        and .iloc).

        Parameters:
            events: an event number, a slice of event numbers (both ends included, as
                pandas' .loc) or a list of event numbers (integers from 0 to 2**64 - 1).
                A list gives the rows of each number in the order of the list.
            rows: a row position, a slice of positions or a list of positions (within the
                run when RUN is given).
            run: (beamtime files) a run name or index.
            time: a slice of times (anything ``pandas.Timestamp`` reads; naive times are
                UTC), both ends included.

        Raises ``EventRangeError`` for a selection the file does not hold and
        ``SelectionTypeError`` for event numbers or rows that are not integers.
        """
        lo, hi = 0, self.n
        if run is not None:
            lo, hi = self._run_rows(run)
        base = Rows(lo, hi) if rows is None else self._rows_sel(rows, lo, hi)
        if events is not None:
            base = self._events_sel(events, base, run)
        if time is not None:
            base = self._time_sel(time, base)
        return base

    def _rows_sel(self, rows: RowSel, lo: int, hi: int) -> Rows:
        count = hi - lo
        if isinstance(rows, slice):
            for v in (rows.start, rows.stop, rows.step):
                if v is not None and not _is_int(v):
                    raise SelectionTypeError("%s: rows are integers, got %r in %r"
                                             % (self.filename, v, rows))
            a, b, step = rows.indices(count)
            if step != 1:
                r = Rows(index=np.arange(a, b, step, dtype=np.int64) + lo)
            else:
                r = Rows(lo + a, lo + b)
            if len(r) == 0 and count:
                raise EventRangeError("%s: rows %s select nothing (%d rows)"
                                      % (self.filename, _slice_text(rows), count))
            return r
        idx = _int_array(rows, self.filename, "rows", signed=True)
        if idx.size:
            bad = idx[(idx < 0) | (idx >= count)]
            if bad.size:
                raise EventRangeError("%s: row %d is outside the rows 0 to %d"
                                      % (self.filename, int(bad[0]), count - 1))
        return Rows(index=idx.astype(np.int64) + lo)

    def _events_sel(self, events: Events, base: Rows, run: Any) -> Rows:
        if isinstance(events, slice):
            if events.step is not None and events.step != 1:
                raise EventRangeError("%s: an event range takes no step" % self.filename)
            a = 0 if events.start is None else int(_int_array(events.start, self.filename,
                                                               "event numbers")[0])
            b = U64_MAX if events.stop is None else int(
                _int_array(events.stop, self.filename, "event numbers")[0])
            ua, ub = np.uint64(a), np.uint64(b)
            keep = []
            found = 0
            for pos, num in self._number_blocks(base):
                keep.append(pos[(num >= ua) & (num <= ub)])
                found += keep[-1].size
                self._check_found(found)
            out = np.concatenate(keep) if keep else np.zeros(0, np.int64)
            if not out.size:
                raise EventRangeError("%s: no events from %d to %d; %s"
                                      % (self.filename, a, b, self._holds(base, run)))
            return Rows(index=out)
        want = _int_array(events, self.filename, "event numbers")
        fpos, fnum = [], []
        for pos, num in self._number_blocks(base):
            m = np.isin(num, want)
            fpos.append(pos[m])
            fnum.append(num[m])
            self._check_found(sum(a.size for a in fpos))
        found_pos = np.concatenate(fpos) if fpos else np.zeros(0, np.int64)
        found_num = np.concatenate(fnum) if fnum else np.zeros(0, np.uint64)
        order = np.argsort(found_num, kind="stable")
        srt = found_num[order]
        left = np.searchsorted(srt, want, side="left")
        right = np.searchsorted(srt, want, side="right")
        missing = np.nonzero(left == right)[0]
        if missing.size:
            raise EventRangeError("%s: no event %d; %s" % (
                self.filename, int(want[missing[0]]), self._holds(base, run)))
        lengths = right - left
        starts = np.cumsum(lengths) - lengths
        total = int(lengths.sum())
        k = np.arange(total, dtype=np.int64) - np.repeat(starts, lengths) + np.repeat(left,
                                                                                       lengths)
        return Rows(index=found_pos[order[k]])

    def _check_found(self, count: int) -> None:
        """Refuse a selection whose row positions alone pass the read limit."""
        if count * 64 > limits.read_bytes:
            raise TooLarge("%s: the selection matches more than %d rows, beyond the read limit "
                           "of %s; select fewer events (rows=, run=)"
                           % (self.filename, count, _h5.size_text(limits.read_bytes)))

    def _time_sel(self, time: slice, base: Rows) -> Rows:
        if not isinstance(time, slice) or time.step is not None:
            raise SelectionTypeError("%s: time= takes a slice of times, time=slice(FIRST, "
                                     "LAST), got %r" % (self.filename, time))
        bounds = []
        for v, default in ((time.start, -(1 << 62)), (time.stop, 1 << 62)):
            if v is None:
                bounds.append(default)
                continue
            try:
                ts = pd.Timestamp(v)
            except (TypeError, ValueError) as e:
                raise SelectionTypeError("%s: %r is no time (%s)" % (self.filename, v, e)) \
                    from None
            ts = ts.tz_localize("UTC") if ts.tzinfo is None else ts.tz_convert("UTC")
            bounds.append(int(ts.value // 1000))
        t0, t1 = bounds
        keep = [pos[(us >= t0) & (us <= t1)] for pos, us in self._time_blocks(base)]
        out = np.concatenate(keep) if keep else np.zeros(0, np.int64)
        if not out.size:
            first, last = self.time_range(base)
            raise EventRangeError("%s: no events from %s to %s; the events are from %s to %s"
                                  % (self.filename, time.start, time.stop, first, last))
        return Rows(index=out)

    # ------------------------------------------------------------------ xarray
    def to_xarray(self, channels: Optional[Sequence[str]] = None,
                  chunks: Union[int, str, None] = "auto", **sel: Any) -> "xarray.Dataset":
        """The channels (all when None) as one xarray Dataset of Dask arrays, read lazily.

        Parameters:
            channels: channel names (all when None).
            chunks: rows per Dask chunk along events ("auto": about 2 MiB, a multiple of
                the file's chunks); None reads the data at once into NumPy arrays.
            **sel: a selection, as ``File.select`` takes (events=, rows=, run=, time=).

        A run file's dimension is ``event`` (the event number its index); a beamtime's is
        ``row`` with the coordinates ``run`` and ``event`` and a (run, event) index, so
        ``ds.sel(run="run_a", event=5)`` is exact. Channels of varying shape cannot share
        fixed dimensions; they are left out and named in the attribute ``left_out``.
        """
        from ._xr import file_dataset
        return file_dataset(self, channels, chunks, self.select(**sel))


def _is_int(v: Any) -> bool:
    return isinstance(v, (int, np.integer)) and not isinstance(v, (bool, np.bool_))


def _int_array(values: Any, filename: str, what: str, signed: bool = False) -> np.ndarray:
    """VALUES (one or a list) as integers: uint64 for event numbers (0 to 2**64 - 1),
    int64 for rows; else SelectionTypeError or EventRangeError naming the value."""
    if isinstance(values, np.ndarray) and values.dtype.kind in "iu":
        arr = values.reshape(-1)
        if not signed and arr.dtype.kind == "i" and arr.size and int(arr.min()) < 0:
            raise EventRangeError("%s: event number %d is outside 0 to 2**64 - 1"
                                  % (filename, int(arr.min())))
        return arr.astype(np.int64 if signed else np.uint64)
    items = values.tolist() if isinstance(values, (np.ndarray, pd.Index, pd.Series)) \
        else values
    if _is_int(items) or not isinstance(items, (list, tuple, range)):
        items = [items]
    for v in items:
        if not _is_int(v):
            raise SelectionTypeError("%s: %s are integers, got %r" % (filename, what, v))
        iv = int(v)
        if not signed and not 0 <= iv <= U64_MAX:
            raise EventRangeError("%s: event number %d is outside 0 to 2**64 - 1"
                                  % (filename, iv))
        if signed and not -(1 << 63) <= iv < (1 << 63):
            raise EventRangeError("%s: row %d is outside the file's rows" % (filename, iv))
    return np.array([int(v) for v in items], dtype=np.int64 if signed else np.uint64)


def _slice_text(s: slice) -> str:
    return "%s:%s" % ("" if s.start is None else s.start, "" if s.stop is None else s.stop)
