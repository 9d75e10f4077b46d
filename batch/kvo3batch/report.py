"""Progress lines, the summary table and the list of failed runs."""

import sys
import time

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


def summary(tree, cfg, out=sys.stdout, tail_lines=5, held=None):
    """Prints the table of every run and the failed runs with their logs; returns counts.

    held: {run name: (job, Slurm state)} of runs whose array tasks Slurm still holds.
    """
    held = held or {}
    rows = []
    counts = {}
    states = {}
    for r in cfg["runs"]:
        st, m = store.run_state(tree, r["name"])
        if r["name"] in held and st not in (store.DONE, store.FAILED, store.RUNNING):
            st = "pending"
        states[r["name"]] = (st, m)
        counts[st] = counts.get(st, 0) + 1
        m = m or {}
        ev = m.get("events") if st == store.DONE else None
        rows.append((r["name"], st, "" if ev is None else str(ev),
                     "" if st != store.DONE or m.get("first_event") is None else str(m["first_event"]),
                     "" if st != store.DONE or m.get("last_event") is None else str(m["last_event"]),
                     "" if m.get("seconds") is None else "%.1f" % m["seconds"]))
    head = ("run", "status", "events", "first", "last", "seconds")
    w = [max(len(head[i]), *(len(x[i]) for x in rows)) if rows else len(head[i]) for i in range(6)]
    line = lambda x: "  ".join(x[i].ljust(w[i]) if i < 2 else x[i].rjust(w[i]) for i in range(6))
    print(line(head), file=out)
    for x in rows:
        print(line(x), file=out)
    total_ev = sum(int(x[2]) for x in rows if x[2])
    print("%d runs: %s; %d events" % (len(rows), ", ".join("%d %s" % (v, k) for k, v in sorted(counts.items())),
                                       total_ev), file=out)
    for r in cfg["runs"]:
        st, m = states[r["name"]]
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
