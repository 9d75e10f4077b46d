"""One class per kind of channel group in /channels.

Every method that returns data takes a selection, as ``File.select``:
``events=`` (an event number, an inclusive slice of event numbers or a list),
``rows=`` (row positions) and, for a beamtime file, ``run=``. Only the
selected rows are read. Values are returned as stored, fill values included:
the ``valid`` mask (``valid()``) is never applied on the quiet.
"""

import numpy as np
import pandas as pd

from . import _h5
from ._h5 import attr_int, attr_text, attr_texts
from .errors import Kvo3Error
from .statnames import stat_bit_name

#: The number of values per spectrum member that the plug-in writes without -dumpall.
CUT_VALUES = 100


class Channel:
    """A channel of any kind: name, kind, valid mask and status words."""

    def __init__(self, f, g):
        self.file = f
        self.h5 = g
        self.group_name = g.name.rsplit("/", 1)[-1]
        self.name = attr_text(g, "name", self.group_name)
        self.column = attr_int(g, "column")
        self.kind = attr_text(g, "kind", "none")

    def __repr__(self):
        return "<kvo3data %s channel %s: %s>" % (self.kind, self.name, self.layout)

    # Layout description, overridden per kind.
    layout = "mask only"
    dtype = None
    shape = ()

    def _rows(self, sel):
        return self.file.select(**sel)

    def _read(self, key, rows):
        return _h5.read(self.h5[key], rows, self.file.filename)

    def index(self, **sel):
        return self.file.index(self._rows(sel))

    def valid(self, **sel):
        """True where the event's cell held data of this channel."""
        rows = self._rows(sel)
        return pd.Series(self._read("valid", rows).astype(bool), index=self.file.index(rows),
                         name=self.name)

    @property
    def has_status(self):
        return "chan_status" in self.h5

    def status(self, **sel):
        """srv_block_status and chan_status per event, or None without status columns."""
        if not self.has_status:
            return None
        rows = self._rows(sel)
        cols = {k: self._read(k, rows) for k in ("srv_block_status", "chan_status")
                if k in self.h5}
        return pd.DataFrame(cols, index=self.file.index(rows))

    def bad(self, **sel):
        """True where the channel's status word is not 0; None without status columns."""
        if not self.has_status:
            return None
        rows = self._rows(sel)
        return pd.Series(self._read("chan_status", rows) != 0, index=self.file.index(rows),
                         name=self.name)

    def valid_count(self, **sel):
        rows = self._rows(sel)
        return int(np.count_nonzero(self._read("valid", rows)))

    def bad_count(self, **sel):
        if not self.has_status:
            return None
        rows = self._rows(sel)
        return int(np.count_nonzero(self._read("chan_status", rows)))

    def data(self, **sel):
        """The channel's data in its natural form (here: the valid mask)."""
        return self.valid(**sel)

    def notes(self):
        """What limits the meaning of the channel's values (list of texts)."""
        out = self._kind_notes()
        unjoined = attr_texts(self.h5, "unjoined_runs")
        if unjoined:
            out.append("not joined from run%s %s (another layout): those rows read as not "
                       "valid; the data are in the runs' own files"
                       % ("" if len(unjoined) == 1 else "s", ", ".join(unjoined)))
        return out

    def _kind_notes(self):
        return []

    # xarray ------------------------------------------------------------------
    def to_xarray(self, **sel):
        """The channel as an xarray Dataset with the event number as coordinate."""
        from .file import _xarray
        xr = _xarray()
        rows = self._rows(sel)
        part = self._xr_vars(rows, prefix="")
        if part is None:
            raise Kvo3Error("%s: channel '%s' has a varying shape (%s); read it with values() "
                            "or frames(), which give per-event arrays"
                            % (self.file.filename, self.name, self.layout))
        ds = xr.Dataset(coords=self.file._xr_coords(rows))
        for k, (dims, data, coords, attrs) in part.items():
            ds[k] = xr.Variable(dims, data, attrs=attrs)
            for ck, cv in coords.items():
                ds.coords[ck] = cv
        ds.attrs.update({"name": self.name, "kind": self.kind})
        return ds

    def _xr_vars(self, rows, prefix):
        return {prefix + "valid": (("event",), self._read("valid", rows).astype(bool), {}, {})}


class MarkerChannel(Channel):
    layout = "marker"


