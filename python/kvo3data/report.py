"""A static quick-look report of a run or a beamtime: index.html and PNG plots.

The page uses no script and no external URL; it opens offline from the
directory. It is made for spotting bad values: per channel the NaN, +inf,
-inf and outliers are counted, marked on the traces and listed; frames share
one colour scale per channel with a colour bar; every mark has a legend.

Memory stays bounded whatever the file's size: every column is read in
blocks of rows (about BLOCK_BYTES) and reduced into at most TRACE_BINS bins;
spectra and frames are read from at most SAMPLE_ROWS events spread over the
selection, fewer when they are large; the page states each reduction.

Names and other texts of the file are shown as summary.shown() shows them,
as text: never as markup (HTML-escaped) nor as plotting math (matplotlib's
math parsing is off).
"""

import html
import os
import shutil
import tempfile
import warnings
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple

import numpy as np

from . import _h5
from . import layout as run_layout
from .channels import ImageChannel, SpectrumChannel, ValueChannel
from .errors import Kvo3Error
from .summary import BLOCK_BYTES, bad_channel_count, blocks, share, shown, summarize

TRACE_BINS = 2000
COVERAGE_BINS = 400
HEAT_ROWS = 400
SAMPLE_ROWS = 2000
#: Finite values per series kept (evenly spaced over the events) for the robust limits.
LIMIT_SAMPLE = 20000
#: Bad values (NaN, inf, outliers) listed per channel; the rest are counted.
LISTED = 20
#: Lines drawn in one trace; further list entries are counted and listed, not drawn.
TRACE_LINES = 10
#: Values read for a spectrum's plots, pixels for the frame sum/max trace, pixels of a
#: frame that is drawn at all.
SPECTRUM_VALUES = 1 << 24
FRAME_TRACE_PIXELS = 1 << 28
FRAME_PIXELS = 1 << 24
MARK = ".kvo3-report"


def _plt() -> Any:
    try:
        import matplotlib
    except ImportError:
        raise Kvo3Error("kvo3-report needs matplotlib (Debian: apt-get install "
                        "python3-matplotlib)") from None
    matplotlib.use("Agg")
    # names are text: a "$" never starts plotting math, no TeX
    matplotlib.rcParams["text.usetex"] = False
    matplotlib.rcParams["text.parse_math"] = False
    import matplotlib.pyplot as plt
    return plt


def _edges(n: int, bins: int) -> np.ndarray:
    nb = max(1, min(n, bins))
    return np.linspace(0, n, nb + 1).astype(np.int64)


def _limits(sample: np.ndarray) -> Optional[Tuple[float, float]]:
    """The range outside which a value is an outlier: the quartiles widened by 5 times
    their distance (by 5 times the 5 % to 95 % distance when the quartiles meet, by a
    tenth of the value or 1 for a constant). A few spikes do not move it."""
    if not sample.size:
        return None
    q05, q25, q75, q95 = (float(v) for v in np.percentile(sample, [5, 25, 75, 95]))
    w = q75 - q25
    if not w > 0:
        w = (q95 - q05) / 5.0
    if not w > 0:
        w = (max(abs(q25), abs(q75)) * 0.1 or 1.0) / 5.0
    return q25 - 5 * w, q75 + 5 * w


def _fmt(v: float) -> str:
    return "%.6g" % v


