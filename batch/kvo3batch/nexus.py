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

from .vds import set_attr

BLOCK = 1 << 20  # elements read at a time
FIELDS = ("start_time", "end_time", "program_name", "runs")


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
        if "time_sec" not in events or "time_usec" not in events:
            return None
        n = events["time_sec"].shape[0]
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
        t = part("time_sec", at) * np.uint64(1000000) + part("time_usec", at)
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
    if kind == "value":
        return ("value" if "value" in ch else "list"), None, ""
    if kind == "spectrum":
        if "member_offset" in ch:
            return "member_count", "member_offset", " (members per event)"
        return "values", None, ""
    if kind == "image":
        if "pixel_offset" in ch:
            return "pixel_count", "pixel_offset", " (pixels per event)"
        return "pixels", None, ""
    return "valid", None, ""


Span = Optional[tuple[int, int]]


def runs_span(spans: list[Span], events: h5py.Group) -> Span:
    """The view's (first, last) event time from its runs' own (each run's
    `run_span`), without reading the view (which would
    open every run's file at once)."""
    if "time_sec" not in events or "time_usec" not in events:
        return None
    got = [s for s in spans if s is not None]
    if not got:
        return None
    return min(s[0] for s in got), max(s[1] for s in got)


def run_span(f: h5py.File, rows: int) -> Span:
    """A run file's (first, last) event time as its ROWS rows count in a view."""
    if "events" not in f:
        return None
    return _time_range(f["events"], rows)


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
    out.attrs["NX_class"] = "NXroot"
    out.attrs["default"] = "entry"
    entry = out.create_group("entry", track_order=True)
    entry.attrs["NX_class"] = "NXentry"
    events = out["events"]
    rows = events["number"].shape[0] if "number" in events else 0
    if "number" in events:
        events["number"].attrs["long_name"] = "event number"
    for k, unit in (("time_sec", "s"), ("time_usec", "us")):
        if k in events:
            events[k].attrs["units"] = unit
    if not spanned:
        span = _time_range(events)
    if span is not None:
        entry["start_time"] = iso8601(span[0])
        entry["end_time"] = iso8601(span[1])
    entry["program_name"] = program
    entry["program_name"].attrs["version"] = version
    if "runs" in out:
        out["runs"].attrs["NX_class"] = "NXcollection"
        entry["runs"] = out["runs"]  # a hard link: the runs of the view
    used = set(FIELDS)
    first_image = first_value = first_any = None
    for gname in list(out["channels"]):
        ch = out["channels"][gname]
        if settle is not None:
            again = settle(sum(1 for k in ("value", "list", "values", "pixels", "valid")
                               if k in ch) + 1)  # and /events/number
            if again is not None:
                out = again
                entry, events = out["entry"], out["events"]
                ch = out["channels"][gname]
        kind = _text(ch.attrs.get("kind", "none"))
        name = gname
        k_alias = 2
        while name in used:
            name = "%s~%d" % (gname, k_alias)
            k_alias += 1
        used.add(name)
        sig_name, offsets, what = _signal(ch, kind)
        if sig_name not in ch and offsets is None:
            continue
        g = entry.create_group(name, track_order=True)
        g.attrs["NX_class"] = "NXdata"
        # Hard links made by name: the virtual datasets are not opened for them (an
        # opened one costs the library its decoded mappings).
        if offsets is not None:
            sig = _counts(g, sig_name, ch[offsets], rows)
        else:
            _hard_link(g, sig_name, ch, sig_name)
            sig = g[sig_name]
        if sig_name != "valid" and "valid" in ch:
            _hard_link(g, "valid", ch, "valid")
        if "number" in events:
            _hard_link(g, "event", events, "number")
        if "run" in events:
            _hard_link(g, "run", events, "run")
        set_attr(sig, "long_name", _text(ch.attrs.get("name", gname)) + what)  # names of any bytes
        if sig.ndim == 3 and kind == "image":
            sig.attrs["interpretation"] = "image"
        if sig.ndim == 2 and kind != "image":
            sig.attrs["interpretation"] = "spectrum"
        axes = ["."] * max(sig.ndim, 1)
        axes[0] = "event"
        g.attrs["signal"] = sig_name
        g.attrs["axes"] = axes
        g.attrs["event_indices"] = np.array([0], dtype=np.int32)
        g.attrs["channel"] = ch.name
        if first_any is None:
            first_any = name
        if kind == "image" and offsets is None and first_image is None:
            first_image = name
        if kind == "value" and first_value is None:
            first_value = name
    default = first_image or first_value or first_any
    if default is not None:
        entry.attrs["default"] = default