class ValueChannel(Channel):
    """Single values (``value``) and/or lists of values (``list``)."""

    def __init__(self, f, g):
        super().__init__(f, g)
        self.has_value = "value" in g
        self.has_list = "list" in g
        if self.has_list:
            k = g["list"].shape[1] if g["list"].ndim > 1 else 0
            self.names = attr_texts(g["list"], "names")
            self.named = self.names is not None
            if self.names is None or len(self.names) != k:
                self.names = list(range(k))
        else:
            self.names, self.named = [], False

    @property
    def dtype(self):
        return self.h5["value"].dtype if self.has_value else (
            self.h5["list"].dtype if self.has_list else None)

    @property
    def shape(self):
        return (len(self.names),) if self.has_list else ()

    @property
    def layout(self):
        parts = []
        if self.has_value:
            parts.append("value")
        if self.has_list:
            parts.append("list of %d%s" % (len(self.names), " named" if self.named else ""))
        return " + ".join(parts) or "no data"

    def series(self, **sel):
        """The single values, as stored (NaN, or 0 for integers, where there is none)."""
        if not self.has_value:
            raise Kvo3Error("%s: channel '%s' holds lists, no single values; use list()"
                            % (self.file.filename, self.name))
        rows = self._rows(sel)
        return pd.Series(self._read("value", rows), index=self.file.index(rows), name=self.name)

    def list(self, **sel):
        """The list entries, one column per entry name (or position)."""
        if not self.has_list:
            raise Kvo3Error("%s: channel '%s' holds single values, no lists; use series()"
                            % (self.file.filename, self.name))
        rows = self._rows(sel)
        return pd.DataFrame(self._read("list", rows), index=self.file.index(rows),
                            columns=self.names)

    def list_valid(self, **sel):
        """True where the list had that entry."""
        if not self.has_list:
            raise Kvo3Error("%s: channel '%s' holds no lists" % (self.file.filename, self.name))
        rows = self._rows(sel)
        return pd.DataFrame(self._read("list_valid", rows).astype(bool),
                            index=self.file.index(rows), columns=self.names)

    def data(self, **sel):
        if self.has_value and not self.has_list:
            return self.series(**sel)
        if self.has_list and not self.has_value:
            return self.list(**sel)
        if not self.has_list:
            return self.valid(**sel)
        df = self.list(**sel)
        df.insert(0, "value", self.series(**sel).to_numpy())
        return df

    def _xr_vars(self, rows, prefix):
        out = super()._xr_vars(rows, prefix)
        if self.has_value:
            out[prefix + "value"] = (("event",), self._read("value", rows), {}, {})
        if self.has_list:
            dim = prefix + "entry"
            coords = {dim: (dim, np.asarray([str(n) for n in self.names], dtype=object))}
            out[prefix + "list"] = (("event", dim), self._read("list", rows), coords, {})
            out[prefix + "list_valid"] = (("event", dim),
                                          self._read("list_valid", rows).astype(bool), {}, {})
        return out


