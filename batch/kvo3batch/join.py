"""OUT/beamtime.h5: HDF5 virtual datasets over the per-run files, in run order.

Only the per-run files' metadata (shapes, types, attributes), their offset
arrays and, for spectra and frames whose shapes differ between runs, their
`valid` and `member_valid` arrays are read, so the view is rebuilt in seconds
whatever the data size. The view is written by a child process into a
private directory in OUT, synced, and renamed over OUT/beamtime.h5.
"""

import json
import os
import shutil
import sys
import tempfile
from typing import Any, Callable, Dict, List, Optional, Sequence, Set, Tuple

import h5py
import numpy as np
from kvo3data import layout as L

from . import nexus, store
from .vds import Layout, fs_bytes, rects, runs_of, set_attr, texts, unique_name

VIEW = "beamtime.h5"
EXCLUDED = "excluded.json"

# Datasets of a channel of varying shape, by what they count: per member,
# per value, per pixel; and the offsets that index them.
MEMBER_LEVEL = (L.MEMBER_VALID, L.STAT, L.STAT_MASK)
VALUE_LEVEL = (L.VALUES, L.INVALID)
PIXEL_LEVEL = (L.PIXELS,)
OFFSETS = (L.MEMBER_OFFSET, L.VALUE_OFFSET, L.PIXEL_OFFSET)
# Datasets whose last axis is keyed by an attribute (columns matched by key, not position).
KEYED = {L.LIST: (L.LIST, L.NAMES), L.LIST_VALID: (L.LIST, L.NAMES), L.STAT: (L.STAT, L.BITS)}
FLATTENS = (L.SPECTRUM, L.IMAGE)
# The datasets that hold a channel's values (integer for -fti channels, else float).
VALUE_DATA = (L.VALUE_DATA, L.LIST, L.VALUES)

Warn = Callable[[str], None]


class JoinError(Exception):
    """The view could not be written; the old one is kept."""


def _text(v: Any) -> str:
    if isinstance(v, bytes):
        return v.decode("utf-8", "surrogateescape")
    if isinstance(v, np.ndarray) and v.shape == ():
        return _text(v[()])
    return str(v)


class DS:
    __slots__ = ("path", "shape", "dtype", "attrs", "data")

    def __init__(self, d: h5py.Dataset) -> None:
        self.path = d.name
        self.shape = tuple(int(x) for x in d.shape)
        self.dtype = d.dtype
        self.attrs = {k: d.attrs[k] for k in d.attrs}
        self.data = d[()] if d.name.rsplit("/", 1)[-1] in OFFSETS else None


class Chan:
    def __init__(self, g: h5py.Group, rows: int) -> None:
        self.group = g.name.rsplit("/", 1)[-1]
        self.path = g.name
        self.attrs = {k: g.attrs[k] for k in g.attrs}
        self.name = _text(self.attrs.get(L.NAME, self.group))
        self.kind = _text(self.attrs.get(L.KIND, L.NONE))
        self.ds = {k: DS(v) for k, v in g.items() if isinstance(v, h5py.Dataset)}
        self.ragged = any(k in OFFSETS for k in self.ds)
        self.rows = rows
        # Constant-shape spectra and frames: which events (members) have data,
        # needed when the joined channel is of varying shape.
        self.valid = None
        self.member_valid = None
        if not self.ragged and self.kind in FLATTENS:
            if L.VALID in g:
                self.valid = np.asarray(g[L.VALID][()], dtype=bool)
            if self.kind == L.SPECTRUM and L.MEMBER_VALID in g:
                self.member_valid = np.asarray(g[L.MEMBER_VALID][()], dtype=bool)

    def count(self, offset_name: str) -> int:
        d = self.ds.get(offset_name)
        if d is None or d.data is None or len(d.data) == 0:
            return 0
        return int(d.data[-1])

    def shape(self) -> Tuple[int, ...]:
        """The per-event shape of a constant-shape spectrum ((M, L)) or frame; () otherwise."""
        if self.ragged or self.kind not in FLATTENS:
            return ()
        if self.kind == L.SPECTRUM:
            v = self.ds.get(L.VALUES)
            if v is not None:
                return v.shape[1:]
            mv = self.ds.get(L.MEMBER_VALID)
            return (mv.shape[1], 0) if mv is not None else ()
        px = self.ds.get(L.PIXELS)
        return px.shape[1:] if px is not None else ()

    def frame_shape(self) -> Tuple[int, int]:
        """(height, width) of a constant-size camera, (0, P) for frames of P pixels
        of unknown shape, (0, 0) when the size varies or there are no frames."""
        s = self.shape()
        if self.kind != L.IMAGE or not s:
            return (0, 0)
        if len(s) == 2:
            return (int(s[0]), int(s[1]))
        h, w = self.attrs.get(L.HEIGHT), self.attrs.get(L.WIDTH)
        if h is not None and w is not None and int(h) * int(w) == int(s[0]):
            return (int(h), int(w))
        return (0, int(s[0]))

    def num_kind(self) -> Optional[str]:
        """'i' for a channel of integer values (-fti), 'f' for floats, None without values."""
        for k in VALUE_DATA:
            d = self.ds.get(k)
            if d is not None and d.dtype.kind in "iuf":
                return "i" if d.dtype.kind in "iu" else "f"
        return None

    def keys(self, ds_name: str) -> Optional[List[Tuple[Any, int]]]:
        """The column keys of a keyed dataset, or None when its columns are positions."""
        if ds_name not in KEYED:
            return None
        src, attr = KEYED[ds_name]
        d = self.ds.get(src)
        if d is None or attr not in d.attrs:
            return None
        vals = [_text(x) if attr == L.NAMES else int(x) for x in np.atleast_1d(d.attrs[attr])]
        seen: Dict[Any, int] = {}
        out = []
        for v in vals:  # a repeated name is a column of its own
            seen[v] = seen.get(v, 0) + 1
            out.append((v, seen[v]))
        return out


