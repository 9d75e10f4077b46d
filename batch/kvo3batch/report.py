"""Progress lines, the summary table and the list of failed runs."""

import sys
import time
from typing import Any, Dict, List, Optional, TextIO, Tuple

from . import store


def fmt_duration(s):
    if s is None:
        return "?"
    s = int(round(s))
    h, s = divmod(s, 3600)
    m, s = divmod(s, 60)
    return "%d:%02d:%02d" % (h, m, s)


class Progress:
    """Counts of this call's runs, events per second, time left."""

    def __init__(self, total, out=sys.stderr):
        self.total = total
        self.t0 = time.time()
        self.done = self.failed = 0
        self.events = 0
        self.out = out
        self.last = self.t0

    def tick(self, running, pending=0, every=30.0):
        """A line now and then while nothing ends (long runs, queued tasks)."""
        now = time.time()
        if now - self.last < every:
            return
        self.last = now
        elapsed = max(now - self.t0, 1e-6)
        finished = self.done + self.failed
        left = (self.total - finished) * elapsed / finished if finished else None
        print("[%d/%d] done %d, failed %d, running %d%s, %.0f events/s, %s elapsed, about %s left"
              % (finished, self.total, self.done, self.failed, running,
                 ", pending %d" % pending if pending else "", self.events / elapsed,
                 fmt_duration(elapsed), fmt_duration(left)), file=self.out, flush=True)

    def finished(self, name, state, m, running):
        self.last = time.time()
        if state == store.DONE:
            self.done += 1
            self.events += int((m or {}).get("events") or 0)
        else:
            self.failed += 1
        elapsed = max(time.time() - self.t0, 1e-6)
        finished = self.done + self.failed
        left = (self.total - finished) * elapsed / finished if finished else None
        what = state
        if state == store.DONE:
            what += ", %d events in %.1f s" % (int(m.get("events") or 0), float(m.get("seconds") or 0))
        elif m and m.get("reason"):
            what += ": " + m["reason"]
        print("[%d/%d] %s %s | done %d, failed %d, running %d, %.0f events/s, about %s left"
              % (finished, self.total, name, what, self.done, self.failed, running,
                 self.events / elapsed, fmt_duration(left)), file=self.out, flush=True)


# The Slurm states of a task Slurm holds, as status shows a run without a result yet.
_HELD_STATE = {"PENDING": "pending", "RUNNING": "running", "CONFIGURING": "running", "UNKNOWN": "unknown"}


def run_states(tree: store.Tree, cfg: Dict[str, Any], held: Optional[Dict[str, Tuple[str, str]]] = None
               ) -> List[Tuple[Dict[str, Any], str, Optional[Dict[str, Any]], Optional[str]]]:
    """(run, state, manifest, changed) of every run: the state as status shows it.

    changed: why a done run's file is not the one it was made from (None when it is).
    """
    held = held or {}
    out = []
    for r in cfg["runs"]:
        st, m = store.run_state(tree, r["name"])
        if r["name"] in held and st not in (store.DONE, store.FAILED, store.RUNNING):
            st = _HELD_STATE.get(held[r["name"]][1], "pending")
        changed = store.changed_since(m, r["path"]) if st == store.DONE and m else None
        out.append((r, st, m, changed))
    return out


def summary(tree: store.Tree, cfg: Dict[str, Any], out: TextIO = sys.stdout, tail_lines: int = 5,
            held: Optional[Dict[str, Tuple[str, str]]] = None, squeue_error: Optional[str] = None
            ) -> Dict[str, int]:
    """Prints the table of every run and the failed runs with their logs; returns counts.

    held: {run name: (job, Slurm state)} of runs whose array tasks Slurm still holds.
    """
    rows = []
    counts: Dict[str, int] = {}
    states = run_states(tree, cfg, held)
    for r, st, m, changed in states:
        counts[st] = counts.get(st, 0) + 1
        m = m or {}
        ev = m.get("events") if st == store.DONE else None
        rows.append((r["name"], st + (" (changed)" if changed else ""), "" if ev is None else str(ev),
                     "" if st != store.DONE or m.get("first_event") is None else str(m["first_event"]),
                     "" if st != store.DONE or m.get("last_event") is None else str(m["last_event"]),
                     "" if m.get("seconds") is None else "%.1f" % m["seconds"]))
    head = ("run", "status", "events", "first", "last", "seconds")
    w = [max(len(head[i]), *(len(x[i]) for x in rows)) if rows else len(head[i]) for i in range(6)]

    def line(x: Tuple[str, ...]) -> str:
        return "  ".join(x[i].ljust(w[i]) if i < 2 else x[i].rjust(w[i]) for i in range(6))

    print(line(head), file=out)
    for x in rows:
        print(line(x), file=out)
    total_ev = sum(int(x[2]) for x in rows if x[2])
    print("%d runs: %s; %d events" % (len(rows), ", ".join("%d %s" % (v, k) for k, v in sorted(counts.items())),
                                       total_ev), file=out)
    if squeue_error and counts.get("unknown"):
        print("the Slurm state of %d runs is unknown: %s; run status where squeue works"
              % (counts["unknown"], squeue_error), file=out)
    for r, st, m, changed in states:
        if changed:
            print("changed %s: %s; give 'kvo3_batch run --out %s --redo-changed' to process it again"
                  % (r["name"], changed, tree.out), file=out)
    for r, st, m, changed in states:
        if st not in (store.FAILED, store.INTERRUPTED):
            continue
        m = m or {}
        print("\n%s %s: %s" % (st, r["name"], m.get("reason", "no reason recorded")), file=out)
        print("  log: %s" % tree.log(r["name"]), file=out)
        for ln in store.tail(tree.log(r["name"]), tail_lines):
            print("  | " + ln, file=out)
        if m.get("advice"):
            print("  what to do: " + m["advice"], file=out)
        elif st == store.INTERRUPTED:
            print("  what to do: call again: interrupted runs are processed again", file=out)
    return counts


# Fields of a manifest that status --json gives per run (the rest is internal).
RUN_FIELDS = ("run_file", "run_size", "run_mtime", "run_mtime_ns", "start", "end", "seconds", "host",
              "slurm_job", "exit_status", "convert_exit_status", "events", "first_event",
              "last_event", "frame_shapes", "skipped_rows", "settings", "reason", "advice",
              "command", "convert_command", "file", "outputs", "table_dropped")


def status_object(tree: store.Tree, cfg: Dict[str, Any], held: Dict[str, Tuple[str, str]],
                  squeue_error: Optional[str]) -> Dict[str, Any]:
    """The batch and every run as one JSON object (status --json)."""
    runs = []
    counts: Dict[str, int] = {}
    for r, st, m, changed in run_states(tree, cfg, held):
        counts[st] = counts.get(st, 0) + 1
        m = m or {}
        o: Dict[str, Any] = {k: m.get(k) for k in RUN_FIELDS}
        o.update(name=r["name"], run_file=r["path"], state=st, changed=changed,
                 log=tree.log(r["name"]),
                 slurm_state=held[r["name"]][1] if r["name"] in held else None)
        if st != store.DONE:
            o["file"] = None
        runs.append(o)
    return {"out": tree.out, "backend": cfg.get("backend", "local"),
            "settings": {k: cfg.get(k) for k in ("command", "words", "table", "converter",
                                                  "convert_options", "shapes", "drop_table")},
            "slurm": cfg.get("slurm") or {}, "squeue_error": squeue_error,
            "counts": counts, "runs": runs}