class SpectrumChannel(Channel):
    """Spectra: [event, member, value] when the shape is constant, per-event arrays otherwise."""

    def __init__(self, f, g):
        super().__init__(f, g)
        v = g["values"] if "values" in g else None
        self.constant = v is not None and v.ndim == 3
        self.members, self.length = (int(v.shape[1]), int(v.shape[2])) if self.constant \
            else (None, None)
        self.has_stat = "stat" in g
        if self.has_stat:
            bits = np.asarray(g["stat"].attrs.get("bits", []), dtype=np.int64).reshape(-1)
            self.stat_bits = [int(b) for b in bits]
            names = attr_texts(g["stat"], "names")
            if names is None or len(names) != len(self.stat_bits):
                names = [stat_bit_name(b) for b in self.stat_bits]
            self.stat_names = names
        else:
            self.stat_bits, self.stat_names = [], []

    @property
    def dtype(self):
        return self.h5["values"].dtype if "values" in self.h5 else None

    @property
    def shape(self):
        return (self.members, self.length) if self.constant else None

    @property
    def layout(self):
        if self.constant:
            return "constant: %d member%s of %d values" % (
                self.members, "" if self.members == 1 else "s", self.length)
        t = self.h5["member_valid"].shape[0] if "member_valid" in self.h5 else 0
        return "varying: %d members, %d values in all" % (
            t, self.h5["values"].shape[0] if "values" in self.h5 else 0)

    @property
    def value_format(self):
        """The printf conversion the values went through in the table."""
        fmt = attr_text(self.h5, "value_format")
        if fmt:
            return fmt
        dt = self.dtype
        return "%d" if dt is not None and dt.kind in "iu" else "%.e"

    @property
    def max_values(self):
        """The largest number of values of any member with values, 0 when none."""
        m = attr_int(self.h5, "max_values")
        if m is not None:
            return m
        if self.constant:
            mv = _h5.read_all(self.h5["member_valid"], self.file.filename)
            return self.length if np.any(mv) else 0
        if "value_offset" not in self.h5:
            return 0
        off = _h5.read_all(self.h5["value_offset"], self.file.filename)
        return int(np.diff(off.astype(np.int64)).max()) if off.size > 1 else 0

    @property
    def looks_cut(self):
        """True when the longest member has exactly 100 values: most likely cut by the
        plug-in, which writes at most 100 values per member without -dumpall."""
        return self.max_values == CUT_VALUES

    def _kind_notes(self):
        out = []
        if self.value_format == "%.e":
            out.append('values carry one significant digit (written as "%.e")')
        if self.looks_cut:
            out.append("members look cut at %d values (the table was likely written without "
                       "-dumpall)" % CUT_VALUES)
        return out

    # varying layout ----------------------------------------------------------
    def _varying_pieces(self, rows):
        """Per contiguous piece of ROWS: member offsets, value offsets and values."""
        g = self.h5
        fn = self.file.filename
        for a, b in rows.runs():
            mo = _h5.read_range(g["member_offset"], a, b + 1, fn).astype(np.int64)
            m0, m1 = int(mo[0]), int(mo[-1])
            vo = _h5.read_range(g["value_offset"], m0, m1 + 1, fn).astype(np.int64)
            v0, v1 = int(vo[0]), int(vo[-1])
            yield a, b, mo, vo, v0, v1

    def members_per_event(self, **sel):
        """The number of members of each event's spectrum."""
        rows = self._rows(sel)
        if self.constant:
            counts = np.full(len(rows), self.members, dtype=np.int64)
        else:
            counts = np.concatenate([np.diff(mo) for _, _, mo, _, _, _ in
                                     self._varying_pieces(rows)] or [np.zeros(0, np.int64)])
        return pd.Series(counts, index=self.file.index(rows), name=self.name)

    def _per_member(self, key, rows, flat_values):
        """Per-event lists of per-member arrays of KEY (a values-like or a member dataset)."""
        out = []
        fn = self.file.filename
        for a, b, mo, vo, v0, v1 in self._varying_pieces(rows):
            if flat_values:
                data = _h5.read_range(self.h5[key], v0, v1, fn)
                for i in range(b - a):
                    out.append([data[vo[j - mo[0]] - v0:vo[j - mo[0] + 1] - v0]
                                for j in range(mo[i], mo[i + 1])])
            else:
                data = _h5.read_range(self.h5[key], int(mo[0]), int(mo[-1]), fn)
                for i in range(b - a):
                    out.append(data[mo[i] - mo[0]:mo[i + 1] - mo[0]])
        return out

    def _series_of(self, items, rows):
        return _object_series(items, self.file.index(rows), self.name)

    # data --------------------------------------------------------------------
    def values(self, **sel):
        """Constant shape: ndarray [event, member, value]. Varying: a Series of per-event
        lists with one array per member. Failed members hold fill values (NaN or 0)."""
        rows = self._rows(sel)
        if self.constant:
            return self._read("values", rows)
        return self._series_of(self._per_member("values", rows, True), rows)

    def member_valid(self, **sel):
        """Constant: bool [event, member]. Varying: a Series of per-event bool arrays."""
        rows = self._rows(sel)
        if self.constant:
            return self._read("member_valid", rows).astype(bool)
        return self._series_of([m.astype(bool) for m in
                                self._per_member("member_valid", rows, False)], rows)

    def invalid(self, **sel):
        """Where a value was written as "Invalid" (same form as values()); None when the
        channel has none."""
        if "invalid" not in self.h5:
            return None
        rows = self._rows(sel)
        if self.constant:
            return self._read("invalid", rows).astype(bool)
        return self._series_of([[m.astype(bool) for m in ev] for ev in
                                self._per_member("invalid", rows, True)], rows)

    def _member_index(self, rows, counts):
        idx = self.file.index(rows)
        levels = [idx.get_level_values(k).repeat(counts) for k in range(idx.nlevels)]
        starts = np.repeat(np.cumsum(counts) - counts, counts)
        member = np.arange(int(np.sum(counts)), dtype=np.int64) - starts
        return pd.MultiIndex.from_arrays(levels + [member], names=list(idx.names) + ["member"])

    def _member_rows(self, key, rows):
        """KEY (a per-member dataset) for the members of ROWS, flat, with member counts."""
        if self.constant:
            data = self._read(key, rows)
            counts = np.full(len(rows), self.members, dtype=np.int64)
            return data.reshape((data.shape[0] * data.shape[1],) + data.shape[2:]), counts
        datas, counts = [], []
        for a, b, mo, _, _, _ in self._varying_pieces(rows):
            datas.append(_h5.read_range(self.h5[key], int(mo[0]), int(mo[-1]),
                                        self.file.filename))
            counts.append(np.diff(mo))
        if not datas:
            ds = self.h5[key]
            return np.zeros((0,) + ds.shape[1:], ds.dtype), np.zeros(0, np.int64)
        return np.concatenate(datas), np.concatenate(counts)

    def stat(self, **sel):
        """The statistics, one row per (event, member), one column per statistic by name
        (SPEC_STAT_MIN, ...). NaN where the member's mask has not set the bit."""
        if not self.has_stat:
            raise Kvo3Error("%s: channel '%s' has no statistics (written with -nostat?)"
                            % (self.file.filename, self.name))
        rows = self._rows(sel)
        data, counts = self._member_rows("stat", rows)
        return pd.DataFrame(data, index=self._member_index(rows, counts),
                            columns=self.stat_names)

    def stat_mask(self, **sel):
        """The statistics mask of each (event, member), as written."""
        if "stat_mask" not in self.h5:
            return None
        rows = self._rows(sel)
        data, counts = self._member_rows("stat_mask", rows)
        return pd.Series(data, index=self._member_index(rows, counts), name=self.name)

    def data(self, **sel):
        return self.values(**sel)

    def mean(self, **sel):
        """Mean spectrum over the selected events: [member, value], NaN where no member
        had a value there. Failed members and "Invalid" values are left out; read in
        blocks of about 4 MB."""
        rows = self._rows(sel)
        if self.constant:
            total = np.zeros((self.members, self.length))
            count = np.zeros((self.members, self.length))
            step = _h5.chunk_rows(self.h5["values"])
            for a, b in rows.runs():
                for s in range(a, b, step):
                    r = _h5.Rows(s, min(b, s + step))
                    v = self._read("values", r).astype(np.float64)
                    ok = self._read("member_valid", r).astype(bool)[:, :, None] & ~np.isnan(v)
                    if "invalid" in self.h5:
                        ok &= ~self._read("invalid", r).astype(bool)
                    total += np.where(ok, v, 0).sum(axis=0)
                    count += ok.sum(axis=0)
        else:
            total = np.zeros((0, 0))
            count = np.zeros((0, 0))
            fn = self.file.filename
            for a, b, mo, vo, v0, v1 in self._varying_pieces(rows):
                if v1 == v0:
                    continue
                vals = _h5.read_range(self.h5["values"], v0, v1, fn).astype(np.float64)
                mvalid = _h5.read_range(self.h5["member_valid"], int(mo[0]), int(mo[-1]),
                                        fn).astype(bool)
                lengths = np.diff(vo)
                pos = np.arange(int(mo[-1] - mo[0]), dtype=np.int64)
                mpos = pos - np.repeat(mo[:-1] - mo[0], np.diff(mo))
                bins = np.arange(v1 - v0, dtype=np.int64) - np.repeat(vo[:-1] - v0, lengths)
                vm = np.repeat(mpos, lengths)
                ok = np.repeat(mvalid, lengths) & ~np.isnan(vals)
                if "invalid" in self.h5:
                    ok &= ~_h5.read_range(self.h5["invalid"], v0, v1, fn).astype(bool)
                shape = (max(total.shape[0], int(vm.max()) + 1),
                         max(total.shape[1], int(bins.max()) + 1))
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

    def _xr_vars(self, rows, prefix):
        if not self.constant:
            return None
        out = super()._xr_vars(rows, prefix)
        dm, dv = prefix + "member", prefix + "bin"
        out[prefix + "values"] = (("event", dm, dv), self._read("values", rows), {}, {})
        out[prefix + "member_valid"] = (("event", dm),
                                        self._read("member_valid", rows).astype(bool), {}, {})
        if "invalid" in self.h5:
            out[prefix + "invalid"] = (("event", dm, dv),
                                       self._read("invalid", rows).astype(bool), {}, {})
        if self.has_stat:
            ds = prefix + "stat_name"
            out[prefix + "stat"] = (("event", dm, ds), self._read("stat", rows),
                                    {ds: (ds, np.asarray(self.stat_names, dtype=object))}, {})
        return out


