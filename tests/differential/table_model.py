"""What kvo3_h5convert must write for an HDF5-layout table.

An independent reader of the table, written from the layout as the docs give it
(README.md, docs/h5convert.md) and not from the converter: `read_table` reads
a table file into the expected file, dataset by dataset, as numpy arrays
(`Expected`), or into the row at which the converter must refuse it. The
differential test of the converter compares against it; later tests (the
joined beamtime view) can too.
"""
from __future__ import annotations

import ctypes
import re
from dataclasses import dataclass, field
from typing import Optional, Union

import numpy as np

MARKER, VALUE, SPECTRUM, IMAGE = 1, 2, 4, 8
ANY = 15
KIND_BITS = {"value": VALUE, "spectrum": SPECTRUM, "image": IMAGE}
STAT_NAMES = ["SPEC_STAT_MIN", "SPEC_STAT_MAX", "SPEC_STAT_MEAN", "SPEC_STAT_RMS", "SPEC_STAT_SIGMA",
              "SPEC_STAT_PP_ON", "SPEC_STAT_PP_A0", "SPEC_STAT_PP_A1", "SPEC_STAT_PP_A2"] + \
             [f"SPEC_STAT_SPARE{k}" for k in range(23)]
NAN_BITS = 0x7FC00000

Attr = Union[str, int, list[str], list[int]]


@dataclass
class Options:
    """The converter options that change what the file holds."""
    shapes: dict[bytes, tuple[int, int]] = field(default_factory=dict)
    kinds: dict[bytes, str] = field(default_factory=dict)
    skip_bad_rows: bool = False


@dataclass
class Dataset:
    data: np.ndarray
    attrs: dict[str, Attr] = field(default_factory=dict)


@dataclass
class Group:
    path: str
    attrs: dict[str, Attr]
    datasets: dict[str, Dataset]


@dataclass
class BadRow:
    line: int
    message: str  # what the message must hold ("columns", or "channel NAME")


@dataclass
class Expected:
    refused: Optional[BadRow]  # the conversion must stop at this row
    bad_rows: list[BadRow]  # rows skipped with --skip-bad-rows
    rows: int
    groups: list[Group]  # /events, then the channels in table order
    root_attrs: dict[str, Attr]


class TableFault(Exception):
    pass


# ------------------------------------------------------------------ numbers

_libc = ctypes.CDLL(None)
_libc.strtof.restype = ctypes.c_float
_libc.strtof.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p)]


def float_bits(text: bytes) -> int:
    """The float32 pattern the C library reads from text (strtof)."""
    v = _libc.strtof(text, None)
    return int(np.array([v], dtype=np.float32).view(np.uint32)[0])


RE_INT = re.compile(rb"-?[0-9]+\Z")
RE_F = re.compile(rb"-?[0-9]+\.[0-9]{6}\Z")  # %f
RE_E2 = re.compile(rb"-?[0-9]\.[0-9]{2}e[+-][0-9]{2,3}\Z")  # %.2e
RE_E0 = re.compile(rb"-?[0-9]e[+-][0-9]{2,3}\Z")  # %.e
RE_E6 = re.compile(rb"-?[0-9]\.[0-9]{6}e[+-][0-9]{2,3}\Z")  # %e
NONFINITE = {b"nan", b"-nan", b"inf", b"-inf"}


def _i32(text: bytes) -> int:
    v = int(text)
    if not -2**31 <= v < 2**31:
        raise TableFault("value of no known form")
    return v & 0xFFFFFFFF


# ------------------------------------------------------------------ cells

@dataclass
class Member:  # a group of a bracketed cell: list entry, spectrum member, frame
    tokens: list[bytes]
    name: Optional[bytes] = None
    stats: list[tuple[int, bytes]] = field(default_factory=list)
    failed: bool = False  # "[],"
    outside: bool = False  # statistics before "[]"


@dataclass
class Cell:
    tag: str  # empty, nodata, marker, bracketed
    groups: list[Member] = field(default_factory=list)
    kinds: int = ANY
    form: Optional[str] = None  # "int" or "real"
    one: Optional[str] = None  # single, list, ambiguous (a cell of one unnamed value)
    unnamed_list: bool = False
    ints: list[int] = field(default_factory=list)


RE_OUTSIDE = re.compile(rb"((?: \[[0-9]+\]:[^ \[\]]+ )+) \[\]")
RE_STATS = re.compile(rb" \[([0-9]+)\]:([^ \[\]]+)")


