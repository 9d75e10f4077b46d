#!/usr/bin/python3
"""Differential test of kvo3_h5convert.

For each seed: a random run file (run_gen) goes through the stand-in host and
the plug-in into an HDF5-layout table, the converter converts it, and every
dataset and attribute of the file is compared element by element (floats by
their bits, any NaN equal to any NaN) with what table_model reads from the
table; a table that must be refused must be refused at its row. A case with
no rows or no compared elements fails.

    diff_convert.py [--seed S] [--count N] [--keep DIR]

Needs KVO3_STANDIN_RUN and KVO3_H5CONVERT (paths of the built programs).
Exit status 0 when every case agrees, 1 otherwise (each disagreement is
printed with its seed; `--seed S --count 1 --keep DIR` keeps its files).
"""
from __future__ import annotations

import argparse
import datetime
import os
import subprocess
import sys
import tempfile
from typing import Any, Optional

import h5py
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_gen  # noqa: E402
import table_model  # noqa: E402


class Mismatch(Exception):
    pass


def _same(want: np.ndarray, got: np.ndarray, where: str) -> int:
    if want.dtype != got.dtype:
        raise Mismatch(f"{where}: dtype {got.dtype}, expected {want.dtype}")
    if want.shape != got.shape:
        raise Mismatch(f"{where}: shape {got.shape}, expected {want.shape}")
    if want.dtype.kind == "f":
        a, b = want.reshape(-1), got.reshape(-1)
        same = (a.view(np.uint32) == b.view(np.uint32)) | (np.isnan(a) & np.isnan(b))
    else:
        same = want.reshape(-1) == got.reshape(-1)
    if not same.all():
        k = int(np.flatnonzero(~same)[0])
        idx = np.unravel_index(k, want.shape) if want.shape else ()
        raise Mismatch(f"{where}{list(idx)}: {got.reshape(-1)[k]!r}, expected {want.reshape(-1)[k]!r}"
                       f" ({int((~same).sum())} of {same.size} differ)")
    return int(want.size)


def _attr(want: Any, got: Any, where: str) -> int:
    if isinstance(got, np.ndarray):
        got = [x.decode() if isinstance(x, bytes) else x for x in got.tolist()]
    elif isinstance(got, np.generic):
        got = got.item()
    if isinstance(got, bytes):
        got = got.decode("utf-8", "surrogateescape")
    if got != want:
        raise Mismatch(f"{where}: {got!r}, expected {want!r}")
    return 1


def compare_file(h5_path: str, want: table_model.Expected, root: dict[str, Any]) -> int:
    """Compares the converted file with the expected one; the number of elements compared."""
    n = 0
    want_source[0] = str(root.get("source", ""))
    with h5py.File(h5_path, "r") as f:
        for k, v in root.items():
            n += _attr(v, f.attrs.get(k), f"/@{k}")
        want_groups = [g.path for g in want.groups]
        got_groups = ["/events"] + ["/channels/" + g for g in f["channels"]]
        if got_groups != want_groups:
            raise Mismatch(f"groups {got_groups}, expected {want_groups}")
        if sorted(f.keys()) != ["channels", "entry", "events"]:
            raise Mismatch(f"root holds {sorted(f.keys())}")
        n += compare_entry(f, want)
        for g in want.groups:
            h = f[g.path]
            for k, v in g.attrs.items():
                n += _attr(v, h.attrs.get(k), f"{g.path}@{k}")
            extra = set(h.attrs.keys()) - set(g.attrs)
            if extra:
                raise Mismatch(f"{g.path}: unexpected attributes {sorted(extra)}")
            if sorted(h.keys()) != sorted(g.datasets):
                raise Mismatch(f"{g.path}: datasets {sorted(h.keys())}, expected {sorted(g.datasets)}")
            for name, d in g.datasets.items():
                ds = h[name]
                n += _same(d.data, ds[()], f"{g.path}/{name}")
                for k, v in d.attrs.items():
                    n += _attr(v, ds.attrs.get(k), f"{g.path}/{name}@{k}")
                if not set(d.attrs) <= set(ds.attrs.keys()) <= set(d.attrs) | {"long_name", "interpretation"}:
                    raise Mismatch(f"{g.path}/{name}: attributes {sorted(ds.attrs.keys())}, expected {sorted(d.attrs)}")
    return n


