"""OUT/beamtime.h5: HDF5 virtual datasets over the per-run files, in run order.

Only the per-run files' metadata (shapes, types, attributes) and their offset
arrays are read, so the view is rebuilt in seconds whatever the data size.
"""

import os
import sys

import h5py
import numpy as np

from . import nexus, store

# Flat (not per-event) datasets of channels with varying shapes, and the
# offset dataset whose last entry is their length.
FLAT = {
    "values": "value_offset",
    "invalid": "value_offset",
    "member_valid": "member_offset",
    "stat": "member_offset",
    "stat_mask": "member_offset",
    "pixels": "pixel_offset",
}
# Offset datasets: what they index (the events, or the members of member_offset).
OFFSETS = {"member_offset": None, "pixel_offset": None, "value_offset": "member_offset"}
# Datasets whose last axis is keyed by an attribute (columns matched by key, not position).
KEYED = {"list": ("list", "names"), "list_valid": ("list", "names"), "stat": ("stat", "bits")}


def _text(v):
    if isinstance(v, bytes):
        return v.decode("utf-8", "replace")
    if isinstance(v, np.ndarray) and v.shape == ():
        return _text(v[()])
    return str(v)


class DS:
    def __init__(self, d):
        self.path = d.name
        self.shape = tuple(d.shape)
        self.dtype = d.dtype
        self.attrs = {k: d.attrs[k] for k in d.attrs}
        self.data = d[()] if d.name.rsplit("/", 1)[-1] in OFFSETS else None


class Chan:
    def __init__(self, g):
        self.group = g.name.rsplit("/", 1)[-1]
        self.attrs = {k: g.attrs[k] for k in g.attrs}
        self.name = _text(self.attrs.get("name", self.group))
        self.kind = _text(self.attrs.get("kind", "none"))
        self.ds = {k: DS(v) for k, v in g.items() if isinstance(v, h5py.Dataset)}
        self.ragged = any(k in OFFSETS for k in self.ds)

    def count(self, offset_name):
        d = self.ds.get(offset_name)
        if d is None or d.data is None or len(d.data) == 0:
            return 0
        return int(d.data[-1])

    def keys(self, ds_name):
        """The column keys of a keyed dataset, or None when its columns are positions."""
        if ds_name not in KEYED:
            return None
        src, attr = KEYED[ds_name]
        d = self.ds.get(src)
        if d is None or attr not in d.attrs:
            return None
        vals = [_text(x) if attr == "names" else int(x) for x in np.atleast_1d(d.attrs[attr])]
        seen = {}
        out = []
        for v in vals:  # a repeated name is a column of its own
            seen[v] = seen.get(v, 0) + 1
            out.append((v, seen[v]))
        return out


class RunFile:
    def __init__(self, index, name, rel, path):
        self.index, self.name, self.rel = index, name, rel
        with h5py.File(path, "r") as f:
            self.rows = int(f["events/number"].shape[0])
            self.events = {k: DS(v) for k, v in f["events"].items() if isinstance(v, h5py.Dataset)}
            self.attrs = {k: f.attrs[k] for k in f.attrs}
            self.channels = []
            if "channels" in f:
                for g in f["channels"].values():
                    if isinstance(g, h5py.Group):
                        self.channels.append(Chan(g))
        self.row_start = 0


def _vtype(dtypes):
    dtypes = list(dtypes)
    if all(dt.kind == "S" for dt in dtypes):
        return np.dtype("S%d" % max(dt.itemsize for dt in dtypes))
    if any(dt.kind not in "biuf" for dt in dtypes):
        return dtypes[0]
    return np.result_type(*dtypes)


def _fill(dt):
    if dt.kind == "f":
        return np.nan
    if dt.kind in "biu":
        return 0
    return None  # zero bytes: the library's default


def _blocks(cols):
    """[(src_start, dst_start, length)] for a column map src j -> dst cols[j]."""
    out = []
    for j, c in enumerate(cols):
        if out and out[-1][0] + out[-1][2] == j and out[-1][1] + out[-1][2] == c:
            out[-1] = (out[-1][0], out[-1][1], out[-1][2] + 1)
        else:
            out.append((j, c, 1))
    return out


def _key_union(chans, ds_name):
    """Union of the column keys of the runs (None when positional)."""
    keys = [c.keys(ds_name) for c in chans if ds_name in c.ds]
    if not keys or any(k is None for k in keys):
        return None
    union = []
    seen = set()
    for ks in keys:
        for k in ks:
            if k not in seen:
                seen.add(k)
                union.append(k)
    if ds_name == "stat":
        union.sort()
    return union


