"""kvo3_batch watch: run files taken as they arrive, each processed once as `run` does it.

Each round hands the files that became ready to the run subcommand itself
(cli.cmd_run with the watch's own run options), so every option of `run`
works here. The watch holds OUT/.watch.lock for its whole life; `run` takes
the batch lock per round, so `status` and `collect` work between rounds.
"""

import argparse
import copy
import datetime
import os
import select
import signal
import sys
import time
from contextlib import redirect_stderr, redirect_stdout
from typing import Any, Callable, Dict, List, Optional, TextIO

from . import store
from .ready import Readiness, is_glob
from .store import BatchError, BatchFailure, Tree

WATCH_LOCK = ".watch.lock"
WATCH_LOG = "watch.log"


def parse_until(text: str, now: Optional[datetime.datetime] = None) -> float:
    """--until as a wall-clock time (seconds since the epoch): HH:MM[:SS] (the next one) or
    YYYY-MM-DDTHH:MM[:SS] (local time)."""
    now = now or datetime.datetime.now()
    for fmt in ("%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%H:%M", "%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M"):
        try:
            return datetime.datetime.strptime(text, fmt).timestamp()
        except ValueError:
            pass
    for fmt in ("%H:%M:%S", "%H:%M"):
        try:
            t = datetime.datetime.strptime(text, fmt).time()
        except ValueError:
            continue
        when = datetime.datetime.combine(now.date(), t)
        if when <= now:
            when += datetime.timedelta(days=1)
        return when.timestamp()
    raise BatchError("--until %r: give a time as HH:MM, HH:MM:SS or YYYY-MM-DDTHH:MM[:SS]" % text)


class _Inotify:
    """Wakes the loop early when a watched directory changes (where the file system tells)."""

    def __init__(self, dirs: List[str]) -> None:
        self.fd: Optional[int] = None
        self.notifier: Any = None
        try:
            import pyinotify  # Debian's python3-pyinotify; polling alone works without it
        except ImportError:
            return
        try:
            wm = pyinotify.WatchManager()
            mask = (pyinotify.IN_CREATE | pyinotify.IN_CLOSE_WRITE | pyinotify.IN_MOVED_TO
                    | pyinotify.IN_MOVED_FROM | pyinotify.IN_DELETE | pyinotify.IN_ATTRIB)
            self.notifier = pyinotify.Notifier(wm, default_proc_fun=lambda e: None, timeout=0)
            self.wm, self.mask = wm, mask
            self.watched: Dict[str, Any] = {}
            self.fd = wm.get_fd()
        except Exception:  # no inotify here (limits, a container): polling only
            self.fd = None
        self.update(dirs)

    def update(self, dirs: List[str]) -> None:
        if self.fd is None:
            return
        for d in dirs:
            if d not in self.watched and os.path.isdir(d):
                try:
                    self.watched[d] = self.wm.add_watch(d, self.mask, quiet=True)
                except Exception:
                    pass

    def drain(self) -> None:
        if self.notifier is not None and self.notifier.check_events(timeout=0):
            self.notifier.read_events()
            self.notifier.process_events()


def _watch_dirs(sources: List[str]) -> List[str]:
    out = []
    for s in sources:
        if os.path.isdir(s):
            out.append(os.path.abspath(s))
            continue
        d = os.path.dirname(os.path.abspath(s))
        while is_glob(d):
            d = os.path.dirname(d)
        out.append(d)
    return out


