"""A static quick-look report of a run or a beamtime: index.html and PNG plots.

The page uses no script and no external URL; it opens offline from the
directory. Large files are summarised: traces are reduced to at most
TRACE_BINS bins (min, max and mean per bin), spectra and frames are read
from at most SAMPLE_ROWS events spread over the file.
"""

import html
import os
import shutil
import tempfile

import numpy as np

from . import _h5
from .channels import ImageChannel, SpectrumChannel, ValueChannel
from .errors import Kvo3Error
from .summary import bad_channel_count, summarize

TRACE_BINS = 2000
HEAT_ROWS = 400
SAMPLE_ROWS = 2000
MARK = ".kvo3-report"


def _plt():
    try:
        import matplotlib
    except ImportError:
        raise Kvo3Error("kvo3-report needs matplotlib (Debian: apt-get install "
                        "python3-matplotlib)") from None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt


def _edges(n, bins):
    nb = max(1, min(n, bins))
    return np.linspace(0, n, nb + 1).astype(np.int64)


def _reduce(values, edges):
    """Per bin of EDGES: min, max, mean of VALUES (float, NaN left out)."""
    starts = edges[:-1]
    ok = ~np.isnan(values)
    filled = np.where(ok, values, 0.0)
    total = np.add.reduceat(filled, starts)
    count = np.add.reduceat(ok.astype(np.int64), starts)
    lo = np.fmin.reduceat(values, starts)
    hi = np.fmax.reduceat(values, starts)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = np.where(count > 0, total / np.maximum(count, 1), np.nan)
    return lo, hi, mean


def _fraction(mask, edges):
    starts = edges[:-1]
    return np.add.reduceat(mask.astype(np.int64), starts) / np.maximum(np.diff(edges), 1)


