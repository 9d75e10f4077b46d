#!/usr/bin/python3
"""The conversion a user would write with h5py: reads an HDF5-layout table
with plain Python and numpy, and writes one dataset per channel, shuffled
and deflated like the converter's. The peer of the conversion benchmark.

  bench_h5py_convert.py TABLE OUTPUT

Channels are told apart by their first cell with data: markers, single
values, named lists, spectra (values and statistics), pixel lists.
"""
import re
import sys

import h5py
import numpy as np

BRACKETS = re.compile(r"[\[\],]")
STAT = re.compile(r" \[(\d+)\]:(\S+)")
ENTRY = re.compile(r"\[([^\[\]]*):([^\[\]]*)\]")


def split_cells(line):
    """Splits a row at the commas outside brackets."""
    cells, depth, start = [], 0, 0
    for m in BRACKETS.finditer(line):
        c = m.group()
        if c == "[":
            depth += 1
        elif c == "]":
            depth -= 1
        elif depth == 0:
            cells.append(line[start:m.start()])
            start = m.end()
    cells.append(line[start:])
    return cells


def kind_of(cell):
    if cell == "1\t":
        return "marker"
    inner = cell[2:-2]
    if ":" in inner and not inner.startswith(" ["):
        return "list"
    if inner.startswith(" [") or "e+" in inner or "e-" in inner:
        return "spectrum" if "." not in STAT.sub("", inner) else "value"
    if "." in inner:
        return "value"
    return "image"


def main():
    table, output = sys.argv[1], sys.argv[2]
    with open(table) as f:
        names = f.readline().rstrip("\n").split(",")[3:]
        number, sec, usec, iso = [], [], [], []
        kinds = [None] * len(names)
        data = [[] for _ in names]
        for line in f:
            cells = split_cells(line.rstrip("\n"))
            number.append(int(cells[0]))
            t = cells[1].split(":")
            sec.append(int(t[0]) & 0xFFFFFFFF)
            usec.append(int(t[1]) & 0xFFFFFFFF)
            iso.append(cells[2].encode())
            for i, cell in enumerate(cells[3:]):
                if cell in ("", "[]"):
                    data[i].append(None)
                    continue
                k = kinds[i] = kinds[i] or kind_of(cell)
                inner = cell[2:-2]
                if k == "marker":
                    data[i].append(1)
                elif k == "value":
                    data[i].append(float(inner))
                elif k == "list":
                    data[i].append({n: float(v) for n, v in ENTRY.findall(cell[1:-1])})
                elif k == "spectrum":
                    stats = {int(b): float(v) for b, v in STAT.findall(inner)}
                    values = np.array(STAT.sub("", inner).split(), dtype=np.float32)
                    data[i].append((stats, values))
                else:
                    data[i].append(np.array(inner.split(), dtype=np.uint16))
    opts = dict(compression="gzip", compression_opts=4, shuffle=True, chunks=True)
    with h5py.File(output, "w") as out:
        ev = out.create_group("events")
        ev.create_dataset("number", data=np.array(number, dtype=np.uint64), **opts)
        ev.create_dataset("time_sec", data=np.array(sec, dtype=np.uint32), **opts)
        ev.create_dataset("time_usec", data=np.array(usec, dtype=np.uint32), **opts)
        ev.create_dataset("time_iso", data=np.array(iso), **opts)
        for name, kind, rows in zip(names, kinds, data):
            g = out.create_group("channels/" + name.replace("/", "_"))
            g.attrs["name"] = name
            g.create_dataset("valid", data=np.array([r is not None for r in rows], dtype=np.uint8), **opts)
            present = [r for r in rows if r is not None]
            if kind == "value":
                g.create_dataset("value", data=np.array([np.nan if r is None else r for r in rows], dtype=np.float32), **opts)
            elif kind == "list":
                cols = sorted({n for r in present for n in r})
                a = np.full((len(rows), len(cols)), np.nan, dtype=np.float32)
                for j, r in enumerate(rows):
                    for c, n in enumerate(cols):
                        if r is not None and n in r:
                            a[j, c] = r[n]
                g.create_dataset("list", data=a, **opts).attrs["names"] = cols
            elif kind == "spectrum":
                length = max(len(v) for _, v in present)
                a = np.full((len(rows), length), np.nan, dtype=np.float32)
                bits = sorted({b for s, _ in present for b in s})
                st = np.full((len(rows), len(bits)), np.nan, dtype=np.float32)
                for j, r in enumerate(rows):
                    if r is not None:
                        a[j, :len(r[1])] = r[1]
                        for c, b in enumerate(bits):
                            st[j, c] = r[0].get(b, np.nan)
                g.create_dataset("values", data=a, **opts)
                g.create_dataset("stat", data=st, **opts).attrs["bits"] = bits
            elif kind == "image":
                size = max(len(r) for r in present)
                wide = max(int(r.max()) for r in present) > 255
                a = np.zeros((len(rows), size), dtype=np.uint16 if wide else np.uint8)
                for j, r in enumerate(rows):
                    if r is not None:
                        a[j, :len(r)] = r
                g.create_dataset("pixels", data=a, **opts)


main()