class _Series:
    """One trace (a value, a list entry, a frame sum): counted and binned over the
    selection in two passes over blocks of it."""

    def __init__(self, label: str, nbins: int, n: int):
        self.label = label
        self.n = n
        self.valid = 0
        self.counts = {"NaN": 0, "+inf": 0, "-inf": 0, "above": 0, "below": 0}
        self.marks = {k: np.zeros(nbins, bool) for k in self.counts}
        self.first: Dict[str, List[Tuple[int, float]]] = {k: [] for k in self.counts}
        self.sample: List[np.ndarray] = []
        self.stride = max(1, -(-n // LIMIT_SAMPLE))
        self.lim: Optional[Tuple[float, float]] = None
        self.lo = np.full(nbins, np.nan)
        self.hi = np.full(nbins, np.nan)
        self.total = np.zeros(nbins)
        self.count = np.zeros(nbins, np.int64)

    def _note(self, kind: str, where: np.ndarray, i: np.ndarray, v: np.ndarray,
              ids: np.ndarray) -> None:
        k = int(np.count_nonzero(where))
        if not k:
            return
        self.counts[kind] += k
        self.marks[kind][ids[where]] = True
        room = LISTED - len(self.first[kind])
        if room > 0:
            self.first[kind] += [(int(a), float(b)) for a, b in
                                 zip(i[where][:room], v[where][:room])]

    def pass1(self, i: np.ndarray, ids: np.ndarray, v: np.ndarray, ok: np.ndarray) -> None:
        self.valid += int(np.count_nonzero(ok))
        self._note("NaN", ok & np.isnan(v), i, v, ids)
        self._note("+inf", ok & (v == np.inf), i, v, ids)
        self._note("-inf", ok & (v == -np.inf), i, v, ids)
        keep = ok & np.isfinite(v) & (i % self.stride == 0)
        if keep.any():
            self.sample.append(v[keep])

    def settle(self) -> None:
        self.lim = _limits(np.concatenate(self.sample) if self.sample else np.zeros(0))
        self.sample = []

    def pass2(self, i: np.ndarray, ids: np.ndarray, v: np.ndarray, ok: np.ndarray) -> None:
        fin = ok & np.isfinite(v)
        if self.lim is not None:
            above, below = fin & (v > self.lim[1]), fin & (v < self.lim[0])
            self._note("above", above, i, v, ids)
            self._note("below", below, i, v, ids)
            fin &= ~(above | below)
        if not fin.any():
            return
        iv, vv = ids[fin], v[fin]
        starts = np.flatnonzero(np.r_[True, iv[1:] != iv[:-1]])
        u = iv[starts]
        self.lo[u] = np.fmin(self.lo[u], np.minimum.reduceat(vv, starts))
        self.hi[u] = np.fmax(self.hi[u], np.maximum.reduceat(vv, starts))
        self.total += np.bincount(iv, weights=vv, minlength=self.total.size)
        self.count += np.bincount(iv, minlength=self.count.size)

    @property
    def mean(self) -> np.ndarray:
        with np.errstate(invalid="ignore", divide="ignore"):
            return np.where(self.count > 0, self.total / np.maximum(self.count, 1), np.nan)

    @property
    def bad(self) -> int:
        return sum(self.counts.values())


# A reader of one block: Rows -> (values [m, S] float64, usable [m, S] bool).
Reader = Callable[[_h5.Rows], Tuple[np.ndarray, np.ndarray]]


class Report:
    def __init__(self, f: Any, outdir: str, rows: Optional[_h5.Rows] = None,
                 channels: Optional[list] = None, max_channels: int = 100):
        self.f = f
        self.outdir = outdir
        self.rows = rows if rows is not None else f.select()
        self.channels = channels if channels is not None else list(f)
        self.max_channels = max_channels
        self.plt = _plt()
        self.n = len(self.rows)
        self.edges = _edges(self.n, TRACE_BINS)
        self.nbins = len(self.edges) - 1
        self.images: List[str] = []
        self.bad_values: Dict[str, Tuple[int, int]] = {}
        self._numbers: Dict[int, int] = {}
        self.run_spans = self._run_spans()

    # ----------------------------------------------------------- positions
    def _row(self, i: int) -> int:
        """The file row of position I of the selection."""
        return int(self.rows.start + i if self.rows.index is None else self.rows.index[i])

    def number(self, i: int) -> int:
        """The event number at position I of the selection (read when first asked)."""
        if i not in self._numbers:
            r = self._row(i)
            self._numbers[i] = int(self.f.numbers(_h5.Rows(r, r + 1))[0])
        return self._numbers[i]

    def _run_spans(self) -> List[Tuple[str, int, int]]:
        """(name, first, end) positions of each run in the selection (beamtime files)."""
        if not self.f.is_beamtime or not self.n:
            return []
        runs = self.f.runs
        if "row_start" not in runs or "events" not in runs:
            return []
        pos = self.rows.positions() if self.rows.index is not None else None
        out = []
        for k in range(len(runs)):
            a = int(runs[run_layout.ROW_START].iloc[k])
            b = a + int(runs[run_layout.RUN_EVENTS].iloc[k])
            if pos is None:
                a, b = max(a, self.rows.start) - self.rows.start, \
                    min(b, self.rows.stop) - self.rows.start
            else:
                a, b = int(np.searchsorted(pos, a)), int(np.searchsorted(pos, b))
            if b > a:
                name = (shown(runs[run_layout.RUN_NAME].iloc[k]) if run_layout.RUN_NAME in runs
                        else "run %d" % k)
                out.append((name, a, b))
        return out

    def _blocks(self, ds: Any) -> Iterator[Tuple[np.ndarray, np.ndarray, _h5.Rows]]:
        """(positions, bin ids, Rows) of the selection in blocks of about BLOCK_BYTES of DS."""
        per_row = max(1, int(np.prod(ds.shape[1:], dtype=np.int64)) * ds.dtype.itemsize)
        for i0, r in blocks(self.rows, max(1, BLOCK_BYTES // per_row)):
            i = np.arange(i0, i0 + len(r), dtype=np.int64)
            yield i, np.searchsorted(self.edges, i, side="right") - 1, r

    def _share(self, c: Any, key: str, edges: np.ndarray) -> np.ndarray:
        """Per bin of EDGES: the share of rows where dataset KEY of C is not 0."""
        hits = np.zeros(len(edges) - 1)
        for i0, r in blocks(self.rows, BLOCK_BYTES):
            i = np.arange(i0, i0 + len(r), dtype=np.int64)
            ids = np.searchsorted(edges, i, side="right") - 1
            hits += np.bincount(ids, weights=(c._read(key, r) != 0).astype(np.float64),
                                minlength=hits.size)
        return hits / np.maximum(np.diff(edges), 1)

    # -------------------------------------------------------------- output
    def write(self) -> str:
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
            with warnings.catch_warnings():
                # a glyph the font lacks is drawn as a box; the page has the name as text
                warnings.filterwarnings("ignore", message=r".*[Gg]lyph .* missing")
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

    def save(self, fig: Any, stem: str, alt: str) -> str:
        name = "img/%s.png" % stem
        fig.savefig(os.path.join(self.tmp, name), dpi=80)
        self.plt.close(fig)
        self.images.append(name)
        return '<img src="%s" alt="%s">' % (name, html.escape(alt, quote=True))

    # ---------------------------------------------------------------- page
    def page(self) -> str:
        f = self.f
        s = summarize(f, self.rows)
        title = "%s: %s" % ("Beamtime" if f.is_beamtime else "Run",
                            shown(os.path.basename(f.filename)))
        shown_chans = self.channels[:self.max_channels]
        sections = [self.channel(k, c) for k, c in enumerate(shown_chans)]
        parts = [_HEAD % {"title": html.escape(title)}, "<h1>%s</h1>" % html.escape(title),
                 self.overview(s), self.coverage()]
        parts += sections
        if len(self.channels) > len(shown_chans):
            parts.append("<p class=note>%d more channels are listed above but not plotted "
                         "(kvo3-report --max-channels N).</p>"
                         % (len(self.channels) - len(shown_chans)))
        parts.append("</body></html>\n")
        return "\n".join(parts)

    def overview(self, s: Dict[str, Any]) -> str:
        e = html.escape
        n = s["events"]
        rows = [("File", shown(s["file"])),
                ("Kind", "joined beamtime file" if s["kind"] == "beamtime" else "run file"),
                ("Runs", str(len(s["runs"]))),
                ("Events", "%d (numbers %s to %s)" % (n, s["first_event"], s["last_event"])
                 if n else "none"),
                ("Time (UTC)", "%s to %s" % (s["time_first"], s["time_last"])),
                ("Channels", str(len(s["channels"]))),
                ("Bad channels", (str(bad_channel_count(s)) + " with a bad status word")
                 if s["status_columns"] else "unknown (no status columns)")]
        if s.get("missing_files"):
            rows.append(("MISSING run files", ", ".join(shown(x) for x in s["missing_files"]) +
                         " (their rows read as fill values)"))
        if s.get("source"):
            rows.append(("Converted from", shown(s["source"]) + (
                " with " + shown(s["converter_options"]) if s.get("converter_options") else "")))
        if self.n > TRACE_BINS:
            rows.append(("Summarised", "traces in %d bins of about %d events (mean and min/max "
                         "band per bin); spectra and frames from at most %d of the %d events, "
                         "in blocks spread over them (each figure says how many)"
                         % (self.nbins, -(-self.n // self.nbins), SAMPLE_ROWS, self.n)))
        out = ["<table class=facts>"]
        out += ["<tr><th>%s</th><td>%s</td></tr>" % (e(a), e(b)) for a, b in rows]
        out.append("</table>")
        if s["kind"] == "beamtime":
            out.append("<h2>Runs</h2><table><tr><th>run</th><th>status</th><th>events</th>"
                       "<th>first</th><th>last</th></tr>")
            for r in s["runs"]:
                some = bool(r.get("events"))
                out.append("<tr><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td></tr>" % (
                    e(shown(r.get("name", ""))), e(shown(r.get("status", ""))),
                    r.get("events", ""), r.get("first_event", "") if some else "-",
                    r.get("last_event", "") if some else "-"))
            out.append("</table>")
        out.append("<h2>Channels</h2><table><tr><th>channel</th><th>kind</th><th>layout</th>"
                   "<th>dtype</th><th>valid events</th><th>bad status</th>"
                   "<th>NaN, inf, outliers</th><th>limits</th></tr>")
        plotted = {id(x): k for k, x in enumerate(self.channels[:self.max_channels])}
        by_group = {x.group_name: x for x in self.f}
        for c in s["channels"]:
            ch = by_group.get(c["group"])
            valid = share(c["valid_events"], n) if n else "-"
            bad = "-" if c["bad_status_events"] is None else share(c["bad_status_events"], n)
            name = e(shown(ch.name if ch is not None else c["name"]))
            k = plotted.get(id(ch))
            link = name if k is None else '<a href="#ch%d">%s</a>' % (k, name)
            bv = self.bad_values.get(c["group"])
            badv = "-" if bv is None else ("none" if bv[0] == 0 else
                                           "%d of %d values" % bv)
            out.append("<tr><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td>"
                       "<td>%s</td><td>%s</td></tr>" % (
                           link, e(shown(c["kind"])), e(shown(c["layout"])),
                           e(shown(c["dtype"] or "-")), valid, bad, badv,
                           e("; ".join(shown(x) for x in c["notes"]))))
        out.append("</table>")
        return "\n".join(out)

    # ------------------------------------------------------------- x axis
    def setup_x(self, ax: Any, label_runs: bool = True) -> None:
        """Event numbers on the x axis (selection positions underneath), runs split."""
        from matplotlib.ticker import FuncFormatter, MaxNLocator

        def label(x: float, _pos: Any) -> str:
            k = int(round(x))
            return str(self.number(k)) if 0 <= k < self.n else ""
        ax.xaxis.set_major_locator(MaxNLocator(6, integer=True))
        ax.xaxis.set_major_formatter(FuncFormatter(label))
        ax.set_xlim(-0.5, max(self.n - 0.5, 0.5))
        for j, (name, a, b) in enumerate(self.run_spans):
            if j:
                ax.axvline(a - 0.5, color="0.4", lw=0.8, ls="--")
            if label_runs and len(self.run_spans) <= 20:
                ax.text((a + b - 1) / 2.0, 1.0, _short(name, 16), transform=ax.get_xaxis_transform(),
                        ha="center", va="bottom", fontsize=7, color="0.3", clip_on=False)

    # ------------------------------------------------------------ coverage
    def coverage(self) -> str:
        chans = self.channels[:self.max_channels]
        if not chans or not self.n:
            return ""
        edges = _edges(self.n, COVERAGE_BINS)
        grid = np.zeros((len(chans), len(edges) - 1))
        for k, c in enumerate(chans):
            grid[k] = self._share(c, run_layout.VALID, edges)
        plt = self.plt
        fig, ax = plt.subplots(figsize=(10, 1.4 + 0.22 * len(chans)), layout="constrained")
        im = ax.imshow(grid, aspect="auto", interpolation="nearest", cmap="Greens", vmin=0,
                       vmax=1, extent=(-0.5, self.n - 0.5, len(chans) - 0.5, -0.5))
        ax.set_yticks(range(len(chans)))
        ax.set_yticklabels([_short(shown(c.name)) for c in chans], fontsize=8)
        self.setup_x(ax)
        ax.set_xlabel("event")
        fig.colorbar(im, ax=ax, label="valid share", pad=0.01)
        img = self.save(fig, "coverage", "valid events per channel over the events")
        binned = "" if len(edges) - 1 == self.n else \
            " Each column is a bin of about %d events." % -(-self.n // (len(edges) - 1))
        return ("<h2>Coverage</h2><p>Share of events in which each channel delivered data "
                "(pulse-number coverage), over the events.%s</p>" % binned + img)

    # ------------------------------------------------------------ channels
    def channel(self, k: int, c: Any) -> str:
        e = html.escape
        head = '<section id="ch%d"><h2>%s <span class=kind>%s, %s</span></h2>' % (
            k, e(shown(c.name)), e(shown(c.kind)), e(shown(c.layout)))
        notes = "".join("<p class=note>%s</p>" % e(shown(n)) for n in c.notes())
        if not self.n:
            return head + "<p>No events.</p></section>"
        plt = self.plt
        text: List[str] = []
        if isinstance(c, ValueChannel) and (c.has_value or c.has_list):
            series = self.value_series(c)
            fig = plt.figure(figsize=(10, 4.0), layout="constrained")
            gs = fig.add_gridspec(2, 1, height_ratios=(4, 1))
            text.append(self.trace(fig.add_subplot(gs[0]), series, c, "value"))
            self.strip(fig.add_subplot(gs[1]), c)
            text.append(self.bad_table(c, series))
        elif isinstance(c, SpectrumChannel):
            fig = plt.figure(figsize=(10, 5.2), layout="constrained")
            gs = fig.add_gridspec(2, 2, height_ratios=(5, 1))
            text.append(self.spectrum(fig, gs, c))
            self.strip(fig.add_subplot(gs[1, :]), c)
        elif isinstance(c, ImageChannel):
            fig = plt.figure(figsize=(10, 7.5), layout="constrained")
            gs = fig.add_gridspec(4, 4, height_ratios=(3, 2, 2, 1))
            text.append(self.frames(fig, gs, c))
            frame_series, said = self.frame_series(c) if run_layout.PIXELS in c.h5 and \
                self._frame_pixels(c) <= FRAME_PIXELS else (None, "")
            if frame_series is not None:
                text.append(self.trace(fig.add_subplot(gs[1, :]), frame_series[:1], c, "frame sum"))
                text.append(self.trace(fig.add_subplot(gs[2, :]), frame_series[1:], c, "frame max"))
                text.append(said)
                text.append(self.bad_table(c, frame_series))
            else:
                text.append(said)
            self.strip(fig.add_subplot(gs[3, :]), c)
        else:
            fig = plt.figure(figsize=(10, 1.4), layout="constrained")
            self.strip(fig.add_subplot(1, 1, 1), c)
        img = self.save(fig, "ch%04d" % k, "plots of channel %s" % shown(c.name))
        return head + notes + img + "".join(t for t in text if t) + "</section>"

    def strip(self, ax: Any, c: Any) -> None:
        """Valid share (green) over the events; every bin with a bad status word marked."""
        x = (self.edges[:-1] + self.edges[1:] - 1) / 2.0
        valid = self._share(c, run_layout.VALID, self.edges)
        ax.fill_between(x, valid, step="mid", color="tab:green", alpha=0.7, lw=0,
                        label="valid share")
        if c.has_status:
            bad = self._share(c, run_layout.CHAN_STATUS, self.edges)
            nbad = int(round(float(np.sum(bad * np.diff(self.edges)))))
            if nbad:
                xs = x[bad > 0]
                ax.plot(xs, np.full(xs.size, 0.5), "|", color="tab:red", ms=12, mew=1.5,
                        label="bad status word: %s events" % share(nbad, self.n))
        ax.set_ylim(0, 1.05)
        ax.set_yticks([0, 1])
        ax.set_ylabel("valid", fontsize=8)
        self.setup_x(ax, label_runs=False)
        ax.set_xlabel("event", fontsize=8)
        ax.tick_params(labelsize=8)
        ax.legend(fontsize=7, loc="upper left", bbox_to_anchor=(1.0, 1.0), borderaxespad=0)

    # -------------------------------------------------------------- traces
    def _two_passes(self, ds: Any, series: List[_Series], reader: Reader) -> None:
        for p in (1, 2):
            for i, ids, r in self._blocks(ds):
                v, ok = reader(r)
                for j, s in enumerate(series):
                    (s.pass1 if p == 1 else s.pass2)(i, ids, v[:, j], ok[:, j])
            if p == 1:
                for s in series:
                    s.settle()

    def value_series(self, c: Any) -> List[_Series]:
        labels: List[str] = []
        if c.has_value:
            labels.append("value")
        if c.has_list:
            labels += ["entry %s" % shown(x) for x in c.names]
        series = [_Series(lb, self.nbins, self.n) for lb in labels]

        def reader(r: _h5.Rows) -> Tuple[np.ndarray, np.ndarray]:
            vs, oks = [], []
            valid = c._read(run_layout.VALID, r).astype(bool)
            if c.has_value:
                vs.append(c._read(run_layout.VALUE_DATA, r).astype(np.float64).reshape(-1, 1))
                oks.append(valid.reshape(-1, 1))
            if c.has_list:
                lst = c._read(run_layout.LIST, r).astype(np.float64).reshape(len(r), -1)
                vs.append(lst)
                oks.append(c._read(run_layout.LIST_VALID, r).astype(bool).reshape(lst.shape) &
                           valid[:, None])
            return np.concatenate(vs, axis=1), np.concatenate(oks, axis=1)
        self._two_passes(c.h5["list" if c.has_list else "value"], series, reader)
        self.bad_values[c.group_name] = (sum(s.bad for s in series),
                                         sum(s.valid for s in series))
        return series

    def trace(self, ax: Any, series: Sequence[_Series], c: Any, ylabel: str) -> str:
        """Draw SERIES over the events: mean per bin, min/max band when binned; NaN, inf
        and outliers marked at the edges; returns the note of what was left out."""
        x = (self.edges[:-1] + self.edges[1:] - 1) / 2.0
        binned = self.nbins < self.n
        drawn = list(series[:TRACE_LINES])
        limits = [s.lim for s in drawn if s.lim is not None]
        lo = min([l[0] for l in limits], default=None)
        hi = max([l[1] for l in limits], default=None)
        dlo = np.nanmin([np.nanmin(s.lo) if s.count.any() else np.nan for s in drawn] + [np.nan]) \
            if drawn else np.nan
        dhi = np.nanmax([np.nanmax(s.hi) if s.count.any() else np.nan for s in drawn] + [np.nan]) \
            if drawn else np.nan
        for s in drawn:
            mean = s.mean
            line, = ax.plot(x, mean, lw=1, marker="" if binned else ".", ms=4,
                            label="%s%s" % (s.label, " (mean per bin)" if binned else ""))
            if binned:
                ax.fill_between(x, s.lo, s.hi, color=line.get_color(), alpha=0.25, lw=0,
                                label="%s min/max per bin" % s.label if len(drawn) == 1 else None)
        # marks at the plot's edges (axes coordinates in y)
        tr = ax.get_xaxis_transform()
        styles = [("+inf", 0.97, "^", "tab:red", "full"), ("above", 0.97, "^", "tab:orange",
                                                           "none"),
                  ("NaN", 0.06, "x", "tab:purple", "full"), ("-inf", 0.03, "v", "tab:red",
                                                             "full"),
                  ("below", 0.03, "v", "tab:orange", "none")]
        names = {"+inf": "+inf", "-inf": "-inf", "NaN": "NaN",
                 "above": "outlier above %s" % _fmt(hi) if hi is not None else "",
                 "below": "outlier below %s" % _fmt(lo) if lo is not None else ""}
        for kind, y, m, col, fill in styles:
            mask = np.zeros(self.nbins, bool)
            k = 0
            for s in drawn:
                mask |= s.marks[kind]
                k += s.counts[kind]
            if k:
                ax.plot(x[mask], np.full(int(mask.sum()), y), m, color=col, ms=7,
                        fillstyle=fill, transform=tr, clip_on=False,
                        label="%s: %d value%s" % (names[kind], k, "" if k == 1 else "s"))
        if np.isfinite(dlo) and np.isfinite(dhi):
            pad = (dhi - dlo) * 0.08 or max(abs(dhi) * 0.05, 0.5)
            ax.set_ylim(dlo - pad, dhi + pad)
        ax.set_ylabel(ylabel)
        self.setup_x(ax)
        outl = sum(s.counts["above"] + s.counts["below"] for s in drawn)
        ax.set_title("%s%s%s" % (
            ylabel, " (mean and min/max band per bin of about %d events)"
            % -(-self.n // self.nbins) if binned else "",
            "; outliers outside %s to %s drawn at the edge" % (_fmt(lo), _fmt(hi))
            if outl and lo is not None and hi is not None else ""), fontsize=9, loc="left")
        if ax.get_legend_handles_labels()[0]:
            ax.legend(fontsize=7, loc="upper left", bbox_to_anchor=(1.0, 1.0), borderaxespad=0)
        if len(series) > len(drawn):
            return ("<p class=note>The trace draws %d of the %d entries (%s to %s); every entry "
                    "is counted in the table below.</p>"
                    % (len(drawn), len(series), html.escape(series[0].label),
                       html.escape(drawn[-1].label)))
        return ""

    def bad_table(self, c: Any, series: Sequence[_Series]) -> str:
        """Per series: NaN, inf and outliers counted; the first of them listed."""
        e = html.escape
        out = ["<table class=bad><tr><th>%s</th><th>usable values</th><th>NaN</th>"
               "<th>+inf</th><th>-inf</th><th>outliers</th><th>outlier limits</th></tr>"
               % ("entry" if len(series) > 1 else "series")]
        listed: List[Tuple[str, str, int, float]] = []
        total = {k: 0 for k in ("NaN", "+inf", "-inf", "above", "below")}
        for s in series:
            cnt = s.counts
            for k in total:
                total[k] += cnt[k]
            out.append("<tr><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td>"
                       "<td>%s</td></tr>" % (
                           e(s.label), str(s.valid),
                           *(share(cnt[k], s.valid) if s.valid else "0" for k in
                             ("NaN", "+inf", "-inf")),
                           share(cnt["above"] + cnt["below"], s.valid) if s.valid else "0",
                           "%s to %s" % (_fmt(s.lim[0]), _fmt(s.lim[1])) if s.lim else "-"))
            for kind in ("NaN", "+inf", "-inf", "above", "below"):
                for i, v in s.first[kind]:
                    listed.append((s.label, "outlier" if kind in ("above", "below") else kind,
                                   i, v))
        out.append("</table>")
        nbad = sum(total.values())
        if not nbad:
            out.append("<p>No NaN, no infinite value, no outlier.</p>")
            return "\n".join(out)
        listed.sort(key=lambda t: (t[2], t[0]))
        listed = listed[:LISTED]
        out.append("<table class=bad><tr><th>event</th><th>%s</th><th>what</th><th>value</th>"
                   "</tr>" % ("entry" if len(series) > 1 else "series"))
        for label, kind, i, v in listed:
            out.append("<tr><td>%d</td><td>%s</td><td>%s</td><td>%s</td></tr>"
                       % (self.number(i), e(label), kind, e(repr(v) if np.isfinite(v)
                                                            else str(v))))
        out.append("</table>")
        out.append("<p class=note>%s</p>" % (
            "All %d bad values listed." % nbad if len(listed) == nbad else
            "The first %d of the %d bad values listed (up to %d of each kind per series, in "
            "event order)." % (len(listed), nbad, LISTED)))
        return "\n".join(out)

    # ------------------------------------------------------------- spectra
    def spectrum(self, fig: Any, gs: Any, c: SpectrumChannel) -> str:
        per = (c.members or 1) * (c.length or 1) if c.constant else max(
            1, -(-int(c.h5[run_layout.VALUES].shape[0]) // max(1, int(
                c.h5[run_layout.MEMBER_OFFSET].shape[0]) - 1))) if run_layout.VALUES in c.h5 else 1
        limit = max(1, min(SAMPLE_ROWS, SPECTRUM_VALUES // max(1, per)))
        rows = _pick(self.rows, limit, 64)
        mean = c.mean(rows=rows.positions()) if len(rows) else np.zeros((0, 0))
        ax = fig.add_subplot(gs[0, 0])
        shown_m = min(mean.shape[0], 6) if mean.ndim == 2 else 0
        for m in range(shown_m):
            ax.plot(np.arange(mean.shape[1]), mean[m], lw=1, label="member %d" % m)
        if shown_m:
            ax.legend(fontsize=7)
        ax.set_xlabel("value index")
        left = mean.shape[0] - shown_m if mean.ndim == 2 else 0
        ax.set_title("mean spectrum of %d of the %d events%s" % (
            len(rows), self.n, "; members 0 to 5 of %d drawn" % mean.shape[0] if left else ""),
            fontsize=9)
        ax2 = fig.add_subplot(gs[0, 1])
        heat, extent, per_row = self.heat(c, rows)
        said = ""
        if heat is not None and heat.size:
            finite = heat[np.isfinite(heat)]
            vmin, vmax = (np.percentile(finite, [1, 99]) if finite.size else (0, 1))
            vmax = vmax if vmax > vmin else vmin + 1
            im = ax2.imshow(heat, aspect="auto", interpolation="nearest", origin="lower",
                            extent=extent, vmin=vmin, vmax=vmax, cmap="viridis")
            fig.colorbar(im, ax=ax2, pad=0.01, extend="both",
                         label="value (1st to 99th percentile)")
            self._event_ticks(ax2, rows)
            ax2.set_ylabel("event")
            said = ("<p class=note>The heat map shows member 0 of %d of the %d events%s; its "
                    "colours are clipped to the 1st to 99th percentile of the map (%s to %s): "
                    "values beyond are drawn in the end colours.</p>"
                    % (len(rows), self.n, ", each row the mean of %d events" % per_row
                       if per_row > 1 else "", _fmt(vmin), _fmt(vmax)))
        else:
            ax2.text(0.5, 0.5, "no values", ha="center", va="center", transform=ax2.transAxes)
        ax2.set_xlabel("value index (member 0)")
        ax2.set_title("events x values", fontsize=9)
        return said

    def _event_ticks(self, ax: Any, rows: _h5.Rows) -> None:
        from matplotlib.ticker import FuncFormatter, MaxNLocator
        pos = rows.positions()
        f = self.f

        def label(y: float, _pos: Any) -> str:
            k = int(y)
            if not 0 <= k < pos.size:
                return ""
            r = int(pos[k])
            return str(int(f.numbers(_h5.Rows(r, r + 1))[0]))
        ax.yaxis.set_major_locator(MaxNLocator(6, integer=True))
        ax.yaxis.set_major_formatter(FuncFormatter(label))

    def heat(self, c: SpectrumChannel, rows: _h5.Rows) -> Tuple[Any, Any, int]:
        """Member 0's values of ROWS, averaged into at most HEAT_ROWS rows."""
        if not len(rows):
            return None, None, 1
        fn = self.f.filename
        if c.constant:
            if not c.members:
                return None, None, 1
            pieces = []
            for a, b in rows.runs():
                try:
                    v = c.h5[run_layout.VALUES][a:b, 0, :].astype(np.float64)
                    ok = c.h5[run_layout.MEMBER_VALID][a:b, 0].astype(bool)
                except OSError as err:
                    raise Kvo3Error("%s: cannot read %s (is the file truncated or damaged?): %s"
                                    % (fn, c.h5.name, err)) from None
                v[~ok] = np.nan
                pieces.append(v)
            v = np.concatenate(pieces)
        else:
            per = c._per_member(run_layout.VALUES, rows, True)
            width = max([len(ev[0]) for ev in per if ev] + [0])
            if width == 0:
                return None, None, 1
            v = np.full((len(per), width), np.nan)
            for i, ev in enumerate(per):
                if ev and len(ev[0]):
                    v[i, :len(ev[0])] = ev[0]
        edges = _edges(v.shape[0], HEAT_ROWS)
        starts = edges[:-1]
        ok = np.isfinite(v)
        total = np.add.reduceat(np.where(ok, v, 0), starts, axis=0)
        count = np.add.reduceat(ok.astype(np.int64), starts, axis=0)
        with np.errstate(invalid="ignore", divide="ignore"):
            heat = np.where(count > 0, total / np.maximum(count, 1), np.nan)
        return heat, (-0.5, v.shape[1] - 0.5, 0, len(rows)), -(-v.shape[0] // (len(edges) - 1))

    # -------------------------------------------------------------- frames
    def _frame_pixels(self, c: ImageChannel) -> int:
        """Pixels of a frame (the mean for varying sizes)."""
        px = c.h5[run_layout.PIXELS]
        if c.constant:
            return int(np.prod(px.shape[1:], dtype=np.int64))
        events = max(1, int(c.h5[run_layout.PIXEL_OFFSET].shape[0]) - 1) \
            if run_layout.PIXEL_OFFSET in c.h5 else 1
        return max(1, -(-int(px.shape[0]) // events))

    def frames(self, fig: Any, gs: Any, c: ImageChannel) -> str:
        """Three frames (first, middle, last valid) and the mean frame, on one colour scale
        with a colour bar and pixel axes. Returns the page's note on the scale."""
        if run_layout.PIXELS not in c.h5:
            return "<p class=note>No pixels stored.</p>"
        npx = self._frame_pixels(c)
        if c.constant and npx > FRAME_PIXELS:
            ax = fig.add_subplot(gs[0, :])
            ax.axis("off")
            ax.text(0.5, 0.5, "frames of %d pixels: too large to draw" % npx, ha="center",
                    va="center", transform=ax.transAxes)
            return ("<p class=note>Frames of %d pixels are not drawn (the report draws frames "
                    "of at most %d pixels).</p>" % (npx, FRAME_PIXELS))
        picks = self._valid_picks(c)
        frames: List[Tuple[str, np.ndarray]] = []
        for i in picks:
            r = self._row(i)
            fr = c._frames(_h5.Rows(r, r + 1))
            fr = fr.iloc[0] if hasattr(fr, "iloc") else fr[0]
            if np.size(fr) <= FRAME_PIXELS:
                frames.append(("event %d" % self.number(i), _as_2d(fr).astype(np.float64)))
        mean, nmean = self.mean_frame(c)
        if mean is not None:
            frames.append(("mean of %d frames" % nmean, _as_2d(mean)))
        finite = [fr[np.isfinite(fr)] for _, fr in frames]
        finite = [x for x in finite if x.size]
        vmin = min(float(x.min()) for x in finite) if finite else 0.0
        vmax = max(float(x.max()) for x in finite) if finite else 1.0
        if not vmax > vmin:
            vmax = vmin + 1.0
        im = None
        drawn = []
        for j in range(4):
            ax = fig.add_subplot(gs[0, j])
            drawn.append(ax)
            if j >= len(frames):
                ax.axis("off")
                ax.text(0.5, 0.5, "no frames" if not picks else
                        ("frames differ in size" if j == len(frames) and mean is None else ""),
                        ha="center", va="center", transform=ax.transAxes)
                continue
            label, fr = frames[j]
            im = ax.imshow(fr, cmap="viridis", vmin=vmin, vmax=vmax, interpolation="nearest",
                           origin="upper", aspect="equal" if fr.shape[0] > 1 else "auto")
            ax.set_title(label, fontsize=9)
            ax.set_xlabel("x (pixel)", fontsize=8)
            if j == 0:
                ax.set_ylabel("y (pixel)", fontsize=8)
            ax.tick_params(labelsize=7)
        if im is not None:
            fig.colorbar(im, ax=drawn, label="pixel value", shrink=0.9)
        if not frames:
            return ""
        return ("<p class=note>The frames share one colour scale for this channel: %s to %s "
                "(the smallest and largest pixel of the frames drawn; not clipped).%s</p>"
                % (_fmt(vmin), _fmt(vmax), "" if c.frame_shape or not c.constant else
                   " The frame shape is unknown: pixels are drawn as one row."))

    def _valid_picks(self, c: ImageChannel) -> List[int]:
        """Positions of the first, middle and last valid event of the selection."""
        first: Optional[int] = None
        last: Optional[int] = None
        count = 0
        for i, _, r in self._blocks(c.h5[run_layout.VALID]):
            ok = c._read(run_layout.VALID, r).astype(bool)
            hit = i[ok]
            if hit.size:
                first = int(hit[0]) if first is None else first
                last = int(hit[-1])
                count += hit.size
        if first is None or last is None:
            return []
        middle = None
        want = count // 2
        seen = 0
        for i, _, r in self._blocks(c.h5[run_layout.VALID]):
            hit = i[c._read(run_layout.VALID, r).astype(bool)]
            if seen + hit.size > want:
                middle = int(hit[want - seen])
                break
            seen += hit.size
        return sorted({first, middle if middle is not None else first, last})

    def mean_frame(self, c: ImageChannel) -> Tuple[Optional[np.ndarray], int]:
        """The mean of up to 256 valid frames spread over the selection, summed blockwise;
        None when they differ in size."""
        rows = _pick(self.rows, min(SAMPLE_ROWS, 256), 16)
        total: Optional[np.ndarray] = None
        n = 0
        npx = self._frame_pixels(c)
        for _, r in blocks(rows, max(1, BLOCK_BYTES // (8 * max(1, npx)))):
            ok = c._read(run_layout.VALID, r).astype(bool)
            if not ok.any():
                continue
            sub = _h5.Rows(index=r.positions()[ok])
            fr = c._frames(sub)
            if hasattr(fr, "iloc"):
                arrs = list(fr)
                if len({a.shape for a in arrs}) != 1 or (total is not None and
                                                         arrs[0].shape != total.shape):
                    return None, 0
                fr = np.stack([np.asarray(a) for a in arrs])
            part = fr.astype(np.float64).sum(axis=0)
            if total is None:
                total = part
            elif total.shape != part.shape:
                return None, 0
            else:
                total += part
            n += len(sub)
        if total is None or not n:
            return None, 0
        return total / n, n

    def frame_series(self, c: ImageChannel) -> Tuple[Optional[List[_Series]], str]:
        """Per-event frame sum and max as two series; events decimated (blocks spread over
        the selection) when all frames hold more than FRAME_TRACE_PIXELS pixels."""
        if run_layout.PIXELS not in c.h5:
            return None, ""
        npx = self._frame_pixels(c)
        budget = max(1, FRAME_TRACE_PIXELS // max(1, npx))
        rows = self.rows if self.n <= budget else _pick(self.rows, budget, 256)
        said = ("" if rows is self.rows else
                "<p class=note>Frame sum and max from %d of the %d events (blocks spread over "
                "them): the frames hold more than %d pixels in all.</p>"
                % (len(rows), self.n, FRAME_TRACE_PIXELS))
        series = [_Series("frame sum", self.nbins, self.n), _Series("frame max", self.nbins,
                                                                    self.n)]
        sel_pos = self.rows.positions() if self.rows.index is not None else None

        def where(r: _h5.Rows) -> np.ndarray:
            p = r.positions()
            return p - self.rows.start if sel_pos is None else np.searchsorted(sel_pos, p)

        step = max(1, BLOCK_BYTES // max(1, npx * c.h5[run_layout.PIXELS].dtype.itemsize))
        for p in (1, 2):
            for _, r in blocks(rows, step):
                i = where(r)
                ids = np.searchsorted(self.edges, i, side="right") - 1
                ok = c._read(run_layout.VALID, r).astype(bool)
                v = np.full((len(r), 2), np.nan)
                if ok.any():
                    fr = c._frames(r)
                    if hasattr(fr, "iloc"):
                        for k, a in enumerate(fr):
                            a = np.asarray(a, dtype=np.float64)
                            if a.size:
                                v[k] = (a.sum(), a.max())
                    else:
                        a = fr.reshape(len(r), -1).astype(np.float64)
                        if a.shape[1]:
                            v[:, 0], v[:, 1] = a.sum(axis=1), a.max(axis=1)
                for j, s in enumerate(series):
                    (s.pass1 if p == 1 else s.pass2)(i, ids, v[:, j], ok)
            if p == 1:
                for s in series:
                    s.settle()
        self.bad_values[c.group_name] = (sum(s.bad for s in series),
                                         sum(s.valid for s in series))
        return series, said


def _pick(rows: _h5.Rows, limit: int, block: int) -> _h5.Rows:
    """Up to LIMIT rows of ROWS spread over them in contiguous blocks of about BLOCK."""
    n = len(rows)
    if n <= limit:
        return rows
    block = max(1, min(block, limit // 8 or 1))
    nblocks = max(1, limit // block)
    starts = np.linspace(0, n - block, nblocks).astype(np.int64)
    idx = np.unique((starts[:, None] + np.arange(block)[None, :]).reshape(-1))
    if rows.index is None:
        return _h5.Rows(index=idx + rows.start)
    return _h5.Rows(index=rows.index[idx])


def _as_2d(a: Any) -> np.ndarray:
    a = np.asarray(a)
    return a if a.ndim == 2 else a.reshape(1, -1)


def _short(name: str, n: int = 28) -> str:
    return name if len(name) <= n else name[:n - 1] + "~"


_HEAD = """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<title>%(title)s</title>
<link rel="icon" href="data:,">
<style>
body { font-family: sans-serif; margin: 1.5em; color: #222; max-width: 1100px; }
table { border-collapse: collapse; margin: 0.5em 0 1em 0; font-size: 0.9em; }
th, td { border: 1px solid #ccc; padding: 0.2em 0.5em; text-align: left; white-space: pre; }
table.facts th { background: #f0f0f0; }
table.facts td { white-space: normal; }
img { max-width: 100%%; display: block; margin: 0.3em 0; }
.kind { font-weight: normal; color: #666; font-size: 0.7em; }
.note { color: #a40; margin: 0.2em 0; }
section { border-top: 1px solid #ddd; margin-top: 1em; }
</style></head><body>"""


def write_report(f: Any, outdir: str, rows: Optional[_h5.Rows] = None,
                 channels: Optional[list] = None, max_channels: int = 100) -> str:
    """Write the report of F into OUTDIR; returns the path of index.html.

    ROWS: a selection (``f.select(...)``), all events when None. CHANNELS: the
    channels to plot (all when None); at most MAX_CHANNELS are plotted, all are
    listed.
    """
    return Report(f, outdir, rows=rows, channels=channels, max_channels=max_channels).write()
