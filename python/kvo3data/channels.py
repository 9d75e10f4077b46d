"""One class per kind of channel group in /channels.

Every method that returns data takes a selection, as ``File.select``:
``events=`` (an event number, an inclusive slice of event numbers or a list),
``rows=`` (row positions), ``time=`` (a slice of times) and, for a beamtime
file, ``run=``. Lists keep their order and repeats. Only the selected rows are
read. Values are returned as stored, fill values included: the ``valid`` mask
(``valid()``) is never applied on the quiet. Array results can be had with their
index (``with_index=True`` gives ``(index, array)``), so they cannot be misaligned.
"""

from __future__ import annotations

import html
import os
import h5py
from typing import TYPE_CHECKING, Any, Dict, Iterator, List, Optional, Tuple, Union

import numpy as np
import pandas as pd

from . import _h5
from . import layout as run_layout
from ._h5 import Rows, attr_int, attr_text, attr_texts, guard_class
from ._owner import RunFile
from .errors import DamagedFile, FileClosed, Kvo3Error, ShapeError
from .statnames import stat_bit_name

if TYPE_CHECKING:
    import xarray


#: The number of values per spectrum member that the plug-in writes without -dumpall.
CUT_VALUES = 100

#: A spec of an xarray variable: (trailing dims, dataset key, transform, coords, attrs).
XrSpec = Tuple[Tuple[str, ...], str, Any, Dict[str, Any], Dict[str, Any]]

VALID_MEANING = "1 where the event's cell held data of the channel, 0 where not"


@guard_class
class Channel:
    """A channel of any kind: name, kind, valid mask and status words.

    Parameters:
        f: the ``File`` it belongs to.
        g: its h5py group in /channels.
    """

    #: Layout description, overridden per kind.
    layout = "mask only"

    def __init__(self, f: RunFile, g: Any) -> None:
        self.file = f
        self.h5 = g
        self._path = str(g.name)
        self.group_name = self._path.rsplit("/", 1)[-1]
        self.name = attr_text(g, run_layout.NAME, self.group_name) or self.group_name
        self.column = attr_int(g, run_layout.COLUMN)
        self.kind = attr_text(g, run_layout.KIND, run_layout.NONE) or run_layout.NONE
        self._checked: Dict[tuple, Any] = {}
        if self._has(run_layout.CHAN_STATUS) or self._has(run_layout.SRV_BLOCK_STATUS) or f.status_columns:
            for key in (run_layout.CHAN_STATUS, run_layout.SRV_BLOCK_STATUS):
                self._ds(key, kinds="iu")

    # guard hooks
    def _filename(self) -> str:
        return self.file.filename

    def _where(self) -> str:
        return self._path

    def _closed(self) -> bool:
        return self.file._closed()

    def __repr__(self) -> str:
        if self.file._closed():
            return "<kvo3data %s channel %r (file closed)>" % (self.kind, self.name)
        try:
            layout = self.layout
        except Exception:  # a repr never raises
            layout = "unreadable"
        return "<kvo3data %s channel %r of %s: %s>" % (self.kind, self.name,
                                                       self.file.filename, layout)

    def _repr_html_(self) -> str:
        e = html.escape
        notes = "".join("<li>%s</li>" % e(n) for n in self.notes())
        return ("<b>kvo3data %s channel</b> <code>%s</code> of <code>%s</code>: %s"
                "%s" % (e(self.kind), e(self.name), e(self.file.filename), e(self.layout),
                        ("<ul>%s</ul>" % notes) if notes else ""))

    @property
    def dtype(self) -> Optional[np.dtype]:
        """The dtype of the channel's data, None for a mask-only channel."""
        return None

    @property
    def shape(self) -> Optional[tuple]:
        """The shape of one event's data (() for single values, None for varying shape)."""
        return ()

    def _has(self, key: str) -> bool:
        return self.h5.get(key, getlink=True) is not None

    def _ds(self, key: str, ndim: Tuple[int, ...] = (1,), kinds: str = "fiub",
            per_event: bool = True) -> Any:
        """Dataset KEY of the group, checked against the layout (once)."""
        ck = (key, ndim, kinds, per_event)
        ds = self._checked.get(ck)
        if ds is None:
            ds = _h5.dataset(self.file, self.h5, key, ndim=ndim, kinds=kinds,
                             rows=self.file.n if per_event else None)
            self._checked[ck] = ds
        return ds

    def _rows(self, sel: Dict[str, Any]) -> Rows:
        return self.file.select(**sel)

    def _read(self, key: str, rows: Rows, ndim: Tuple[int, ...] = (1, 2, 3),
              kinds: str = "fiub") -> np.ndarray:
        return _h5.read(self._ds(key, ndim, kinds), rows, self.file.filename)

    def _count(self, key: str, rows: Rows) -> int:
        """Non-zero entries of the per-event dataset KEY over ROWS, read in blocks."""
        ds = self._ds(key, kinds="iub")
        step = _h5.block_rows(ds)
        total = 0
        if rows.index is None:
            for a, b in _h5.blocks(len(rows), step):
                total += int(np.count_nonzero(_h5.read_range(ds, rows.start + a,
                                                             rows.start + b,
                                                             self.file.filename)))
        else:
            for a, b in _h5.blocks(len(rows), step):
                total += int(np.count_nonzero(_h5.read(ds, Rows(index=rows.index[a:b]),
                                                       self.file.filename)))
        return total

    def index(self, **sel: Any) -> pd.Index:
        """The index of a selection: event number (and run for a beamtime file).

        Parameters:
            **sel: a selection (events=, rows=, run=, time=), as ``File.select``.
        """
        return self.file.index(self._rows(sel))

    def valid(self, **sel: Any) -> pd.Series:
        """True where the event's cell held data of this channel.

        Parameters:
            **sel: a selection (events=, rows=, run=, time=), as ``File.select``.
        """
        rows = self._rows(sel)
        return pd.Series(self._read(run_layout.VALID, rows, kinds="iub").astype(bool),
                         index=self.file.index(rows), name=self.name)

    @property
    def has_status(self) -> bool:
        """True when the channel has status words (srv_block_status, chan_status)."""
        return self._has(run_layout.CHAN_STATUS)

    def status(self, **sel: Any) -> Optional[pd.DataFrame]:
        """srv_block_status and chan_status per event, or None without status columns.

        Parameters:
            **sel: a selection (events=, rows=, run=, time=), as ``File.select``.
        """
        if not self.has_status:
            return None
        rows = self._rows(sel)
        cols = {k: self._read(k, rows, kinds="iu")
                for k in (run_layout.SRV_BLOCK_STATUS, run_layout.CHAN_STATUS) if self._has(k)}
        return pd.DataFrame(cols, index=self.file.index(rows))

    def bad(self, **sel: Any) -> Optional[pd.Series]:
        """True where the channel's status word is not 0; None without status columns.

        Parameters:
            **sel: a selection (events=, rows=, run=, time=), as ``File.select``.
        """
        if not self.has_status:
            return None
        rows = self._rows(sel)
        return pd.Series(self._read(run_layout.CHAN_STATUS, rows, kinds="iu") != 0,
                         index=self.file.index(rows), name=self.name)

    def valid_count(self, **sel: Any) -> int:
        """The number of valid events of a selection (read in blocks).

        Parameters:
            **sel: a selection (events=, rows=, run=, time=), as ``File.select``.
        """
        return self._count(run_layout.VALID, self._rows(sel))

    def bad_count(self, **sel: Any) -> Optional[int]:
        """The number of events with a bad status word; None without status columns.

        Parameters:
            **sel: a selection (events=, rows=, run=, time=), as ``File.select``.
        """
        if not self.has_status:
            return None
        return self._count(run_layout.CHAN_STATUS, self._rows(sel))

    def data(self, **sel: Any) -> Any:
        """The channel's data in its natural form (here: the valid mask).

        Parameters:
            **sel: a selection (events=, rows=, run=, time=), as ``File.select``.
        """
        return self.valid(**sel)

    def notes(self) -> List[str]:
        """What limits the meaning of the channel's values (list of texts)."""
        out = self._kind_notes()
        unjoined = attr_texts(self.h5, run_layout.UNJOINED_RUNS)
        if unjoined:
            out.append("not joined from run%s %s (another layout): those rows read as not "
                       "valid; the data are in the runs' own files"
                       % ("" if len(unjoined) == 1 else "s", ", ".join(unjoined)))
        return out

    def _kind_notes(self) -> List[str]:
        return []

    def _with_index(self, rows: Rows, data: Any, with_index: bool) -> Any:
        return (self.file.index(rows), data) if with_index else data

    # xarray ------------------------------------------------------------------
    def to_xarray(self, chunks: Union[int, str, None] = "auto",
                  **sel: Any) -> "xarray.Dataset":
        """The channel as an xarray Dataset (Dask arrays, read lazily).

        Parameters:
            chunks: rows per Dask chunk ("auto", a number, or None for NumPy arrays).
            **sel: a selection (events=, rows=, run=, time=), as ``File.select``.
        """
        from ._xr import channel_dataset
        return channel_dataset(self, chunks, self._rows(sel))

    def _xr_specs(self) -> Optional[Dict[str, XrSpec]]:
        """The channel's variables for xarray (None: varying shape, left out)."""
        return {"valid": ((), run_layout.VALID, "bool", {}, {"meaning": VALID_MEANING})}

    def _fill_attrs(self, key: str) -> Dict[str, Any]:
        dt = self._ds(key, ndim=(1, 2, 3)).dtype
        out: Dict[str, Any] = {"fill_value": "NaN" if dt.kind == "f" else "0",
                               "dtype_in_file": str(dt)}
        units = attr_text(self.h5, run_layout.UNITS) or attr_text(self.h5, "unit")
        if units:
            out["units"] = units
        return out