class RunFile:
    def __init__(self, index: int, name: str, rel: str, path: str) -> None:
        self.index, self.name, self.rel = index, name, rel
        self.src = fs_bytes(rel)
        with h5py.File(fs_bytes(path), "r") as f:
            self.rows = int(f[L.EVENTS + "/" + L.NUMBER].shape[0])
            self.events = {k: DS(v) for k, v in f[L.EVENTS].items() if isinstance(v, h5py.Dataset)}
            self.attrs = {k: f.attrs[k] for k in f.attrs}
            self.span = nexus.run_span(f, self.rows)
            self.channels = []
            if L.CHANNELS in f:
                for g in f[L.CHANNELS].values():
                    if isinstance(g, h5py.Group):
                        self.channels.append(Chan(g, self.rows))
        self.row_start = 0


def _vtype(dtypes: Sequence[np.dtype]) -> np.dtype:
    dtypes = list(dtypes)
    if all(dt.kind == "S" for dt in dtypes):
        return np.dtype("S%d" % max(dt.itemsize for dt in dtypes))
    if any(dt.kind not in "biuf" for dt in dtypes):
        return dtypes[0]
    return np.result_type(*dtypes)


def _fill(dt: np.dtype) -> Any:
    if dt.kind == "f":
        return np.nan
    if dt.kind in "biu":
        return 0
    return None  # zero bytes: the library's default


def _blocks(cols: Sequence[int]) -> List[Tuple[int, int, int]]:
    """[(src_start, dst_start, length)] for a column map src j -> dst cols[j]."""
    out: List[Tuple[int, int, int]] = []
    for j, c in enumerate(cols):
        if out and out[-1][0] + out[-1][2] == j and out[-1][1] + out[-1][2] == c:
            out[-1] = (out[-1][0], out[-1][1], out[-1][2] + 1)
        else:
            out.append((j, c, 1))
    return out


def _key_union(chans: Sequence[Chan], ds_name: str) -> Optional[List[Tuple[Any, int]]]:
    """Union of the column keys of the runs (None when positional)."""
    keys = [c.keys(ds_name) for c in chans if ds_name in c.ds]
    if not keys or any(k is None for k in keys):
        return None
    union = []
    seen = set()
    for ks in keys:
        for k in ks or ():
            if k not in seen:
                seen.add(k)
                union.append(k)
    if ds_name == L.STAT:
        union.sort()
    return union


# A piece of a joined dataset: (run, source dataset, destination start on the
# first axis, source start, source count, destination count on the first axis).
Piece = Tuple[RunFile, DS, int, Tuple[int, ...], Tuple[int, ...], int]


def _whole(run: RunFile, d: DS, row: int) -> Piece:
    return (run, d, row, (0,) * len(d.shape), d.shape, d.shape[0] if d.shape else 0)


def _write(grp: h5py.Group, ds_name: str, pieces: List[Piece], length: int,
           attrs: Dict[str, Any], union: Optional[List[Tuple[Any, int]]] = None,
           keys_of: Optional[Dict[int, Any]] = None, trail: Optional[Tuple[int, ...]] = None) -> None:
    """One virtual dataset of `length` rows over the pieces.

    The trailing shape is the pieces' (equal in every run, or given as
    `trail`); a source block of higher rank (an [events, M, L] block mapped
    onto flat values) is read in row order. With a key union the last axis
    is matched column by key.
    """
    if not pieces:
        return
    dt = _vtype([p[1].dtype for p in pieces])
    if trail is None:
        trail = pieces[0][1].shape[1:]
    trail = tuple(trail)
    if union is not None:
        trail = trail[:-1] + (len(union),)
        pos = {k: i for i, k in enumerate(union)}
    lay = Layout((length,) + trail, dt)
    for run, d, dst, s0, sc, n in pieces:
        if union is None:
            # At the origin of the trailing axes, in the source block's own size there.
            tl = len(trail)
            lay.map((dst,) + (0,) * tl, (n,) + (tuple(sc[len(sc) - tl:]) if tl else ()),
                    run.src, d.path, d.shape, s0, sc)
            continue
        keys = (keys_of or {}).get(id(d)) or []
        for j, c, w in _blocks([pos[key] for key in keys]):
            lay.map((dst,) + (0,) * (len(trail) - 1) + (c,), (n,) + trail[:-1] + (w,),
                    run.src, d.path, d.shape, s0[:-1] + (j,), sc[:-1] + (w,))
    lay.create(grp, ds_name, _fill(dt), attrs)