def _virtual(grp, ds_name, parts, length, attrs, union=None, rank=None):
    """One virtual dataset of `length` rows; parts = [(run, DS, row offset, keys)].

    A part's trailing shape is placed at the origin of the joined one (the
    largest of the runs); with a key union the last axis is matched column by
    key instead. With `rank` (a flat dataset of varying-shape channels) a
    part of higher rank (a constant-shape run) has its leading axes read as
    one, in row-major order.
    """
    rank = rank or len(parts[0][1].shape)
    parts = [p for p in parts if len(p[1].shape) >= rank]  # (a flat dataset never has fewer axes)
    if not parts:
        return
    dt = _vtype(p[1].dtype for p in parts)
    lead = {id(p): len(p[1].shape) - rank + 1 for p in parts}
    trail = [max(p[1].shape[lead[id(p)] - 1 + i] for p in parts) for i in range(1, rank)]
    if union is not None:
        trail[-1] = len(union)
        pos = {k: i for i, k in enumerate(union)}
    layout = h5py.VirtualLayout(shape=(length,) + tuple(trail), dtype=dt)
    for p in parts:
        run, d, row, keys = p
        if 0 in d.shape:
            continue
        k = lead[id(p)]
        n = int(np.prod(d.shape[:k]))
        inner = d.shape[k:]
        src = h5py.VirtualSource(run.rel, d.path, shape=d.shape, dtype=d.dtype)
        head = tuple(slice(0, x) for x in d.shape[:k])
        if union is None:
            layout[(slice(row, row + n),) + tuple(slice(0, x) for x in inner)] = src
            continue
        mid = tuple(slice(0, x) for x in inner[:-1])
        for j, c, w in _blocks([pos[key] for key in keys]):
            layout[(slice(row, row + n),) + mid + (slice(c, c + w),)] = \
                src[head + mid + (slice(j, j + w),)]
    ds = grp.create_virtual_dataset(ds_name, layout, fillvalue=_fill(dt))
    for a, v in attrs.items():
        ds.attrs[a] = v


# Rank of each flat dataset in channels of varying shape.
FLAT_RANK = {"values": 1, "invalid": 1, "member_valid": 1, "stat": 2, "stat_mask": 1, "pixels": 1}
FLATTENS = ("spectrum", "image")


def _flat_counts(c, rows):
    """Members, values and pixels of a run's channel, and per-event / per-member sizes.

    For a constant-shape group read as flat: every event has M members of L
    values (frames of P pixels), also events without data.
    """
    if c.ragged or c.kind == "none":
        return {o: c.count(o) for o in OFFSETS}, None
    if c.kind == "spectrum":
        ref = c.ds.get("values") or c.ds.get("member_valid")
        m = ref.shape[1] if ref is not None and len(ref.shape) > 1 else 0
        v = c.ds.get("values")
        l = int(np.prod(v.shape[2:])) if v is not None else 0
        return ({"member_offset": rows * m, "value_offset": rows * m * l, "pixel_offset": 0},
                {"member_offset": m, "value_offset": l})
    px = c.ds.get("pixels")
    p = int(np.prod(px.shape[1:])) if px is not None else 0
    return {"member_offset": 0, "value_offset": 0, "pixel_offset": rows * p}, {"pixel_offset": p}


def _compatible(ref, c, ragged):
    """Why run channel c cannot be joined into the reference layout, or None.

    ragged: the joined channel has varying shape (constant-shape runs of
    spectra and frames are then read as flat).
    """
    if c.kind == "none":
        return None
    if c.kind != ref.kind:
        return "kind %s, not %s" % (c.kind, ref.kind)
    if c.ragged != ref.ragged and not (ragged and c.kind in FLATTENS):
        return "%s shape, not %s" % ("varying" if c.ragged else "constant",
                                     "varying" if ref.ragged else "constant")
    for k, d in c.ds.items():
        r = ref.ds.get(k)
        if ragged and k in FLAT:
            continue
        if r is not None and len(r.shape) != len(d.shape):
            return "%s of %d dimensions, not %d" % (k, len(d.shape), len(r.shape))
    named = lambda x: "list" in x.ds and "names" in x.ds["list"].attrs
    if "list" in c.ds and "list" in ref.ds and named(c) != named(ref):
        return "named and unnamed lists"
    return None


