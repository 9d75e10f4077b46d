"""Opening a converted run file or a joined beamtime file."""

import builtins
import difflib
import os

import h5py
import numpy as np
import pandas as pd

from . import _h5
from ._h5 import Rows, attr_int, attr_text
from .channels import make_channel
from .errors import DamagedFile, EventRangeError, Kvo3Error, NotOurFile, UnknownChannel

RUN_LAYOUT = "kvo3_h5convert"
BEAMTIME_LAYOUT = "kvo3_beamtime"


def open(path):  # noqa: A001 - the package's entry point is kvo3data.open
    """Open a converted file (kvo3_h5convert) or a joined beamtime file.

    PATH is a file name or a binary file object open for reading.
    """
    return File(path)


def _open_h5(path):
    name = path if isinstance(path, (str, os.PathLike)) else getattr(path, "name", "<file object>")
    name = os.fspath(name) if isinstance(name, os.PathLike) else str(name)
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
        return name, h5py.File(path, "r")
    except OSError as e:
        raise DamagedFile("%s: an HDF5 file that cannot be opened (truncated or damaged?): %s"
                          % (name, e)) from None


class File:
    """A converted run file or a joined beamtime file, read lazily.

    ``f.channels`` lists the channels; ``f["BPM.X:2"]`` gives one. Data are read
    only when asked for, and only the rows selected (see ``Channel``).
    """

    def __init__(self, path):
        self.filename, self.h5 = _open_h5(path)
        try:
            self._setup()
        except Exception:
            self.h5.close()
            raise

    # ------------------------------------------------------------------ set-up
    def _setup(self):
        h5 = self.h5
        layout = attr_text(h5, "layout")
        self.layout = layout or RUN_LAYOUT
        if layout not in (None, RUN_LAYOUT, BEAMTIME_LAYOUT):
            raise NotOurFile("%s: an HDF5 file of layout '%s', not a converted run file nor a "
                             "joined beamtime file" % (self.filename, layout))
        try:
            has = "events" in h5 and "number" in h5["events"] and "channels" in h5
        except (OSError, KeyError) as e:
            raise DamagedFile("%s: cannot read the file's groups (truncated or damaged?): %s"
                              % (self.filename, e)) from None
        if not has:
            raise NotOurFile("%s: an HDF5 file, but not one written by kvo3_h5convert or the "
                             "batch tool (it has no /events/number and /channels)" % self.filename)
        self.is_beamtime = self.layout == BEAMTIME_LAYOUT
        self.layout_version = attr_int(h5, "layout_version", 1)
        self.converter_options = attr_text(h5, "converter_options")
        self.source = attr_text(h5, "source")
        self.status_columns = bool(attr_int(h5, "status_columns", 0)) or any(
            "chan_status" in g for g in self._groups())
        self.n = int(h5["events/number"].shape[0])
        self._numbers = None
        self._channels = None
        self._by_name = None
        self._runs = None
        self._run_of_row = None

    def _groups(self):
        return [self.h5["channels"][k] for k in self.h5["channels"].keys()
                if isinstance(self.h5["channels"][k], h5py.Group)]

    def close(self):
        self.h5.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __len__(self):
        return self.n

    def __repr__(self):
        what = "beamtime file" if self.is_beamtime else "run file"
        return "<kvo3data %s %s: %d events, %d channels>" % (
            what, self.filename, self.n, len(self._channel_list()))

    # ---------------------------------------------------------------- channels
    def _channel_list(self):
        if self._channels is None:
            chans = []
            for g in self._groups():
                chans.append(make_channel(self, g))
            self._channels = chans
            self._by_name = {}
            for c in chans:
                self._by_name.setdefault(c.name, c)
        return self._channels

    @property
    def channel_names(self):
        return [c.name for c in self._channel_list()]

    @property
    def channels(self):
        """One row per channel, in table order: name, kind, layout, dtype, shape, group."""
        rows = [{"name": c.name, "kind": c.kind, "layout": c.layout,
                 "dtype": str(c.dtype) if c.dtype is not None else "",
                 "shape": c.shape, "group": c.group_name} for c in self._channel_list()]
        df = pd.DataFrame(rows, columns=["name", "kind", "layout", "dtype", "shape", "group"])
        return df.set_index("name")

    def __iter__(self):
        return iter(self._channel_list())

    def __contains__(self, name):
        self._channel_list()
        return name in self._by_name

    def __getitem__(self, name):
        self._channel_list()
        try:
            return self._by_name[name]
        except (KeyError, TypeError):
            pass
        for c in self._channels:  # a group name works too
            if c.group_name == name:
                return c
        close = difflib.get_close_matches(str(name), list(self._by_name), n=3)
        hint = (" (did you mean %s?)" % ", ".join("'%s'" % c for c in close)) if close else ""
        raise UnknownChannel("%s: no channel '%s'%s; kvo3-info lists the channels"
                             % (self.filename, name, hint))

    # ------------------------------------------------------------------ events
    def numbers(self, rows=None):
        """Event numbers of ROWS (all rows when None), as uint64."""
        ds = self.h5["events/number"]
        if rows is None:
            if self._numbers is None:
                self._numbers = _h5.read_all(ds, self.filename)
            return self._numbers
        if self._numbers is not None:
            return self._numbers[rows.positions()] if rows.index is not None \
                else self._numbers[rows.start:rows.stop]
        return _h5.read(ds, rows, self.filename)

    @property
    def runs(self):
        """The runs: name, file, first_event, last_event, events, row_start, status."""
        if self._runs is None:
            if self.is_beamtime and "runs" in self.h5:
                g = self.h5["runs"]
                cols = {}
                for key in ("name", "file", "first_event", "last_event", "events", "row_start",
                            "status"):
                    if key in g:
                        v = _h5.read_all(g[key], self.filename)
                        if v.dtype.kind in "SO":
                            v = [x.decode("utf-8", "replace") if isinstance(x, bytes) else str(x)
                                 for x in v]
                        cols[key] = v
                self._runs = pd.DataFrame(cols)
            else:
                num = self.numbers()
                name = os.path.splitext(os.path.basename(self.source or self.filename))[0]
                self._runs = pd.DataFrame({
                    "name": [name], "file": [os.path.basename(self.filename)],
                    "first_event": [int(num[0]) if self.n else 0],
                    "last_event": [int(num[-1]) if self.n else 0],
                    "events": [self.n], "row_start": [0], "status": ["done"]})
        return self._runs

    def run_of_rows(self, rows):
        """Run index of each row of ROWS (beamtime files), or None for a run file."""
        if not self.is_beamtime:
            return None
        if "run" in self.h5["events"]:
            return _h5.read(self.h5["events/run"], rows, self.filename).astype(np.int64)
        starts = self.runs["row_start"].to_numpy(np.int64)
        return np.searchsorted(starts, rows.positions(), side="right") - 1

    def index(self, rows):
        """The pandas index of ROWS: event number, and run name for a beamtime file."""
        num = pd.Index(self.numbers(rows), name="event")
        if not self.is_beamtime:
            return num
        names = self.runs["name"].to_numpy(dtype=object) if "name" in self.runs else None
        runidx = self.run_of_rows(rows)
        if names is not None and len(names):
            safe = np.clip(runidx, 0, len(names) - 1)
            run = names[safe]
        else:
            run = runidx
        return pd.MultiIndex.from_arrays([run, num], names=["run", "event"])

    def events(self, **sel):
        """Per event: time (UTC), time_sec, time_usec, time_iso, status when present."""
        return self._events(self.select(**sel))

    def _events(self, rows):
        g = self.h5["events"]
        cols = {}
        sec = _h5.read(g["time_sec"], rows, self.filename).astype(np.int64) \
            if "time_sec" in g else None
        usec = _h5.read(g["time_usec"], rows, self.filename).astype(np.int64) \
            if "time_usec" in g else None
        if sec is not None:
            us = sec * 1000000 + (usec if usec is not None else 0)
            cols["time"] = pd.to_datetime(us, unit="us", utc=True)
            cols["time_sec"] = sec.astype(np.uint32)
        if usec is not None:
            cols["time_usec"] = usec.astype(np.uint32)
        if "time_iso" in g:
            iso = _h5.read(g["time_iso"], rows, self.filename)
            cols["time_iso"] = [x.decode("utf-8", "replace") if isinstance(x, bytes) else str(x)
                                for x in iso]
        if "status" in g:
            cols["status"] = _h5.read(g["status"], rows, self.filename)
        return pd.DataFrame(cols, index=self.index(rows))

    def time_range(self):
        """(first, last) event time as UTC pandas Timestamps, or (None, None)."""
        g = self.h5["events"]
        if self.n == 0 or "time_sec" not in g:
            return None, None
        sec = _h5.read_all(g["time_sec"], self.filename).astype(np.int64)
        usec = _h5.read_all(g["time_usec"], self.filename).astype(np.int64) \
            if "time_usec" in g else np.zeros_like(sec)
        us = sec * 1000000 + usec
        return (pd.Timestamp(int(us.min()), unit="us", tz="UTC"),
                pd.Timestamp(int(us.max()), unit="us", tz="UTC"))

    def missing_sources(self):
        """Source files of /events/number's virtual dataset that do not exist (a beamtime
        file whose run files moved or went): their rows read as fill values."""
        ds = self.h5["events/number"]
        if not ds.is_virtual:
            return []
        base = os.path.dirname(os.path.abspath(self.filename))
        out = []
        for src in ds.virtual_sources():
            fn = src.file_name.replace("%%", "%")  # names are stored escaped
            path = fn if os.path.isabs(fn) else os.path.join(base, fn)
            if fn != "." and not os.path.exists(path) and fn not in out:
                out.append(fn)
        return out

    # --------------------------------------------------------------- selection
    def _run_rows(self, run):
        runs = self.runs
        if not self.is_beamtime:
            if run in (0, runs["name"][0]):
                return 0, self.n
            raise EventRangeError("%s: a run file; it holds the one run '%s'"
                                  % (self.filename, runs["name"][0]))
        names = list(runs["name"]) if "name" in runs else []
        if isinstance(run, (int, np.integer)) and not isinstance(run, bool):
            k = int(run)
            if not 0 <= k < len(runs):
                raise EventRangeError("%s: no run %d; the file holds runs 0 to %d"
                                      % (self.filename, k, len(runs) - 1))
        elif run in names:
            k = names.index(run)
        else:
            raise EventRangeError("%s: no run '%s'; the runs are %s"
                                  % (self.filename, run, ", ".join(names) or "none"))
        start = int(runs["row_start"][k])
        return start, start + int(runs["events"][k])

    def select(self, events=None, rows=None, run=None):
        """Rows for a selection.

        EVENTS: an event number, a slice of event numbers (both ends included,
        as pandas' .loc) or a list of event numbers. ROWS: a slice or list of
        row positions. RUN (beamtime files): a run name or index.
        """
        lo, hi = 0, self.n
        if run is not None:
            lo, hi = self._run_rows(run)
        if rows is not None:
            if isinstance(rows, slice):
                a, b, step = rows.indices(hi - lo)
                if step != 1:
                    r = Rows(index=np.arange(a, b, step, dtype=np.int64) + lo)
                else:
                    r = Rows(lo + a, lo + b)
                if len(r) == 0 and self.n:
                    raise EventRangeError("%s: rows %s select nothing (the file has %d rows)"
                                          % (self.filename, _slice_text(rows), hi - lo))
            else:
                idx = np.unique(np.asarray(rows, dtype=np.int64).reshape(-1))
                if idx.size and (idx[0] < 0 or idx[-1] >= hi - lo):
                    raise EventRangeError("%s: row %d is outside the file's rows 0 to %d"
                                          % (self.filename,
                                             idx[0] if idx[0] < 0 else idx[-1], hi - lo - 1))
                r = Rows(index=idx + lo)
            if events is None:
                return r
            base = r
        else:
            base = Rows(lo, hi)
        if events is None:
            return base
        num_all = self.numbers()
        pos = base.positions()
        num = num_all[pos]
        first, last = (int(num.min()), int(num.max())) if num.size else (0, -1)
        if isinstance(events, slice):
            if events.step not in (None, 1):
                raise EventRangeError("%s: an event range takes no step" % self.filename)
            a = first if events.start is None else int(events.start)
            b = last if events.stop is None else int(events.stop)
            keep = (num >= a) & (num <= b)
            if not keep.any():
                raise EventRangeError("%s: no events from %d to %d; the file holds events %s"
                                      % (self.filename, a, b, _range_text(first, last)))
        else:
            want = np.asarray(events).reshape(-1)
            try:
                want = want.astype(np.uint64)
            except (TypeError, ValueError):
                raise EventRangeError("%s: event numbers are integers, got %r"
                                      % (self.filename, events)) from None
            keep = np.isin(num, want)
            missing = np.setdiff1d(want, num)
            if missing.size:
                raise EventRangeError("%s: no event %d; the file holds events %s"
                                      % (self.filename, int(missing[0]),
                                         _range_text(first, last)))
        return Rows(index=pos[keep])

    # ------------------------------------------------------------------ xarray
    def to_xarray(self, channels=None, **sel):
        """The channels (all when None) as one xarray Dataset over dimension "event".

        Channels of varying shape cannot share fixed dimensions; they are left
        out and named in the Dataset's attribute "left_out".
        """
        xr = _xarray()
        rows = self.select(**sel)
        chans = self._channel_list() if channels is None else [self[c] for c in channels]
        ds = xr.Dataset(coords=self._xr_coords(rows))
        left = []
        for c in chans:
            part = c._xr_vars(rows, prefix=c.name + "/")
            if part is None:
                left.append(c.name)
                continue
            for k, (dims, data, coords, attrs) in part.items():
                ds[k] = xr.Variable(dims, data, attrs=attrs)
                for ck, cv in coords.items():
                    ds.coords[ck] = cv
        ds.attrs["file"] = self.filename
        ds.attrs["left_out"] = ", ".join(left)
        return ds

    def _xr_coords(self, rows):
        coords = {"event": ("event", self.numbers(rows))}
        ev = self._events(rows) if len(rows) else None
        if ev is not None and "time" in ev:
            coords["time"] = ("event", ev["time"].dt.tz_localize(None).to_numpy())
        if self.is_beamtime:
            coords["run"] = ("event", np.asarray(self.index(rows).get_level_values("run"),
                                                 dtype=object))
        return coords


def _xarray():
    try:
        import xarray
    except ImportError:
        raise Kvo3Error("to_xarray() needs xarray (Debian: apt-get install python3-xarray)") \
            from None
    return xarray


def _range_text(first, last):
    return "none" if last < first else "%d to %d" % (first, last)


def _slice_text(s):
    return "%s:%s" % ("" if s.start is None else s.start, "" if s.stop is None else s.stop)
