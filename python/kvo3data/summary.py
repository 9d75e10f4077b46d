"""What a file holds: the data of kvo3-info, as a dict and as one screen of text."""

from .channels import SpectrumChannel


def _iso(ts):
    return None if ts is None else ts.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def summarize(f, rows=None):
    """A dict of what F holds (over ROWS, a selection, or all events)."""
    rows = rows if rows is not None else f.select()
    lo, hi = f.event_span(rows)
    first, last = f.time_range(rows)
    out = {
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
    for c in f:
        n = len(rows)
        valid = c.valid_count(rows=rows.positions()) if rows.index is not None or n != f.n \
            else c.valid_count()
        bad = c.bad_count(rows=rows.positions()) if rows.index is not None or n != f.n \
            else c.bad_count()
        entry = {
            "name": c.name, "group": c.group_name, "kind": c.kind, "layout": c.layout,
            "dtype": str(c.dtype) if c.dtype is not None else None,
            "shape": list(c.shape) if c.shape is not None else None,
            "valid_events": valid, "valid_fraction": (valid / n) if n else None,
            "bad_status_events": bad, "notes": c.notes(),
        }
        if isinstance(c, SpectrumChannel):
            entry["value_format"] = c.value_format
            entry["max_values"] = c.max_values
            entry["stat_names"] = c.stat_names
        out["channels"].append(entry)
    return out


def _time_range(f, rows):
    if not len(rows):
        return None, None
    t = f._events(rows)
    if "time" not in t:
        return None, None
    return t["time"].min(), t["time"].max()


def _short_time(text):
    if text is None:
        return "-"
    return text.replace(".000000Z", "Z")


def format_summary(s, max_channels=30):
    """One screen of text of summary S."""
    lines = []
    what = "beamtime file" if s["kind"] == "beamtime" else "run file"
    head = "%s: %s (%s layout %d)" % (s["file"], what, s["layout"], s["layout_version"])
    lines.append(head)
    if s.get("source"):
        opts = s.get("converter_options")
        lines.append("  converted from %s%s" % (
            s["source"], (" with " + opts) if opts else (", options unknown" if opts is None
                                                         else ", no options")))
    if s["kind"] == "beamtime":
        stats = {}
        for r in s["runs"]:
            stats[r.get("status", "?")] = stats.get(r.get("status", "?"), 0) + 1
        lines.append("  runs: %d (%s)" % (len(s["runs"]), ", ".join(
            "%d %s" % (v, k) for k, v in sorted(stats.items()))))
        shown = s["runs"] if max_channels is None else s["runs"][:10]
        for r in shown:
            lines.append("    %-20s %-8s %8s events  %s" % (
                r.get("name", "?"), r.get("status", "?"), r.get("events", "?"),
                ("%s to %s" % (r.get("first_event"), r.get("last_event")))
                if r.get("events") else ""))
        if len(shown) < len(s["runs"]):
            lines.append("    ... %d more runs (--all lists them)" % (len(s["runs"]) - len(shown)))
    if s.get("missing_files"):
        lines.append("  MISSING run files: %s (their rows read as fill values; kvo3-validate "
                     "lists the problems)" % ", ".join(s["missing_files"]))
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
    width = max([len(c["name"]) for c in chans[:max_channels or len(chans)]] + [7])
    width = min(width, 40)
    fmt = "%-" + str(width) + "s  %-8s  %-7s  %-9s  %6s  %5s  %s"
    lines.append(fmt % ("channel", "kind", "dtype", "shape", "valid", "bad", "layout"))
    max_channels = len(chans) if max_channels is None else max_channels
    for c in chans[:max_channels]:
        shape = "varying" if c["shape"] is None else (
            "x".join(str(v) for v in c["shape"]) if c["shape"] else "-")
        frac = "-" if c["valid_fraction"] is None else "%.1f%%" % (100 * c["valid_fraction"])
        bad = "-" if c["bad_status_events"] is None else str(c["bad_status_events"])
        name = c["name"] if len(c["name"]) <= width else c["name"][:width - 1] + "~"
        lines.append(fmt % (name, c["kind"], c["dtype"] or "-", shape, frac, bad, c["layout"]))
    if len(chans) > max_channels:
        lines.append("... %d more channels (--all lists them)" % (len(chans) - max_channels))
    notes = [(c["name"], n) for c in chans for n in c["notes"]]
    if notes:
        lines.append("")
        lines.append("limits of the values:")
        shown = notes if max_channels >= len(chans) else notes[:12]
        for name, n in shown:
            lines.append("  %s: %s" % (name, n))
        if len(notes) > len(shown):
            lines.append("  ... %d more (--all, or --json)" % (len(notes) - len(shown)))
    return "\n".join(lines) + "\n"


def bad_channel_count(s):
    """Channels with at least one bad status word."""
    return sum(1 for c in s["channels"] if c["bad_status_events"])