def _join_channel(out_grp, gname, name, entries, runs, total, warn):
    """entries: {run index: Chan}. Writes the joined group."""
    order = [r for r in runs if r.index in entries]
    chans = [entries[r.index] for r in order]
    ref_i = next((i for i, c in enumerate(chans) if c.kind != "none"), 0)
    ref = chans[ref_i]
    ragged = ref.ragged or (ref.kind in FLATTENS and any(
        c.ragged and c.kind == ref.kind for c in chans))
    joined, unjoined = [], []
    for r, c in zip(order, chans):
        why = _compatible(ref, c, ragged)
        if why is None:
            joined.append((r, c))
        else:
            unjoined.append(r.name)
            warn("channel %s: run %s left out of the joined view (%s; the run's own file has it)"
                 % (name, r.name, why))
    g = out_grp.create_group(gname)
    attrs = dict(ref.attrs)
    attrs["column"] = chans[0].attrs.get("column", ref.attrs.get("column", 0))
    mv = [int(c.attrs["max_values"]) for _, c in joined if "max_values" in c.attrs]
    if mv:
        attrs["max_values"] = np.uint64(max(mv))
    for k, v in attrs.items():
        g.attrs[k] = v
    if unjoined:
        g.attrs["unjoined_runs"] = np.array(unjoined, dtype=h5py.string_dtype())

    names = []
    for _, c in joined:
        for k in c.ds:
            if k not in names:
                names.append(k)
    # Per-run element counts of the flat datasets' classes, and the fixed sizes
    # of constant-shape runs read as flat.
    flat = [_flat_counts(c, r.rows) if ragged else ({o: 0 for o in OFFSETS}, None)
            for r, c in joined]
    counts = {o: [f[0][o] for f in flat] for o in OFFSETS}

    def ds_attrs(k, union):
        src = next(c.ds[k] for _, c in joined if k in c.ds)
        a = dict(src.attrs)
        if union is not None:
            if k == "list":
                a["names"] = np.array([n for n, _ in union], dtype=h5py.string_dtype())
            if k == "stat":
                a["bits"] = np.array([b for b, _ in union], dtype=np.int32) \
                    if "bits" not in src.attrs else np.array([b for b, _ in union],
                                                             dtype=src.attrs["bits"].dtype)
                bitname = {}
                for _, c in joined:
                    d = c.ds.get("stat")
                    if d is not None and "names" in d.attrs and "bits" in d.attrs:
                        for b, n in zip(np.atleast_1d(d.attrs["bits"]), np.atleast_1d(d.attrs["names"])):
                            bitname[int(b)] = _text(n)
                if "names" in a:
                    a["names"] = np.array([bitname.get(b, "") for b, _ in union],
                                          dtype=h5py.string_dtype())
        return a

    for k in names:
        if ragged and k in OFFSETS:
            continue
        if ragged and k in FLAT:
            cls = FLAT[k]
            parts, pos = [], 0
            for (r, c), n in zip(joined, counts[cls]):
                if k in c.ds:
                    parts.append((r, c.ds[k], pos, c.keys(k)))
                pos += n
            if not parts:
                continue
            union = _key_union([c for _, c in joined], k)
            parts = [(r, d, p, keys if union is not None else None) for r, d, p, keys in parts]
            _virtual(g, k, parts, pos, ds_attrs(k, union), union, FLAT_RANK.get(k))
            continue
        parts = []
        for r, c in joined:
            d = c.ds.get(k)
            if d is None:
                continue
            if d.shape[0] != r.rows:
                warn("channel %s: dataset %s of run %s is not per event; left out" % (name, k, r.name))
                continue
            parts.append((r, d, r.row_start, c.keys(k)))
        if not parts:
            continue
        union = _key_union([c for _, c in joined], k)
        parts = [(r, d, p, keys if union is not None else None) for r, d, p, keys in parts]
        _virtual(g, k, parts, total, ds_attrs(k, union), union)

    if ragged:
        joined_by_index = {r.index: (c, f[1]) for (r, c), f in zip(joined, flat)}
        for o, indexed_by in OFFSETS.items():
            if not any(o in c.ds or (f[1] and o in f[1]) for (_, c), f in zip(joined, flat)):
                continue
            pieces = []
            b = 0
            for r in runs:
                c, fixed = joined_by_index.get(r.index, (None, None))
                d = c.ds.get(o) if c is not None else None
                if fixed is not None and o in fixed:
                    # A constant-shape run: fixed sizes per event (or per member).
                    n = r.rows if indexed_by is None else r.rows * fixed["member_offset"]
                    pieces.append(np.arange(n, dtype=np.uint64) * np.uint64(fixed[o]) + np.uint64(b))
                    b += n * fixed[o]
                elif d is not None and d.data is not None and len(d.data):
                    pieces.append(np.asarray(d.data[:-1], dtype=np.uint64) + np.uint64(b))
                    b += int(d.data[-1])
                elif indexed_by is None:
                    pieces.append(np.full(r.rows, b, dtype=np.uint64))
                # a member-indexed offset of a run without members adds nothing
            pieces.append(np.array([b], dtype=np.uint64))
            ds = g.create_dataset(o, data=np.concatenate(pieces))
            src = next((c.ds[o] for _, c in joined if o in c.ds), None)
            for a, v in (src.attrs.items() if src is not None else ()):
                ds.attrs[a] = v
    return g