def _stat_entries(text: bytes) -> list[tuple[int, bytes]]:
    out = []
    for m in RE_STATS.finditer(text):
        bit = int(m.group(1))
        if bit > 31:
            raise TableFault("statistics bit out of range 0 to 31")
        if not (RE_E6.match(m.group(2)) or m.group(2) in NONFINITE):
            raise TableFault("value of no known form")
        out.append((bit, m.group(2)))
    return out


def parse_cell(text: bytes) -> Cell:
    if text == b"":
        return Cell("empty")
    if text == b"1\t":
        return Cell("marker", kinds=MARKER)
    if text == b"[]":
        return Cell("nodata")
    if not (text.startswith(b"[") and text.endswith(b"]")):
        raise TableFault("cell of no known form")
    inner = text[1:-1]
    groups: list[Member] = []
    pos = 0
    while pos < len(inner):
        if inner.startswith(b" [", pos):
            m = RE_OUTSIDE.match(inner, pos)
            if not m:
                raise TableFault("cell of no known form")
            groups.append(Member([], stats=_stat_entries(m.group(1)), outside=True))
            pos = m.end()
            continue
        if inner[pos:pos + 1] != b"[":
            raise TableFault("cell of no known form")
        depth, end = 0, pos
        while end < len(inner):
            c = inner[end:end + 1]
            depth += c == b"["
            depth -= c == b"]"
            if depth == 0:
                break
            end += 1
        if depth != 0:
            raise TableFault("cell of no known form")
        body = inner[pos + 1:end]
        pos = end + 1
        if body == b"" and inner.startswith(b",", pos):
            groups.append(Member([], failed=True))
            pos += 1
            continue
        g = Member([])
        if body.startswith(b" ["):
            m = re.match(rb"((?: \[[0-9]+\]:[^ \[\]]+)+) (.*)\Z", body, re.S)
            if not m:
                raise TableFault("cell of no known form")
            g.stats = _stat_entries(m.group(1))
            body = m.group(2)
        elif b":" in body:
            k = body.rindex(b":")
            g.name = body[:k]
            body = body[k + 1:]
            if body == b"":
                raise TableFault("value of no known form")
        g.tokens = body.split(b" ") if body else []
        groups.append(g)
    if not groups:
        raise TableFault("cell of no known form")
    return _classify(Cell("bracketed", groups))


def _classify(c: Cell) -> Cell:
    named = [g.name is not None for g in c.groups]
    if any(named) and not all(named):
        raise TableFault("named and unnamed entries in one list")
    toks = [t for g in c.groups for t in g.tokens]
    ints = [t for t in toks if RE_INT.match(t)]
    reals = [t for t in toks if t not in ints and t != b"Invalid"]
    for t in reals:
        if not (RE_F.match(t) or RE_E2.match(t) or RE_E0.match(t) or t in NONFINITE):
            raise TableFault("value of no known form")
    if ints and reals:
        raise TableFault("integer and floating-point values in one cell")
    c.form = "int" if ints else "real" if reals else None
    c.ints = [int(t) for t in ints]
    for v in c.ints:
        _i32(str(v).encode())
    spectrum_only = any(g.failed or g.outside or g.stats for g in c.groups) or \
        any(t == b"Invalid" or RE_E0.match(t) for t in toks)
    if all(named):
        if spectrum_only or any(len(g.tokens) != 1 for g in c.groups):
            raise TableFault("cell of no known form")
        c.kinds = VALUE
        return c
    if spectrum_only:
        c.kinds = SPECTRUM
        return c
    pixels = bool(c.ints) and all(0 <= v <= 65535 for v in c.ints)
    if len(c.groups) == 1:
        t = c.groups[0].tokens
        if len(t) == 0:
            c.kinds = SPECTRUM | IMAGE
        elif len(t) == 1:
            if RE_F.match(t[0]):
                c.kinds, c.one = VALUE, "single"
            elif RE_E2.match(t[0]):
                c.kinds, c.one, c.unnamed_list = VALUE, "list", True
            elif t[0] in NONFINITE:
                c.kinds, c.one = VALUE, "ambiguous"
            else:  # one integer
                c.kinds, c.one = VALUE | SPECTRUM | (IMAGE if pixels else 0), "ambiguous"
        else:
            if c.form != "int":
                raise TableFault("cell of no known form")
            c.kinds = SPECTRUM | (IMAGE if pixels else 0)
        return c
    # several unnamed groups: a list of unnamed entries or spectrum members
    if all(len(g.tokens) == 1 for g in c.groups):
        if c.form == "int":
            c.kinds, c.unnamed_list = VALUE | SPECTRUM, True
        elif all(RE_E2.match(g.tokens[0]) or g.tokens[0] in NONFINITE for g in c.groups):
            c.kinds, c.unnamed_list = VALUE, True
        else:
            raise TableFault("cell of no known form")
        return c
    if c.form == "real" and not all(RE_E0.match(t) for t in toks):
        raise TableFault("cell of no known form")
    c.kinds = SPECTRUM
    return c