def _compatible(ref: Chan, c: Chan, ragged: bool) -> Optional[str]:
    """Why run channel c cannot be joined into the reference layout, or None."""
    if c.kind == L.NONE:
        return None
    if c.kind != ref.kind:
        return "kind %s, not %s" % (c.kind, ref.kind)
    rk, ck = ref.num_kind(), c.num_kind()
    if rk and ck and rk != ck:
        return ("integer values (converted with -fti), the channel's are floats" if ck == "i"
                else "float values, the channel's are integers (converted with -fti)")
    if not ragged:
        for k, d in c.ds.items():
            r = ref.ds.get(k)
            if r is not None and len(r.shape) != len(d.shape):
                return "%s of %d dimensions, not %d" % (k, len(d.shape), len(r.shape))
    named = lambda x: L.LIST in x.ds and L.NAMES in x.ds[L.LIST].attrs  # noqa: E731
    if L.LIST in c.ds and L.LIST in ref.ds and named(c) != named(ref):
        return "named and unnamed lists"
    return None


def _ds_attrs(joined: List[Tuple[RunFile, Chan]], k: str,
              union: Optional[List[Tuple[Any, int]]]) -> Dict[str, Any]:
    src = next(c.ds[k] for _, c in joined if k in c.ds)
    a = dict(src.attrs)
    if union is not None:
        if k == L.LIST:
            a[L.NAMES] = [n for n, _ in union]
        if k == L.STAT:
            bdt = src.attrs[L.BITS].dtype if L.BITS in src.attrs else np.int32
            a[L.BITS] = np.array([b for b, _ in union], dtype=bdt)
            bitname: Dict[int, str] = {}
            for _, c in joined:
                d = c.ds.get(L.STAT)
                if d is not None and L.NAMES in d.attrs and L.BITS in d.attrs:
                    for b, n in zip(np.atleast_1d(d.attrs[L.BITS]), np.atleast_1d(d.attrs[L.NAMES])):
                        bitname[int(b)] = _text(n)
            if L.NAMES in a:
                a[L.NAMES] = [bitname.get(b, "") for b, _ in union]
    return a


class _Flat:
    """A run's part of a channel of varying shape: the pieces of its member-,
    value- and pixel-level datasets and its offsets."""

    def __init__(self, run: RunFile, c: Chan) -> None:
        self.run, self.c = run, c
        n = run.rows
        # Per event: members (pixels); per member: values.
        self.members = np.zeros(n, dtype=np.uint64)
        self.pixels = np.zeros(n, dtype=np.uint64)
        self.values = np.zeros(0, dtype=np.uint64)
        # name -> [(dst start within the run, src start, src count, dst count)]
        self.pieces: Dict[str, List[Tuple[int, Tuple[int, ...], Tuple[int, ...], int]]] = {}
        if c.kind == L.NONE:
            return
        if c.ragged:
            self._ragged()
        elif c.kind == L.SPECTRUM:
            self._spectrum()
        else:
            self._image()

    def _ragged(self) -> None:
        c = self.c
        for o, per in ((L.MEMBER_OFFSET, "members"), (L.PIXEL_OFFSET, "pixels")):
            d = c.ds.get(o)
            if d is not None and d.data is not None and len(d.data) == self.run.rows + 1:
                setattr(self, per, np.diff(np.asarray(d.data, dtype=np.uint64)))
        vo = c.ds.get(L.VALUE_OFFSET)
        if vo is not None and vo.data is not None and len(vo.data):
            self.values = np.diff(np.asarray(vo.data, dtype=np.uint64))
        for k, d in c.ds.items():
            if k in MEMBER_LEVEL + VALUE_LEVEL + PIXEL_LEVEL and d.shape:
                self.pieces[k] = [(0, (0,) * len(d.shape), d.shape, d.shape[0])]

    def _spectrum(self) -> None:
        c = self.c
        n = self.run.rows
        shape = c.shape()
        if not shape:
            return
        m, length = int(shape[0]), int(shape[1])
        valid = c.valid if c.valid is not None and len(c.valid) == n else np.zeros(n, bool)
        mv = c.member_valid if c.member_valid is not None else np.zeros((n, m), bool)
        self.members = np.where(valid, m, 0).astype(np.uint64)
        # Members of the events with data, in order; values of their valid members.
        has = mv & valid[:, None]
        self.values = (has[valid].ravel() * length).astype(np.uint64)
        pos = 0
        for e0, k in runs_of(valid):
            for name in MEMBER_LEVEL:
                d = c.ds.get(name)
                if d is not None:
                    self.pieces.setdefault(name, []).append(
                        (pos, (e0,) + (0,) * (len(d.shape) - 1), (k,) + d.shape[1:], k * m))
            pos += k * m
        pos = 0
        for a, k in runs_of(has.ravel()):
            for r, nr, col, nc in rects(a, k, m):
                for name in VALUE_LEVEL:
                    d = c.ds.get(name)
                    if d is not None:
                        self.pieces.setdefault(name, []).append(
                            (pos, (r, col, 0), (nr, nc, length), nr * nc * length))
                pos += nr * nc * length

    def _image(self) -> None:
        c = self.c
        n = self.run.rows
        d = c.ds.get(L.PIXELS)
        if d is None:
            return
        p = int(np.prod(d.shape[1:]))
        valid = c.valid if c.valid is not None and len(c.valid) == n else np.zeros(n, bool)
        self.pixels = np.where(valid, p, 0).astype(np.uint64)
        pos = 0
        for e0, k in runs_of(valid):
            self.pieces.setdefault(L.PIXELS, []).append(
                (pos, (e0,) + (0,) * (len(d.shape) - 1), (k,) + d.shape[1:], k * p))
            pos += k * p