ENTRY_FIELDS = {"start_time", "end_time", "program_name", "input_table"}


want_source = [""]


def compare_entry(f: h5py.File, want: table_model.Expected) -> int:
    """The NeXus description: an NXdata group per channel whose signal, valid
    mask and event axis hold the channel's data."""
    n = 0
    e = f["entry"]
    n += _attr("NXentry", e.attrs.get("NX_class"), "/entry@NX_class")
    events = want.groups[0].datasets["number"].data
    n += _attr("kvo3_h5convert", e["program_name"][()], "/entry/program_name")
    n += _attr(want_source[0], e["input_table"][()], "/entry/input_table")
    ev = want.groups[0].datasets
    us = ev["time_sec"].data.astype(np.int64) * 1000000 + ev["time_usec"].data.astype(np.int64)
    for field, pick in (("start_time", np.min), ("end_time", np.max)):
        if us.size == 0:
            if field in e:
                raise Mismatch(f"/entry/{field} in a file of no rows")
            continue
        t = int(pick(us))
        text = datetime.datetime.fromtimestamp(t // 1000000, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")
        n += _attr(f"{text}.{t % 1000000:06d}+00:00", e[field][()], f"/entry/{field}")
    for g in want.groups[1:]:
        name = g.path.rsplit("/", 1)[1]
        if name in ENTRY_FIELDS:
            name += "~2"
        if name not in e:
            raise Mismatch(f"/entry/{name} missing")
        d = e[name]
        where = f"/entry/{name}"
        n += _attr("NXdata", d.attrs.get("NX_class"), where + "@NX_class")
        n += _attr(g.path, d.attrs.get("channel"), where + "@channel")
        kind, ds = g.attrs["kind"], g.datasets
        if kind in ("marker", "none"):
            sig = "valid"
        elif kind == "value":
            sig = "value" if "value" in ds else "list"
        elif kind == "spectrum":
            sig = "values" if "member_offset" not in ds else "member_count"
        else:
            sig = "pixels" if "pixel_offset" not in ds else "pixel_count"
        n += _attr(sig, d.attrs.get("signal"), where + "@signal")
        data = ds[sig].data if sig in ds else np.diff(ds["member_offset" if sig == "member_count" else
                                                         "pixel_offset"].data).astype(np.uint64)
        n += _same(data, d[sig][()], f"{where}/{sig}")
        n += _same(ds["valid"].data, d["valid"][()], f"{where}/valid")
        n += _same(events, d["event"][()], f"{where}/event")
    return n


def options_of(case: run_gen.Case) -> table_model.Options:
    o = table_model.Options(skip_bad_rows=b"--skip-bad-rows" in case.convert)
    c = case.convert
    for k, w in enumerate(c):
        if w in (b"--shape", b"--kind"):
            name, _, v = c[k + 1].rpartition(b"=")
            if w == b"--shape":
                h, _, wd = v.partition(b"x")
                o.shapes[name] = (int(h), int(wd))
            else:
                o.kinds[name] = v.decode()
    return o


def converter_options_text(case: run_gen.Case) -> str:
    out, c, k = [], case.convert, 0
    while k < len(c):
        if c[k] == b"--skip-bad-rows":
            out.append("--skip-bad-rows")
            k += 1
        else:
            out.append((c[k] + b" " + c[k + 1]).decode("utf-8", "surrogateescape"))
            k += 2
    return " ".join(out)


def run_case(case: run_gen.Case, work: str, standin: str, convert: str) -> tuple[int, int]:
    """Runs one case in `work`; (rows, elements compared). Raises Mismatch."""
    with open(os.path.join(work, "case.run"), "wb") as f:
        f.write(case.run)
    host = subprocess.run([standin, *case.driver, "case.run", "--", *case.words], cwd=work,
                          capture_output=True, timeout=600)
    if host.returncode != 0:
        raise Mismatch(f"stand-in exit {host.returncode}: {host.stderr.decode(errors='replace')[-500:]}")
    table = os.path.join(work, "table.txt")
    want = table_model.read_table(table, options_of(case))
    env = dict(os.environ)
    if case.memory_zero:
        env["KVO3_H5CONVERT_MEMORY"] = "0"
    out = os.path.join(work, "out.h5")
    source = "/dev/stdin" if case.pipe else "table.txt"
    stdin: Any = subprocess.PIPE if case.pipe else subprocess.DEVNULL
    data = open(table, "rb").read() if case.pipe else None
    conv = subprocess.run([convert, *case.convert, source, "out.h5"], cwd=work, input=data,
                          stdin=None if case.pipe else stdin, capture_output=True, env=env, timeout=600)
    err = conv.stderr.decode("utf-8", "replace")
    if want.refused is not None:
        line = want.refused.line
        # 1: a fault of the header row (line 1); 3: a bad row (line 0: every row).
        if conv.returncode != (1 if line == 1 else 3):
            raise Mismatch(f"exit {conv.returncode}, expected a refusal at line {line}"
                           f" ({want.refused.message}): {err[-300:]}")
        if os.path.exists(out):
            raise Mismatch("a refused table left an output file")
        mark = f"{source}:{line}:" if line else want.refused.message
        if mark not in err:
            raise Mismatch(f"refusal does not name {mark!r} ({want.refused.message}): {err[-400:]}")
        if os.environ.get("KVO3_DIFF_VERBOSE"):
            print(f"seed {case.seed}: refused at {line}: {want.refused.message}", file=sys.stderr)
        return 1, 1
    if conv.returncode != 0:
        raise Mismatch(f"converter exit {conv.returncode}: {err[-400:]}")
    for b in want.bad_rows[:10]:
        if f"{source}:{b.line}:" not in err:
            raise Mismatch(f"skipped row {b.line} ({b.message}) not reported: {err[-400:]}")
    nb = len(want.bad_rows)
    if nb and f", {nb} bad row{'s' if nb > 1 else ''} skipped" not in conv.stdout.decode(errors="replace"):
        raise Mismatch(f"summary lacks {len(want.bad_rows)} skipped rows: {conv.stdout!r}")
    root = dict(want.root_attrs)
    root["source"] = source
    root["converter_options"] = converter_options_text(case)
    elements = compare_file(out, want, root)
    if want.rows == 0 or elements == 0:
        raise Mismatch(f"nothing compared: {want.rows} rows, {elements} elements")
    return want.rows, elements


def main(argv: Optional[list[str]] = None) -> int:
    ap = argparse.ArgumentParser(description="differential test of kvo3_h5convert")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--count", type=int, default=50)
    ap.add_argument("--keep", help="keep each case's files under this directory")
    a = ap.parse_args(argv)
    standin, convert = os.environ.get("KVO3_STANDIN_RUN"), os.environ.get("KVO3_H5CONVERT")
    if not standin or not convert:
        print("diff_convert: set KVO3_STANDIN_RUN and KVO3_H5CONVERT to the built programs", file=sys.stderr)
        return 2
    failed, rows, elements, refused = 0, 0, 0, 0
    for seed in range(a.seed, a.seed + a.count):
        case = run_gen.make_case(seed)
        if a.keep:
            work = os.path.join(a.keep, f"case-{seed}")
            os.makedirs(work, exist_ok=True)
            ctx = None
        else:
            ctx = tempfile.TemporaryDirectory(prefix="kvo3-diff-")
            work = ctx.name
        try:
            r, e = run_case(case, work, standin, convert)
            rows += r
            elements += e
            refused += e == 1 and r == 1
        except Mismatch as m:
            failed += 1
            print(f"seed {seed}: {m}", file=sys.stderr)
        finally:
            if ctx is not None:
                ctx.cleanup()
    print(f"diff_convert: {a.count} cases from seed {a.seed}: {failed} failed, {refused} refused as expected, "
          f"{rows} rows, {elements} elements compared")
    if rows == 0 or elements == 0:
        print("diff_convert: nothing was compared", file=sys.stderr)
        return 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
