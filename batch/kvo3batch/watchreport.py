"""The live quick-look of a watch: a beamtime page of per-run trends and the newest run's report.

DIR/index.html reloads itself every --interval seconds; DIR/trends.png holds
the trends; DIR/runs/NAME/ is kvo3-report's page of run NAME (made once, when
the run is done). Every page and image is written under a temporary name and
renamed, so a reload never shows half a page. Names are shown as text only
(HTML-escaped, plotting math off); the per-run numbers are read in blocks of
rows, so memory stays bounded whatever a run holds.
"""

import html
import os
import shutil
import subprocess
import time
import urllib.parse
from typing import Any, Callable, Dict, List, Optional, Tuple

from . import store
from .store import BatchError, BatchFailure, Tree

BLOCK_BYTES = 8 << 20


def shown(text: str) -> str:
    """A name as a page shows it: bytes that are no UTF-8 as \\xNN, control characters escaped."""
    if text.isprintable():
        return text
    out = []
    for ch in text:
        o = ord(ch)
        if ch.isprintable():
            out.append(ch)
        elif 0xDC80 <= o <= 0xDCFF:
            out.append("\\x%02x" % (o - 0xDC00))
        else:
            out.append(ch.encode("unicode_escape").decode("ascii"))
    return "".join(out)


def _text(v: Any) -> str:
    return v.decode("utf-8", "surrogateescape") if isinstance(v, bytes) else str(v)