def _offsets(per: List[np.ndarray]) -> np.ndarray:
    """Offsets [total+1] from the counts of each run in order."""
    counts = np.concatenate(per) if per else np.zeros(0, np.uint64)
    out = np.zeros(len(counts) + 1, dtype=np.uint64)
    np.cumsum(counts, out=out[1:])
    return out


def _join_channel(out_grp: h5py.Group, gname: str, name: str, entries: Dict[int, Chan],
                  runs: List[RunFile], total: int, warn: Warn,
                  reopen: Optional[Callable[[], Optional[h5py.File]]] = None) -> Dict[str, Any]:
    """entries: {run index: Chan}. Writes the joined group; returns what /runs records of it.
    reopen() is called after each virtual dataset written: the view opened again, or None."""
    order = [r for r in runs if r.index in entries]
    chans = [entries[r.index] for r in order]
    ref = next((c for c in chans if c.kind != L.NONE), chans[0])
    ragged = False
    if ref.kind in FLATTENS:
        same = [c for c in chans if c.kind == ref.kind]
        ragged = any(c.ragged for c in same) or len({c.shape() for c in same}) > 1
    joined, unjoined = [], []
    for r, c in zip(order, chans):
        why = _compatible(ref, c, ragged)
        if why is None:
            joined.append((r, c))
        else:
            unjoined.append((r.name, why))
            warn("channel %s: run %s left out of the joined view (%s; the run's own file has it)"
                 % (name, r.name, why))
    g = out_grp.create_group(gname)
    gpath = g.name

    def settled() -> None:
        nonlocal g
        again = reopen() if reopen is not None else None
        if again is not None:
            g = again[gpath]

    attrs = dict(ref.attrs)
    attrs[L.COLUMN] = chans[0].attrs.get(L.COLUMN, ref.attrs.get(L.COLUMN, 0))
    mv = [int(c.attrs[L.MAX_VALUES]) for _, c in joined if L.MAX_VALUES in c.attrs]
    if mv:
        attrs[L.MAX_VALUES] = np.uint64(max(mv))
    if ragged and ref.kind == L.IMAGE:
        # Frames of several sizes: each run's shape is in /runs/frame_shape.
        attrs.pop(L.HEIGHT, None)
        attrs.pop(L.WIDTH, None)
    for k, v in attrs.items():
        set_attr(g, k, v)
    if unjoined:
        set_attr(g, L.UNJOINED_RUNS, [n for n, _ in unjoined])
        set_attr(g, L.UNJOINED_REASONS, [w for _, w in unjoined])

    names: List[str] = []
    for _, c in joined:
        for k in c.ds:
            if k not in names:
                names.append(k)
    flat_levels = MEMBER_LEVEL + VALUE_LEVEL + PIXEL_LEVEL
    jchans = [c for _, c in joined]
    if ragged:
        flats = [_Flat(r, c) for r, c in joined]
        by_index = {f.run.index: f for f in flats}
        members = [by_index[r.index].members if r.index in by_index
                   else np.zeros(r.rows, np.uint64) for r in runs]
        pixels = [by_index[r.index].pixels if r.index in by_index
                  else np.zeros(r.rows, np.uint64) for r in runs]
        values = [f.values for f in flats]
        mo, po, vo = _offsets(members), _offsets(pixels), _offsets(values)
        # Start of each run's members, values, pixels in the joined flat datasets.
        mstart = {r.index: int(mo[r.row_start]) for r in runs}
        pstart = {r.index: int(po[r.row_start]) for r in runs}
        vstart, v = {}, 0
        for f in flats:
            vstart[f.run.index] = int(vo[v])
            v += len(f.values)
        lengths = {"member": int(mo[-1]), "value": int(vo[-1]), "pixel": int(po[-1])}
        for k in names:
            if k in OFFSETS:
                continue
            if k in flat_levels:
                level, start = (("member", mstart) if k in MEMBER_LEVEL else
                                ("value", vstart) if k in VALUE_LEVEL else ("pixel", pstart))
                union = _key_union(jchans, k)
                pieces: List[Piece] = []
                keys_of = {}
                for f in flats:
                    d = f.c.ds.get(k)
                    if d is None:
                        continue
                    keys_of[id(d)] = f.c.keys(k)
                    for dst, s0, sc, cnt in f.pieces.get(k, []):
                        pieces.append((f.run, d, start[f.run.index] + dst, s0, sc, cnt))
                trail = (max(c.ds[k].shape[-1] for c in jchans if k in c.ds),) if k == L.STAT else ()
                _write(g, k, pieces, lengths[level], _ds_attrs(joined, k, union), union, keys_of,
                       trail)
                settled()
                continue
            _per_event(g, k, joined, total, name, warn)
            settled()
        for o, arr, used in ((L.MEMBER_OFFSET, mo, any(f.c.kind == L.SPECTRUM for f in flats)),
                             (L.VALUE_OFFSET, vo, any(f.c.kind == L.SPECTRUM for f in flats)),
                             (L.PIXEL_OFFSET, po, any(f.c.kind == L.IMAGE for f in flats))):
            if used:
                ds = g.create_dataset(o, data=arr)
                src = next((c.ds[o] for c in jchans if o in c.ds), None)
                for a, val in (src.attrs.items() if src is not None else ()):
                    set_attr(ds, a, val)
    else:
        for k in names:
            _per_event(g, k, joined, total, name, warn)
            settled()
    return {"unjoined": dict(unjoined)}


