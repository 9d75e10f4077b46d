"""What a file holds: the data of kvo3-info, as a dict and as one screen of text.

Every text taken from a file (channel, entry, run and file names, notes) is
shown through ``shown()``: bytes that are no UTF-8 as ``\\xNN``, characters
that are not printable (tab, newline, other control characters) as Python
writes them in a string (``\\t``, ``\\n``, ``\\x1b``, ``\\u2028``). The counts
are read in blocks of rows, so memory stays bounded whatever the file's size.
"""

from typing import Any, Dict, Iterator, List, Optional, Tuple

import numpy as np
import pandas as pd

from . import _h5
from . import layout as run_layout
from .channels import SpectrumChannel

#: Bytes read per block when a column is counted or reduced.
BLOCK_BYTES = 8 << 20

_ESCAPES = {"\t": "\\t", "\n": "\\n", "\r": "\\r"}


def shown(text: Any) -> str:
    """TEXT for a screen or a page: bytes that are no UTF-8 (h5py's surrogate escapes)
    as \\xNN, characters that are not printable as \\t, \\n, \\r, \\xNN, \\uNNNN."""
    if isinstance(text, bytes):
        text = text.decode("utf-8", "surrogateescape")
    text = str(text)
    if text.isprintable():
        return text
    out = []
    for ch in text:
        o = ord(ch)
        if ch.isprintable():
            out.append(ch)
        elif ch in _ESCAPES:
            out.append(_ESCAPES[ch])
        elif 0xDC80 <= o <= 0xDCFF:  # a byte that is no UTF-8, as h5py hands it over
            out.append("\\x%02x" % (o - 0xDC00))
        elif o < 0x100:
            out.append("\\x%02x" % o)
        elif o < 0x10000:
            out.append("\\u%04x" % o)
        else:
            out.append("\\U%08x" % o)
    return "".join(out)


def name_bytes(text: str) -> Optional[str]:
    """The bytes of a name that is no valid UTF-8, as hex; None for a valid name."""
    try:
        text.encode("utf-8")
        return None
    except UnicodeEncodeError:
        return text.encode("utf-8", "surrogateescape").hex()


def share(k: int, n: int) -> str:
    """K of N as "K of N (P %)"; P never rounds to 100 below N nor to 0 above 0."""
    if not n:
        return "%d of 0" % k
    p = 100.0 * k / n
    for digits in range(1, 12):
        text = "%.*f" % (digits, p)
        if (k < n and float(text) >= 100.0) or (k > 0 and float(text) <= 0.0):
            continue
        break
    return "%d of %d (%s %%)" % (k, n, text)


def percent(k: int, n: int) -> str:
    """K / N as "P%", rounded as share() rounds."""
    if not n:
        return "-"
    return share(k, n).rsplit("(", 1)[1].rstrip(")").replace(" ", "")


def blocks(rows: "_h5.Rows", step: int) -> Iterator[Tuple[int, "_h5.Rows"]]:
    """(offset in ROWS, piece) for pieces of ROWS of at most STEP rows, in order."""
    step = max(1, int(step))
    if rows.index is None:
        for s in range(rows.start, rows.stop, step):
            yield s - rows.start, _h5.Rows(s, min(rows.stop, s + step))
    else:
        idx = rows.index
        for i in range(0, idx.size, step):
            yield i, _h5.Rows(index=idx[i:i + step])