def split_row(line: bytes) -> list[bytes]:
    """Cells at the commas outside brackets."""
    out, depth, start = [], 0, 0
    for k, b in enumerate(line):
        if b == 0x5B:
            depth += 1
        elif b == 0x5D:
            depth -= 1
        elif b == 0x2C and depth == 0:
            out.append(line[start:k])
            start = k + 1
    out.append(line[start:])
    return out


# ------------------------------------------------------------------ channels

def _valid_utf8(b: bytes) -> bool:
    try:
        b.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


def group_names(names: list[bytes]) -> list[str]:
    out: list[str] = []
    used: set[bytes] = set()
    for n in names:
        utf8 = _valid_utf8(n)
        s = bytes(0x5F if (c == 0x2F or c < 0x20 or c == 0x7F or (c >= 0x80 and not utf8)) else c for c in n)
        if s in (b"", b".", b".."):
            s = b"_" + s
        base, k, t = s, 2, s
        while t in used:
            t = base + b"~" + str(k).encode()
            k += 1
        used.add(t)
        out.append(t.decode("utf-8"))
    return out


def _attr_text(b: bytes) -> str:
    return b.decode("utf-8", "surrogateescape")


class Channel:
    def __init__(self, name: bytes, opt: Options) -> None:
        self.name = name
        self.shape = opt.shapes.get(name)
        self.kinds = IMAGE if self.shape else KIND_BITS[opt.kinds[name]] if name in opt.kinds else ANY
        self.form: Optional[str] = None
        self.names: Optional[str] = None  # named, unnamed
        self.any_data = False
        self.single_evidence = False
        self.cells: list[tuple[Cell, int, int]] = []  # cell, block status, channel status
        self.columns: list[bytes] = []
        self.column_of: dict[tuple[bytes, int], int] = {}

    def check(self, c: Cell) -> Optional[str]:
        if c.tag not in ("marker", "bracketed"):
            return None
        if self.kinds & c.kinds == 0:
            return "cell of"
        if c.form and self.form and c.form != self.form:
            return "values in a channel of"
        if c.tag == "bracketed" and c.kinds & VALUE:
            named = c.groups[0].name is not None
            if named and self.names == "unnamed":
                return "named entries"
            if not named and c.unnamed_list and self.names == "named":
                return "unnamed entries"
        if self.shape and c.tag == "bracketed":
            n = len(c.groups[0].tokens)
            if n != 0 and n != self.shape[0] * self.shape[1]:
                return "--shape asks for"
        return None

    def commit(self, c: Cell, block: int, chan: int) -> None:
        self.cells.append((c, block, chan))
        if c.tag in ("marker", "bracketed"):
            self.any_data = True
            self.kinds &= c.kinds
        if c.tag != "bracketed":
            return
        if self.form is None and c.form:
            self.form = c.form
        named = c.groups[0].name is not None
        if c.kinds & VALUE and self.names is None and (named or c.unnamed_list):
            self.names = "named" if named else "unnamed"
        if c.one == "single":
            self.single_evidence = True
        seen: dict[bytes, int] = {}
        for g in c.groups:
            if g.name is not None:
                k = seen.get(g.name, 0)
                seen[g.name] = k + 1
                if (g.name, k) not in self.column_of:
                    self.column_of[(g.name, k)] = len(self.columns)
                    self.columns.append(g.name)

    def kind(self) -> str:
        if self.shape:
            return "image"
        if not self.any_data:
            return "none"
        k = self.kinds
        if k == MARKER:
            return "marker"
        if k & VALUE:
            return "value"
        return "image" if k & IMAGE else "spectrum"

    # -------------------------------------------------------------- datasets

    def datasets(self, status_columns: bool) -> tuple[str, dict[str, Attr], dict[str, Dataset]]:
        kind = self.kind()
        n = len(self.cells)
        ds: dict[str, Dataset] = {}
        attrs: dict[str, Attr] = {"name": _attr_text(self.name), "kind": kind}
        data = [c for c, _, _ in self.cells]
        valid = np.zeros(n, np.uint8)
        if status_columns:
            ds["srv_block_status"] = Dataset(np.array([b for _, b, _ in self.cells], np.uint32))
            ds["chan_status"] = Dataset(np.array([s for _, _, s in self.cells], np.uint32))
        integer = self.form == "int"
        vtype, fill = (np.int32, 0) if integer else (np.uint32, NAN_BITS)  # floats as their bits

        def number(t: bytes) -> int:
            if t == b"Invalid":
                return fill
            return _i32(t) if integer else float_bits(t)

        def typed(a: np.ndarray) -> np.ndarray:
            return a.astype(np.uint32).view(np.int32) if integer else a.astype(np.uint32).view(np.float32)

        if kind == "marker":
            valid[:] = [c.tag == "marker" for c in data]
        elif kind == "value":
            valid[:] = [c.tag == "bracketed" for c in data]
            amb_list = self.names == "unnamed" and not self.single_evidence
            as_list = [c.tag == "bracketed" and (c.one not in ("single", "ambiguous") or
                                                 (c.one == "ambiguous" and amb_list)) for c in data]
            singles = any(c.tag == "bracketed" and not l for c, l in zip(data, as_list))
            if singles:
                v = np.full(n, fill, np.uint64)
                for i, (c, l) in enumerate(zip(data, as_list)):
                    if c.tag == "bracketed" and not l:
                        v[i] = number(c.groups[0].tokens[0])
                ds["value"] = Dataset(typed(v))
            if any(as_list):
                named = self.names == "named"
                cols = len(self.columns) if named else max(len(c.groups) for c in data if c.tag == "bracketed")
                v = np.full((n, cols), fill, np.uint64)
                ok = np.zeros((n, cols), np.uint8)
                for i, (c, l) in enumerate(zip(data, as_list)):
                    if not l:
                        continue
                    seen: dict[bytes, int] = {}
                    for k, g in enumerate(c.groups):
                        col = k
                        if named:
                            assert g.name is not None
                            occ = seen.get(g.name, 0)
                            seen[g.name] = occ + 1
                            col = self.column_of[(g.name, occ)]
                        v[i, col] = number(g.tokens[0])
                        ok[i, col] = 1
                ds["list"] = Dataset(typed(v), {"names": [_attr_text(x) for x in self.columns]} if named else {})
                ds["list_valid"] = Dataset(ok)
        elif kind == "spectrum":
            self._spectrum(data, valid, ds, attrs, number, typed, fill, integer)
        elif kind == "image":
            self._image(data, valid, ds, attrs)
        ds["valid"] = Dataset(valid)
        return kind, attrs, ds

    def _spectrum(self, data: list[Cell], valid: np.ndarray, ds: dict[str, Dataset], attrs: dict[str, Attr],
                  number: object, typed: object, fill: int, integer: bool) -> None:
        num = number  # type: ignore[assignment]
        n = len(data)
        cells = [c for c in data if c.tag == "bracketed"]
        valid[:] = [c.tag == "bracketed" for c in data]
        counts = [len(g.tokens) for c in cells for g in c.groups if g.tokens]
        mcounts = [len(c.groups) for c in cells]
        fixed = bool(counts) and len(set(counts)) == 1 and len(set(mcounts)) == 1
        mask = 0
        for c in cells:
            for g in c.groups:
                for b, _ in g.stats:
                    mask |= 1 << b
        bits = [b for b in range(32) if mask >> b & 1]
        col = {b: k for k, b in enumerate(bits)}
        any_invalid = any(t == b"Invalid" for c in cells for g in c.groups for t in g.tokens)
        attrs["value_format"] = "%d" if integer else "%.e"
        attrs["max_values"] = max(counts, default=0)

        def member_rows(members: list[Member]) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
            ok = np.array([1 if (g.tokens and not g.failed and not g.outside) else 0 for g in members], np.uint8)
            st = np.full((len(members), len(bits)), NAN_BITS, np.uint32)
            sm = np.zeros(len(members), np.uint32)
            for k, g in enumerate(members):
                for b, t in g.stats:
                    st[k, col[b]] = float_bits(t)
                    sm[k] |= 1 << b
            return ok, st, sm

        if fixed:
            m, L = mcounts[0], counts[0]
            vals = np.full((n, m, L), fill, np.uint64)
            bad = np.zeros((n, m, L), np.uint8)
            ok = np.zeros((n, m), np.uint8)
            st = np.full((n, m, len(bits)), NAN_BITS, np.uint32)
            sm = np.zeros((n, m), np.uint32)
            for i, c in enumerate(data):
                if c.tag != "bracketed":
                    continue
                for k, g in enumerate(c.groups):
                    for j, t in enumerate(g.tokens):
                        vals[i, k, j] = num(t)  # type: ignore[operator]
                        bad[i, k, j] = t == b"Invalid"
                ok[i], st[i], sm[i] = member_rows(c.groups)
            ds["values"] = Dataset(typed(vals))  # type: ignore[operator]
            ds["member_valid"] = Dataset(ok)
        else:
            members = [g for c in cells for g in c.groups]
            flat = [t for g in members for t in g.tokens]
            vals = np.array([num(t) for t in flat], np.uint64)  # type: ignore[operator]
            bad = np.array([t == b"Invalid" for t in flat], np.uint8)
            ok, st, sm = member_rows(members)
            ds["values"] = Dataset(typed(vals))  # type: ignore[operator]
            ds["value_offset"] = Dataset(np.concatenate([[0], np.cumsum([len(g.tokens) for g in members])])
                                         .astype(np.uint64))
            ds["member_offset"] = Dataset(np.concatenate(
                [[0], np.cumsum([len(c.groups) if c.tag == "bracketed" else 0 for c in data])]).astype(np.uint64))
            ds["member_valid"] = Dataset(ok)
        if any_invalid:
            ds["invalid"] = Dataset(bad)
        if bits:
            ds["stat"] = Dataset(st.view(np.float32), {"bits": bits, "names": [STAT_NAMES[b] for b in bits]})
            ds["stat_mask"] = Dataset(sm)

    def _image(self, data: list[Cell], valid: np.ndarray, ds: dict[str, Dataset], attrs: dict[str, Attr]) -> None:
        n = len(data)
        frames = [[int(t) for t in c.groups[0].tokens] if c.tag == "bracketed" else [] for c in data]
        valid[:] = [len(f) != 0 for f in frames]
        wide = any(v > 255 for c in data if c.tag == "bracketed" for v in c.ints)
        t = np.uint16 if wide else np.uint8
        sizes = {len(f) for f in frames if f}
        if self.shape:
            attrs["height"], attrs["width"] = self.shape
            px = np.zeros((n, self.shape[0] * self.shape[1]), t)
            for i, f in enumerate(frames):
                if f:
                    px[i] = f
            ds["pixels"] = Dataset(px.reshape(n, *self.shape))
        elif len(sizes) == 1:
            px = np.zeros((n, sizes.pop()), t)
            for i, f in enumerate(frames):
                if f:
                    px[i] = f
            ds["pixels"] = Dataset(px)
        else:
            ds["pixels"] = Dataset(np.array([v for f in frames for v in f], t))
            ds["pixel_offset"] = Dataset(np.concatenate([[0], np.cumsum([len(f) for f in frames])]).astype(np.uint64))