def _per_event(g: h5py.Group, k: str, joined: List[Tuple[RunFile, Chan]], total: int,
               name: str, warn: Warn) -> None:
    pieces: List[Piece] = []
    keys_of = {}
    for r, c in joined:
        d = c.ds.get(k)
        if d is None:
            continue
        if not d.shape or d.shape[0] != r.rows:
            warn("channel %s: dataset %s of run %s is not per event; left out" % (name, k, r.name))
            continue
        keys_of[id(d)] = c.keys(k)
        pieces.append(_whole(r, d, r.row_start))
    if not pieces:
        return
    union = _key_union([c for _, c in joined], k)
    trail = tuple(max(p[1].shape[i] for p in pieces) for i in range(1, len(pieces[0][1].shape)))
    _write(g, k, pieces, total, _ds_attrs(joined, k, union), union, keys_of, trail)


def _read_one(args: Tuple[int, str, str, str]) -> Any:
    try:
        return RunFile(*args)
    except (OSError, KeyError, ValueError, TypeError, IndexError) as e:
        return "its file %s cannot be read (%s)" % (args[3], e)


def _read_all(todo: List[Tuple[int, str, str, str]]) -> List[Any]:
    """The runs' metadata, read by several processes when there are many files."""
    if len(todo) < 16:
        return _shared([_read_one(t) for t in todo])
    import concurrent.futures
    import multiprocessing
    workers = min(16, os.cpu_count() or 1, (len(todo) + 7) // 8)
    ctx = multiprocessing.get_context("fork")
    with concurrent.futures.ProcessPoolExecutor(workers, mp_context=ctx) as ex:
        return _shared(list(ex.map(_read_one, todo, chunksize=8)))


def _value_key(v: Any) -> Any:
    if isinstance(v, np.ndarray) and v.dtype.kind == "O":
        return ("O", v.shape, tuple(v.ravel().tolist()))
    if isinstance(v, (np.ndarray, np.generic)):
        a = np.asarray(v)
        return (type(v).__name__, a.dtype.str, a.shape, a.tobytes())
    return (type(v).__name__, v)


def _shared(files: List[Any]) -> List[Any]:
    """The runs' metadata with equal attribute sets and names held once: thousands of
    runs mostly repeat the same datasets and attributes (they are only read)."""
    pool: Dict[Any, Any] = {}

    def one(d: Dict[str, Any]) -> Dict[str, Any]:
        try:
            key = tuple((k, _value_key(v)) for k, v in d.items())
            return pool.setdefault(key, d)
        except TypeError:  # a value that cannot be a key: kept as it is
            return d

    def texts(x: DS) -> None:
        x.path = sys.intern(x.path)
        x.attrs = one(x.attrs)

    for f in files:
        if not isinstance(f, RunFile):
            continue
        for d in f.events.values():
            texts(d)
        for c in f.channels:
            c.attrs = one(c.attrs)
            c.group, c.path = sys.intern(c.group), sys.intern(c.path)
            c.name, c.kind = sys.intern(c.name), sys.intern(c.kind)
            c.ds = {sys.intern(k): d for k, d in c.ds.items()}
            for d in c.ds.values():
                texts(d)
    return files


# ------------------------------------------------------------------ exclusions

def excluded(tree: store.Tree) -> Dict[str, Dict[str, str]]:
    """{run name: {reason, time}} of the runs taken out of the view."""
    path = os.path.join(tree.out, EXCLUDED)
    try:
        with open(path, encoding="utf-8") as f:
            got = json.load(f)
    except FileNotFoundError:
        return {}
    except (OSError, ValueError) as e:
        raise store.BatchError("%s cannot be read (%s); repair it or remove it (the runs it "
                               "excluded come back into the view)" % (path, e))
    if not isinstance(got, dict) or not all(isinstance(v, dict) for v in got.values()):
        raise store.BatchError("%s is not a table of excluded runs; repair it or remove it"
                               % path)
    return got


def set_excluded(tree: store.Tree, name: str, reason: Optional[str]) -> bool:
    """Records a run as excluded (reason) or included again (None); True when it changed."""
    ex = excluded(tree)
    if reason is None:
        if name not in ex:
            return False
        del ex[name]
    else:
        ex[name] = {"reason": reason, "time": store.now_iso()}
    store.write_json(os.path.join(tree.out, EXCLUDED), ex)
    return True


# ---------------------------------------------------------------------- join

class Result:
    def __init__(self) -> None:
        self.runs = 0
        self.rows = 0
        self.problems: List[Tuple[str, str]] = []   # (run, why it is not in the view)


def _safe_state(tree: store.Tree, name: str) -> Tuple[str, Optional[Dict[str, Any]], Optional[str]]:
    """(state, manifest, why the run cannot be joined although it should be, or None)."""
    mpath = tree.manifest(name)
    try:
        st, m = store.run_state(tree, name)
    except (AttributeError, TypeError, ValueError, OSError) as e:  # (a damaged manifest stops the call: exit 1)
        return "unreadable", None, "its manifest %s cannot be read (%s)" % (mpath, e)
    if m is not None and not isinstance(m, dict):
        return "unreadable", None, "its manifest %s is damaged (not a table)" % mpath
    if m is None and os.path.exists(mpath):
        return "unreadable", None, "its manifest %s cannot be read (damaged or cut)" % mpath
    if m is not None and m.get("state") == store.DONE and st != store.DONE:
        return "unreadable", m, str(m.get("reason") or "its HDF5 file is missing")
    return st, m, None


def join(tree: store.Tree, cfg: Dict[str, Any], warn: Optional[Warn] = None) -> Result:
    """Writes OUT/beamtime.h5 (in a private directory, synced, renamed over the old one).

    Raises JoinError when it cannot be written; the old view then stays.
    """
    if warn is None:
        def warn(msg: str) -> None:
            print("kvo3_batch: join: " + msg, file=sys.stderr)
    say: Warn = warn
    res = Result()
    ex = excluded(tree)
    runs_meta: List[Dict[str, Any]] = []
    todo = []
    for i, r in enumerate(cfg["runs"]):
        name = r["name"]
        st, m, why = _safe_state(tree, name)
        meta = {"name": name, "state": st, "manifest": m or {}, "reason": "", "path": r.get("path", "")}
        if name in ex:
            meta["state"] = "excluded"
            meta["reason"] = "excluded: %s" % ex[name].get("reason", "")
        elif why is not None:
            meta["reason"] = why
            res.problems.append((name, why))
        elif st == store.DONE:
            todo.append((i, name, tree.h5_rel(name), tree.h5(name)))
        elif m and m.get("reason"):
            meta["reason"] = str(m.get("reason"))
        runs_meta.append(meta)
    files: List[RunFile] = []
    for (i, name, _, path), got in zip(todo, _read_all(todo)):
        if isinstance(got, RunFile):
            files.append(got)
        else:
            runs_meta[i]["state"] = "unreadable"
            runs_meta[i]["reason"] = got
            res.problems.append((name, got))
    for name, why in res.problems:
        warn("run %s is not in the view: %s; redo it ('kvo3_batch run' processes it again once "
             "its manifest is removed) or take it out with 'kvo3_batch exclude'" % (name, why))
    for f in files:
        _alias(tree, f)
    total = 0
    for f in files:
        f.row_start = total
        total += f.rows
    _write_view(tree, lambda path: _build(path, cfg, runs_meta, files, total, say))
    res.runs, res.rows = len(files), total
    return res


LINKS = ".links"


def _alias(tree: store.Tree, f: RunFile) -> None:
    """A run file whose path is no UTF-8 is named in the view by a symlink of a UTF-8 name
    (OUT/runs/.links/INDEX_NAME.h5), since readers (h5py) take source names as UTF-8."""
    try:
        f.rel.encode("utf-8")
        return
    except UnicodeEncodeError:
        pass
    safe = fs_bytes(f.name).decode("utf-8", "backslashreplace").replace("/", "_")
    rel = "runs/%s/%d_%s.h5" % (LINKS, f.index, safe)
    link = os.path.join(tree.out, rel)
    target = fs_bytes(os.path.join("..", f.name, f.name + ".h5"))
    try:
        os.makedirs(os.path.dirname(link), exist_ok=True)
        if not (os.path.islink(link) and os.readlink(fs_bytes(link)) == target):
            tmp = link + ".tmp-%d" % os.getpid()
            if os.path.lexists(tmp):
                os.unlink(tmp)
            os.symlink(target, tmp)
            os.replace(tmp, link)
    except OSError as e:
        raise JoinError("cannot make the link %s to run %s's file: %s"
                        % (link, f.name, e.strerror))
    f.src = rel.encode("utf-8")
    f.rel = rel  # /runs/file names the file the view reads


def _fsync_path(path: str, directory: bool = False) -> None:
    fd = os.open(path, os.O_RDONLY | (os.O_DIRECTORY if directory else 0))
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _write_view(tree: store.Tree, build: Callable[[str], None]) -> None:
    """Builds the view in a fresh private directory in OUT, in a child process (so
    that a library failing on a full disk cannot take this process with it),
    syncs it, renames it over OUT/beamtime.h5 and syncs OUT."""
    try:
        tmpdir = tempfile.mkdtemp(prefix=".beamtime.h5.tmp-", dir=tree.out)
    except OSError as e:
        raise JoinError("cannot make a temporary directory in %s: %s" % (tree.out, e.strerror))
    tmp = os.path.join(tmpdir, VIEW)
    try:
        r, w = os.pipe()
        sys.stdout.flush()
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:  # the child: build, close, sync; say what failed on the pipe
            os.close(r)
            code: int = 0
            msg: bytes = b""
            try:
                build(tmp)
                _fsync_path(tmp)
            except OSError as e:
                code, msg = 1, ("%s" % (e.strerror or e)).encode("utf-8", "replace")
            except BaseException as e:  # noqa: B902 - reported by the parent, never a trace
                code, msg = 1, ("%s: %s" % (type(e).__name__, e)).encode("utf-8", "replace")
            try:
                os.write(w, msg)
                sys.stderr.flush()
            finally:
                os._exit(code)
        os.close(w)
        with os.fdopen(r, "rb") as pipe:
            said = pipe.read().decode("utf-8", "replace")
        _, status = os.waitpid(pid, 0)
        if os.WIFSIGNALED(status):
            raise JoinError("writing it ended by signal %d (a full disk?)" % os.WTERMSIG(status))
        if os.WEXITSTATUS(status) != 0:
            raise JoinError(said or "writing it failed")
        try:
            os.chmod(tmp, 0o666 & ~store._umask())
            os.rename(tmp, tree.joined)
            _fsync_path(tree.out, directory=True)
        except OSError as e:
            raise JoinError(e.strerror or str(e))
    finally:
        shutil.rmtree(tmpdir, ignore_errors=True)


# Mappings written between closings of the view: HDF5 holds what it made of each
# virtual dataset's mappings (about 6 kB a mapping) until the file is closed, so
# the file is closed and opened again past this many (between any two virtual
# datasets), so that it holds little more than one dataset's mappings at a time
# (it does not change the view's content).
REOPEN_MAPPINGS = 1000


class _Out:
    """The view being written, closed and opened again when its mappings add up."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.f = h5py.File(path, "w", track_order=True)
        self.mark = Layout.created
        self.opened = 0  # mappings of virtual datasets opened (not created) since

    def settle(self) -> bool:
        """Closes and opens the file again past REOPEN_MAPPINGS; True when it did."""
        if Layout.created + self.opened - self.mark < REOPEN_MAPPINGS:
            return False
        self.f.close()
        self.f = h5py.File(self.path, "r+")
        self.mark = Layout.created
        self.opened = 0
        return True

    def settle_opened(self, datasets: int, runs: int) -> Optional[h5py.File]:
        """settle() after opening DATASETS virtual datasets of about RUNS mappings each;
        the file opened again, or None."""
        self.opened += datasets * max(1, runs)
        return self.f if self.settle() else None


def _build(path: str, cfg: Dict[str, Any], runs_meta: List[Dict[str, Any]], files: List[RunFile],
           total: int, warn: Warn) -> None:
    view = _Out(path)
    out = view.f
    try:
        out.attrs[L.LAYOUT] = L.VIEW_LAYOUT
        out.attrs[L.LAYOUT_VERSION] = np.int64(L.VIEW_LAYOUT_VERSION)
        out.attrs[L.RUNS] = np.int64(len(cfg["runs"]))
        out.attrs[L.ROWS] = np.int64(total)
        ev = out.create_group(L.EVENTS)
        if files:
            names: List[str] = []
            for f in files:
                for k in f.events:
                    if k not in names:
                        names.append(k)
            for k in names:
                pieces = [_whole(f, f.events[k], f.row_start) for f in files if k in f.events]
                _write(ev, k, pieces, total, dict(pieces[0][1].attrs))
                if view.settle():
                    out = view.f
                    ev = out[L.EVENTS]
        else:  # no run in the view: the events' datasets, empty
            for k, dt in ((L.NUMBER, np.uint64), (L.TIME_SEC, np.uint32), (L.TIME_USEC, np.uint32),
                          (L.TIME_ISO, "S1")):
                Layout((0,), dt).create(ev, k, None)
        run_index = np.zeros(total, dtype=np.uint32)
        for f in files:
            run_index[f.row_start:f.row_start + f.rows] = f.index
        ev.create_dataset(L.EVENT_RUN, data=run_index)
        chans = out.create_group(L.CHANNELS, track_order=True)
        by_name: Dict[str, Dict[int, Chan]] = {}
        order = []
        for f in files:
            for c in f.channels:
                if c.name not in by_name:
                    by_name[c.name] = {}
                    order.append((c.name, c.group))
                by_name[c.name][f.index] = c
        taken: Set[str] = set()
        groups = []
        for name, gname in order:
            g = unique_name(gname, taken)
            got = _join_channel(chans, g, name, by_name[name], files, total, warn,
                                lambda: view.f if view.settle() else None)
            groups.append((g, name, got))
            out = view.f  # opened again while the channel was written, or as it was
            chans = out[L.CHANNELS]
        _write_runs(out, runs_meta, files, groups, by_name)
        nexus.describe(out, "kvo3_batch", nexus.runs_span([f.span for f in files], out[L.EVENTS]),
                       spanned=True, settle=lambda n: view.settle_opened(n, len(files)))
    finally:
        view.f.close()


def _int(v: Any, absent: int = -1) -> int:
    try:
        return int(v) if v is not None else absent
    except (TypeError, ValueError):
        return absent


def _float(v: Any) -> float:
    try:
        return float(v) if v is not None else float("nan")
    except (TypeError, ValueError):
        return float("nan")


def _first(m: Dict[str, Any], *keys: str) -> Any:
    """The first of several names a manifest field may have (older manifests lack it)."""
    for k in keys:
        cur: Any = m
        for part in k.split("."):
            cur = cur.get(part) if isinstance(cur, dict) else None
        if cur is not None:
            return cur
    return None


def _write_runs(out: h5py.File, runs_meta: List[Dict[str, Any]], files: List[RunFile],
                groups: List[Tuple[str, str, Dict[str, Any]]],
                by_name: Dict[str, Dict[int, Chan]]) -> None:
    g = out.create_group(L.RUNS)
    by_index = {f.index: f for f in files}
    cols: Dict[str, List[Any]] = {k: [] for k in (
        L.RUN_NAME, L.RUN_H5, L.RUN_STATUS, L.RUN_REASON, L.RUN_SOURCE, L.RUN_SIZE, L.RUN_MTIME,
        L.RUN_START, L.RUN_END, L.RUN_HOST, L.RUN_EXIT_STATUS, L.FIRST_EVENT, L.LAST_EVENT,
        L.RUN_EVENTS, L.ROW_START, L.RUN_SKIPPED_ROWS, L.RUN_SETTINGS)}
    row = 0
    for i, meta in enumerate(runs_meta):
        f = by_index.get(i)
        m = meta["manifest"]
        cols[L.RUN_NAME].append(meta["name"])
        cols[L.RUN_STATUS].append(meta["state"])
        cols[L.RUN_REASON].append(meta["reason"])
        cols[L.RUN_H5].append(f.rel if f else "")
        cols[L.RUN_SOURCE].append(str(_first(m, "run_file") or meta["path"] or ""))
        cols[L.RUN_SIZE].append(_int(_first(m, "run_size", "run_file_size", "run_stat.size")))
        ns = _first(m, "run_mtime_ns")
        cols[L.RUN_MTIME].append(_int(ns) / 1e9 if ns is not None else
                                 _float(_first(m, "run_mtime", "run_file_mtime", "run_stat.mtime")))
        cols[L.RUN_START].append(str(m.get("start") or ""))
        cols[L.RUN_END].append(str(m.get("end") or ""))
        cols[L.RUN_HOST].append(str(m.get("host") or ""))
        cols[L.RUN_EXIT_STATUS].append(_int(m.get("exit_status")))
        rows = f.rows if f else 0
        cols[L.FIRST_EVENT].append(_int(m.get("first_event"), 0) if f and rows else 0)
        cols[L.LAST_EVENT].append(_int(m.get("last_event"), 0) if f and rows else 0)
        cols[L.RUN_EVENTS].append(rows)
        cols[L.ROW_START].append(row)
        cols[L.RUN_SKIPPED_ROWS].append(_int(f.attrs.get(L.SKIPPED_ROWS)) if f else -1)
        settings = m.get("settings")
        if settings is None and m.get("command") is not None:
            settings = {k: m[k] for k in ("command", "convert_command") if k in m}
        cols[L.RUN_SETTINGS].append(json.dumps(settings, sort_keys=True) if settings is not None else "")
        row += rows
    for k in L.RUNS_TEXTS:
        data, dt = texts(cols[k])
        g.create_dataset(k, data=data, dtype=dt, shape=(len(cols[k]),))
    for k in L.RUNS_COUNTS:
        g.create_dataset(k, data=np.array(cols[k], dtype=np.uint64), shape=(len(cols[k]),))
    for k in L.RUNS_INTS:
        g.create_dataset(k, data=np.array(cols[k], dtype=np.int64), shape=(len(cols[k]),))
    for k in L.RUNS_FLOATS:
        g.create_dataset(k, data=np.array(cols[k], dtype=np.float64), shape=(len(cols[k]),))
    # Per image (spectrum) channel: each run's frame (spectrum) shape, [R, channels, 2],
    # the channels' groups in the attribute `groups`, their names in `names`.
    for kind, key in L.RUN_SHAPES.items():
        chosen = [(gname, name, got) for gname, name, got in groups
                  if kind in {c.kind for c in by_name[name].values()}]
        a = np.zeros((len(runs_meta), len(chosen), 2), dtype=np.int64)
        for j, (gname, name, got) in enumerate(chosen):
            for idx, c in by_name[name].items():
                if c.kind != kind or by_index[idx].name in got["unjoined"]:
                    continue
                if kind == L.IMAGE:
                    a[idx, j] = c.frame_shape()
                else:
                    sh = c.shape()
                    if sh:
                        a[idx, j] = (sh[0], sh[1])
        ds = g.create_dataset(key, data=a)
        set_attr(ds, L.GROUPS, [gname for gname, _, _ in chosen])
        set_attr(ds, L.NAMES, [name for _, name, _ in chosen])
