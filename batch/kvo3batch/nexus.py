"""The view's description for viewers that follow the NeXus conventions.

As in the converter's run files: the root an NXroot whose default is /entry,
an NXentry with the first and last event time, the program and the runs, and
per channel an NXdata group of hard links to the channel's datasets (its
signal, the valid mask, the event numbers). Varying data (flat values with
offsets) get a per-event count as their signal, made from the offsets.
"""

from __future__ import annotations

import datetime
import importlib
from typing import Callable, Optional

import h5py
import numpy as np
from kvo3data import layout as L

from .vds import set_attr, unique_name

BLOCK = 1 << 20  # elements read at a time
FIELDS = (L.START_TIME, L.END_TIME, L.PROGRAM_NAME, L.RUNS)


def _text(v: object) -> str:
    if isinstance(v, bytes):
        return v.decode("utf-8", "surrogateescape")
    return str(v)


def iso8601(usec: int) -> str:
    t = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc) + datetime.timedelta(microseconds=usec)
    return t.isoformat(timespec="microseconds")


def _time_range(events: h5py.Group, rows: Optional[int] = None) -> Optional[tuple[int, int]]:
    """(first, last) event time in microseconds; None without times or events. With
    `rows` (a run's rows in a view): a time_sec or time_usec missing or short counts as
    zeros there, as the view's fill value."""
    if rows is None:
        if L.TIME_SEC not in events or L.TIME_USEC not in events:
            return None
        n = events[L.TIME_SEC].shape[0]
    else:
        n = rows
    if n == 0:
        return None

    def part(k: str, at: int) -> np.ndarray:
        m = min(n, at + BLOCK) - at
        got = events[k][at:at + m].astype(np.uint64) if k in events else np.zeros(0, np.uint64)
        if len(got) < m:
            got = np.concatenate([got, np.zeros(m - len(got), dtype=np.uint64)])
        return got

    first: Optional[int] = None
    last: Optional[int] = None
    for at in range(0, n, BLOCK):
        t = part(L.TIME_SEC, at) * np.uint64(1000000) + part(L.TIME_USEC, at)
        lo, hi = int(t.min()), int(t.max())
        first = lo if first is None else min(first, lo)
        last = hi if last is None else max(last, hi)
    assert first is not None and last is not None
    return first, last


def _counts(g: h5py.Group, name: str, offsets: h5py.Dataset, rows: int) -> h5py.Dataset:
    d = g.create_dataset(name, shape=(rows,), dtype=np.uint64, chunks=(max(1, min(rows, BLOCK)),) if rows else None)
    for at in range(0, rows, BLOCK):
        o = offsets[at:min(rows, at + BLOCK) + 1].astype(np.int64)
        d[at:at + len(o) - 1] = np.maximum(np.diff(o), 0)
    return d


def _signal(ch: h5py.Group, kind: str) -> tuple[str, Optional[str], str]:
    """(signal name, offsets it is counted from or None, what the long name adds)."""
    if kind == L.VALUE:
        return (L.VALUE_DATA if L.VALUE_DATA in ch else L.LIST), None, ""
    if kind == L.SPECTRUM:
        if L.MEMBER_OFFSET in ch:
            return L.MEMBER_COUNT, L.MEMBER_OFFSET, " (members per event)"
        return L.VALUES, None, ""
    if kind == L.IMAGE:
        if L.PIXEL_OFFSET in ch:
            return L.PIXEL_COUNT, L.PIXEL_OFFSET, " (pixels per event)"
        return L.PIXELS, None, ""
    return L.VALID, None, ""


Span = Optional[tuple[int, int]]


def runs_span(spans: list[Span], events: h5py.Group) -> Span:
    """The view's (first, last) event time from its runs' own (each run's
    `run_span`), without reading the view (which would
    open every run's file at once)."""
    if L.TIME_SEC not in events or L.TIME_USEC not in events:
        return None
    got = [s for s in spans if s is not None]
    if not got:
        return None
    return min(s[0] for s in got), max(s[1] for s in got)


def run_span(f: h5py.File, rows: int) -> Span:
    """A run file's (first, last) event time as its ROWS rows count in a view."""
    if L.EVENTS not in f:
        return None
    return _time_range(f[L.EVENTS], rows)


def _hard_link(g: h5py.Group, name: str, src: h5py.Group, src_name: str) -> None:
    """G/NAME a hard link to SRC/SRC_NAME, made without opening the object."""
    g.id.links.create_hard(name.encode("utf-8"), src.id, src_name.encode("utf-8"))