@guard_class
class MarkerChannel(Channel):
    """A channel of markers: only the valid mask (1 where the marker was written)."""

    layout = "marker"


@guard_class
class ValueChannel(Channel):
    """Single values (``value``) and/or lists of values (``list``)."""

    def __init__(self, f: RunFile, g: Any) -> None:
        super().__init__(f, g)
        self.has_value = self._has(run_layout.VALUE_DATA)
        self.has_list = self._has(run_layout.LIST)
        self.names: List[Any] = []
        self.named = False
        if self.has_list:
            lst = self._ds(run_layout.LIST, ndim=(2,))
            k = int(lst.shape[1])
            self.names = attr_texts(lst, run_layout.NAMES) or []
            self.named = bool(self.names)
            if len(self.names) != k:
                self.names = list(range(k))
            lv = self._ds(run_layout.LIST_VALID, ndim=(2,), kinds="iub")
            if lv.shape != lst.shape:
                raise DamagedFile("%s: %s/list_valid has shape %s, list has %s"
                                  % (f.filename, self._path, lv.shape, lst.shape))
        if self.has_value:
            self._ds(run_layout.VALUE_DATA)
        if not self.has_value and not self.has_list:
            raise DamagedFile("%s: %s: a channel of kind value without a dataset value or list"
                              % (f.filename, self._path))

    @property
    def dtype(self) -> Optional[np.dtype]:
        """The dtype of the values (float32, or int32 for converted channels)."""
        if self.has_value:
            return self._ds(run_layout.VALUE_DATA).dtype
        return self._ds(run_layout.LIST, ndim=(2,)).dtype if self.has_list else None

    @property
    def shape(self) -> Optional[tuple]:
        """() for single values, (entries,) for lists."""
        return (len(self.names),) if self.has_list else ()

    @property
    def layout(self) -> str:  # type: ignore[override]
        """A short description: value, list of K (named)."""
        parts = []
        if self.has_value:
            parts.append("value")
        if self.has_list:
            parts.append("list of %d%s" % (len(self.names), " named" if self.named else ""))
        return " + ".join(parts) or "no data"

    def series(self, **sel: Any) -> pd.Series:
        """The single values, as stored (NaN, or 0 for integers, where there is none).

        Parameters:
            **sel: a selection (events=, rows=, run=, time=), as ``File.select``.
        """
        if not self.has_value:
            raise Kvo3Error("%s: channel '%s' holds lists, no single values; use list()"
                            % (self.file.filename, self.name))
        rows = self._rows(sel)
        return pd.Series(self._read(run_layout.VALUE_DATA, rows), index=self.file.index(rows), name=self.name)

    def list(self, **sel: Any) -> pd.DataFrame:
        """The list entries, one column per entry name (or position).

        Parameters:
            **sel: a selection (events=, rows=, run=, time=), as ``File.select``.
        """
        if not self.has_list:
            raise Kvo3Error("%s: channel '%s' holds single values, no lists; use series()"
                            % (self.file.filename, self.name))
        rows = self._rows(sel)
        return pd.DataFrame(self._read(run_layout.LIST, rows, ndim=(2,)), index=self.file.index(rows),
                            columns=self.names)

    def list_valid(self, **sel: Any) -> pd.DataFrame:
        """True where the list had that entry.

        Parameters:
            **sel: a selection (events=, rows=, run=, time=), as ``File.select``.
        """
        if not self.has_list:
            raise Kvo3Error("%s: channel '%s' holds no lists" % (self.file.filename, self.name))
        rows = self._rows(sel)
        return pd.DataFrame(self._read(run_layout.LIST_VALID, rows, ndim=(2,), kinds="iub").astype(bool),
                            index=self.file.index(rows), columns=self.names)

    def data(self, **sel: Any) -> Any:
        """Single values as a Series, lists as a DataFrame (both: a DataFrame with a
        "value" column first).

        Parameters:
            **sel: a selection (events=, rows=, run=, time=), as ``File.select``.
        """
        if self.has_value and not self.has_list:
            return self.series(**sel)
        if self.has_list and not self.has_value:
            return self.list(**sel)
        if not self.has_list:
            return self.valid(**sel)
        df = self.list(**sel)
        df.insert(0, "value", self.series(**sel).to_numpy())
        return df

    def _xr_specs(self) -> Optional[Dict[str, XrSpec]]:
        out = super()._xr_specs() or {}
        if self.has_value:
            out["value"] = ((), run_layout.VALUE_DATA, None, {}, self._fill_attrs(run_layout.VALUE_DATA))
        if self.has_list:
            coords = {"entry": np.asarray([str(n) for n in self.names], dtype=object)}
            out["list"] = (("entry",), run_layout.LIST, None, coords, self._fill_attrs(run_layout.LIST))
            out["list_valid"] = (("entry",), run_layout.LIST_VALID, "bool", coords,
                                 {"meaning": "1 where the list had the entry"})
        return out