# ------------------------------------------------------------------ the table

def _u32(text: bytes) -> int:
    if not RE_INT.match(text):
        raise TableFault("time of no known form")
    v = int(text)
    if not -2**31 <= v < 2**32:
        raise TableFault("time out of range")
    return v & 0xFFFFFFFF


def _event_number(text: bytes) -> int:
    if not RE_INT.match(text):
        raise TableFault("event number of no known form")
    v = int(text)
    if v < 0:
        if v < -2**31:
            raise TableFault("event number of no known form")
        return v & 0xFFFFFFFF
    if v >= 2**64:
        raise TableFault("event number of no known form")
    return v


def _status(text: bytes) -> int:
    if not re.match(rb"0x[0-9A-F]+\Z", text):
        raise TableFault("status of no known form")
    return int(text[2:], 16) & 0xFFFFFFFF


def read_table(path: str, opt: Options) -> Expected:
    with open(path, "rb") as f:
        text = f.read()
    lines = text.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    # A last row without a line end is cut: left out, its line recorded.
    cut_row = 0
    if len(lines) > 1 and not text.endswith(b"\n"):
        cut_row = len(lines)
        lines.pop()
    if not lines:
        return Expected(BadRow(1, "empty file"), [], 0, [], {})
    head = lines[0].split(b",")
    if head[:3] != [b"EventId", b"Time", b"TimeISO"]:
        return Expected(BadRow(1, "not a table in the HDF5 layout"), [], 0, [], {})
    status = len(head) > 3 and head[3] == b"EvHeadStatus"
    per = 3 if status else 1
    rest = head[4:] if status else head[3:]
    if len(rest) % per:
        raise TableFault("header of no known form")
    names = [rest[k + per - 1] for k in range(0, len(rest), per)]
    for n in opt.shapes.keys() | opt.kinds.keys():
        assert n in names, n
    chans = [Channel(n, opt) for n in names]
    ev_number: list[int] = []
    ev_sec: list[int] = []
    ev_usec: list[int] = []
    ev_iso: list[bytes] = []
    ev_status: list[int] = []
    bad: list[BadRow] = []
    for line_no, line in enumerate(lines[1:], start=2):
        fault = _row(line, len(head), status, per, chans)
        if isinstance(fault, BadRow) or fault is None:
            if fault is None:
                fault = BadRow(line_no, "")
            fault.line = line_no
            if not opt.skip_bad_rows:
                return Expected(fault, [], 0, [], {})
            bad.append(fault)
            continue
        num, sec, usec, iso, st, cells = fault
        ev_number.append(num)
        ev_sec.append(sec)
        ev_usec.append(usec)
        ev_iso.append(iso)
        ev_status.append(st)
        for ch, (c, b, s) in zip(chans, cells):
            ch.commit(c, b, s)
    rows = len(ev_number)
    if opt.skip_bad_rows and bad and rows == 0:
        return Expected(BadRow(0, "no row of"), bad, 0, [], {})
    width = max([len(x) for x in ev_iso], default=0)
    events = {
        "number": Dataset(np.array(ev_number, np.uint64)),
        "time_sec": Dataset(np.array(ev_sec, np.uint32)),
        "time_usec": Dataset(np.array(ev_usec, np.uint32)),
        "time_iso": Dataset(np.array(ev_iso, f"S{max(width, 1)}")),
    }
    if status:
        events["status"] = Dataset(np.array(ev_status, np.uint32))
    groups = [Group("/events", {}, events)]
    for col, (ch, g) in enumerate(zip(chans, group_names(names))):
        kind, attrs, ds = ch.datasets(status)
        attrs["column"] = col
        groups.append(Group("/channels/" + g, attrs, ds))
    events["time_sec"].attrs["units"] = "s"
    events["time_usec"].attrs["units"] = "us"
    events["number"].attrs["long_name"] = "event number"
    root = {"layout": "kvo3_h5convert", "layout_version": 4, "NX_class": "NXroot", "default": "entry", "rows": rows, "skipped_rows": len(bad),
            "cut_row": cut_row, "status_columns": int(status)}
    return Expected(None, bad, rows, groups, root)


