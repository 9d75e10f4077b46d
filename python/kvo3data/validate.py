"""Structure checks of a converted run file or a joined beamtime file.

Everything is read in blocks (``kvo3data.limits.block_bytes``), so memory stays
bounded whatever the file declares; links and virtual datasets outside the
layout, and chunks beyond ``limits.chunk_bytes``, are reported and not read; a
chunk that cannot be read is reported with its dataset and the checks go on.
"""

from __future__ import annotations

import os
from typing import Any, Dict, Iterator, List, Optional, Tuple

import h5py
import numpy as np

from . import _h5
from ._h5 import attr_int, attr_text, attr_texts, limits, size_text
from .errors import Kvo3Error
from . import layout as run_layout
from .file import BEAMTIME_LAYOUT, File

KINDS = run_layout.KINDS
# The top groups' paths, as the problems name places.
EVENTS_PATH = "/" + run_layout.EVENTS
CHANNELS_PATH = "/" + run_layout.CHANNELS
RUNS_PATH = "/" + run_layout.RUNS


class _Unreadable(Exception):
    """A dataset's rows that could not be read; its checks stop, the others go on."""


class _Counts:
    """Rows found per problem text: how many and the first."""

    def __init__(self) -> None:
        self.found: Dict[Tuple[str, str], List[int]] = {}

    def add(self, where: str, text: str, rows: np.ndarray) -> None:
        rows = np.asarray(rows)
        if not rows.size:
            return
        entry = self.found.setdefault((where, text), [0, int(rows.min())])
        entry[0] += int(rows.size)
        entry[1] = min(entry[1], int(rows.min()))


