"""Structure checks of a converted run file or a joined beamtime file."""

import os

import h5py
import numpy as np

from ._h5 import attr_int, attr_text, attr_texts, chunk_rows
from .errors import Kvo3Error
from .file import BEAMTIME_LAYOUT, File

KINDS = ("none", "marker", "value", "spectrum", "image")


class _Checker:
    def __init__(self, f):
        self.f = f
        self.h5 = f.h5
        self.n = f.n
        self.problems = []
        self._numbers = None

    def problem(self, where, text):
        self.problems.append("%s: %s" % (where, text))

    def first_event(self, mask_rows):
        """Event number of the first row in MASK_ROWS (row indices)."""
        if self._numbers is None:
            self._numbers = self.h5["events/number"][()]
        return int(self._numbers[int(mask_rows[0])])

    def count_rows(self, where, text, rows):
        rows = np.asarray(rows)
        if rows.size:
            self.problem(where, "%s in %d event%s (first: event %d)"
                         % (text, rows.size, "" if rows.size == 1 else "s",
                            self.first_event(rows)))

    def blocks(self, ds):
        step = chunk_rows(ds)
        for a in range(0, ds.shape[0], step):
            yield a, min(ds.shape[0], a + step)

    # ------------------------------------------------------------------ root
    def root(self):
        h5 = self.h5
        if self.f.is_beamtime:
            need = ["layout", "layout_version", "runs", "rows"]
        else:
            need = ["source", "rows", "skipped_rows", "status_columns"]
            if self.f.layout_version >= 2:
                need += ["layout", "layout_version", "converter_options"]
        for key in need:
            if key not in h5.attrs:
                self.problem("/", "attribute '%s' missing" % key)
        rows = attr_int(h5, "rows")
        if rows is not None and rows != self.n:
            self.problem("/", "attribute rows is %d, /events/number has %d rows"
                         % (rows, self.n))

    def events(self):
        g = self.h5["events"]
        need = ["number", "time_sec", "time_usec", "time_iso"]
        if self.f.status_columns and not self.f.is_beamtime:
            need.append("status")
        if self.f.is_beamtime:
            need.append("run")
        for key in need:
            if key not in g:
                self.problem("/events", "dataset '%s' missing" % key)
        for key in g:
            ds = g[key]
            if not isinstance(ds, h5py.Dataset):
                continue
            if ds.ndim != 1 or ds.shape[0] != self.n:
                self.problem("/events/" + key, "shape %s, not aligned with /events/number (%d "
                             "rows)" % (ds.shape, self.n))

    # -------------------------------------------------------------- channels
    def channels(self):
        for key in self.h5["channels"]:
            g = self.h5["channels"][key]
            if isinstance(g, h5py.Group):
                self.channel(g)

    def aligned(self, g, key, ndim=None, trailing=None):
        """Dataset KEY of G when present and aligned with /events; else a problem, None."""
        where = g.name
        if key not in g:
            self.problem(where, "dataset '%s' missing" % key)
            return None
        ds = g[key]
        if not isinstance(ds, h5py.Dataset) or ds.ndim == 0 or ds.shape[0] != self.n:
            self.problem("%s/%s" % (where, key), "shape %s, not aligned with /events (%d "
                         "rows)" % (getattr(ds, "shape", None), self.n))
            return None
        if ndim is not None and ds.ndim != ndim:
            self.problem("%s/%s" % (where, key), "%d dimensions, expected %d" % (ds.ndim, ndim))
            return None
        if trailing is not None and tuple(ds.shape[1:len(trailing) + 1]) != tuple(trailing):
            self.problem("%s/%s" % (where, key), "shape %s, expected [%d, %s]"
                         % (ds.shape, self.n, ", ".join(str(t) for t in trailing)))
            return None
        return ds

    def channel(self, g):
        where = g.name
        for key in ("name", "kind", "column"):
            if key not in g.attrs:
                self.problem(where, "attribute '%s' missing" % key)
        kind = attr_text(g, "kind", "none")
        if kind not in KINDS:
            self.problem(where, "unknown kind '%s'" % kind)
            return
        valid = self.aligned(g, "valid", ndim=1)
        v = valid[()] if valid is not None else None
        if v is not None and np.any(v > 1):
            self.count_rows(where + "/valid", "values other than 0 and 1", np.nonzero(v > 1)[0])
        if self.f.status_columns:
            for key in ("srv_block_status", "chan_status"):
                self.aligned(g, key, ndim=1)
        if v is None:
            return
        v = v.astype(bool)
        if kind == "none" and v.any():
            self.count_rows(where, "kind none but valid 1", np.nonzero(v)[0])
        elif kind == "value":
            self.value(g, v)
        elif kind == "spectrum":
            self.spectrum(g, v)
        elif kind == "image":
            self.image(g, v)

    @staticmethod
    def is_fill(a):
        return np.isnan(a) if a.dtype.kind == "f" else (a == 0)

    def value(self, g, v):
        where = g.name
        if "value" not in g and "list" not in g:
            self.problem(where, "kind value without 'value' or 'list'")
            return
        if "value" in g:
            ds = self.aligned(g, "value", ndim=1)
            if ds is not None:
                a = ds[()]
                self.count_rows(where + "/value", "a value where valid is 0",
                                np.nonzero(~v & ~self.is_fill(a))[0])
        if "list" in g:
            lst = self.aligned(g, "list", ndim=2)
            lv = self.aligned(g, "list_valid", ndim=2) if lst is not None else None
            if lst is None or lv is None:
                return
            if lv.shape != lst.shape:
                self.problem(where + "/list_valid", "shape %s, list has %s"
                             % (lv.shape, lst.shape))
                return
            names = attr_texts(lst, "names")
            if names is not None and len(names) != lst.shape[1]:
                self.problem(where + "/list", "%d names for %d columns"
                             % (len(names), lst.shape[1]))
            bad_fill, bad_valid = [], []
            for a, b in self.blocks(lst):
                x, m = lst[a:b], lv[a:b].astype(bool)
                bad_fill.append(np.nonzero(np.any(~m & ~self.is_fill(x), axis=1))[0] + a)
                bad_valid.append(np.nonzero(np.any(m, axis=1) & ~v[a:b])[0] + a)
            self.count_rows(where + "/list", "an entry where list_valid is 0",
                            np.concatenate(bad_fill) if bad_fill else [])
            self.count_rows(where + "/list_valid", "entries where valid is 0",
                            np.concatenate(bad_valid) if bad_valid else [])

    def stat_attrs(self, g, stat):
        where = g.name + "/stat"
        bits = np.asarray(stat.attrs.get("bits", []), dtype=np.int64).reshape(-1)
        if "bits" not in stat.attrs:
            self.problem(where, "attribute 'bits' missing")
        if stat.shape[-1] != bits.size:
            self.problem(where, "%d columns for %d bits" % (stat.shape[-1], bits.size))
            return None
        if bits.size and (np.any(np.diff(bits) <= 0) or bits[0] < 0 or bits[-1] > 31):
            self.problem(where, "bits %s not ascending within 0 to 31" % list(bits))
            return None
        names = attr_texts(stat, "names")
        if names is not None and len(names) != bits.size:
            self.problem(where, "%d names for %d bits" % (len(names), bits.size))
        elif names is None and self.f.layout_version >= 2:
            self.problem(where, "attribute 'names' missing")
        return bits

    def spectrum(self, g, v):
        where = g.name
        if self.f.layout_version >= 2:
            for key in ("value_format", "max_values"):
                if key not in g.attrs:
                    self.problem(where, "attribute '%s' missing" % key)
        if "values" not in g:
            self.problem(where, "dataset 'values' missing")
            return
        if g["values"].ndim == 3:
            self.spectrum_constant(g, v)
        else:
            self.spectrum_varying(g, v)

    def spectrum_constant(self, g, v):
        where = g.name
        vals = self.aligned(g, "values", ndim=3)
        if vals is None:
            return
        m, length = vals.shape[1:]
        mv = self.aligned(g, "member_valid", ndim=2, trailing=(m,))
        if mv is None:
            return
        inv = self.aligned(g, "invalid", ndim=3, trailing=(m, length)) if "invalid" in g \
            else None
        stat = self.aligned(g, "stat", ndim=3, trailing=(m,)) if "stat" in g else None
        mask = self.aligned(g, "stat_mask", ndim=2, trailing=(m,)) if stat is not None else None
        bits = self.stat_attrs(g, stat) if stat is not None else None
        found = {k: [] for k in ("member", "fill", "invalid", "stat", "maskbits")}
        for a, b in self.blocks(vals):
            x = vals[a:b]
            ok = mv[a:b].astype(bool)
            found["member"].append(np.nonzero(np.any(ok, axis=1) & ~v[a:b])[0] + a)
            fill = self.is_fill(x)
            found["fill"].append(np.nonzero(np.any(~ok[:, :, None] & ~fill, axis=(1, 2)))[0] + a)
            if inv is not None:
                bad = inv[a:b].astype(bool) & ~fill
                found["invalid"].append(np.nonzero(np.any(bad, axis=(1, 2)))[0] + a)
            if stat is not None and mask is not None and bits is not None:
                st, mk = stat[a:b], mask[a:b].astype(np.uint64)
                setbit = (mk[:, :, None] >> bits.astype(np.uint64)) & 1
                found["stat"].append(np.nonzero(np.any((setbit == 0) & ~np.isnan(st),
                                                       axis=(1, 2)))[0] + a)
                allowed = np.uint64(np.bitwise_or.reduce(
                    (np.uint64(1) << bits.astype(np.uint64)), initial=np.uint64(0)))
                found["maskbits"].append(np.nonzero(np.any(mk & ~allowed, axis=1))[0] + a)
        texts = {"member": "members marked valid where valid is 0",
                 "fill": "values in members marked not valid",
                 "invalid": "values marked Invalid that are not fill values",
                 "stat": "statistics where the mask has not set the bit",
                 "maskbits": "mask bits that 'bits' does not list"}
        for k, parts in found.items():
            if parts:
                self.count_rows(where, texts[k], np.concatenate(parts))

    def offsets(self, g, key, length, total, where_total):
        """Offsets KEY of G: LENGTH entries, from 0, never decreasing, ending at TOTAL."""
        where = "%s/%s" % (g.name, key)
        if key not in g:
            self.problem(g.name, "dataset '%s' missing" % key)
            return None
        off = g[key][()].astype(np.int64)
        if off.ndim != 1 or off.size != length:
            self.problem(where, "%d entries, expected %d" % (off.size, length))
            return None
        if off.size and off[0] != 0:
            self.problem(where, "starts at %d, not 0" % off[0])
        dec = np.nonzero(np.diff(off) < 0)[0]
        if dec.size:
            self.problem(where, "decreases at index %d (%d place%s in all)"
                         % (dec[0] + 1, dec.size, "" if dec.size == 1 else "s"))
            return None
        if off.size and off[-1] != total:
            self.problem(where, "ends at %d, %s has %d" % (off[-1], where_total, total))
            return None
        return off

    def spectrum_varying(self, g, v):
        where = g.name
        vals = g["values"]
        if "member_valid" not in g:
            self.problem(where, "dataset 'member_valid' missing")
            return
        t = g["member_valid"].shape[0]
        mo = self.offsets(g, "member_offset", self.n + 1, t, "member_valid")
        vo = self.offsets(g, "value_offset", t + 1, vals.shape[0], "values")
        if mo is None or vo is None:
            return
        counts = np.diff(mo)
        self.count_rows(where, "members where valid is 0", np.nonzero((counts > 0) & ~v)[0])
        mv = g["member_valid"][()].astype(bool)
        lengths = np.diff(vo)
        bad_members = np.nonzero(~mv & (lengths > 0))[0]
        if bad_members.size:
            ev = np.searchsorted(mo, bad_members, side="right") - 1
            self.count_rows(where, "values in members marked not valid", np.unique(ev))
        if "invalid" in g:
            inv = g["invalid"]
            if inv.shape != vals.shape:
                self.problem(where + "/invalid", "shape %s, values has %s"
                             % (inv.shape, vals.shape))
            else:
                bad = np.nonzero(inv[()].astype(bool) & ~self.is_fill(vals[()]))[0]
                if bad.size:
                    member = np.searchsorted(vo, bad, side="right") - 1
                    ev = np.searchsorted(mo, member, side="right") - 1
                    self.count_rows(where, "values marked Invalid that are not fill values",
                                    np.unique(ev))
        if "stat" in g:
            stat = g["stat"]
            if stat.ndim != 2 or stat.shape[0] != t:
                self.problem(where + "/stat", "shape %s, expected [%d, B]" % (stat.shape, t))
            else:
                bits = self.stat_attrs(g, stat)
                if "stat_mask" not in g or g["stat_mask"].shape != (t,):
                    self.problem(where, "dataset 'stat_mask' missing or not of %d members" % t)
                elif bits is not None:
                    mk = g["stat_mask"][()].astype(np.uint64)
                    setbit = (mk[:, None] >> bits.astype(np.uint64)) & 1
                    bad = np.nonzero(np.any((setbit == 0) & ~np.isnan(stat[()]), axis=1))[0]
                    if bad.size:
                        ev = np.searchsorted(mo, bad, side="right") - 1
                        self.count_rows(where, "statistics where the mask has not set the bit",
                                        np.unique(ev))

    def image(self, g, v):
        where = g.name
        if "pixels" not in g:
            self.problem(where, "dataset 'pixels' missing")
            return
        px = g["pixels"]
        h, w = attr_int(g, "height"), attr_int(g, "width")
        if px.ndim >= 2:
            px = self.aligned(g, "pixels")
            if px is None:
                return
            per = int(np.prod(px.shape[1:]))
            if (h is None) != (w is None):
                self.problem(where, "only one of the attributes height and width")
            elif h is not None and h * w != per:
                self.problem(where, "height x width = %d x %d, frames have %d pixels"
                             % (h, w, per))
            elif h is not None and px.ndim == 3 and (h, w) != tuple(px.shape[1:]):
                self.problem(where, "height x width = %d x %d, frames are %d x %d"
                             % (h, w, px.shape[1], px.shape[2]))
            bad = []
            for a, b in self.blocks(px):
                x = px[a:b].reshape(b - a, -1)
                bad.append(np.nonzero(np.any(x != 0, axis=1) & ~v[a:b])[0] + a)
            if bad:
                self.count_rows(where, "pixels where valid is 0", np.concatenate(bad))
        else:
            off = self.offsets(g, "pixel_offset", self.n + 1, px.shape[0], "pixels")
            if off is not None:
                size = np.diff(off)
                self.count_rows(where, "pixels where valid is 0", np.nonzero((size > 0) & ~v)[0])
                self.count_rows(where, "valid 1 but no pixels", np.nonzero((size == 0) & v)[0])

    # -------------------------------------------------------------- beamtime
    def beamtime(self):
        h5 = self.h5
        if "runs" not in h5:
            self.problem("/", "group 'runs' missing")
            return
        g = h5["runs"]
        r = attr_int(h5, "runs")
        cols = {}
        for key in ("name", "file", "first_event", "last_event", "events", "row_start",
                    "status"):
            if key not in g:
                self.problem("/runs", "dataset '%s' missing" % key)
            else:
                cols[key] = g[key][()]
                if r is not None and cols[key].shape != (r,):
                    self.problem("/runs/" + key, "shape %s, attribute runs is %d"
                                 % (cols[key].shape, r))
                    return
        if "events" in cols and "row_start" in cols:
            ev = cols["events"].astype(np.int64)
            start = cols["row_start"].astype(np.int64)
            if int(ev.sum()) != self.n:
                self.problem("/runs/events", "runs add up to %d events, /events has %d"
                             % (int(ev.sum()), self.n))
            expect = np.concatenate(([0], np.cumsum(ev)[:-1])) if ev.size else ev
            wrong = np.nonzero(start != expect)[0]
            if wrong.size:
                self.problem("/runs/row_start", "run %d starts at row %d, expected %d"
                             % (wrong[0], start[wrong[0]], expect[wrong[0]]))
            elif "run" in h5["events"] and h5["events/run"].shape == (self.n,):
                run = h5["events/run"][()].astype(np.int64)
                want = np.repeat(np.arange(ev.size), ev)
                self.count_rows("/events/run", "a run index that /runs does not give",
                                np.nonzero(run != want)[0])
        base = os.path.dirname(os.path.abspath(self.f.filename))
        missing = {}

        def visit(name, obj):
            if isinstance(obj, h5py.Dataset) and obj.is_virtual:
                for src in obj.virtual_sources():
                    fn = src.file_name.replace("%%", "%")  # names are stored escaped
                    if fn == ".":
                        continue
                    path = fn if os.path.isabs(fn) else os.path.join(base, fn)
                    if not os.path.exists(path):
                        missing.setdefault(fn, name)
        h5.visititems(visit)
        for fn, name in sorted(missing.items()):
            self.problem("/" + name, "source file %s is missing (its rows read as fill values)"
                         % fn)


def validate(path):
    """The problems found in the file at PATH, as texts (empty when none)."""
    try:
        f = File(path)
    except Kvo3Error as e:
        return [str(e)]
    with f:
        c = _Checker(f)
        try:
            c.root()
            c.events()
            c.channels()
            if f.layout == BEAMTIME_LAYOUT:
                c.beamtime()
        except OSError as e:
            c.problem(f.filename, "cannot be read (truncated or damaged?): %s" % e)
        return c.problems
