"""The command-line tools kvo3-info, kvo3-validate and kvo3-report."""

import argparse
import json
import os
import pathlib
import sys
import time

from .errors import Kvo3Error
from .file import File


def _run(prog, body, argv):
    """Run BODY(args); user mistakes end with a message and status 1, no traceback."""
    try:
        return body(argv)
    except Kvo3Error as e:
        print("%s: %s" % (prog, e), file=sys.stderr)
        return 1
    except OSError as e:
        where = (" " + e.filename) if getattr(e, "filename", None) else ""
        print("%s:%s %s" % (prog, where, e.strerror or e), file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("%s: interrupted" % prog, file=sys.stderr)
        return 130
    except BrokenPipeError:
        try:
            sys.stdout = open(os.devnull, "w")
        except OSError:
            pass
        return 0


def _event_range(text):
    """FIRST:LAST (either may be left out) as an inclusive slice of event numbers."""
    a, sep, b = text.partition(":")
    if not sep:
        a = b = text
    try:
        return slice(int(a) if a.strip() else None, int(b) if b.strip() else None)
    except ValueError:
        raise argparse.ArgumentTypeError("'%s' is no event range FIRST:LAST" % text) from None


def _selection(f, args):
    sel = {}
    if getattr(args, "events", None) is not None:
        sel["events"] = args.events
    if getattr(args, "run", None) is not None:
        run = args.run
        sel["run"] = int(run) if run.isdigit() and run not in set(f.runs.get("name", [])) \
            else run
    return f.select(**sel)


def _channels(f, names):
    return None if not names else [f[n] for n in names]


def _version_option(p: argparse.ArgumentParser) -> None:
    """--version, GNU style: the command, its package and the version."""
    from ._version import __version__
    p.add_argument("--version", action="version",
                   version="%s (kvo3_daq_user) %s" % (p.prog, __version__))


# ------------------------------------------------------------------ kvo3-info
def _info(argv):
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
        json.dump(s, sys.stdout, indent=1)
        sys.stdout.write("\n")
    else:
        sys.stdout.write(format_summary(s, None if args.all else 30))
    sys.stdout.flush()
    return 0


# -------------------------------------------------------------- kvo3-validate
def _validate(argv):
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
        print(text)
    if problems:
        print("kvo3-validate: %s: %d problem%s" % (args.file, len(problems),
                                                  "" if len(problems) == 1 else "s"),
              file=sys.stderr)
        return 1
    if not args.quiet:
        print("%s: no problems found" % args.file)
    return 0


# ---------------------------------------------------------------- kvo3-report
def _report(argv):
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
          % (page, time.monotonic() - start, pathlib.Path(os.path.abspath(page)).as_uri()))
    return 0


def info_main(argv=None):
    return _run("kvo3-info", _info, sys.argv[1:] if argv is None else argv)


def validate_main(argv=None):
    return _run("kvo3-validate", _validate, sys.argv[1:] if argv is None else argv)


def report_main(argv=None):
    return _run("kvo3-report", _report, sys.argv[1:] if argv is None else argv)