def _sample_rows(n, limit, block):
    """Up to LIMIT rows spread over N rows in contiguous blocks of about BLOCK rows."""
    if n <= limit:
        return _h5.Rows(0, n)
    block = max(1, min(block, limit // 8 or 1))
    nblocks = max(1, limit // block)
    starts = np.linspace(0, n - block, nblocks).astype(np.int64)
    idx = np.unique(np.concatenate([np.arange(s, s + block) for s in starts]))
    return _h5.Rows(index=idx)


class _Axis:
    """The x axis of traces: row position, labelled with event numbers."""

    def __init__(self, f, rows):
        self.numbers = f.numbers(rows)
        self.n = len(rows)
        self.run_starts = []
        if f.is_beamtime and self.n:
            run = f.run_of_rows(rows)
            self.run_starts = list(np.nonzero(np.diff(run) != 0)[0] + 1)

    def setup(self, ax):
        from matplotlib.ticker import FuncFormatter, MaxNLocator
        nums = self.numbers

        def label(x, _pos):
            k = int(round(x))
            return str(int(nums[k])) if 0 <= k < len(nums) else ""
        ax.xaxis.set_major_locator(MaxNLocator(6, integer=True))
        ax.xaxis.set_major_formatter(FuncFormatter(label))
        ax.set_xlim(-0.5, max(self.n - 0.5, 0.5))
        for s in self.run_starts:
            ax.axvline(s - 0.5, color="0.6", lw=0.8, ls="--")


class Report:
    def __init__(self, f, outdir, rows=None, channels=None, max_channels=100):
        self.f = f
        self.outdir = outdir
        self.rows = rows if rows is not None else f.select()
        self.channels = channels if channels is not None else list(f)
        self.max_channels = max_channels
        self.plt = _plt()
        self.axis = _Axis(f, self.rows)
        self.edges = _edges(len(self.rows), TRACE_BINS)
        self.images = []

    # ---------------------------------------------------------------- output
    def write(self):
        parent = os.path.dirname(os.path.abspath(self.outdir)) or "."
        final = os.path.abspath(self.outdir)
        if os.path.exists(final):
            if not os.path.isdir(final):
                raise Kvo3Error("%s: exists and is not a directory; choose another -o"
                                % self.outdir)
            if os.listdir(final) and not os.path.exists(os.path.join(final, MARK)):
                raise Kvo3Error("%s: a directory that holds other files than a report; "
                                "choose an empty or new directory" % self.outdir)
        os.makedirs(parent, exist_ok=True)
        tmp = tempfile.mkdtemp(prefix="." + os.path.basename(final) + ".tmp-", dir=parent)
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(tmp, 0o777 & ~umask)  # as a directory made by mkdir, not mkdtemp's 0700
        try:
            self.tmp = tmp
            os.mkdir(os.path.join(tmp, "img"))
            page = self.page()
            with open(os.path.join(tmp, "index.html"), "w", encoding="utf-8") as out:
                out.write(page)
            with open(os.path.join(tmp, MARK), "w", encoding="utf-8") as out:
                out.write("written by kvo3-report\n")
            if os.path.exists(final):
                old = tempfile.mkdtemp(prefix="." + os.path.basename(final) + ".old-", dir=parent)
                os.rename(final, os.path.join(old, "report"))
                os.rename(tmp, final)
                shutil.rmtree(old, ignore_errors=True)
            else:
                os.rename(tmp, final)
        except BaseException:
            shutil.rmtree(tmp, ignore_errors=True)
            raise
        return os.path.join(final, "index.html")

    def save(self, fig, stem, alt):
        name = "img/%s.png" % stem
        fig.savefig(os.path.join(self.tmp, name), dpi=80)
        self.plt.close(fig)
        self.images.append(name)
        return '<img src="%s" alt="%s">' % (name, html.escape(alt, quote=True))

    # ------------------------------------------------------------------ page
    def page(self):
        f = self.f
        s = summarize(f, self.rows)
        title = "%s: %s" % ("Beamtime" if f.is_beamtime else "Run", os.path.basename(f.filename))
        parts = [_HEAD % {"title": html.escape(title)}]
        parts.append("<h1>%s</h1>" % html.escape(title))
        parts.append(self.overview(s))
        parts.append(self.coverage())
        shown = self.channels[:self.max_channels]
        for k, c in enumerate(shown):
            parts.append(self.channel(k, c, s))
        if len(self.channels) > len(shown):
            parts.append("<p class=note>%d more channels are listed above but not plotted "
                         "(kvo3-report --max-channels N).</p>" % (len(self.channels) - len(shown)))
        parts.append("</body></html>\n")
        return "\n".join(parts)

    def overview(self, s):
        e = html.escape
        rows = [("File", s["file"]),
                ("Kind", "joined beamtime file" if s["kind"] == "beamtime" else "run file"),
                ("Runs", str(len(s["runs"]))),
                ("Events", "%d (numbers %s to %s)" % (s["events"], s["first_event"],
                                                     s["last_event"]) if s["events"] else "none"),
                ("Time (UTC)", "%s to %s" % (s["time_first"], s["time_last"])),
                ("Channels", str(len(s["channels"]))),
                ("Bad channels", (str(bad_channel_count(s)) + " with a bad status word")
                 if s["status_columns"] else "unknown (no status columns)")]
        if s.get("missing_files"):
            rows.append(("MISSING run files", ", ".join(s["missing_files"]) +
                         " (their rows read as fill values)"))
        if s.get("source"):
            rows.append(("Converted from", s["source"] + (
                " with " + s["converter_options"] if s.get("converter_options") else "")))
        if len(self.rows) > SAMPLE_ROWS:
            rows.append(("Summarised", "traces in at most %d bins; spectra and frames from "
                         "%d of the events" % (TRACE_BINS, SAMPLE_ROWS)))
        out = ["<table class=facts>"]
        out += ["<tr><th>%s</th><td>%s</td></tr>" % (e(a), e(b)) for a, b in rows]
        out.append("</table>")
        if s["kind"] == "beamtime":
            out.append("<h2>Runs</h2><table><tr><th>run</th><th>status</th><th>events</th>"
                       "<th>first</th><th>last</th></tr>")
            for r in s["runs"]:
                some = bool(r.get("events"))
                out.append("<tr><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td></tr>" % (
                    e(str(r.get("name", ""))), e(str(r.get("status", ""))),
                    r.get("events", ""), r.get("first_event", "") if some else "-",
                    r.get("last_event", "") if some else "-"))
            out.append("</table>")
        out.append("<h2>Channels</h2><table><tr><th>channel</th><th>kind</th><th>layout</th>"
                   "<th>dtype</th><th>valid</th><th>bad status</th><th>limits</th></tr>")
        for k, c in enumerate(s["channels"]):
            frac = "-" if c["valid_fraction"] is None else "%.1f%%" % (100 * c["valid_fraction"])
            bad = "-" if c["bad_status_events"] is None else str(c["bad_status_events"])
            link = e(c["name"])
            if k < self.max_channels and c["name"] in {x.name for x in self.channels}:
                link = '<a href="#ch%d">%s</a>' % (self._anchor(c["name"]), e(c["name"]))
            out.append("<tr><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td>"
                       "<td>%s</td></tr>" % (link, e(c["kind"]), e(c["layout"]),
                                             e(c["dtype"] or "-"), frac, bad,
                                             e("; ".join(c["notes"]))))
        out.append("</table>")
        return "\n".join(out)

    def _anchor(self, name):
        for k, c in enumerate(self.channels[:self.max_channels]):
            if c.name == name:
                return k
        return -1

    # -------------------------------------------------------------- coverage
    def coverage(self):
        chans = self.channels[:self.max_channels]
        if not chans or not len(self.rows):
            return ""
        edges = _edges(len(self.rows), 400)
        grid = np.zeros((len(chans), len(edges) - 1))
        for k, c in enumerate(chans):
            grid[k] = _fraction(c._read("valid", self.rows).astype(bool), edges)
        plt = self.plt
        fig, ax = plt.subplots(figsize=(10, 1.2 + 0.22 * len(chans)))
        im = ax.imshow(grid, aspect="auto", interpolation="nearest", cmap="Greens", vmin=0,
                       vmax=1, extent=(-0.5, len(self.rows) - 0.5, len(chans) - 0.5, -0.5))
        ax.set_yticks(range(len(chans)))
        ax.set_yticklabels([_short(c.name) for c in chans], fontsize=8)
        self.axis.setup(ax)
        ax.set_xlabel("event")
        fig.colorbar(im, ax=ax, label="valid fraction", pad=0.01)
        fig.tight_layout()
        img = self.save(fig, "coverage", "valid events per channel over the events")
        return ("<h2>Coverage</h2><p>Share of events in which each channel delivered data "
                "(pulse-number coverage), over the events.</p>" + img)

    # -------------------------------------------------------------- channels
    def channel(self, k, c, s):
        e = html.escape
        head = '<section id="ch%d"><h2>%s <span class=kind>%s, %s</span></h2>' % (
            k, e(c.name), e(c.kind), e(c.layout))
        notes = "".join("<p class=note>%s</p>" % e(n) for n in c.notes())
        plt = self.plt
        if not len(self.rows):
            return head + "<p>No events.</p></section>"
        if isinstance(c, ValueChannel) and (c.has_value or c.has_list):
            fig = plt.figure(figsize=(10, 3.6))
            gs = fig.add_gridspec(2, 1, height_ratios=(4, 1))
            self.trace(fig.add_subplot(gs[0]), c)
            self.strip(fig.add_subplot(gs[1]), c)
        elif isinstance(c, SpectrumChannel):
            fig = plt.figure(figsize=(10, 5.2))
            gs = fig.add_gridspec(2, 2, height_ratios=(5, 1))
            self.spectrum(fig, gs, c)
            self.strip(fig.add_subplot(gs[1, :]), c)
        elif isinstance(c, ImageChannel):
            fig = plt.figure(figsize=(10, 4.0))
            gs = fig.add_gridspec(2, 4, height_ratios=(4, 1))
            self.frames(fig, gs, c)
            self.strip(fig.add_subplot(gs[1, :]), c)
        else:
            fig = plt.figure(figsize=(10, 1.3))
            self.strip(fig.add_subplot(1, 1, 1), c)
        fig.tight_layout()
        img = self.save(fig, "ch%04d" % k, "plots of channel %s" % c.name)
        return head + notes + img + "</section>"

    def strip(self, ax, c):
        """Valid fraction (green) and bad-status fraction (red) over the events."""
        valid = c._read("valid", self.rows).astype(bool)
        x = (self.edges[:-1] + self.edges[1:] - 1) / 2.0
        ax.fill_between(x, _fraction(valid, self.edges), step="mid", color="tab:green",
                        alpha=0.7, lw=0, label="valid")
        if c.has_status:
            bad = c._read("chan_status", self.rows) != 0
            if bad.any():
                ax.fill_between(x, _fraction(bad, self.edges), step="mid", color="tab:red",
                                alpha=0.8, lw=0, label="bad status")
        ax.set_ylim(0, 1.05)
        ax.set_yticks([0, 1])
        ax.set_ylabel("valid", fontsize=8)
        self.axis.setup(ax)
        ax.set_xlabel("event", fontsize=8)
        ax.tick_params(labelsize=8)

    def trace(self, ax, c):
        valid = c._read("valid", self.rows).astype(bool)
        series = []
        if c.has_value:
            series.append(("value", c._read("value", self.rows).astype(np.float64), valid))
        if c.has_list:
            lst = c._read("list", self.rows).astype(np.float64)
            lv = c._read("list_valid", self.rows).astype(bool)
            for j, name in enumerate(c.names[:8]):
                series.append((str(name), lst[:, j], lv[:, j]))
        x = (self.edges[:-1] + self.edges[1:] - 1) / 2.0
        binned = len(self.rows) > len(self.edges) - 1 or len(self.rows) > TRACE_BINS
        for label, v, ok in series:
            v = np.where(ok, v, np.nan)
            lo, hi, mean = _reduce(v, self.edges)
            line, = ax.plot(x, mean, lw=1, marker="" if binned else ".", ms=4, label=label)
            if binned:
                ax.fill_between(x, lo, hi, color=line.get_color(), alpha=0.25, lw=0)
        bad = ~valid
        if bad.any():
            frac = _fraction(bad, self.edges)
            xs = x[frac > 0]
            ax.plot(xs, np.zeros_like(xs), "|", color="tab:red", ms=10, transform=ax.get_xaxis_transform(),
                    label="invalid event")
        if len(series) > 1 or bad.any():
            ax.legend(fontsize=7, loc="upper right", ncol=3)
        ax.set_ylabel("value")
        self.axis.setup(ax)
        ax.set_title("trace%s" % (" (min/max band and mean per bin)" if binned else ""),
                     fontsize=9)

    def spectrum(self, fig, gs, c):
        rows = _sample_rows(len(self.rows), SAMPLE_ROWS, 64)
        rows = _h5.Rows(index=self.rows.positions()[rows.positions()])
        mean = c.mean(rows=rows.positions()) if len(rows) else np.zeros((0, 0))
        ax = fig.add_subplot(gs[0, 0])
        shown = min(mean.shape[0], 6)
        for m in range(shown):
            ax.plot(np.arange(mean.shape[1]), mean[m], lw=1, label="member %d" % m)
        if shown > 1:
            ax.legend(fontsize=7)
        ax.set_xlabel("value index")
        ax.set_title("mean spectrum (%d events)" % len(rows), fontsize=9)
        ax2 = fig.add_subplot(gs[0, 1])
        heat, extent = self.heat(c, rows)
        if heat is not None and heat.size:
            finite = heat[np.isfinite(heat)]
            vmin, vmax = (np.percentile(finite, [1, 99]) if finite.size else (0, 1))
            im = ax2.imshow(heat, aspect="auto", interpolation="nearest", origin="lower",
                            extent=extent, vmin=vmin, vmax=vmax if vmax > vmin else vmin + 1)
            fig.colorbar(im, ax=ax2, pad=0.01)
            self._event_ticks(ax2, self.f.numbers(rows))
            ax2.set_ylabel("event")
        else:
            ax2.text(0.5, 0.5, "no values", ha="center", va="center", transform=ax2.transAxes)
        ax2.set_xlabel("value index (member 0)")
        ax2.set_title("events x values", fontsize=9)

    @staticmethod
    def _event_ticks(ax, numbers):
        from matplotlib.ticker import FuncFormatter, MaxNLocator

        def label(y, _pos):
            k = int(y)
            return str(int(numbers[k])) if 0 <= k < len(numbers) else ""
        ax.yaxis.set_major_locator(MaxNLocator(6, integer=True))
        ax.yaxis.set_major_formatter(FuncFormatter(label))

    def heat(self, c, rows):
        """Member 0's values of ROWS, averaged into at most HEAT_ROWS rows."""
        if not len(rows):
            return None, None
        if c.constant:
            v = c._read("values", rows)[:, 0, :].astype(np.float64) if c.members else None
            if v is None:
                return None, None
            ok = c._read("member_valid", rows)[:, 0].astype(bool)
            v[~ok] = np.nan
        else:
            per = c._per_member("values", rows, True)
            width = max([len(ev[0]) for ev in per if ev] + [0])
            if width == 0:
                return None, None
            v = np.full((len(per), width), np.nan)
            for i, ev in enumerate(per):
                if ev and len(ev[0]):
                    v[i, :len(ev[0])] = ev[0]
        edges = _edges(v.shape[0], HEAT_ROWS)
        starts = edges[:-1]
        ok = ~np.isnan(v)
        total = np.add.reduceat(np.where(ok, v, 0), starts, axis=0)
        count = np.add.reduceat(ok.astype(np.int64), starts, axis=0)
        with np.errstate(invalid="ignore", divide="ignore"):
            heat = np.where(count > 0, total / np.maximum(count, 1), np.nan)
        return heat, (-0.5, v.shape[1] - 0.5, 0, len(rows))

    def frames(self, fig, gs, c):
        valid = c._read("valid", self.rows).astype(bool)
        pos = self.rows.positions()
        good = pos[valid]
        picks = [int(good[k]) for k in sorted({0, len(good) // 2, len(good) - 1})] \
            if good.size else []
        shape = c.frame_shape
        for j, r in enumerate(picks[:3]):
            ax = fig.add_subplot(gs[0, j])
            fr = c._frames(_h5.Rows(r, r + 1))
            fr = fr.iloc[0] if hasattr(fr, "iloc") else fr[0]
            ax.imshow(_as_2d(fr), cmap="gray", interpolation="nearest",
                      aspect="equal" if np.ndim(fr) == 2 else "auto")
            ax.set_title("event %d" % int(self.f.numbers(_h5.Rows(r, r + 1))[0]), fontsize=9)
            ax.set_xticks([])
            ax.set_yticks([])
        ax = fig.add_subplot(gs[0, 3])
        mean = self.mean_frame(c, valid)
        if mean is not None:
            ax.imshow(_as_2d(mean), cmap="gray", interpolation="nearest",
                      aspect="equal" if np.ndim(mean) == 2 else "auto")
            ax.set_title("mean frame%s" % ("" if shape else " (shape unknown)"), fontsize=9)
        else:
            ax.text(0.5, 0.5, "frames differ in size" if valid.any() else "no frames",
                    ha="center", va="center", transform=ax.transAxes)
        ax.set_xticks([])
        ax.set_yticks([])

    def mean_frame(self, c, valid):
        if not valid.any():
            return None
        pos = self.rows.positions()[valid]
        rows = _sample_rows(pos.size, min(SAMPLE_ROWS, 256), 16)
        rows = _h5.Rows(index=pos[rows.positions()])
        fr = c._frames(rows)
        if hasattr(fr, "iloc"):
            sizes = {a.size for a in fr}
            if len(sizes) != 1:
                return None
            fr = np.stack([np.asarray(a) for a in fr])
        return fr.astype(np.float64).mean(axis=0)


def _as_2d(a):
    a = np.asarray(a)
    return a if a.ndim == 2 else a.reshape(1, -1)


def _short(name, n=28):
    return name if len(name) <= n else name[:n - 1] + "~"


_HEAD = """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<title>%(title)s</title>
<link rel="icon" href="data:,">
<style>
body { font-family: sans-serif; margin: 1.5em; color: #222; max-width: 1100px; }
table { border-collapse: collapse; margin: 0.5em 0 1em 0; font-size: 0.9em; }
th, td { border: 1px solid #ccc; padding: 0.2em 0.5em; text-align: left; }
table.facts th { background: #f0f0f0; }
img { max-width: 100%%; display: block; margin: 0.3em 0; }
.kind { font-weight: normal; color: #666; font-size: 0.7em; }
.note { color: #a40; margin: 0.2em 0; }
section { border-top: 1px solid #ddd; margin-top: 1em; }
</style></head><body>"""


def write_report(f, outdir, rows=None, channels=None, max_channels=100):
    """Write the report of F into OUTDIR; returns the path of index.html."""
    return Report(f, outdir, rows=rows, channels=channels, max_channels=max_channels).write()