@guard_class
class SpectrumChannel(Channel):
    """Spectra: [event, member, value] when the shape is constant, per-event arrays otherwise."""

    def __init__(self, f: RunFile, g: Any) -> None:
        super().__init__(f, g)
        v = self._ds(run_layout.VALUES, ndim=(1, 3), per_event=False)
        self.constant = v.ndim == 3
        self.members: Optional[int] = None
        self.length: Optional[int] = None
        n = f.n
        if self.constant:
            self._ds(run_layout.VALUES, ndim=(3,))
            self.members, self.length = int(v.shape[1]), int(v.shape[2])
            self._expect(run_layout.MEMBER_VALID, (n, self.members), "iub")
            if self._has(run_layout.INVALID):
                self._expect(run_layout.INVALID, (n, self.members, self.length), "iub")
        else:
            t = self._expect(run_layout.MEMBER_VALID, None, "iub", per_event=False).shape[0]
            self._expect(run_layout.MEMBER_OFFSET, (n + 1,), "iu", per_event=False)
            self._expect(run_layout.VALUE_OFFSET, (t + 1,), "iu", per_event=False)
            if self._has(run_layout.INVALID):
                self._expect(run_layout.INVALID, tuple(v.shape), "iub", per_event=False)
        self.has_stat = self._has(run_layout.STAT)
        self.stat_bits: List[int] = []
        self.stat_names: List[str] = []
        if self.has_stat:
            st = self._ds(run_layout.STAT, ndim=(3,) if self.constant else (2,), kinds="f",
                          per_event=self.constant)
            members = self._ds(run_layout.MEMBER_VALID, ndim=(1, 2), kinds="iub", per_event=False)
            if tuple(st.shape[:-1]) != tuple(members.shape):
                raise DamagedFile("%s: %s/stat has shape %s, member_valid %s"
                                  % (f.filename, self._path, st.shape, members.shape))
            bits = np.asarray(st.attrs.get(run_layout.BITS, []), dtype=np.int64).reshape(-1)
            if bits.size != st.shape[-1]:
                raise DamagedFile("%s: %s/stat has %d columns for %d bits"
                                  % (f.filename, self._path, st.shape[-1], bits.size))
            self.stat_bits = [int(b) for b in bits]
            names = attr_texts(st, run_layout.NAMES)
            if names is None or len(names) != len(self.stat_bits):
                names = [stat_bit_name(b) for b in self.stat_bits]
            self.stat_names = names
            self._expect(run_layout.STAT_MASK, tuple(members.shape), "iu", per_event=self.constant)

    def _expect(self, key: str, shape: Optional[tuple], kinds: str,
                per_event: bool = True) -> Any:
        """Dataset KEY, checked to have SHAPE (None: any 1-D shape)."""
        ds = self._ds(key, ndim=(len(shape),) if shape else (1,), kinds=kinds,
                      per_event=per_event)
        if shape is not None and tuple(ds.shape) != tuple(shape):
            raise DamagedFile("%s: %s/%s has shape %s, expected %s; the file is damaged "
                              "(kvo3-validate lists its problems)"
                              % (self.file.filename, self._path, key, tuple(ds.shape),
                                 tuple(shape)))
        return ds

    @property
    def dtype(self) -> Optional[np.dtype]:
        """The dtype of the values (float32, or int32 for converted spectra)."""
        return self._ds(run_layout.VALUES, ndim=(1, 3), per_event=False).dtype

    @property
    def shape(self) -> Optional[tuple]:
        """(members, values) for constant shape, None for varying shape."""
        return (self.members, self.length) if self.constant else None

    @property
    def layout(self) -> str:  # type: ignore[override]
        """A short description of the layout."""
        if self.constant:
            return "constant: %d member%s of %d values" % (
                self.members or 0, "" if self.members == 1 else "s", self.length or 0)
        t = self._ds(run_layout.MEMBER_VALID, kinds="iub", per_event=False).shape[0]
        return "varying: %d members, %d values in all" % (
            t, self._ds(run_layout.VALUES, per_event=False).shape[0])

    @property
    def value_format(self) -> str:
        """The printf conversion the values went through in the table."""
        fmt = attr_text(self.h5, run_layout.VALUE_FORMAT)
        if fmt:
            return fmt
        dt = self.dtype
        return "%d" if dt is not None and dt.kind in "iu" else "%.e"

    @property
    def max_values(self) -> int:
        """The largest number of values of any member with values, 0 when none."""
        m = attr_int(self.h5, run_layout.MAX_VALUES)
        if m is not None:
            return m
        if self.constant:
            rows = Rows(0, self.file.n)
            return int(self.length or 0) if self._count(run_layout.MEMBER_VALID, rows) else 0
        off = self._ds(run_layout.VALUE_OFFSET, kinds="iu", per_event=False)
        best = 0
        step = _h5.block_rows(off)
        for a, b in _h5.blocks(off.shape[0], step):
            o = _h5.read_range(off, a, min(off.shape[0], b + 1), self.file.filename)
            if o.size > 1:
                best = max(best, int(np.diff(o.astype(np.int64)).max()))
        return best

    @property
    def looks_cut(self) -> bool:
        """True when the longest member has exactly 100 values: most likely cut by the
        plug-in, which writes at most 100 values per member without -dumpall."""
        return self.max_values == CUT_VALUES

    def _kind_notes(self) -> List[str]:
        out = []
        if self.value_format == "%.e":
            out.append('values carry one significant digit (written as "%.e")')
        if self.looks_cut:
            out.append("members look cut at %d values (the table was likely written without "
                       "-dumpall)" % CUT_VALUES)
        return out

    # varying layout ----------------------------------------------------------
    def _offsets(self, key: str, a: int, b: int, top: int) -> np.ndarray:
        """Offsets KEY[a:b], checked: never decreasing, within 0 to TOP."""
        ds = self._ds(key, kinds="iu", per_event=False)
        off = _h5.read_range(ds, a, b, self.file.filename).astype(np.int64)
        if off.size and (off[0] < 0 or off[-1] > top or np.any(np.diff(off) < 0)):
            raise DamagedFile("%s: %s/%s: offsets %d to %d decrease or leave 0 to %d; the file "
                              "is damaged (kvo3-validate lists its problems)"
                              % (self.file.filename, self._path, key, a, b - 1, top))
        return off

    def _varying_pieces(self, rows: Rows) -> Iterator[tuple]:
        """Per piece of sorted unique ROWS (at most a block of events): member offsets,
        value offsets and the value span."""
        t = self._ds(run_layout.MEMBER_VALID, kinds="iub", per_event=False).shape[0]
        nv = self._ds(run_layout.VALUES, per_event=False).shape[0]
        step = max(1, _h5.limits.block_bytes // 8)
        for ra, rb in rows.runs():
            for a, b in _h5.blocks(rb - ra, step):
                a, b = a + ra, b + ra
                mo = self._offsets(run_layout.MEMBER_OFFSET, a, b + 1, t)
                vo = self._offsets(run_layout.VALUE_OFFSET, int(mo[0]), int(mo[-1]) + 1, nv)
                yield a, b, mo, vo, int(vo[0]), int(vo[-1])

    def _in_order(self, rows: Rows, items: List[Any]) -> List[Any]:
        _, inv = rows.ordered()
        return items if inv is None else [items[k] for k in inv]

    def members_per_event(self, **sel: Any) -> pd.Series:
        """The number of members of each event's spectrum.

        Parameters:
            **sel: a selection (events=, rows=, run=, time=), as ``File.select``.
        """
        rows = self._rows(sel)
        if self.constant:
            counts = np.full(len(rows), self.members, dtype=np.int64)
        else:
            parts = [np.diff(mo) for _, _, mo, _, _, _ in self._varying_pieces(rows)]
            counts = np.concatenate(parts) if parts else np.zeros(0, np.int64)
            _, inv = rows.ordered()
            if inv is not None:
                counts = counts[inv]
        return pd.Series(counts, index=self.file.index(rows), name=self.name)

    def _per_member(self, key: str, rows: Rows, flat_values: bool) -> List[Any]:
        """Per-event lists of per-member arrays of KEY (a values-like or a member dataset),
        in ROWS' order."""
        out: List[Any] = []
        fn = self.file.filename
        for a, b, mo, vo, v0, v1 in self._varying_pieces(rows):
            if flat_values:
                data = _h5.read_range(self._ds(key, per_event=False), v0, v1, fn)
                for i in range(b - a):
                    out.append([data[vo[j - mo[0]] - v0:vo[j - mo[0] + 1] - v0]
                                for j in range(mo[i], mo[i + 1])])
            else:
                data = _h5.read_range(self._ds(key, ndim=(1, 2), per_event=False),
                                      int(mo[0]), int(mo[-1]), fn)
                for i in range(b - a):
                    out.append(data[mo[i] - mo[0]:mo[i + 1] - mo[0]])
        return self._in_order(rows, out)

    def _series_of(self, items: List[Any], rows: Rows) -> pd.Series:
        return _object_series(items, self.file.index(rows), self.name)

    # data --------------------------------------------------------------------
    def values(self, with_index: bool = False, **sel: Any) -> Any:
        """Constant shape: ndarray [event, member, value]. Varying: a Series of per-event
        lists with one array per member. Failed members hold fill values (NaN or 0).

        Parameters:
            with_index: return ``(index, values)``, the index of the rows beside them.
            **sel: a selection (events=, rows=, run=, time=), as ``File.select``.
        """
        rows = self._rows(sel)
        if self.constant:
            return self._with_index(rows, self._read(run_layout.VALUES, rows, ndim=(3,)), with_index)
        items = self._per_member(run_layout.VALUES, rows, True)
        ml = self._one_run_shape(sel)
        if ml is not None:
            dt = self.dtype
            fill = np.nan if dt is not None and dt.kind == "f" else 0
            return self._with_index(rows, _stacked(items, ml, dt, fill), with_index)
        s = self._series_of(items, rows)
        return (s.index, s) if with_index else s

    def run_spectrum_shape(self, run: Union[str, int]) -> Optional[Tuple[int, int]]:
        """(members, values) of the run's spectra in a beamtime view (/runs/spectrum_shape);
        None when not known (varying in that run, or the view does not say). A run file
        gives its own constant shape."""
        if not self.file.is_beamtime:
            self.file._run_rows(run)
            if self.constant and self.members is not None and self.length is not None:
                return (self.members, self.length)
            return None
        self.file._run_rows(run)  # raises for a run the view does not hold
        k = list(self.file.runs[run_layout.RUN_NAME]).index(run) if isinstance(run, str) else int(run)
        table = self.file.run_shapes(run_layout.SPECTRUM_SHAPE).get(self.name)
        if table is None:
            return None
        m, n = (int(v) for v in table[k])
        return (m, n) if m > 0 and n > 0 else None

    def _one_run_shape(self, sel: Dict[str, Any]) -> Optional[Tuple[int, int]]:
        """The run's (members, values) when SEL names one run of a view of varying shape."""
        run = sel.get("run")
        if run is None or self.constant or not self.file.is_beamtime:
            return None
        return self.run_spectrum_shape(run)

    def member_valid(self, with_index: bool = False, **sel: Any) -> Any:
        """Constant: bool [event, member]. Varying: a Series of per-event bool arrays.

        Parameters:
            with_index: return ``(index, mask)``.
            **sel: a selection (events=, rows=, run=, time=), as ``File.select``.
        """
        rows = self._rows(sel)
        if self.constant:
            return self._with_index(rows, self._read(run_layout.MEMBER_VALID, rows, ndim=(2,),
                                                     kinds="iub").astype(bool), with_index)
        items = [m.astype(bool) for m in self._per_member(run_layout.MEMBER_VALID, rows, False)]
        ml = self._one_run_shape(sel)
        if ml is not None:
            return self._with_index(rows, _stacked([[m] for m in items], (1, ml[0]),
                                                   np.dtype(bool), False)[:, 0], with_index)
        s = self._series_of(items, rows)
        return (s.index, s) if with_index else s

    def invalid(self, with_index: bool = False, **sel: Any) -> Any:
        """Where a value was written as "Invalid" (same form as values()); None when the
        channel has none.

        Parameters:
            with_index: return ``(index, mask)``.
            **sel: a selection (events=, rows=, run=, time=), as ``File.select``.
        """
        if not self._has(run_layout.INVALID):
            return None
        rows = self._rows(sel)
        if self.constant:
            return self._with_index(rows, self._read(run_layout.INVALID, rows, ndim=(3,),
                                                     kinds="iub").astype(bool), with_index)
        items = [[m.astype(bool) for m in ev] for ev in self._per_member(run_layout.INVALID, rows, True)]
        ml = self._one_run_shape(sel)
        if ml is not None:
            return self._with_index(rows, _stacked(items, ml, np.dtype(bool), False), with_index)
        s = self._series_of(items, rows)
        return (s.index, s) if with_index else s

    def _member_index(self, rows: Rows, counts: np.ndarray) -> pd.MultiIndex:
        idx = self.file.index(rows)
        levels = [idx.get_level_values(k).repeat(counts) for k in range(idx.nlevels)]
        starts = np.repeat(np.cumsum(counts) - counts, counts)
        member = np.arange(int(np.sum(counts)), dtype=np.int64) - starts
        return pd.MultiIndex.from_arrays(levels + [member], names=list(idx.names) + ["member"])

    def _member_rows(self, key: str, rows: Rows, kinds: str) -> Tuple[np.ndarray, np.ndarray]:
        """KEY (a per-member dataset) for the members of ROWS, flat, with member counts."""
        if self.constant:
            ds = self._ds(key, ndim=(2, 3), kinds=kinds)
            data = _h5.read(ds, rows, self.file.filename)
            counts = np.full(len(rows), self.members, dtype=np.int64)
            return data.reshape((data.shape[0] * data.shape[1],) + data.shape[2:]), counts
        ds = self._ds(key, ndim=(1, 2), kinds=kinds, per_event=False)
        per = self._per_member(key, rows, False)
        counts = np.array([len(p) for p in per], dtype=np.int64)
        if not per:
            return np.zeros((0,) + ds.shape[1:], ds.dtype), counts
        return np.concatenate(per), counts

    def stat(self, **sel: Any) -> pd.DataFrame:
        """The statistics, one row per (event, member), one column per statistic by name
        (SPEC_STAT_MIN, ...). NaN where the member's mask has not set the bit.

        Parameters:
            **sel: a selection (events=, rows=, run=, time=), as ``File.select``.
        """
        if not self.has_stat:
            raise Kvo3Error("%s: channel '%s' has no statistics (written with -nostat?)"
                            % (self.file.filename, self.name))
        rows = self._rows(sel)
        data, counts = self._member_rows(run_layout.STAT, rows, "f")
        return pd.DataFrame(data, index=self._member_index(rows, counts),
                            columns=self.stat_names)

    def stat_mask(self, **sel: Any) -> Optional[pd.Series]:
        """The statistics mask of each (event, member), as written; None without it.

        Parameters:
            **sel: a selection (events=, rows=, run=, time=), as ``File.select``.
        """
        if not self._has(run_layout.STAT_MASK):
            return None
        rows = self._rows(sel)
        data, counts = self._member_rows(run_layout.STAT_MASK, rows, "iu")
        return pd.Series(data, index=self._member_index(rows, counts), name=self.name)

    def data(self, **sel: Any) -> Any:
        """The values (see ``values``).

        Parameters:
            **sel: a selection (events=, rows=, run=, time=), as ``File.select``.
        """
        return self.values(**sel)

    def mean(self, **sel: Any) -> np.ndarray:
        """Mean spectrum over the selected events: [member, value], NaN where no member
        had a value there. Failed members and "Invalid" values are left out; read in
        blocks (``kvo3data.limits.block_bytes``).

        Parameters:
            **sel: a selection (events=, rows=, run=, time=), as ``File.select``.
        """
        rows = self._rows(sel)
        has_inv = self._has(run_layout.INVALID)
        fn = self.file.filename
        if self.constant:
            total = np.zeros((self.members or 0, self.length or 0))
            count = np.zeros_like(total)
            step = _h5.block_rows(self._ds(run_layout.VALUES, ndim=(3,)))
            for a, b in rows.runs():
                for s in range(a, b, step):
                    r = _h5.Rows(s, min(b, s + step))
                    v = self._read(run_layout.VALUES, r, ndim=(3,)).astype(np.float64)
                    ok = self._read(run_layout.MEMBER_VALID, r, ndim=(2,),
                                    kinds="iub").astype(bool)[:, :, None] & ~np.isnan(v)
                    if has_inv:
                        ok &= ~self._read(run_layout.INVALID, r, ndim=(3,), kinds="iub").astype(bool)
                    total += np.where(ok, v, 0).sum(axis=0)
                    count += ok.sum(axis=0)
        else:
            total = np.zeros((0, 0))
            count = np.zeros((0, 0))
            for a, b, mo, vo, v0, v1 in self._varying_pieces(rows):
                if v1 == v0:
                    continue
                vals = _h5.read_range(self._ds(run_layout.VALUES, per_event=False), v0, v1,
                                      fn).astype(np.float64)
                mvalid = _h5.read_range(self._ds(run_layout.MEMBER_VALID, kinds="iub", per_event=False),
                                        int(mo[0]), int(mo[-1]), fn).astype(bool)
                lengths = np.diff(vo)
                pos = np.arange(int(mo[-1] - mo[0]), dtype=np.int64)
                mpos = pos - np.repeat(mo[:-1] - mo[0], np.diff(mo))
                bins = np.arange(v1 - v0, dtype=np.int64) - np.repeat(vo[:-1] - v0, lengths)
                vm = np.repeat(mpos, lengths)
                ok = np.repeat(mvalid, lengths) & ~np.isnan(vals)
                if has_inv:
                    ok &= ~_h5.read_range(self._ds(run_layout.INVALID, kinds="iub", per_event=False),
                                          v0, v1, fn).astype(bool)
                shape = (max(total.shape[0], int(vm.max()) + 1),
                         max(total.shape[1], int(bins.max()) + 1))
                _h5.check_read(self._ds(run_layout.VALUES, per_event=False),
                               shape[0] * shape[1] * 2, fn)
                if shape != total.shape:
                    t2, c2 = np.zeros(shape), np.zeros(shape)
                    t2[:total.shape[0], :total.shape[1]] = total
                    c2[:count.shape[0], :count.shape[1]] = count
                    total, count = t2, c2
                flat = vm[ok] * shape[1] + bins[ok]
                total += np.bincount(flat, weights=vals[ok], minlength=total.size
                                     ).reshape(shape)
                count += np.bincount(flat, minlength=count.size).reshape(shape)
        with np.errstate(invalid="ignore", divide="ignore"):
            return np.where(count > 0, total / np.maximum(count, 1), np.nan)

    def _xr_specs(self) -> Optional[Dict[str, XrSpec]]:
        if not self.constant:
            return None
        out = super()._xr_specs() or {}
        dims = ("member", "bin")
        out["values"] = (dims, run_layout.VALUES, None, {}, dict(self._fill_attrs(run_layout.VALUES),
                                                        value_format=self.value_format))
        out["member_valid"] = (("member",), run_layout.MEMBER_VALID, "bool", {},
                               {"meaning": "1 for a member with values, 0 for a failed "
                                           "member or one without data"})
        if self._has(run_layout.INVALID):
            out["invalid"] = (dims, run_layout.INVALID, "bool", {},
                              {"meaning": "1 where the value was written as Invalid"})
        if self.has_stat:
            coords = {"stat_name": np.asarray(self.stat_names, dtype=object)}
            out["stat"] = (("member", "stat_name"), run_layout.STAT, None, coords,
                           {"fill_value": "NaN where the mask has not set the bit"})
        return out


@guard_class
class ImageChannel(Channel):
    """Camera frames: [event, height, width] when the shape is known."""

    def __init__(self, f: RunFile, g: Any) -> None:
        super().__init__(f, g)
        p = self._ds(run_layout.PIXELS, ndim=(1, 2, 3), kinds="iuf", per_event=False)
        self.constant = p.ndim >= 2
        self.frame_shape: Optional[Tuple[int, int]] = None
        if self.constant:
            self._ds(run_layout.PIXELS, ndim=(2, 3), kinds="iuf")
        else:
            off = self._ds(run_layout.PIXEL_OFFSET, kinds="iu", per_event=False)
            if off.shape[0] != f.n + 1:
                raise DamagedFile("%s: %s/pixel_offset has %d entries, expected %d"
                                  % (f.filename, self._path, off.shape[0], f.n + 1))
        if p.ndim == 3:
            self.frame_shape = (int(p.shape[1]), int(p.shape[2]))
        else:
            h, w = attr_int(g, run_layout.HEIGHT), attr_int(g, run_layout.WIDTH)
            if h is not None and w is not None and h >= 0 and w >= 0 and (
                    not self.constant or h * w == p.shape[1]):
                self.frame_shape = (h, w)

    @property
    def dtype(self) -> Optional[np.dtype]:
        """The pixels' dtype (uint8 or uint16)."""
        return self._ds(run_layout.PIXELS, ndim=(1, 2, 3), kinds="iuf", per_event=False).dtype

    @property
    def shape(self) -> Optional[tuple]:
        """(height, width) when known, (pixels,) when not, None for varying size."""
        p = self._ds(run_layout.PIXELS, ndim=(1, 2, 3), kinds="iuf", per_event=False)
        if self.frame_shape is not None and self.constant:
            return self.frame_shape
        if self.constant:
            return (int(p.shape[1]),)
        return None

    @property
    def layout(self) -> str:  # type: ignore[override]
        """A short description of the layout."""
        p = self._ds(run_layout.PIXELS, ndim=(1, 2, 3), kinds="iuf", per_event=False)
        if self.constant and self.frame_shape:
            return "frames of %d x %d" % self.frame_shape
        if self.constant:
            return "frames of %d pixels (shape unknown)" % p.shape[1]
        return "varying frame size"

    def _kind_notes(self) -> List[str]:
        if self.constant and self.frame_shape is None:
            return ["frame shape unknown: pixels come flat (convert with --shape %s=HxW)"
                    % self.name]
        return []

    def frames(self, shape: Optional[Tuple[int, int]] = None, with_index: bool = False,
               **sel: Any) -> Any:
        """Constant size: [event, height, width] when the shape is known (or given as
        SHAPE), else [event, pixels]. Varying size: a Series of per-event arrays.

        Parameters:
            shape: (height, width) for frames whose shape the file does not store; a shape
                that contradicts the stored one raises ``ShapeError``.
            with_index: return ``(index, frames)``.
            **sel: a selection (events=, rows=, run=, time=), as ``File.select``.
        """
        rows = self._rows(sel)
        data = self._frames(rows, shape)
        if isinstance(data, pd.Series):
            if shape is None and self.file.is_beamtime:
                data = self._in_run_shapes(data, rows, sel.get("run"))
                if isinstance(data, np.ndarray):
                    return self._with_index(rows, data, with_index)
            return (data.index, data) if with_index else data
        return self._with_index(rows, data, with_index)

    def run_frame_shape(self, run: Union[str, int]) -> Optional[Tuple[int, int]]:
        """(height, width) of the run's frames in a beamtime view: from /runs/frame_shape,
        or, in a view without it, from the run's own file; None when not known (frames of
        unknown shape or of varying size in that run). A run file gives its own shape."""
        if not self.file.is_beamtime:
            self.file._run_rows(run)
            return self.frame_shape if self.constant else None
        self.file._run_rows(run)  # raises for a run the view does not hold
        k = list(self.file.runs[run_layout.RUN_NAME]).index(run) if isinstance(run, str) else int(run)
        return self._run_shapes()[k]

    def _run_shapes(self) -> List[Optional[Tuple[int, int]]]:
        """Each run's (height, width), None where not known."""
        cached = self._checked.get(("run_shapes",))
        if cached is not None:
            return list(cached)
        runs = self.file.runs
        table = self.file.run_shapes(run_layout.FRAME_SHAPE).get(self.name)
        out: List[Optional[Tuple[int, int]]] = []
        for k in range(len(runs)):
            if table is not None:
                h, w = (int(v) for v in table[k])
                out.append((h, w) if h > 0 and w > 0 else None)
            else:
                out.append(self._own_file_shape(str(runs[run_layout.RUN_H5][k]) if run_layout.RUN_H5 in runs
                                                     else ""))
        self._checked[("run_shapes",)] = out
        return list(out)

    def _own_file_shape(self, rel: str) -> Optional[Tuple[int, int]]:
        """The frame shape the run's own file stores for this channel (None when it does
        not, or the file does not open)."""
        if not rel:
            return None
        path = os.path.join(os.path.dirname(os.path.abspath(self.file.filename)), rel)
        try:
            with h5py.File(path, "r") as f:
                for g in f[run_layout.CHANNELS].values():
                    if attr_text(g, run_layout.NAME, g.name.rsplit("/", 1)[-1]) != self.name:
                        continue
                    p = g.get(run_layout.PIXELS)
                    if p is not None and p.ndim == 3:
                        return (int(p.shape[1]), int(p.shape[2]))
                    h, w = attr_int(g, run_layout.HEIGHT), attr_int(g, run_layout.WIDTH)
                    if h and w and h > 0 and w > 0:
                        return (h, w)
        except (OSError, KeyError, ValueError, AttributeError):
            return None
        return None

    def _in_run_shapes(self, data: pd.Series, rows: Rows, run: Any) -> Any:
        """Frames of a view of varying size, each in its run's shape; with RUN given and its
        shape known, one array [event, height, width] (0 where an event has no frame)."""
        shapes = self._run_shapes()
        which = self.file.run_of_rows(rows)
        assert which is not None
        items = list(data.to_numpy())
        for k, fr in enumerate(items):
            hw = shapes[int(which[k])]
            if hw is not None and fr.size == hw[0] * hw[1] and fr.size:
                items[k] = fr.reshape(hw)
        if run is not None and len(items) and shapes[int(which[0])] is not None:
            hw = shapes[int(which[0])]
            assert hw is not None
            out = np.zeros((len(items),) + hw, dtype=self.dtype)
            for k, fr in enumerate(items):
                if fr.size:
                    out[k] = fr.reshape(hw)
            return out
        return _object_series(items, data.index, self.name)

    def _check_shape(self, shape: Any) -> Optional[Tuple[int, int]]:
        if shape is None:
            return self.frame_shape
        try:
            h, w = (int(v) for v in shape)
        except (TypeError, ValueError):
            raise ShapeError("%s: shape=%r is no (height, width)" % (self.file.filename,
                                                                     shape)) from None
        if h < 0 or w < 0:
            raise ShapeError("%s: shape=%r is no (height, width)" % (self.file.filename, shape))
        if self.frame_shape is not None and (h, w) != tuple(self.frame_shape):
            raise ShapeError("%s: channel '%s' stores frames of %d x %d; shape=(%d, %d) "
                             "contradicts it (leave shape= out)"
                             % (self.file.filename, self.name, self.frame_shape[0],
                                self.frame_shape[1], h, w))
        return (h, w)

    def _frames(self, rows: Rows, shape: Any = None) -> Any:
        fshape = self._check_shape(shape)
        if self.constant:
            px = self._read(run_layout.PIXELS, rows, ndim=(2, 3), kinds="iuf")
            if px.ndim == 2 and fshape is not None:
                if fshape[0] * fshape[1] != px.shape[1]:
                    raise ShapeError("%s: channel '%s' has frames of %d pixels, not %d x %d"
                                     % (self.file.filename, self.name, px.shape[1], *fshape))
                px = px.reshape((px.shape[0],) + fshape)
            return px
        out: List[Any] = []
        fn = self.file.filename
        pix = self._ds(run_layout.PIXELS, kinds="iuf", per_event=False)
        step = max(1, _h5.limits.block_bytes // 8)
        for ra, rb in rows.runs():
            for a, b in _h5.blocks(rb - ra, step):
                a, b = a + ra, b + ra
                off = _h5.read_range(self._ds(run_layout.PIXEL_OFFSET, kinds="iu", per_event=False),
                                     a, b + 1, fn).astype(np.int64)
                if off[0] < 0 or off[-1] > pix.shape[0] or np.any(np.diff(off) < 0):
                    raise DamagedFile("%s: %s/pixel_offset: offsets %d to %d decrease or leave "
                                      "0 to %d; the file is damaged" % (fn, self._path, a, b,
                                                                        pix.shape[0]))
                data = _h5.read_range(pix, int(off[0]), int(off[-1]), fn)
                for i in range(b - a):
                    fr = data[off[i] - off[0]:off[i + 1] - off[0]]
                    if fshape is not None and fr.size == fshape[0] * fshape[1] and fr.size:
                        fr = fr.reshape(fshape)
                    out.append(fr)
        _, inv = rows.ordered()
        if inv is not None:
            out = [out[k] for k in inv]
        return _object_series(out, self.file.index(rows), self.name)

    def data(self, **sel: Any) -> Any:
        """The frames (see ``frames``).

        Parameters:
            **sel: a selection (events=, rows=, run=, time=), as ``File.select``.
        """
        return self.frames(**sel)

    def _xr_specs(self) -> Optional[Dict[str, XrSpec]]:
        if not self.constant:
            return None
        out = super()._xr_specs() or {}
        attrs = self._fill_attrs(run_layout.PIXELS)
        p = self._ds(run_layout.PIXELS, ndim=(2, 3), kinds="iuf")
        if p.ndim == 3:
            out["frames"] = (("y", "x"), run_layout.PIXELS, None, {}, attrs)
        elif self.frame_shape is not None:
            out["frames"] = (("y", "x"), run_layout.PIXELS, ("reshape", self.frame_shape), {}, attrs)
        else:
            out["pixels"] = (("pixel",), run_layout.PIXELS, None, {}, attrs)
        return out


def _stacked(items: List[Any], shape: Tuple[int, int], dtype: Any, fill: Any) -> np.ndarray:
    """Per-event lists of per-member arrays as one array [event, members, values] of SHAPE,
    FILL where an event has fewer members or a member fewer values (none: no data)."""
    out = np.full((len(items),) + tuple(shape), fill, dtype=dtype)
    for k, ev in enumerate(items):
        if len(ev) > shape[0]:
            raise DamagedFile("event %d has %d members, its run's spectra %d" % (k, len(ev),
                                                                               shape[0]))
        for j, arr in enumerate(ev):
            a = np.asarray(arr).reshape(-1)
            if a.size > shape[1]:
                raise DamagedFile("event %d member %d has %d values, its run's spectra %d"
                                  % (k, j, a.size, shape[1]))
            out[k, j, :a.size] = a
    return out


def _object_series(items: List[Any], index: pd.Index, name: str) -> pd.Series:
    arr = np.empty(len(items), dtype=object)
    for k, item in enumerate(items):
        arr[k] = item
    return pd.Series(arr, index=index, name=name)


@guard_class
class BrokenChannel(Channel):
    """A channel whose group does not hold the datasets of its kind: it is listed, and
    every read of it raises the error found (a ``Kvo3Error`` naming the file and dataset)."""

    def __init__(self, f: RunFile, g: Any, error: Kvo3Error) -> None:
        self.error = error
        try:
            super().__init__(f, g)
        except Kvo3Error:
            pass

    @property
    def layout(self) -> str:  # type: ignore[override]
        """"damaged", with what is wrong."""
        return "damaged: %s" % self.error

    def _ds(self, key: str, ndim: Tuple[int, ...] = (1,), kinds: str = "fiub",
            per_event: bool = True) -> Any:
        raise self.error

    def _xr_specs(self) -> Optional[Dict[str, XrSpec]]:
        raise self.error


_KINDS = {run_layout.MARKER: MarkerChannel, run_layout.VALUE: ValueChannel,
          run_layout.SPECTRUM: SpectrumChannel, run_layout.IMAGE: ImageChannel}


def make_channel(f: RunFile, g: Any) -> Channel:
    """The Channel object for group G of file F, by its kind attribute."""
    kind = attr_text(g, run_layout.KIND, run_layout.NONE) or run_layout.NONE
    cls = _KINDS.get(kind, Channel)
    try:
        c = cls(f, g)
        c._ds(run_layout.VALID, kinds="iub")
        return c
    except FileClosed:
        raise
    except Kvo3Error as e:
        return BrokenChannel(f, g, e)
    except Exception as e:  # h5py's errors of a damaged group
        return BrokenChannel(f, g, DamagedFile(
            "%s: %s: cannot be read (%s: %s); the file is damaged (kvo3-validate lists its "
            "problems)" % (f.filename, g.name, type(e).__name__, e)))
