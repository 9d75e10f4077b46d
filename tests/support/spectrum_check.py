"""Checks a converted spectrum channel against the table it came from.

    spectrum_check.py TABLE FILE.h5 CHANNEL

Parses the channel's cells of the table itself (members with their
statistics, values and "Invalid"), reads the channel's group back with plain
h5py and compares every dataset of the layout the cells call for (constant
shape, or flat with offsets). Prints "ok", or what differs, and exits 1.
"""

import re
import sys
from typing import Any, Dict, List, Optional, Tuple

import h5py
import numpy as np
from numpy.typing import NDArray

Member = Tuple[Dict[int, float], List[Optional[str]]]  # statistics by bit, values (None: Invalid)

TOKEN = re.compile(r"\[(\d+)\]:(\S+)|\[|\]|[^\s\[\]]+")


def parse(cell: str) -> Optional[List[Member]]:
    cell = cell.strip()
    if cell in ("", "[]"):
        return None
    assert cell[0] == "[" and cell[-1] == "]", cell
    members: List[Member] = []
    current: Optional[Member] = None
    for m in TOKEN.finditer(cell[1:-1]):
        t = m.group(0)
        if m.group(1) is not None:
            assert current is not None
            current[0][int(m.group(1))] = float(m.group(2))
        elif t == "[":
            current = ({}, [])
        elif t == "]":
            assert current is not None
            members.append(current)
            current = None
        else:
            assert current is not None
            current[1].append(None if t == "Invalid" else t)
    return members


def main() -> int:
    table, path, channel = sys.argv[1:4]
    with open(table, encoding="utf-8") as f:
        lines = f.read().split("\n")
    col = lines[0].split(",").index(channel)
    cells = [parse(line.split(",")[col]) for line in lines[1:] if line]
    n = len(cells)
    data = [c for c in cells if c is not None]
    bits = sorted({b for c in data for m in c for b in m[0]})
    shapes = {(len(c), len(m[1])) for c in data for m in c}
    fixed = len(shapes) == 1
    any_invalid = any(v is None for c in data for m in c for v in m[1])
    # Converted spectra: every value an integer ("%d").
    integer = all(re.fullmatch(r"-?\d+", v) for c in data for m in c for v in m[1] if v is not None)
    vtype = np.int32 if integer else np.float32
    fill = 0 if integer else np.float32("nan")
    g = h5py.File(path, "r")["channels/" + channel]
    problems = []

    def same(name: str, want: NDArray[Any]) -> None:
        got = g[name][()]
        if got.shape != want.shape or got.dtype != want.dtype:
            problems.append(f"{name}: {got.dtype}{got.shape}, want {want.dtype}{want.shape}")
        elif not np.array_equal(got, want, equal_nan=want.dtype.kind == "f"):
            problems.append(f"{name}: values differ at {np.argwhere(~((got == want) | (np.isnan(got) & np.isnan(want)) if want.dtype.kind == 'f' else got == want))[:3].tolist()}")

    same("valid", np.array([c is not None for c in cells], dtype=np.uint8))
    nan = np.float32("nan")
    if fixed:
        (m_count, l_count), = shapes
        values = np.full((n, m_count, l_count), fill, dtype=vtype)
        invalid = np.zeros((n, m_count, l_count), dtype=np.uint8)
        member_valid = np.zeros((n, m_count), dtype=np.uint8)
        stat = np.full((n, m_count, len(bits)), nan, dtype=np.float32)
        stat_mask = np.zeros((n, m_count), dtype=np.uint32)
        for i, c in enumerate(cells):
            for k, (stats, vals) in enumerate(c or []):
                member_valid[i, k] = 1
                for j, v in enumerate(vals):
                    if v is None:
                        invalid[i, k, j] = 1
                    else:
                        values[i, k, j] = int(v) if integer else float(v)
                for b, s in stats.items():
                    stat[i, k, bits.index(b)] = s
                    stat_mask[i, k] |= 1 << b
    else:
        flat = [m for c in data for m in c]
        values = np.array([fill if v is None else int(v) if integer else float(v)
                           for m in flat for v in m[1]], dtype=vtype)
        invalid = np.array([v is None for m in flat for v in m[1]], dtype=np.uint8)
        member_valid = np.ones(len(flat), dtype=np.uint8)
        stat = np.full((len(flat), len(bits)), nan, dtype=np.float32)
        stat_mask = np.zeros(len(flat), dtype=np.uint32)
        for k, (stats, _) in enumerate(flat):
            for b, s in stats.items():
                stat[k, bits.index(b)] = s
                stat_mask[k] |= 1 << b
        same("value_offset", np.cumsum([0] + [len(m[1]) for m in flat], dtype=np.uint64))
        same("member_offset", np.cumsum([0] + [len(c or []) for c in cells], dtype=np.uint64))
    same("values", values)
    same("member_valid", member_valid)
    if any_invalid:
        same("invalid", invalid)
    elif "invalid" in g:
        problems.append("an invalid dataset without Invalid values")
    if bits:
        same("stat", stat)
        same("stat_mask", stat_mask)
        if list(g["stat"].attrs["bits"]) != bits:
            problems.append(f"stat bits {list(g['stat'].attrs['bits'])}, want {bits}")
    want_names = ["valid", "values", "member_valid"] + (["invalid"] if any_invalid else [])
    want_names += ["stat", "stat_mask"] if bits else []
    want_names += [] if fixed else ["value_offset", "member_offset"]
    if sorted(g.keys()) != sorted(want_names):
        problems.append(f"datasets {sorted(g.keys())}, want {sorted(want_names)}")
    print("\n".join(problems) if problems else "ok")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
