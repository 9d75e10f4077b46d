"""The command-line tools kvo3-info, kvo3-validate and kvo3-report.

Exit status 0: done (kvo3-validate: no problem); 1: failed (a file that is not
ours, damaged or unreadable, a channel or event range the file does not hold,
problems found); 2: wrong usage. A failure is one line on standard error naming
the file; no traceback (KVO3_DEBUG=1 shows one for an unforeseen fault).
"""

import argparse
import json
import os
import pathlib
import signal
import sys
import time
from typing import Any, Callable, List, Optional

from . import layout as run_layout
from .errors import Kvo3Error
from .file import File
from .summary import name_bytes, shown


def _quiet_stdout() -> None:
    """After a closed pipe: stdout to /dev/null, so that the flush at exit is silent."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass


def _setup_streams() -> None:
    """Text that the terminal's encoding cannot show comes out escaped, never as an error."""
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.reconfigure(errors="backslashreplace")  # type: ignore[attr-defined]
        except (AttributeError, ValueError):
            pass


def _run(prog: str, body: Callable[[List[str]], int], argv: List[str]) -> int:
    """Run BODY(args); failures end with one line and status 1, no traceback."""
    _setup_streams()
    try:
        return body(argv)
    except BrokenPipeError:
        # the reader went away (kvo3-info --json | head -1): end as quietly as cat does
        _quiet_stdout()
        return 128 + signal.SIGPIPE
    except Kvo3Error as e:
        print("%s: %s" % (prog, shown(e)), file=sys.stderr)
        return 1
    except OSError as e:
        where = (" " + shown(e.filename)) if getattr(e, "filename", None) else ""
        print("%s:%s %s" % (prog, where, shown(e.strerror or e)), file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("%s: interrupted" % prog, file=sys.stderr)
        return 130
    except MemoryError:
        print("%s: %s: out of memory; the file declares more than this machine holds "
              "(kvo3-validate FILE lists its problems)" % (prog, shown(_file_arg(argv))),
              file=sys.stderr)
        return 1
    except Exception as e:  # an unforeseen fault: still one line, naming the file
        if os.environ.get("KVO3_DEBUG"):
            raise
        print("%s: %s: cannot be read (%s: %s); kvo3-validate FILE lists the file's problems; "
              "if it finds none, please report this with the file (KVO3_DEBUG=1 shows where)"
              % (prog, shown(_file_arg(argv)), type(e).__name__, shown(e)), file=sys.stderr)
        return 1


def _file_arg(argv: List[str]) -> str:
    """The FILE argument of ARGV (the first that is no option nor an option's value)."""
    skip = False
    for a in argv:
        if skip:
            skip = False
            continue
        if a in ("-o", "--output", "--events", "--run", "--channel", "--max-channels"):
            skip = True
            continue
        if a == "--":
            continue
        if not a.startswith("-"):
            return a
    return "the file"


def _event_range(text: str) -> slice:
    """FIRST:LAST (either may be left out) as an inclusive slice of event numbers."""
    a, sep, b = text.partition(":")
    if not sep:
        a = b = text
    try:
        return slice(int(a) if a.strip() else None, int(b) if b.strip() else None)
    except ValueError:
        raise argparse.ArgumentTypeError("'%s' is no event range FIRST:LAST" % text) from None


def _selection(f: File, args: argparse.Namespace) -> Any:
    sel = {}
    if getattr(args, "events", None) is not None:
        sel["events"] = args.events
    if getattr(args, "run", None) is not None:
        run = args.run
        names = set(f.runs.get(run_layout.RUN_NAME, []))
        sel["run"] = int(run) if run.isdigit() and run not in names \
            else run
    return f.select(**sel)


def _channels(f: File, names: Optional[List[str]]) -> Optional[list]:
    return None if not names else [f[n] for n in names]


def _version_option(p: argparse.ArgumentParser) -> None:
    """--version, GNU style: the command, its package and the version."""
    from ._version import __version__
    p.add_argument("--version", action="version",
                   version="%s (kvo3_daq_user) %s" % (p.prog, __version__))


def _json_safe(obj: Any) -> Any:
    """OBJ with every text that is no valid UTF-8 shown as shown() shows it (JSON holds
    Unicode only; the exact bytes of a channel name are in "name_hex")."""
    if isinstance(obj, str):
        return shown(obj) if name_bytes(obj) is not None else obj
    if isinstance(obj, dict):
        return {k: _json_safe(v) for k, v in obj.items()}
    if isinstance(obj, (list, tuple)):
        return [_json_safe(v) for v in obj]
    return obj


# ------------------------------------------------------------------ kvo3-info
def _info(argv: List[str]) -> int:
    from .summary import format_summary, summarize
    p = argparse.ArgumentParser(
        prog="kvo3-info", description="What a converted HDF5 file or a joined beamtime file "
        "holds: runs, events, time range, channels and the limits of their values.")
    _version_option(p)
    p.add_argument("file", metavar="FILE")
    p.add_argument("--json", action="store_true", help="the summary as JSON, for scripts")
    p.add_argument("--all", action="store_true", help="list every channel and note")
    p.add_argument("--events", type=_event_range, metavar="FIRST:LAST",
                   help="only these events (numbers, both ends included)")
    p.add_argument("--run", metavar="RUN", help="only this run (beamtime files: name or index)")
    args = p.parse_args(argv)
    with File(args.file) as f:
        s = summarize(f, _selection(f, args))
    if args.json:
        json.dump(_json_safe(s), sys.stdout, indent=1)
        sys.stdout.write("\n")
    else:
        sys.stdout.write(format_summary(s, None if args.all else 30))
    sys.stdout.flush()
    return 0


# -------------------------------------------------------------- kvo3-validate
def _validate(argv: List[str]) -> int:
    from .validate import validate
    p = argparse.ArgumentParser(
        prog="kvo3-validate", description="Checks the structure of a converted HDF5 file or a "
        "joined beamtime file; lists each problem. Exit status 0: no problem, 1: problems.")
    _version_option(p)
    p.add_argument("file", metavar="FILE")
    p.add_argument("-q", "--quiet", action="store_true", help="no line when the file is sound")
    args = p.parse_args(argv)
    problems = validate(args.file)
    for text in problems:
        print(shown(text))
    if problems:
        print("kvo3-validate: %s: %d problem%s" % (shown(args.file), len(problems),
                                                  "" if len(problems) == 1 else "s"),
              file=sys.stderr)
        return 1
    if not args.quiet:
        print("%s: no problems found" % shown(args.file))
    return 0


# ---------------------------------------------------------------- kvo3-report
def _report(argv: List[str]) -> int:
    from .report import write_report
    p = argparse.ArgumentParser(
        prog="kvo3-report", description="Writes a static HTML quick-look of a run or a "
        "beamtime (index.html and PNG plots) into DIR; it opens offline in any browser.")
    _version_option(p)
    p.add_argument("file", metavar="FILE")
    p.add_argument("-o", "--output", metavar="DIR", required=True,
                   help="directory to write (created; an earlier report there is replaced)")
    p.add_argument("--events", type=_event_range, metavar="FIRST:LAST",
                   help="only these events (numbers, both ends included)")
    p.add_argument("--run", metavar="RUN", help="only this run (beamtime files: name or index)")
    p.add_argument("--channel", action="append", metavar="NAME",
                   help="only this channel (repeat for more)")
    p.add_argument("--max-channels", type=int, default=100, metavar="N",
                   help="plot at most N channels (default 100); all are listed")
    args = p.parse_args(argv)
    start = time.monotonic()
    with File(args.file) as f:
        rows = _selection(f, args)
        page = write_report(f, args.output, rows=rows, channels=_channels(f, args.channel),
                            max_channels=max(0, args.max_channels))
    print("kvo3-report: wrote %s (%.1f s); open it in a browser: %s"
          % (shown(page), time.monotonic() - start, pathlib.Path(os.path.abspath(page)).as_uri()))
    return 0


def info_main(argv: Optional[List[str]] = None) -> int:
    return _run("kvo3-info", _info, sys.argv[1:] if argv is None else argv)


def validate_main(argv: Optional[List[str]] = None) -> int:
    return _run("kvo3-validate", _validate, sys.argv[1:] if argv is None else argv)


def report_main(argv: Optional[List[str]] = None) -> int:
    return _run("kvo3-report", _report, sys.argv[1:] if argv is None else argv)