RowData = tuple[int, int, int, bytes, int, list[tuple[Cell, int, int]]]


def _row(line: bytes, columns: int, status: bool, per: int, chans: list[Channel]) -> Union[BadRow, RowData]:
    if line == b"":
        return BadRow(0, "empty row")
    cols = split_row(line)
    if len(cols) != columns:
        return BadRow(0, f"row has {len(cols)} columns, the header has {columns} columns")
    try:
        num = _event_number(cols[0])
        t = cols[1].split(b":")
        if len(t) != 2:
            raise TableFault("time of no known form")
        sec, usec = _u32(t[0]), _u32(t[1])
        iso = cols[2]
        if len(iso) > 63:
            raise TableFault("ISO date longer than 63 characters")
        st = _status(cols[3]) if status else 0
        base = 4 if status else 3
        cells = []
        for k, ch in enumerate(chans):
            b = _status(cols[base + per * k]) if status else 0
            s = _status(cols[base + per * k + 1]) if status else 0
            cells.append((parse_cell(cols[base + per * k + per - 1]), b, s))
    except TableFault as e:
        return BadRow(0, str(e))
    for ch, (c, _, _) in zip(chans, cells):
        why = ch.check(c)
        if why is not None:
            return BadRow(0, "channel " + ch.name.decode("utf-8", "replace") + ": " + why)
    return num, sec, usec, iso, st, cells