class _Checker:
    def __init__(self, f: File) -> None:
        self.f = f
        self.h5 = f.h5
        self.n = f.n
        self.problems: List[str] = []
        self.skip: Dict[str, str] = {}

    def problem(self, where: str, text: str) -> None:
        self.problems.append("%s: %s" % (where, text))

    def first_event(self, row: int) -> Optional[int]:
        try:
            return int(self.h5[EVENTS_PATH + "/" + run_layout.NUMBER][row])
        except Exception:
            return None

    def report(self, counts: _Counts) -> None:
        for (where, text), (count, first) in counts.found.items():
            ev = self.first_event(first)
            self.problem(where, "%s in %d event%s (first: %s)"
                         % (text, count, "" if count == 1 else "s",
                            "event %d" % ev if ev is not None else "row %d" % first))

    # ------------------------------------------------------------ reading
    def get(self, g: Any, key: str) -> Any:
        """Dataset KEY of G when it may be read (present, a hard link, not skipped)."""
        if g.get(key, getlink=True) is None:
            return None
        path = "%s/%s" % (g.name.rstrip("/"), key)
        if path in self.skip or _h5.link_problem(g, key):
            return None
        obj = g[key]
        if not isinstance(obj, h5py.Dataset):
            return None
        # a view's virtual dataset is read a block of runs at a time (not all runs' files
        # held open by the library)
        return _h5.ViewDataset(obj) if obj.is_virtual else obj

    def rd(self, ds: Any, a: int, b: int) -> np.ndarray:
        """DS[a:b]; an unreadable chunk is reported (naming the dataset) and ends that
        dataset's checks."""
        try:
            _h5.check_read(ds, b - a, self.f.filename)
            return ds[a:b]
        except Kvo3Error as e:
            self.problem(ds.name, str(e).split(": ", 2)[-1])
            raise _Unreadable() from None
        except Exception as e:
            self.problem(ds.name, "rows %d to %d cannot be read (%s: %s): a damaged chunk"
                         % (a, b - 1, type(e).__name__, e))
            raise _Unreadable() from None

    def step(self, *datasets: Any) -> int:
        """Rows per block for reading DATASETS side by side."""
        steps = [_h5.block_rows(d) for d in datasets if d is not None]
        return max(1, min(steps)) if steps else max(1, limits.block_bytes)

    def blocks(self, *datasets: Any) -> Iterator[Tuple[Any, ...]]:
        return _h5.blocks(self.n, self.step(*datasets))

    def too_big_rows(self, ds: Any) -> bool:
        """True (and reported) when one row of DS is beyond what is read at once."""
        if _h5.row_bytes(ds) * max(1, ds.chunks[0] if ds.chunks else 1) > limits.read_bytes:
            self.problem(ds.name, "rows of %s each, more than the read limit of %s; not checked"
                         % (size_text(_h5.row_bytes(ds)), size_text(limits.read_bytes)))
            return True
        return False

    # ------------------------------------------------------------ links and layout
    def structure(self) -> None:
        """Links, virtual datasets and chunk sizes over the groups of the layout."""
        h5 = self.h5
        groups: List[Any] = [h5]
        for key in (run_layout.EVENTS, run_layout.CHANNELS, run_layout.RUNS):
            if h5.get(key, getlink=True) is not None and not _h5.link_problem(h5, key) \
                    and isinstance(h5[key], h5py.Group):
                groups.append(h5[key])
        ch = groups[2] if len(groups) > 2 and groups[2].name == CHANNELS_PATH else None
        k = 0
        while k < len(groups):
            g = groups[k]
            k += 1
            for key in g.keys():
                path = "%s/%s" % (g.name.rstrip("/"), key)
                why = _h5.link_problem(g, key)
                if why:
                    self.problem(path, why)
                    self.skip[path] = why
                    continue
                obj = g[key]
                if isinstance(obj, h5py.Group):
                    if g is ch:
                        groups.append(obj)
                    elif g is not h5:
                        self.problem(path, "a group where the layout has none")
                    continue
                if isinstance(obj, h5py.Dataset):
                    self.dataset_layout(path, obj)
        if ch is not None:
            for key in ch.keys():
                if not _h5.link_problem(ch, key) and isinstance(ch[key], h5py.Group):
                    g = ch[key]
                    for k2 in g.keys():
                        if not _h5.link_problem(g, k2) and isinstance(g[k2], h5py.Group):
                            self.problem("%s/%s" % (g.name, k2),
                                         "a group where the layout has none")

    def dataset_layout(self, path: str, ds: Any) -> None:
        if ds.is_virtual:
            why = _h5._source_ok(self.f, _h5._mappings(ds)) if not path.startswith(RUNS_PATH) \
                else "a virtual dataset where the layout has a real one"
            if path == EVENTS_PATH + "/" + run_layout.EVENT_RUN:
                why = "a virtual dataset where the layout has a real one"
            if why:
                self.problem(path, why + "; not read")
                self.skip[path] = why
                return
        if ds.dtype.kind not in "fiubSO":
            self.problem(path, "a dataset of type %s (compound or opaque), not numbers or "
                               "strings; not read" % ds.dtype)
            self.skip[path] = "type"
            return
        if ds.chunks is not None:
            cb = float(np.prod(ds.chunks, dtype=np.float64)) * ds.dtype.itemsize
            if cb > limits.chunk_bytes:
                self.problem(path, "chunks of %s, more than the %s that are decompressed; "
                                   "not read" % (size_text(cb), size_text(limits.chunk_bytes)))
                self.skip[path] = "chunk"

    # ------------------------------------------------------------------ root
    def root(self) -> None:
        h5 = self.h5
        if self.f.is_beamtime:
            need = [run_layout.LAYOUT, run_layout.LAYOUT_VERSION, run_layout.RUNS, run_layout.ROWS]
        else:
            need = [run_layout.SOURCE, run_layout.ROWS, run_layout.SKIPPED_ROWS, run_layout.STATUS_COLUMNS]
            if self.f.layout_version >= 2:
                need += [run_layout.LAYOUT, run_layout.LAYOUT_VERSION, run_layout.CONVERTER_OPTIONS]
        for key in need:
            if key not in h5.attrs:
                self.problem("/", "attribute '%s' missing" % key)
        rows = attr_int(h5, run_layout.ROWS)
        if rows is not None and rows != self.n:
            self.problem("/", "attribute rows is %d, /events/number has %d rows"
                         % (rows, self.n))

    def events(self) -> None:
        g = self.h5[run_layout.EVENTS]
        need = [run_layout.NUMBER, run_layout.TIME_SEC, run_layout.TIME_USEC, run_layout.TIME_ISO]
        if self.f.status_columns and not self.f.is_beamtime:
            need.append(run_layout.EVENT_STATUS)
        if self.f.is_beamtime:
            need.append(run_layout.EVENT_RUN)
        for key in need:
            if g.get(key, getlink=True) is None:
                self.problem(EVENTS_PATH, "dataset '%s' missing" % key)
        for key in g.keys():
            ds = self.get(g, key)
            if ds is None:
                continue
            if ds.ndim != 1 or ds.shape[0] != self.n:
                self.problem(EVENTS_PATH + "/" + key, "shape %s, not aligned with /events/number (%d "
                             "rows)" % (ds.shape, self.n))
                continue
            text = key == "time_iso"
            if (ds.dtype.kind in "SO") != text:
                self.problem(EVENTS_PATH + "/" + key, "holds %s, expected %s"
                             % ("strings" if ds.dtype.kind in "SO" else str(ds.dtype),
                                "strings" if text else "integers"))
                continue
            try:
                for a, b in self.blocks(ds):
                    self.rd(ds, a, b)
            except _Unreadable:
                pass

    # -------------------------------------------------------------- channels
    def channels(self) -> None:
        ch = self.h5[run_layout.CHANNELS]
        for key in ch.keys():
            if CHANNELS_PATH + "/" + key in self.skip:
                continue
            g = ch[key]
            if not isinstance(g, h5py.Group):
                self.problem(CHANNELS_PATH + "/" + key, "a dataset where the layout has a channel "
                                                 "group")
                continue
            try:
                self.channel(g)
            except _Unreadable:
                pass
            except Exception as e:  # a damaged group: named, and the others checked
                self.problem(g.name, "cannot be read (%s: %s)" % (type(e).__name__, e))

    def aligned(self, g: Any, key: str, ndim: Optional[int] = None,
                trailing: Optional[tuple] = None, kinds: str = "fiub") -> Any:
        """Dataset KEY of G when present and aligned with /events; else a problem, None."""
        where = g.name
        path = "%s/%s" % (where, key)
        if g.get(key, getlink=True) is None:
            self.problem(where, "dataset '%s' missing" % key)
            return None
        ds = self.get(g, key)
        if ds is None:
            if path not in self.skip:
                self.problem(path, "not a dataset")
            return None
        if ds.ndim == 0 or ds.shape[0] != self.n:
            self.problem(path, "shape %s, not aligned with /events (%d rows)"
                         % (tuple(ds.shape), self.n))
            return None
        if ndim is not None and ds.ndim != ndim:
            self.problem(path, "%d dimensions, expected %d" % (ds.ndim, ndim))
            return None
        if trailing is not None and tuple(ds.shape[1:len(trailing) + 1]) != tuple(trailing):
            self.problem(path, "shape %s, expected [%d, %s]"
                         % (tuple(ds.shape), self.n, ", ".join(str(t) for t in trailing)))
            return None
        if ds.dtype.kind not in kinds:
            self.problem(path, "holds %s, expected numbers" % ds.dtype)
            return None
        if self.too_big_rows(ds):
            return None
        return ds

    def channel(self, g: Any) -> None:
        where = g.name
        for key in ("name", "kind", "column"):
            if key not in g.attrs:
                self.problem(where, "attribute '%s' missing" % key)
        kind = attr_text(g, run_layout.KIND, "none")
        if kind not in KINDS:
            self.problem(where, "unknown kind '%s'" % kind)
            return
        valid = self.aligned(g, run_layout.VALID, ndim=1, kinds="iub")
        if self.f.status_columns:
            for key in ("srv_block_status", "chan_status"):
                self.aligned(g, key, ndim=1, kinds="iu")
        if valid is None:
            return
        counts = _Counts()
        try:
            if kind == "value":
                self.value(g, valid, counts)
            elif kind == "spectrum":
                self.spectrum(g, valid, counts)
            elif kind == "image":
                self.image(g, valid, counts)
            else:
                for a, b in self.blocks(valid):
                    v = self.rd(valid, a, b)
                    counts.add(where + "/" + run_layout.VALID, "values other than 0 and 1",
                               np.nonzero(v > 1)[0] + a)
                    if kind == "none":
                        counts.add(where, "kind none but valid 1", np.nonzero(v)[0] + a)
        finally:
            self.report(counts)

    @staticmethod
    def is_fill(a: np.ndarray) -> np.ndarray:
        return np.isnan(a) if a.dtype.kind == "f" else (a == 0)

    def valid_block(self, valid: Any, a: int, b: int, counts: _Counts) -> np.ndarray:
        v = self.rd(valid, a, b)
        counts.add(valid.name, "values other than 0 and 1", np.nonzero(v > 1)[0] + a)
        return v.astype(bool)

    def value(self, g: Any, valid: Any, counts: _Counts) -> None:
        where = g.name
        if g.get(run_layout.VALUE_DATA, getlink=True) is None \
                and g.get(run_layout.LIST, getlink=True) is None:
            self.problem(where, "kind value without 'value' or 'list'")
            return
        val = self.aligned(g, run_layout.VALUE_DATA, ndim=1) if run_layout.VALUE_DATA in g else None
        lst = lv = None
        if g.get(run_layout.LIST, getlink=True) is not None:
            lst = self.aligned(g, run_layout.LIST, ndim=2)
            lv = self.aligned(g, run_layout.LIST_VALID, ndim=2, kinds="iub") if lst is not None else None
            if lst is not None and lv is not None and lv.shape != lst.shape:
                self.problem(where + "/" + run_layout.LIST_VALID, "shape %s, list has %s"
                             % (lv.shape, lst.shape))
                lv = None
            if lst is not None:
                names = attr_texts(lst, run_layout.NAMES)
                if names is not None and len(names) != lst.shape[1]:
                    self.problem(where + "/" + run_layout.LIST, "%d names for %d columns"
                                 % (len(names), lst.shape[1]))
        for a, b in self.blocks(valid, val, lst, lv):
            v = self.valid_block(valid, a, b, counts)
            if val is not None:
                x = self.rd(val, a, b)
                counts.add(where + "/" + run_layout.VALUE_DATA, "a value where valid is 0",
                           np.nonzero(~v & ~self.is_fill(x))[0] + a)
            if lst is not None and lv is not None:
                x, m = self.rd(lst, a, b), self.rd(lv, a, b).astype(bool)
                counts.add(where + "/" + run_layout.LIST, "an entry where list_valid is 0",
                           np.nonzero(np.any(~m & ~self.is_fill(x), axis=1))[0] + a)
                counts.add(where + "/" + run_layout.LIST_VALID, "entries where valid is 0",
                           np.nonzero(np.any(m, axis=1) & ~v)[0] + a)

    def stat_attrs(self, g: Any, stat: Any) -> Optional[np.ndarray]:
        where = g.name + "/" + run_layout.STAT
        try:
            bits = np.asarray(stat.attrs.get(run_layout.BITS, []), dtype=np.int64).reshape(-1)
        except (TypeError, ValueError):
            self.problem(where, "attribute 'bits' is no list of integers")
            return None
        if run_layout.BITS not in stat.attrs:
            self.problem(where, "attribute 'bits' missing")
        if stat.shape[-1] != bits.size:
            self.problem(where, "%d columns for %d bits" % (stat.shape[-1], bits.size))
            return None
        if bits.size and (np.any(np.diff(bits) <= 0) or bits[0] < 0 or bits[-1] > 31):
            self.problem(where, "bits %s not ascending within 0 to 31" % list(bits))
            return None
        names = attr_texts(stat, run_layout.NAMES)
        if names is not None and len(names) != bits.size:
            self.problem(where, "%d names for %d bits" % (len(names), bits.size))
        elif names is None and self.f.layout_version >= 2:
            self.problem(where, "attribute 'names' missing")
        return bits

    def spectrum(self, g: Any, valid: Any, counts: _Counts) -> None:
        where = g.name
        if self.f.layout_version >= 2:
            for key in ("value_format", "max_values"):
                if key not in g.attrs:
                    self.problem(where, "attribute '%s' missing" % key)
        vals = self.get(g, run_layout.VALUES)
        if vals is None:
            self.problem(where, "dataset 'values' missing or not readable")
            return
        if vals.ndim == 3:
            self.spectrum_constant(g, valid, counts)
        elif vals.ndim == 1:
            self.spectrum_varying(g, valid, vals, counts)
        else:
            self.problem(where + "/" + run_layout.VALUES, "%d dimensions, expected 3 (constant shape) or 1 "
                                            "(varying)" % vals.ndim)

    def spectrum_constant(self, g: Any, valid: Any, counts: _Counts) -> None:
        where = g.name
        vals = self.aligned(g, run_layout.VALUES, ndim=3)
        if vals is None:
            return
        m, length = vals.shape[1:]
        mv = self.aligned(g, run_layout.MEMBER_VALID, ndim=2, trailing=(m,), kinds="iub")
        if mv is None:
            return
        inv = self.aligned(g, run_layout.INVALID, ndim=3, trailing=(m, length), kinds="iub") \
            if run_layout.INVALID in g else None
        stat = self.aligned(g, run_layout.STAT, ndim=3, trailing=(m,), kinds="f") \
            if run_layout.STAT in g else None
        mask = self.aligned(g, run_layout.STAT_MASK, ndim=2, trailing=(m,), kinds="iu") \
            if stat is not None else None
        bits = self.stat_attrs(g, stat) if stat is not None else None
        for a, b in self.blocks(valid, vals, mv, inv, stat, mask):
            v = self.valid_block(valid, a, b, counts)
            x = self.rd(vals, a, b)
            ok = self.rd(mv, a, b).astype(bool)
            counts.add(where, "members marked valid where valid is 0",
                       np.nonzero(np.any(ok, axis=1) & ~v)[0] + a)
            fill = self.is_fill(x)
            counts.add(where, "values in members marked not valid",
                       np.nonzero(np.any(~ok[:, :, None] & ~fill, axis=(1, 2)))[0] + a)
            if inv is not None:
                bad = self.rd(inv, a, b).astype(bool) & ~fill
                counts.add(where, "values marked Invalid that are not fill values",
                           np.nonzero(np.any(bad, axis=(1, 2)))[0] + a)
            if stat is not None and mask is not None and bits is not None:
                st, mk = self.rd(stat, a, b), self.rd(mask, a, b).astype(np.uint64)
                setbit = (mk[:, :, None] >> bits.astype(np.uint64)) & 1
                counts.add(where, "statistics where the mask has not set the bit",
                           np.nonzero(np.any((setbit == 0) & ~np.isnan(st), axis=(1, 2)))[0] + a)
                allowed = np.uint64(np.bitwise_or.reduce(
                    (np.uint64(1) << bits.astype(np.uint64)), initial=np.uint64(0)))
                counts.add(where, "mask bits that 'bits' does not list",
                           np.nonzero(np.any(mk & ~allowed, axis=1))[0] + a)

    def offsets(self, g: Any, key: str, length: int, total: int,
                where_total: str) -> Any:
        """Offsets KEY of G, read in blocks: LENGTH entries, from 0, never decreasing,
        ending at TOTAL. The dataset when sound, else None."""
        where = "%s/%s" % (g.name, key)
        if g.get(key, getlink=True) is None:
            self.problem(g.name, "dataset '%s' missing" % key)
            return None
        ds = self.get(g, key)
        if ds is None:
            return None
        if ds.ndim != 1 or ds.shape[0] != length or ds.dtype.kind not in "iu":
            self.problem(where, "shape %s of %s, expected %d integers"
                         % (tuple(ds.shape), ds.dtype, length))
            return None
        prev: Optional[int] = None
        dec_first, dec_count = -1, 0
        last = 0
        for a, b in _h5.blocks(length, _h5.block_rows(ds)):
            off = self.rd(ds, a, b).astype(np.int64)
            if a == 0 and off.size and off[0] != 0:
                self.problem(where, "starts at %d, not 0" % off[0])
            seq = off if prev is None else np.concatenate((np.array([prev], np.int64), off))
            dec = np.nonzero(np.diff(seq) < 0)[0]
            if dec.size:
                if dec_first < 0:
                    dec_first = int(dec[0]) + (a if prev is None else a - 1) + 1
                dec_count += int(dec.size)
            if off.size:
                prev = int(off[-1])
                last = prev
        if dec_count:
            self.problem(where, "decreases at index %d (%d place%s in all)"
                         % (dec_first, dec_count, "" if dec_count == 1 else "s"))
            return None
        if length and last != total:
            self.problem(where, "ends at %d, %s has %d" % (last, where_total, total))
            return None
        return ds

    def spectrum_varying(self, g: Any, valid: Any, vals: Any, counts: _Counts) -> None:
        where = g.name
        mv = self.get(g, run_layout.MEMBER_VALID)
        if mv is None or mv.ndim != 1:
            self.problem(where, "dataset 'member_valid' missing or not 1-D")
            return
        t = mv.shape[0]
        mo = self.offsets(g, run_layout.MEMBER_OFFSET, self.n + 1, t, run_layout.MEMBER_VALID)
        vo = self.offsets(g, run_layout.VALUE_OFFSET, t + 1, vals.shape[0], run_layout.VALUES)
        if mo is None or vo is None:
            return
        inv = self.get(g, run_layout.INVALID)
        if inv is not None and inv.shape != vals.shape:
            self.problem(where + "/" + run_layout.INVALID,
                         "shape %s, values has %s" % (inv.shape, vals.shape))
            inv = None
        stat = self.get(g, run_layout.STAT)
        bits = mask = None
        if stat is not None:
            if stat.ndim != 2 or stat.shape[0] != t:
                self.problem(where + "/" + run_layout.STAT, "shape %s, expected [%d, B]" % (stat.shape, t))
                stat = None
            else:
                bits = self.stat_attrs(g, stat)
                mask = self.get(g, run_layout.STAT_MASK)
                if mask is None or mask.shape != (t,):
                    self.problem(where, "dataset 'stat_mask' missing or not of %d members" % t)
                    mask = None
        step = max(1, limits.block_bytes // 64)
        budget = limits.read_bytes // 8
        for a, b in _h5.blocks(self.n, step):
            v = self.valid_block(valid, a, b, counts)
            off = self.rd(mo, a, b + 1).astype(np.int64)
            cnt = np.diff(off)
            counts.add(where, "members where valid is 0", np.nonzero((cnt > 0) & ~v)[0] + a)
            m0, m1 = int(off[0]), int(off[-1])
            if (m1 - m0) * 16 > budget:
                self.problem(where, "events %d to %d hold %d members, more than are checked at "
                             "once; their values are not checked" % (a, b - 1, m1 - m0))
                continue
            ok = self.rd(mv, m0, m1).astype(bool)
            voff = self.rd(vo, m0, m1 + 1).astype(np.int64)
            lengths = np.diff(voff)

            def events_of(members: np.ndarray) -> np.ndarray:
                return np.unique(np.searchsorted(off, members + m0, side="right") - 1) + a

            counts.add(where, "values in members marked not valid",
                       events_of(np.nonzero(~ok & (lengths > 0))[0]))
            if inv is not None:
                v0, v1 = int(voff[0]), int(voff[-1])
                if (v1 - v0) * (vals.dtype.itemsize + 1) > budget:
                    self.problem(where, "events %d to %d hold %d values, more than are checked "
                                 "at once; their Invalid marks are not checked"
                                 % (a, b - 1, v1 - v0))
                else:
                    bad = np.nonzero(self.rd(inv, v0, v1).astype(bool)
                                     & ~self.is_fill(self.rd(vals, v0, v1)))[0] + v0
                    member = np.searchsorted(voff, bad, side="right") - 1
                    counts.add(where, "values marked Invalid that are not fill values",
                               events_of(member))
            if stat is not None and mask is not None and bits is not None:
                mk = self.rd(mask, m0, m1).astype(np.uint64)
                st = self.rd(stat, m0, m1)
                setbit = (mk[:, None] >> bits.astype(np.uint64)) & 1
                bad = np.nonzero(np.any((setbit == 0) & ~np.isnan(st), axis=1))[0]
                counts.add(where, "statistics where the mask has not set the bit",
                           events_of(bad))

    def image(self, g: Any, valid: Any, counts: _Counts) -> None:
        where = g.name
        px = self.get(g, run_layout.PIXELS)
        if px is None:
            self.problem(where, "dataset 'pixels' missing or not readable")
            return
        h, w = attr_int(g, run_layout.HEIGHT), attr_int(g, run_layout.WIDTH)
        if px.ndim >= 2:
            px = self.aligned(g, run_layout.PIXELS)
            if px is None:
                return
            per = int(np.prod(px.shape[1:], dtype=np.float64))
            if (h is None) != (w is None):
                self.problem(where, "only one of the attributes height and width")
            elif h is not None and w is not None and h * w != per:
                self.problem(where, "height x width = %d x %d, frames have %d pixels"
                             % (h, w, per))
            elif h is not None and w is not None and px.ndim == 3 and (h, w) != tuple(px.shape[1:]):
                self.problem(where, "height x width = %d x %d, frames are %d x %d"
                             % (h, w, px.shape[1], px.shape[2]))
            for a, b in self.blocks(valid, px):
                v = self.valid_block(valid, a, b, counts)
                x = self.rd(px, a, b).reshape(b - a, -1)
                counts.add(where, "pixels where valid is 0",
                           np.nonzero(np.any(x != 0, axis=1) & ~v)[0] + a)
        else:
            off = self.offsets(g, run_layout.PIXEL_OFFSET, self.n + 1, px.shape[0], run_layout.PIXELS)
            if off is None:
                return
            for a, b in _h5.blocks(self.n, max(1, limits.block_bytes // 16)):
                v = self.valid_block(valid, a, b, counts)
                size = np.diff(self.rd(off, a, b + 1).astype(np.int64))
                counts.add(where, "pixels where valid is 0", np.nonzero((size > 0) & ~v)[0] + a)
                counts.add(where, "valid 1 but no pixels", np.nonzero((size == 0) & v)[0] + a)

    # -------------------------------------------------------------- beamtime
    def beamtime(self) -> None:
        h5 = self.h5
        g = h5[run_layout.RUNS] if h5.get(run_layout.RUNS, getlink=True) is not None \
            and not _h5.link_problem(h5, run_layout.RUNS) else None
        if not isinstance(g, h5py.Group):
            self.problem("/", "group 'runs' missing")
            return
        r = attr_int(h5, run_layout.RUNS)
        cols: Dict[str, np.ndarray] = {}
        for key in run_layout.RUNS_TABLE:
            ds = self.get(g, key)
            if ds is None:
                self.problem(RUNS_PATH, "dataset '%s' missing" % key)
                continue
            try:
                cols[key] = self.rd(ds, 0, ds.shape[0]) if ds.ndim == 1 else np.zeros(0)
            except _Unreadable:
                continue
            if r is not None and cols[key].shape != (r,):
                self.problem(RUNS_PATH + "/" + key, "shape %s, attribute runs is %d"
                             % (cols[key].shape, r))
                return
        if run_layout.RUN_EVENTS in cols and run_layout.ROW_START in cols:
            ev = cols[run_layout.RUN_EVENTS].astype(np.int64)
            start = cols[run_layout.ROW_START].astype(np.int64)
            if int(ev.sum()) != self.n:
                self.problem(RUNS_PATH + "/" + run_layout.RUN_EVENTS,
                             "runs add up to %d events, /events has %d" % (int(ev.sum()), self.n))
            expect = np.concatenate((np.zeros(1, np.int64), np.cumsum(ev)[:-1])) if ev.size \
                else ev
            wrong = np.nonzero(start != expect)[0]
            run = self.get(h5[run_layout.EVENTS], run_layout.EVENT_RUN)
            if wrong.size:
                self.problem(RUNS_PATH + "/" + run_layout.ROW_START, "run %d starts at row %d, expected %d"
                             % (wrong[0], start[wrong[0]], expect[wrong[0]]))
            elif run is not None and run.shape == (self.n,):
                counts = _Counts()
                ends = np.cumsum(ev)
                try:
                    for a, b in self.blocks(run):
                        got = self.rd(run, a, b).astype(np.int64)
                        want = np.searchsorted(ends, np.arange(a, b), side="right")
                        counts.add(EVENTS_PATH + "/" + run_layout.EVENT_RUN,
                                   "a run index that /runs does not give",
                                   np.nonzero(got != want)[0] + a)
                except _Unreadable:
                    pass
                self.report(counts)
        base = os.path.dirname(os.path.abspath(self.f.filename))
        missing: Dict[str, str] = {}
        for gname in [run_layout.EVENTS] + [run_layout.CHANNELS + "/" + k
                                            for k in h5[run_layout.CHANNELS].keys()]:
            grp = h5[gname] if "/" + gname not in self.skip else None
            if not isinstance(grp, h5py.Group):
                continue
            for key in grp.keys():
                ds = self.get(grp, key)
                if ds is None or not ds.is_virtual:
                    continue
                for fn in ds.files:
                    if fn == ".":
                        continue
                    path = fn if os.path.isabs(fn) else os.path.join(base, fn)
                    if not os.path.exists(path):
                        missing.setdefault(fn, ds.name)
        for fn, name in sorted(missing.items()):
            self.problem(name, "source file %s is missing (its rows read as fill values)" % fn)


def validate(path: Any) -> List[str]:
    """The problems found in the file at PATH, as texts ``WHERE: WHAT`` (empty when none).

    Parameters:
        path: a file name or a binary file object.
    """
    try:
        f = File(path)
    except Kvo3Error as e:
        return [str(e)]
    with f:
        c = _Checker(f)
        for step in (c.structure, c.root, c.events, c.channels):
            try:
                step()
            except Exception as e:  # whatever a damaged file does, the rest is checked
                c.problem(f.filename, "cannot be read (truncated or damaged?): %s: %s"
                          % (type(e).__name__, e))
        if f.layout == BEAMTIME_LAYOUT:
            try:
                c.beamtime()
            except Exception as e:
                c.problem(f.filename, "cannot be read (truncated or damaged?): %s: %s"
                          % (type(e).__name__, e))
        return c.problems