def _blocks(ds: Any) -> Any:
    n = ds.shape[0] if ds.shape else 0
    row = max(1, int(ds.dtype.itemsize * (int(ds.size // n) if n else 1)))
    step = max(1, BLOCK_BYTES // row)
    for a in range(0, n, step):
        yield a, ds[a:min(n, a + step)]


def run_trends(path: str) -> Dict[str, Any]:
    """Per channel of one run's HDF5 file: valid fraction, bad-status rows, single-value mean,
    frame sum; and the events. Read by blocks of rows."""
    import h5py
    import numpy as np
    from kvo3data import layout as L
    out: Dict[str, Any] = {"events": 0, "valid": {}, "bad_status": {}, "mean": {}, "frame_sum": {}}
    with h5py.File(path, "r") as f:
        number = L.EVENTS + "/" + L.NUMBER
        n = int(f[number].shape[0]) if number in f else 0
        out["events"] = n
        for g in (f[L.CHANNELS].values() if L.CHANNELS in f else []):
            name = _text(g.attrs.get(L.NAME, g.name))
            if L.VALID in g:
                ok = 0
                for _, b in _blocks(g[L.VALID]):
                    ok += int(np.count_nonzero(b))
                out["valid"][name] = ok / n if n else 0.0
            if L.SRV_BLOCK_STATUS in g or L.CHAN_STATUS in g:
                bad = 0
                keys = [k for k in (L.SRV_BLOCK_STATUS, L.CHAN_STATUS) if k in g]
                for a, b in _blocks(g[keys[0]]):
                    m = b != 0
                    for k in keys[1:]:
                        m |= g[k][a:a + len(b)] != 0
                    bad += int(np.count_nonzero(m))
                out["bad_status"][name] = bad
            if L.VALUE_DATA in g and g[L.VALUE_DATA].ndim == 1:
                total, cnt = 0.0, 0
                valid = g[L.VALID] if L.VALID in g else None
                for a, b in _blocks(g[L.VALUE_DATA]):
                    v = b.astype(np.float64)
                    keep = np.isfinite(v)
                    if valid is not None:
                        keep &= valid[a:a + len(b)] != 0
                    total += float(v[keep].sum())
                    cnt += int(keep.sum())
                out["mean"][name] = total / cnt if cnt else float("nan")
            if L.PIXELS in g:
                s = 0
                for _, b in _blocks(g[L.PIXELS]):
                    s += int(b.astype(np.uint64).sum())
                out["frame_sum"][name] = s
    return out


def find_report_tool() -> Optional[str]:
    """kvo3-report beside kvo3_batch (installed), in the source tree's python/bin, or on PATH."""
    import sys
    from .tool import tool_path
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python", "bin")
    for d in (os.path.dirname(tool_path()), os.path.dirname(os.path.abspath(sys.argv[0])), src):
        c = os.path.join(d, "kvo3-report")
        if os.path.isfile(c) and os.access(c, os.X_OK):
            return os.path.realpath(c)
    return shutil.which("kvo3-report")


_HEAD = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><meta http-equiv="refresh" content="%(refresh)d">
<title>%(title)s</title>
<style>body{font-family:sans-serif;margin:1em}td,th{padding:2px 8px;text-align:right}
td.n,th.n{text-align:left}tr.failed td{color:#b00}img{max-width:100%%}</style>
</head><body>
"""


class Reporter:
    def __init__(self, tree: Tree, outdir: str, interval: float,
                 say: Callable[[str], None]) -> None:
        self.tree = tree
        self.dir = os.path.abspath(outdir)
        self.refresh = max(1, int(round(interval)))
        self.say = say
        self.cache: Dict[str, Tuple[Any, Dict[str, Any]]] = {}
        self.tool = find_report_tool()
        self.report_failed: Dict[str, str] = {}
        self.problem: Optional[str] = None
        try:
            os.makedirs(os.path.join(self.dir, "runs"), exist_ok=True)
        except OSError as e:
            raise BatchFailure("--report %s: cannot make the directory: %s" % (outdir, e.strerror))

    # ------------------------------------------------------------ pieces
    def _runs(self) -> List[Tuple[str, str, Optional[Dict[str, Any]]]]:
        try:
            cfg = self.tree.read() or {"runs": []}
        except BatchError:
            return []
        out = []
        for r in cfg["runs"]:
            try:
                st, m = store.run_state(self.tree, r["name"])
            except BatchError as e:
                st, m = "damaged", {"reason": str(e)}
            out.append((r["name"], st, m))
        return out

    def _trends(self, name: str, m: Optional[Dict[str, Any]]) -> Optional[Dict[str, Any]]:
        key = ((m or {}).get("end"), (m or {}).get("events"))
        hit = self.cache.get(name)
        if hit and hit[0] == key:
            return hit[1]
        try:
            t = run_trends(self.tree.h5(name))
        except (OSError, KeyError, ValueError) as e:
            self.say("report: cannot read %s: %s" % (self.tree.h5(name), e))
            return None
        self.cache[name] = (key, t)
        return t

    def _run_report(self, name: str) -> None:
        final = os.path.join(self.dir, "runs", name)
        if os.path.exists(os.path.join(final, "index.html")) or name in self.report_failed:
            return
        if self.tool is None:
            self.report_failed[name] = "kvo3-report not found (install the kvo3data package)"
            return
        try:
            r = subprocess.run([self.tool, "-o", final, "--",
                                self.tree.h5(name)], stdin=subprocess.DEVNULL,
                               capture_output=True, text=True, errors="replace")
        except OSError as e:
            self.report_failed[name] = str(e)
            return
        if r.returncode != 0:
            why = (r.stderr.strip().splitlines() or ["status %d" % r.returncode])[-1]
            self.report_failed[name] = why
            self.say("report of %s not made: %s" % (shown(name), why))

    def _plot(self, rows: List[Tuple[str, str, Optional[Dict[str, Any]]]],
              trends: Dict[str, Dict[str, Any]]) -> Optional[str]:
        import matplotlib
        matplotlib.use("Agg")
        matplotlib.rcParams["text.usetex"] = False
        matplotlib.rcParams["text.parse_math"] = False
        import matplotlib.pyplot as plt
        import numpy as np
        names = [n for n, _, _ in rows]
        x = np.arange(len(names))
        panels = [("events", "events per run", None), ("valid", "valid fraction", "valid"),
                  ("bad_status", "rows with a bad status", "bad_status"),
                  ("mean", "mean of single values", "mean"), ("frame_sum", "frame sum", "frame_sum")]
        fig, axes = plt.subplots(len(panels), 1, figsize=(9, 2.2 * len(panels)), sharex=True)
        failed = [i for i, (_, st, _) in enumerate(rows) if st != store.DONE]
        for ax, (key, title, per) in zip(axes, panels):
            ax.set_title(title, fontsize=9, loc="left")
            if per is None:
                y = [trends[n]["events"] if n in trends else np.nan for n in names]
                ax.plot(x, y, "o-", ms=3)
            else:
                chans = sorted({c for t in trends.values() for c in t[per]})
                for c in chans[:12]:
                    y = [trends[n][per].get(c, np.nan) if n in trends else np.nan for n in names]
                    ax.plot(x, y, "o-", ms=3, label=shown(c)[:30])
                if chans:
                    ax.legend(fontsize=6, ncol=4, loc="best")
                if len(chans) > 12:
                    ax.text(0.99, 0.02, "%d channels more in the table" % (len(chans) - 12),
                            transform=ax.transAxes, ha="right", fontsize=6)
            for i in failed:
                ax.axvline(i, color="#b00", alpha=0.4, lw=3)
        axes[-1].set_xticks(x)
        axes[-1].set_xticklabels([shown(n)[:20] for n in names], rotation=60, fontsize=6,
                                 ha="right")
        fig.tight_layout()
        final = os.path.join(self.dir, "trends.png")
        try:
            store.write_atomic_with(final, lambda f: fig.savefig(f, format="png", dpi=80))
        finally:
            plt.close(fig)
        return "trends.png"

    # ------------------------------------------------------------ the page
    def update(self, processing: List[str]) -> None:
        try:
            self._update(processing)
            if self.problem:
                self.say("report: written again in %s" % self.dir)
                self.problem = None
        except OSError as e:
            text = "report: cannot write in %s: %s; the watch goes on, the page is written " \
                   "again after the next run" % (self.dir, e.strerror or e)
            if text != self.problem:
                self.problem = text
                self.say(text)

    def _update(self, processing: List[str]) -> None:
        e = html.escape
        rows = self._runs()
        trends: Dict[str, Dict[str, Any]] = {}
        for n, st, m in rows:
            if st == store.DONE:
                t = self._trends(n, m)
                if t is not None:
                    trends[n] = t
        # The newest: the latest end, among equal ends the one the batch took last.
        done = [(str((m or {}).get("end", "")), i, n) for i, (n, st, m) in enumerate(rows)
                if st == store.DONE]
        newest = max(done)[2] if done else None
        if newest is not None:
            self._run_report(newest)
        img = self._plot(rows, trends) if rows else None
        title = "Beamtime %s" % shown(os.path.basename(self.tree.out))
        p = [_HEAD % {"refresh": self.refresh, "title": e(title)}, "<h1>%s</h1>" % e(title)]
        p.append("<p>Last updated %s. This page reloads every %d s.</p>"
                 % (e(time.strftime("%Y-%m-%d %H:%M:%S %Z")), self.refresh))
        p.append("<p id=processing>Processing now: %s</p>"
                 % (e(", ".join(shown(n) for n in processing)) if processing else "nothing"))
        if newest is not None:
            href = "runs/%s/index.html" % urllib.parse.quote(newest, safe="")
            if newest in self.report_failed:
                link = "no report (%s)" % e(self.report_failed[newest])
            else:
                link = '<a href="%s">its report</a>' % e(href, quote=True)
            p.append("<p id=newest>Newest run: <b>%s</b> (%d events), %s.</p>"
                     % (e(shown(newest)), trends.get(newest, {}).get("events", 0), link))
        failed = [n for n, st, _ in rows if st not in (store.DONE, "todo", store.RUNNING)]
        if failed:
            p.append("<p id=failed>Not done: %s</p>" % e(", ".join(shown(n) for n in failed)))
        if img:
            p.append('<img src="%s" alt="per-run trends">' % img)
        chans = sorted({c for t in trends.values() for c in t["valid"]})
        p.append("<table><tr><th class=n>run</th><th>state</th><th>events</th>%s</tr>"
                 % "".join("<th>%s valid</th>" % e(shown(c)) for c in chans))
        for n, st, m in rows:
            t = trends.get(n)
            cells = "".join("<td>%s</td>" % ("%.3f" % t["valid"][c] if t and c in t["valid"] else "")
                            for c in chans)
            reason = (m or {}).get("reason", "") if st != store.DONE else ""
            p.append('<tr class="%s"><td class=n>%s</td><td>%s</td><td>%s</td>%s</tr>'
                     % (e(st), e(shown(n)), e(st + (": " + reason if reason else "")),
                        t["events"] if t else "", cells))
        p.append("</table></body></html>\n")
        store.write_atomic(os.path.join(self.dir, "index.html"), "\n".join(p))