class ImageChannel(Channel):
    """Camera frames: [event, height, width] when the shape is known."""

    def __init__(self, f, g):
        super().__init__(f, g)
        p = g["pixels"] if "pixels" in g else None
        self.constant = p is not None and p.ndim >= 2
        self.frame_shape = None
        if p is not None and p.ndim == 3:
            self.frame_shape = (int(p.shape[1]), int(p.shape[2]))
        else:
            h, w = attr_int(g, "height"), attr_int(g, "width")
            if h is not None and w is not None and h >= 0 and w >= 0 and (
                    not self.constant or h * w == p.shape[1]):
                self.frame_shape = (h, w)

    @property
    def dtype(self):
        return self.h5["pixels"].dtype if "pixels" in self.h5 else None

    @property
    def shape(self):
        if self.frame_shape is not None and self.constant:
            return self.frame_shape
        if self.constant:
            return (int(self.h5["pixels"].shape[1]),)
        return None

    @property
    def layout(self):
        if self.constant and self.frame_shape:
            return "frames of %d x %d" % self.frame_shape
        if self.constant:
            return "frames of %d pixels (shape unknown)" % self.h5["pixels"].shape[1]
        return "varying frame size"

    def _kind_notes(self):
        if self.constant and self.frame_shape is None:
            return ["frame shape unknown: pixels come flat (convert with --shape %s=HxW)"
                    % self.name]
        return []

    def frames(self, shape=None, **sel):
        """Constant size: [event, height, width] when the shape is known (or given as
        SHAPE), else [event, pixels]. Varying size: a Series of per-event arrays."""
        return self._frames(self._rows(sel), shape)

    def _frames(self, rows, shape=None):
        shape = tuple(shape) if shape is not None else self.frame_shape
        if self.constant:
            px = self._read("pixels", rows)
            if px.ndim == 2 and shape is not None:
                if shape[0] * shape[1] != px.shape[1]:
                    raise Kvo3Error("%s: channel '%s' has frames of %d pixels, not %d x %d"
                                    % (self.file.filename, self.name, px.shape[1], *shape))
                px = px.reshape((px.shape[0],) + shape)
            return px
        out = []
        fn = self.file.filename
        for a, b in rows.runs():
            off = _h5.read_range(self.h5["pixel_offset"], a, b + 1, fn).astype(np.int64)
            data = _h5.read_range(self.h5["pixels"], int(off[0]), int(off[-1]), fn)
            for i in range(b - a):
                fr = data[off[i] - off[0]:off[i + 1] - off[0]]
                if shape is not None and fr.size == shape[0] * shape[1] and fr.size:
                    fr = fr.reshape(shape)
                out.append(fr)
        return _object_series(out, self.file.index(rows), self.name)

    def data(self, **sel):
        return self.frames(**sel)

    def _xr_vars(self, rows, prefix):
        if not self.constant:
            return None
        out = super()._xr_vars(rows, prefix)
        px = self._frames(rows)
        if px.ndim == 3:
            out[prefix + "frames"] = (("event", prefix + "y", prefix + "x"), px, {}, {})
        else:
            out[prefix + "pixels"] = (("event", prefix + "pixel"), px, {}, {})
        return out


def _object_series(items, index, name):
    arr = np.empty(len(items), dtype=object)
    for k, item in enumerate(items):
        arr[k] = item
    return pd.Series(arr, index=index, name=name)


_KINDS = {"marker": MarkerChannel, "value": ValueChannel, "spectrum": SpectrumChannel,
          "image": ImageChannel}


def make_channel(f, g):
    kind = attr_text(g, "kind", "none")
    cls = _KINDS.get(kind, Channel)
    return cls(f, g)