def _read_one(args):
    try:
        return RunFile(*args)
    except (OSError, KeyError) as e:
        return str(e)


def _read_all(todo):
    """The runs' metadata, read by several processes when there are many files."""
    if len(todo) < 16:
        return [_read_one(t) for t in todo]
    import concurrent.futures
    import multiprocessing
    workers = min(16, os.cpu_count() or 1, (len(todo) + 7) // 8)
    ctx = multiprocessing.get_context("fork")
    with concurrent.futures.ProcessPoolExecutor(workers, mp_context=ctx) as ex:
        return list(ex.map(_read_one, todo, chunksize=8))


def join(tree, cfg, warn=None, quiet=False):
    """Writes OUT/beamtime.h5 (temporary name, then renamed); returns (runs joined, rows)."""
    if warn is None:
        def warn(msg):
            print("kvo3_batch: join: " + msg, file=sys.stderr)
    runs_meta = []
    todo = []
    for i, r in enumerate(cfg["runs"]):
        st, m = store.run_state(tree, r["name"])
        runs_meta.append((r["name"], st, m))
        if st == store.DONE:
            todo.append((i, r["name"], tree.h5_rel(r["name"]), tree.h5(r["name"])))
    files = []
    for (i, name, _, path), got in zip(todo, _read_all(todo)):
        if isinstance(got, RunFile):
            files.append(got)
        else:
            warn("run %s: its file %s cannot be read (%s); left out" % (name, path, got))
            runs_meta[i] = (name, "unreadable", runs_meta[i][2])
    total = 0
    for f in files:
        f.row_start = total
        total += f.rows
    fd, tmp = store.mkstemp_public("beamtime.h5.tmp-", tree.out)
    os.close(fd)
    try:
        with h5py.File(tmp, "w", track_order=True) as out:
            out.attrs["layout"] = "kvo3_beamtime"
            out.attrs["layout_version"] = np.int64(1)
            out.attrs["runs"] = np.int64(len(cfg["runs"]))
            out.attrs["rows"] = np.int64(total)
            _write_runs(out, tree, runs_meta, files)
            ev = out.create_group("events")
            if files:
                names = []
                for f in files:
                    for k in f.events:
                        if k not in names:
                            names.append(k)
                for k in names:
                    parts = [(f, f.events[k], f.row_start, None) for f in files if k in f.events]
                    _virtual(ev, k, parts, total, dict(parts[0][1].attrs))
            run_index = np.zeros(total, dtype=np.uint32)
            for f in files:
                run_index[f.row_start:f.row_start + f.rows] = f.index
            ev.create_dataset("run", data=run_index)
            chans = out.create_group("channels", track_order=True)
            by_name = {}
            order = []
            for f in files:
                for c in f.channels:
                    if c.name not in by_name:
                        by_name[c.name] = {}
                        order.append((c.name, c.group))
                    by_name[c.name][f.index] = c
            taken = set()
            for name, gname in order:
                g = gname
                n = 2
                while g in taken:
                    g = "%s~%d" % (gname, n)
                    n += 1
                taken.add(g)
                _join_channel(chans, g, name, by_name[name], files, total, warn)
            nexus.describe(out, "kvo3_batch")
        os.replace(tmp, tree.joined)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    return len(files), total


def _write_runs(out, tree, runs_meta, files):
    g = out.create_group("runs")
    by_index = {f.index: f for f in files}
    s = h5py.string_dtype()
    name, file_, st = [], [], []
    first, last, events, start = [], [], [], []
    row = 0
    for i, (n, state, m) in enumerate(runs_meta):
        f = by_index.get(i)
        name.append(n)
        st.append(state)
        file_.append(f.rel if f else "")
        m = m or {}
        rows = f.rows if f else 0
        first.append(int(m.get("first_event") or 0) if f else 0)
        last.append(int(m.get("last_event") or 0) if f else 0)
        events.append(rows)
        start.append(row)
        row += rows
    g.create_dataset("name", data=np.array(name, dtype=object), dtype=s)
    g.create_dataset("file", data=np.array(file_, dtype=object), dtype=s)
    g.create_dataset("status", data=np.array(st, dtype=object), dtype=s)
    g.create_dataset("first_event", data=np.array(first, dtype=np.uint64))
    g.create_dataset("last_event", data=np.array(last, dtype=np.uint64))
    g.create_dataset("events", data=np.array(events, dtype=np.uint64))
    g.create_dataset("row_start", data=np.array(start, dtype=np.uint64))