def step_of(ds: Any, target: int = BLOCK_BYTES) -> int:
    """Rows per block of dataset DS: about TARGET bytes."""
    per_row = max(1, int(np.prod(ds.shape[1:], dtype=np.int64)) * ds.dtype.itemsize)
    return max(1, target // per_row)


def count_nonzero(c: Any, key: str, rows: "_h5.Rows") -> int:
    """Rows of ROWS where dataset KEY of channel C is not 0, read blockwise."""
    ds = c._ds(key, ndim=(1, 2, 3))  # checked (a view's: read in blocks of runs)
    return int(sum(np.count_nonzero(c._read(key, r)) for _, r in blocks(rows, step_of(ds))))


def _iso(ts: Any) -> Optional[str]:
    return None if ts is None else ts.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def summarize(f: Any, rows: Optional["_h5.Rows"] = None) -> Dict[str, Any]:
    """A dict of what F holds (over ROWS, a selection, or all events)."""
    rows = rows if rows is not None else f.select()
    lo, hi = _number_range(f, rows)
    first, last = _time_range(f, rows)
    out: Dict[str, Any] = {
        "file": f.filename,
        "kind": "beamtime" if f.is_beamtime else "run",
        "layout": f.layout,
        "layout_version": f.layout_version,
        "source": f.source,
        "converter_options": f.converter_options,
        "status_columns": f.status_columns,
        "events": int(len(rows)),
        "first_event": lo,
        "last_event": hi,
        "time_first": _iso(first),
        "time_last": _iso(last),
        "missing_files": f.missing_sources(),
        "runs": [],
        "channels": [],
    }
    runs = f.runs
    for k in range(len(runs)):
        r = runs.iloc[k]
        out["runs"].append({key: (int(r[key]) if key in ("first_event", "last_event", "events",
                                                          "row_start") else str(r[key]))
                            for key in runs.columns})
    n = len(rows)
    for c in f:
        valid = count_nonzero(c, run_layout.VALID, rows)
        bad = count_nonzero(c, run_layout.CHAN_STATUS, rows) if c.has_status else None
        entry = {
            "name": c.name, "group": c.group_name, "kind": c.kind, "layout": c.layout,
            "dtype": str(c.dtype) if c.dtype is not None else None,
            "shape": list(c.shape) if c.shape is not None else None,
            "valid_events": valid, "valid_fraction": (valid / n) if n else None,
            "bad_status_events": bad, "notes": c.notes(),
        }
        hexed = name_bytes(c.name)
        if hexed is not None:
            entry["name"] = shown(c.name)
            entry["name_hex"] = hexed
        if isinstance(c, SpectrumChannel):
            entry["value_format"] = c.value_format
            entry["max_values"] = c.max_values
            entry["stat_names"] = c.stat_names
        out["channels"].append(entry)
    return out


def _number_range(f: Any, rows: "_h5.Rows") -> Tuple[Optional[int], Optional[int]]:
    """Smallest and largest event number of ROWS, read blockwise."""
    ds = f._numbers_ds()
    lo: Optional[int] = None
    hi: Optional[int] = None
    for _, r in blocks(rows, step_of(ds)):
        num = _h5.read(ds, r, f.filename)
        if num.size:
            a, b = int(num.min()), int(num.max())
            lo = a if lo is None else min(lo, a)
            hi = b if hi is None else max(hi, b)
    return lo, hi


def _time_range(f: Any, rows: "_h5.Rows") -> Tuple[Any, Any]:
    """First and last event time of ROWS (UTC Timestamps), read blockwise."""
    sec, usec = f._ev(run_layout.TIME_SEC), f._ev(run_layout.TIME_USEC)
    if not len(rows) or sec is None:
        return None, None
    lo: Optional[int] = None
    hi: Optional[int] = None
    for _, r in blocks(rows, step_of(sec)):
        us = _h5.read(sec, r, f.filename).astype(np.int64) * 1000000
        if usec is not None:
            us = us + _h5.read(usec, r, f.filename).astype(np.int64)
        if us.size:
            a, b = int(us.min()), int(us.max())
            lo = a if lo is None else min(lo, a)
            hi = b if hi is None else max(hi, b)
    if lo is None:
        return None, None
    return pd.Timestamp(lo, unit="us", tz="UTC"), pd.Timestamp(hi, unit="us", tz="UTC")


def _short_time(text: Optional[str]) -> str:
    if text is None:
        return "-"
    return text.replace(".000000Z", "Z")


def _cut(text: str, width: int) -> str:
    return text if len(text) <= width else text[:width - 1] + "~"


def format_summary(s: Dict[str, Any], max_channels: Optional[int] = 30) -> str:
    """One screen of text of summary S; names and notes shown as shown() does."""
    lines: List[str] = []
    what = "beamtime file" if s["kind"] == "beamtime" else "run file"
    lines.append("%s: %s (%s layout %d)" % (shown(s["file"]), what, shown(s["layout"]),
                                            s["layout_version"]))
    if s.get("source"):
        opts = s.get("converter_options")
        lines.append("  converted from %s%s" % (
            shown(s["source"]), (" with " + shown(opts)) if opts else (
                ", options unknown" if opts is None else ", no options")))
    if s["kind"] == "beamtime":
        stats: Dict[str, int] = {}
        for r in s["runs"]:
            key = shown(r.get("status", "?"))
            stats[key] = stats.get(key, 0) + 1
        lines.append("  runs: %d (%s)" % (len(s["runs"]), ", ".join(
            "%d %s" % (v, k) for k, v in sorted(stats.items()))))
        shown_runs = s["runs"] if max_channels is None else s["runs"][:10]
        for r in shown_runs:
            lines.append("    %-20s %-8s %8s events  %s" % (
                shown(r.get("name", "?")), shown(r.get("status", "?")), r.get("events", "?"),
                ("%s to %s" % (r.get("first_event"), r.get("last_event")))
                if r.get("events") else ""))
        if len(shown_runs) < len(s["runs"]):
            lines.append("    ... %d more runs (--all lists them)"
                         % (len(s["runs"]) - len(shown_runs)))
    if s.get("missing_files"):
        lines.append("  MISSING run files: %s (their rows read as fill values; kvo3-validate "
                     "lists the problems)" % ", ".join(shown(x) for x in s["missing_files"]))
    ev = s["events"]
    if ev:
        lines.append("  events: %d, numbers %d to %d" % (ev, s["first_event"], s["last_event"]))
    else:
        lines.append("  events: none")
    lines.append("  time: %s to %s (UTC)" % (_short_time(s["time_first"]),
                                            _short_time(s["time_last"])))
    lines.append("  status columns: %s" % ("yes" if s["status_columns"] else
                                           "no (bad-status counts unknown)"))
    lines.append("")
    chans = s["channels"]
    limit = len(chans) if max_channels is None else max_channels
    names = [shown(c["name"]) for c in chans]
    width = min(max([len(x) for x in names[:limit]] + [7]), 40)
    fmt = "%-" + str(width) + "s  %-8s  %-7s  %-9s  %11s  %5s  %s"
    lines.append(fmt % ("channel", "kind", "dtype", "shape", "valid", "bad", "layout"))
    for c, name in list(zip(chans, names))[:limit]:
        shape = "varying" if c["shape"] is None else (
            "x".join(str(v) for v in c["shape"]) if c["shape"] else "-")
        valid = "-" if not ev else "%d %s" % (c["valid_events"],
                                              percent(c["valid_events"], ev))
        bad = "-" if c["bad_status_events"] is None else str(c["bad_status_events"])
        lines.append(fmt % (_cut(name, width), shown(c["kind"]), shown(c["dtype"] or "-"),
                            shape, valid, bad, shown(c["layout"])))
    if len(chans) > limit:
        lines.append("... %d more channels (--all lists them)" % (len(chans) - limit))
    notes = [(name, n) for c, name in zip(chans, names) for n in c["notes"]]
    if notes:
        lines.append("")
        lines.append("limits of the values:")
        some = notes if limit >= len(chans) else notes[:12]
        for name, n in some:
            lines.append("  %s: %s" % (name, shown(n)))
        if len(notes) > len(some):
            lines.append("  ... %d more (--all, or --json)" % (len(notes) - len(some)))
    return "\n".join(lines) + "\n"


def bad_channel_count(s: Dict[str, Any]) -> int:
    """Channels with at least one bad status word."""
    return sum(1 for c in s["channels"] if c["bad_status_events"])