class Watch:
    def __init__(self, a: argparse.Namespace, run: Callable[[argparse.Namespace], int],
                 err: TextIO = sys.stderr) -> None:
        self.a = a
        self.run = run
        self.tree = Tree(a.out)
        self.err = err
        self.tty = err.isatty()
        self.log: Optional[TextIO] = None
        self.stop_sig: Optional[int] = None
        self.processed = 0  # runs this watch handed to a round that ended done or failed
        self.newest: Optional[str] = None
        self.newest_state = ""
        self.now_processing: List[str] = []
        self.failed_rounds = 0
        self.reporter: Any = None
        self.ready = Readiness([os.path.abspath(s) if not is_glob(s) else s for s in a.runs],
                               pattern=a.pattern, settle=a.settle, ready_suffix=a.ready_suffix,
                               say=self.say)

    # ------------------------------------------------------------ output
    def say(self, text: str) -> None:
        line = "kvo3_batch watch: %s" % text
        if self.tty:
            if self.log is not None:
                print("%s %s" % (store.now_iso(), line), file=self.log, flush=True)
            self.status()
        else:
            print(line, file=self.err, flush=True)

    def counts(self) -> Dict[str, int]:
        cfg = self.tree.read() or {"runs": []}
        c = {"done": 0, "failed": 0, "other": 0}
        for r in cfg["runs"]:
            try:
                st, _ = store.run_state(self.tree, r["name"])
            except BatchError:
                st = "damaged"
            c["done" if st == store.DONE else "failed" if st == store.FAILED else "other"] += 1
        return c

    def status(self, c: Optional[Dict[str, int]] = None) -> None:
        """The one line on a terminal: waiting/processing/done counts and the newest run."""
        if not self.tty:
            return
        c = c or self.counts()
        line = "watch: waiting %d (%d growing), processing %d, done %d, failed %d" % (
            self.ready.waiting(), self.ready.growing(), len(self.now_processing), c["done"],
            c["failed"])
        if self.newest:
            line += " | newest %s: %s" % (self.newest, self.newest_state)
        self.err.write("\r" + line[:200] + "\x1b[K")
        self.err.flush()

    # ------------------------------------------------------------ rounds
    def round_args(self, paths: List[str], first: bool) -> argparse.Namespace:
        ns = copy.copy(self.a)
        ns.runs = paths
        ns.no_wait = False
        if not first:
            # What a later call would do: no list again, failed runs not retried each round.
            ns.list = None
            ns.retry_failed = False
            ns.redo_changed = False
        return ns

    def do_round(self, paths: List[str], first: bool) -> Optional[int]:
        """One call of `run`; returns its status (None when it did not get to run)."""
        self.now_processing = [store.run_name(p) for p in paths]
        if paths:
            self.say("processing %d: %s" % (len(paths), " ".join(self.now_processing)))
        if self.reporter is not None:
            self.reporter.update(self.now_processing)
        ns = self.round_args(paths, first)
        before = self.states()
        rc: Optional[int] = None
        try:
            if self.tty and self.log is not None:
                with redirect_stdout(self.log), redirect_stderr(self.log):
                    rc = self.run(ns)
            else:
                rc = self.run(ns)
                sys.stdout.flush()
        except BatchError as e:
            self.failed_rounds += 1
            self.say("this round did not run: %s; tried again at the next scan" % e)
        except OSError as e:
            self.failed_rounds += 1
            self.say("this round did not run: %s; tried again at the next scan" % e)
        self.now_processing = []
        self.take_known()
        after = self.states()
        names = {store.run_name(p) for p in paths if os.path.abspath(p) in self.ready.taken}
        for n, (st, m) in after.items():
            if n not in names and before.get(n, ("", None))[0] == st:
                continue
            if st in (store.DONE, store.FAILED):
                self.processed += 1
            self.newest, self.newest_state = n, st
            if st == store.DONE:
                self.say("done: %s, %s events" % (n, (m or {}).get("events", "?")))
            else:
                self.say("%s: %s: %s (log %s)" % (st, n, (m or {}).get("reason", "?"),
                                                  self.tree.log(n)))
        if self.reporter is not None:
            self.reporter.update([])
        return rc

    def states(self) -> Dict[str, Any]:
        """{run: (state, manifest)} of every run of the batch now."""
        try:
            cfg = self.tree.read() or {"runs": []}
        except BatchError:
            return {}
        out: Dict[str, Any] = {}
        for r in cfg["runs"]:
            try:
                out[r["name"]] = store.run_state(self.tree, r["name"])
            except BatchError as e:
                out[r["name"]] = ("damaged", {"reason": str(e)})
        return out

    def take_known(self) -> None:
        """Marks every run file of batch.json as taken, with the stamp its run was made from."""
        try:
            cfg = self.tree.read()
        except BatchError as e:
            self.say(str(e))
            return
        for r in (cfg or {"runs": []})["runs"]:
            p = os.path.abspath(r["path"])
            if p in self.ready.taken:
                continue
            stamp = None
            try:
                m = store.read_manifest(self.tree.manifest(r["name"]))
            except BatchError:
                m = None
            if m and m.get("state") == store.DONE and "run_size" in m and "run_mtime_ns" in m:
                stamp = (int(m["run_size"]), int(m["run_mtime_ns"]))
            self.ready.mark_taken(p, stamp)

    # ------------------------------------------------------------ the loop
    def on_signal(self, signum: int, frame: Any) -> None:
        self.stop_sig = signum

    def main(self) -> int:
        a = self.a
        tree = self.tree
        try:
            os.makedirs(tree.out, exist_ok=True)
        except OSError as e:
            raise BatchFailure("%s: cannot make the output directory: %s" % (tree.out, e.strerror))
        lock = store.take_lock(os.path.join(tree.out, WATCH_LOCK))
        if lock is None:
            raise BatchFailure("another kvo3_batch watch is watching for %s; one watch per output "
                             "directory (stop the other one first)" % tree.out)
        if self.tty:
            try:
                self.log = open(os.path.join(tree.out, WATCH_LOG), "a", encoding="utf-8")
            except OSError as e:
                raise BatchFailure("%s: cannot write %s: %s" % (tree.out, WATCH_LOG, e.strerror))
        if a.report:
            from .watchreport import Reporter
            self.reporter = Reporter(tree, a.report, a.interval, say=self.say)
        old = {s: signal.signal(s, self.on_signal) for s in (signal.SIGTERM, signal.SIGINT,
                                                              signal.SIGHUP)}
        rpipe, wpipe = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        old_wakeup = signal.set_wakeup_fd(wpipe)
        notify = _Inotify(_watch_dirs(a.runs))
        try:
            return self.loop(rpipe, notify)
        finally:
            signal.set_wakeup_fd(old_wakeup)
            for s, h in old.items():
                signal.signal(s, h)
            os.close(rpipe)
            os.close(wpipe)
            if self.tty:
                self.err.write("\n")
            if self.log is not None:
                self.log.close()
            os.close(lock)

    def loop(self, rpipe: int, notify: _Inotify) -> int:
        a = self.a
        mono = time.monotonic
        until = a.until_ts
        last_new = mono()
        self.say("watching %s for %s (%s); OUT %s" % (
            " ".join(a.runs), a.pattern, "ready when %s appears" % ("RUN" + a.ready_suffix)
            if a.ready_suffix else "ready when unchanged for %g s" % a.settle, self.tree.out))
        rc: Optional[int] = None
        if self.tree.read() is not None:
            # Restarted: what the batch has left (interrupted runs, --retry-failed) first.
            self.take_known()
            rc = self.do_round([], first=True)
            if rc == 130:
                return 130
        first = rc is None
        if self.reporter is not None:
            self.reporter.update([])
        why = None
        while True:
            if self.stop_sig is not None:
                why = "stopped by signal %d" % self.stop_sig
                break
            if until is not None and time.time() >= until:
                why = "the --until time %s is reached" % a.until
                break
            before = set(self.ready.seen)
            ready = self.ready.scan()
            if set(self.ready.seen) - before:
                last_new = mono()
            if ready:
                last_new = mono()
                if a.max_runs is not None:
                    ready = ready[:max(0, a.max_runs - self.processed)]
                r = self.do_round(ready, first)
                if r is not None:
                    first = False
                if r == 130:
                    why = "stopped by signal"
                    self.stop_sig = self.stop_sig or signal.SIGTERM
                    break
            self.status()
            if a.max_runs is not None and self.processed >= a.max_runs:
                why = "%d runs processed (--max-runs)" % self.processed
                break
            if a.idle_exit is not None and mono() - last_new >= a.idle_exit and not self.ready.seen:
                why = "no new file for %g s (--idle-exit)" % a.idle_exit
                break
            timeout = a.interval
            due = self.ready.next_due()
            if due is not None:
                timeout = min(timeout, due + 0.01)
            if until is not None:
                timeout = min(timeout, max(0.0, until - time.time()))
            if a.idle_exit is not None:
                timeout = min(timeout, max(0.0, last_new + a.idle_exit - mono()))
            notify.update(_watch_dirs(a.runs))
            fds = [rpipe] + ([notify.fd] if notify.fd is not None else [])
            try:
                readable, _, _ = select.select(fds, [], [], timeout)
            except InterruptedError:
                readable = []
            if rpipe in readable:
                try:
                    os.read(rpipe, 512)
                except BlockingIOError:
                    pass
            if notify.fd is not None and notify.fd in readable:
                notify.drain()
        c = self.counts()
        self.say("ending: %s; %d done, %d failed, %d other runs in the batch; a new watch on the "
                 "same OUT goes on from here" % (why, c["done"], c["failed"], c["other"]))
        if self.reporter is not None:
            self.reporter.update([])
        if self.stop_sig is not None:
            return 130
        return 0 if c["failed"] == 0 and c["other"] == 0 else 1


def cmd_watch(a: argparse.Namespace, run: Callable[[argparse.Namespace], int]) -> int:
    if a.no_wait:
        raise BatchError("--no-wait: a watch waits for its runs; leave it out")
    if not a.runs:
        raise BatchError("name the directories or globs to watch (e.g. raw/ or 'raw/*.run')")
    if a.ready_suffix is not None and (not a.ready_suffix or "/" in a.ready_suffix):
        raise BatchError("--ready-suffix %r: give the end of the companion file's name, e.g. .done"
                         % a.ready_suffix)
    a.until_ts = parse_until(a.until) if a.until else None
    return Watch(a, run).main()