def describe(out: h5py.File, program: str, span: Optional[Span] = None,
             spanned: bool = False,
             settle: Optional[Callable[[int], Optional[h5py.File]]] = None) -> None:
    """Adds /entry and the root's NeXus attributes to a written view (open for writing).
    `span`, when `spanned`: the view's first and last event time, known beforehand.
    `settle(n)` after each channel, told the number of virtual datasets opened since,
    may close the file and return it opened again (the library keeps what it read of
    each opened virtual dataset's mappings until the file is closed)."""
    version = str(getattr(importlib.import_module(__package__ or "kvo3batch"), "__version__", ""))
    out.attrs[L.NX_CLASS] = L.NX_ROOT
    out.attrs[L.DEFAULT] = L.ENTRY
    entry = out.create_group(L.ENTRY, track_order=True)
    entry.attrs[L.NX_CLASS] = L.NX_ENTRY
    events = out[L.EVENTS]
    rows = events[L.NUMBER].shape[0] if L.NUMBER in events else 0
    if L.NUMBER in events:
        events[L.NUMBER].attrs[L.LONG_NAME] = "event number"
    for k, unit in ((L.TIME_SEC, L.SECONDS), (L.TIME_USEC, L.MICROSECONDS)):
        if k in events:
            events[k].attrs[L.UNITS] = unit
    if not spanned:
        span = _time_range(events)
    if span is not None:
        entry[L.START_TIME] = iso8601(span[0])
        entry[L.END_TIME] = iso8601(span[1])
    entry[L.PROGRAM_NAME] = program
    entry[L.PROGRAM_NAME].attrs[L.VERSION] = version
    if L.RUNS in out:
        out[L.RUNS].attrs[L.NX_CLASS] = L.NX_COLLECTION
        entry[L.RUNS] = out[L.RUNS]  # a hard link: the runs of the view
    used = set(FIELDS)
    first_image = first_value = first_any = None
    for gname in list(out[L.CHANNELS]):
        ch = out[L.CHANNELS][gname]
        if settle is not None:
            again = settle(sum(1 for k in (L.VALUE_DATA, L.LIST, L.VALUES, L.PIXELS, L.VALID)
                               if k in ch) + 1)  # and /events/number
            if again is not None:
                out = again
                entry, events = out[L.ENTRY], out[L.EVENTS]
                ch = out[L.CHANNELS][gname]
        kind = _text(ch.attrs.get(L.KIND, L.NONE))
        name = unique_name(gname, used)
        sig_name, offsets, what = _signal(ch, kind)
        if sig_name not in ch and offsets is None:
            continue
        g = entry.create_group(name, track_order=True)
        g.attrs[L.NX_CLASS] = L.NX_DATA
        # Hard links made by name: the virtual datasets are not opened for them (an
        # opened one costs the library its decoded mappings).
        if offsets is not None:
            sig = _counts(g, sig_name, ch[offsets], rows)
        else:
            _hard_link(g, sig_name, ch, sig_name)
            sig = g[sig_name]
        if sig_name != L.VALID and L.VALID in ch:
            _hard_link(g, L.VALID, ch, L.VALID)
        if L.NUMBER in events:
            _hard_link(g, L.EVENT, events, L.NUMBER)
        if L.EVENT_RUN in events:
            _hard_link(g, L.NXDATA_RUN, events, L.EVENT_RUN)
        set_attr(sig, L.LONG_NAME, _text(ch.attrs.get(L.NAME, gname)) + what)  # names of any bytes
        if sig.ndim == 3 and kind == L.IMAGE:
            sig.attrs[L.INTERPRETATION] = L.IMAGE_INTERPRETATION
        if sig.ndim == 2 and kind != L.IMAGE:
            sig.attrs[L.INTERPRETATION] = L.SPECTRUM_INTERPRETATION
        axes = [L.NO_AXIS] * max(sig.ndim, 1)
        axes[0] = L.EVENT
        g.attrs[L.SIGNAL] = sig_name
        g.attrs[L.AXES] = axes
        g.attrs[L.EVENT_INDICES] = np.array([0], dtype=np.int32)
        g.attrs[L.CHANNEL] = ch.name
        if first_any is None:
            first_any = name
        if kind == L.IMAGE and offsets is None and first_image is None:
            first_image = name
        if kind == L.VALUE and first_value is None:
            first_value = name
    default = first_image or first_value or first_any
    if default is not None:
        entry.attrs[L.DEFAULT] = default
