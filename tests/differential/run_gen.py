"""Random run files, plug-in words and converter options, from a seed.

Every case is made from `random.Random(seed)` alone, so a seed names a case
for good. The cases cover every kind of cell (markers, single values, named
and unnamed lists, spectra with statistics, failed members and members
without data, frames of one and two bytes, frames of no known pixel width,
control-system data, absent channels), the faults a host gives (failed
queries that cut a row, bad channels, missing and invalid frames, failed
event queries), both generations, 64-bit event numbers, awkward names,
generated parts with faults, the plug-in words and the converter's options.
"""
from __future__ import annotations

import random
from dataclasses import dataclass, field

FAULTS = 0.0
ROLES = ["marker", "single", "nv", "spectrum", "image", "eqdata", "absent", "mixed"]
NAME_POOL = [b"BPM", b"CAM", b"SPEC", b"V", b"TRIG", b"EQ", b"A", b"B", b"X.Y", b"two words", b"tab\there",
             b"a/b", b".", b"..", b"", b"\xc3\xa9t\xc3\xa9", b"\xff\xfe", b"q\"uote", b"<&>", b"x=y", b"SrvX",
             b"BPM", b"c:d", b"#hash", b"\x01ctl"]
ENTRY_NAMES = [b"E0", b"E1", b"Q 2", b"a:b", b"", b"x", b"Invalid 2", b"1e+00 x", b"-5:", b"\xc3\xa9", b"\xfe",
               b"(null)", b"E0"]


@dataclass
class Case:
    seed: int
    run: bytes
    driver: list[str]
    words: list[bytes]
    convert: list[bytes]  # converter options
    memory_zero: bool = False
    pipe: bool = False
    channel_names: list[bytes] = field(default_factory=list)


def q(b: bytes) -> bytes:
    """A run-file token in quotes."""
    out = b'"'
    for c in b:
        if c in (0x22, 0x5C):
            out += b"\\" + bytes([c])
        elif c < 0x20 or c >= 0x7F:
            out += b"\\x%02X" % c
        else:
            out += bytes([c])
    return out + b'"'


def rfloat(r: random.Random) -> bytes:
    k = r.random()
    if k < 0.1:
        return b"bits:%08X" % r.getrandbits(32)
    if k < 0.15:
        return r.choice([b"nan", b"inf", b"-inf", b"-0", b"0", b"3.4e38", b"1e-40", b"-nan"])
    if k < 0.3:
        return b"%d" % r.randint(-3, 300)
    if k < 0.4:
        return b"%d" % r.randint(0, 65535)
    e = r.randint(-12, 12)
    return repr(r.uniform(-10, 10) * 10.0 ** e).encode()


def rstat_value(r: random.Random) -> bytes:
    return rfloat(r) if r.random() < 0.8 else b"bits:%08X" % r.getrandbits(32)


def make_case(seed: int) -> Case:
    r = random.Random(seed)
    global FAULTS
    FAULTS = 0.02 if r.random() < 0.2 else 0.0  # rows cut by failed channel queries
    mixed = 0.25 if r.random() < 0.2 else 0.0  # channels whose data type changes
    gen = r.choice([2010, 2024])
    nch = r.randint(1, 7)
    names: list[bytes] = []
    chans: list[tuple[bytes, int, str]] = []  # base, sub, role
    for k in range(nch):
        base = r.choice(NAME_POOL) if r.random() < 0.5 else b"CH%d" % k
        sub = r.choice([-1, -1, -1, 0, 2, 17])
        role = r.choice(ROLES[:-1]) if r.random() >= mixed else "mixed"
        chans.append((base, sub, role))
        names.append(base if sub < 0 else base + b":%d" % sub)
    lines = [b"generation %d" % gen]
    for base, sub, _ in chans:
        lines.append(b"channel " + q(base) + (b" %d" % sub if sub >= 0 else b""))
    words: list[bytes] = [b"-hdf5"]
    for w, p in ((b"-nonvn", 0.3), (b"-dumpall", 0.2), (b"-nostat", 0.12), (b"-zerocheck", 0.1),
                 (b"-evstat", 0.1), (b"-xdump", 0.1)):
        if r.random() < p:
            words.append(w)
    if r.random() < 0.08:
        words += [b"-imdump", b"."] + ([b"-imbin"] if r.random() < 0.5 else [])
    if r.random() < 0.3:
        fti = [n for n in names if r.random() < 0.6 and b"-" not in n and n]
        if fti:
            words += [b"-fti", b";".join(fti)]
    driver = ["--nbunch", str(r.choice([0, 0, 0, 1, 3, -1, -3, 150])), "--outmode", str(r.choice([0, 0, 1]))]
    # Per channel, a frame size and member shape that most of its events keep.
    frame = {k: r.choice([(1, 4, 1), (2, 2, 1), (3, 2, 2), (0, 0, 1), (1, 1, 2), (8, 8, 1)]) for k in range(nch)}
    spec = {k: (r.randint(0, 3), r.choice([0, 1, 2, 5, 120])) for k in range(nch)}
    nv_names = {k: r.sample(ENTRY_NAMES, r.randint(1, 5)) for k in range(nch)}
    vary = r.random() < 0.3
    number = r.choice([0, 1, 1000, 2**31 - 2, 2**32 - 3, 2**40, 2**64 - 40])
    if gen == 2010:
        number %= 2**32
    nev = r.randint(1, 25) if r.random() < 0.8 else r.randint(26, 120)
    gen_at = r.randint(0, nev) if r.random() < 0.25 else -1
    for e in range(nev + 1):
        if e == gen_at:
            lines += generated_part(r, chans, names)
        if e == nev:
            break
        number = (number + r.choice([1, 1, 1, 0, 7, 2**33])) % (2**64 if gen == 2024 else 2**32)
        ev = b"event %d" % number
        if r.random() < 0.5:
            ev += b" time %d:%d" % (r.getrandbits(32) if r.random() < 0.3 else r.randint(0, 2**31), r.getrandbits(32)
                                     if r.random() < 0.2 else r.randint(0, 999999))
        if r.random() < 0.3:
            ev += b" status %d" % r.randint(-5, 2**31 - 1)
        if e and r.random() < 0.04:
            ev += b" info-fails"
        lines.append(ev)
        if r.random() < 0.1:
            lines.append(b"image-block time %d:%d status %d" % (r.randint(0, 2**32 - 1), r.randint(0, 9), r.randint(0, 9)))
        if r.random() < 0.1:
            lines.append(b"fast-block time %d:%d status %d" % (r.randint(0, 2**32 - 1), r.randint(0, 9), r.randint(0, 9)))
        listed: set[bytes] = set()
        for k, (base, sub, role) in enumerate(chans):
            if r.random() < 0.08 or names[k] in listed:
                continue  # not listed (the default cell), or listed already under its full name
            listed.add(names[k])
            if role == "mixed":
                role = r.choice(ROLES[:6])
            lines += channel_lines(r, names[k], role, frame[k], spec[k], nv_names[k], vary)
    words += [b"-out", b"table.txt"]
    convert: list[bytes] = []
    if r.random() < 0.3:
        convert.append(b"--skip-bad-rows")
    image_like = [k for k, c in enumerate(chans) if c[2] in ("image", "mixed", "absent")]
    used: set[bytes] = set()
    if image_like and r.random() < 0.35:
        k = r.choice(image_like)
        px = frame[k][0] * frame[k][1]
        h, w = (frame[k][1], frame[k][0]) if px and r.random() < 0.8 else (r.randint(1, 3), r.randint(1, 3))
        convert += [b"--shape", names[k] + b"=%dx%d" % (h, w)]
        used.add(names[k])
    if r.random() < 0.15:
        k = r.randrange(nch)
        if names[k] not in used:
            convert += [b"--kind", names[k] + b"=" + r.choice([b"value", b"spectrum", b"image"])]
    c = r.random()
    if c < 0.3:
        convert += [b"--compress", b"none"]
    elif c < 0.6:
        convert += [b"--compress", b"deflate=%d" % r.randint(0, 9)]
    return Case(seed, b"\n".join(lines) + b"\n", driver, words, convert, r.random() < 0.2, r.random() < 0.1, names)


def channel_lines(r: random.Random, full: bytes, role: str, frame: tuple[int, int, int],
                  spec: tuple[int, int], nvn: list[bytes], vary: bool) -> list[bytes]:
    types = {"marker": 1, "single": 2, "nv": 2, "spectrum": 3, "image": 4, "eqdata": 5}
    t = types.get(role, r.choice([0, 6, -1, 9]))
    head = b"chan " + q(full) + b" %d" % t
    if r.random() < 0.1:
        head += b" status %d" % r.randint(1, 2**31 - 1)
    if r.random() < 0.1:
        head += b" pulse %d" % r.getrandbits(40)
    if r.random() < FAULTS / 2:
        head += b" sb-fails"
    elif r.random() < FAULTS / 2:
        head += b" info-fails"
    out = [head]
    if role == "single":
        out.append(b"single " + rfloat(r))
    elif role == "nv":
        n = r.randint(0, len(nvn) + 1) if vary else len(nvn)
        for k in range(n):
            if r.random() < 0.1:
                out.append(b"nv-noname " + rfloat(r))
            else:
                out.append(b"nv " + q(nvn[k % len(nvn)]) + b" " + rfloat(r))
        if r.random() < 0.05:
            out.append(b"nv-count %d" % r.randint(-1, n + 2))
    elif role == "spectrum":
        m, nd = spec
        if vary and r.random() < 0.3:
            m, nd = r.randint(0, 3), r.choice([0, 1, 2, 5])
        for j in range(m):
            if r.random() < 0.08:
                out.append(b"member-fails")
                continue
            ndata = nd if r.random() < 0.9 else r.choice([0, -1, 3])
            groups = r.choice([1, 1, 1, 0, 2])
            nvals = max(ndata, 0) * (groups if groups >= 2 else 1)
            vals = [rfloat(r) if r.random() < 0.85 else b"nan" for _ in range(min(nvals, 200))]
            if r.random() < 0.05 and vals:
                vals = vals[:-1]
            out.append(b"member 0 1 %d %d 0 " % (ndata, groups) + b" ".join(vals))
            if r.random() < 0.4:
                mask = r.choice([0, 1, 5, 0x80000001, r.getrandbits(32)])
                out.append(b"stat %d " % mask + b" ".join(rstat_value(r) for _ in range(bin(mask).count("1"))))
        if r.random() < 0.05:
            out.append(b"nmemb %d" % r.randint(-1, m + 1))
    elif role == "image":
        w, h, bpp = frame
        if vary and r.random() < 0.3:
            w, h = r.randint(0, 4), r.randint(0, 3)
        if r.random() < 0.1:
            bpp = r.choice([0, 3, 4, 2])
        k = r.random()
        if k < 0.08:
            return out  # no frame: "No Image"
        n = w * h * bpp
        out.append(b"frame %d %d" % (bpp, n))
        out.append(b"geometry 0 1 %d 0 1 %d" % (w, h))
        if k < 0.14:
            out.append(b"size-result %d" % (n + 1))
        if n:
            f = r.random()
            if f < 0.3:
                out.append(b"fill ramp")
            elif f < 0.5:
                out.append(b"fill %d" % r.randint(0, 255))
            else:
                big = r.random() < 0.3
                out.append(b"pixels " + b" ".join(b"%d" % (r.randint(0, 255) if big or r.random() < 0.5 else r.randint(0, 3))
                                                  for _ in range(n)))
    elif role == "eqdata":
        if r.random() < 0.2:
            out.append(b"eqdata-fails")
    return out


def generated_part(r: random.Random, chans: list[tuple[bytes, int, str]], names: list[bytes]) -> list[bytes]:
    out = [b"generate %d seed %d first %d step %d time %d:0 period %d" % (
        r.randint(0, 80) if r.random() < 0.9 else r.randint(300, 500), r.getrandbits(32), r.randint(1, 2**31),
        r.randint(0, 3), r.randint(0, 2**31), r.randint(0, 10**6))]
    listed: set[bytes] = set()
    for k, (base, sub, role) in enumerate(chans):
        if names[k] in listed:
            continue
        listed.add(names[k])
        n = q(base)
        s = b" sub %d" % sub if sub >= 0 else b""
        if role == "marker":
            out.append(b"gen-marker " + n + s)
        elif role == "single":
            out.append(b"gen-single " + n + s + b" range -5 5")
        elif role == "nv":
            out.append(b"gen-nv " + n + b" %d" % r.randint(0, 4) + s)
        elif role == "spectrum":
            out.append(b"gen-spectrum " + n + b" %d %d stat %d" % (r.randint(0, 3), r.randint(0, 4),
                                                                   r.choice([1, 7, 0x80000000])) + s)
        elif role == "image":
            out.append(b"gen-image " + n + b" %d %d %d" % (r.choice([1, 2, 64]), r.choice([1, 3, 64]),
                                                          r.choice([1, 2, 3])) + s)
        elif role == "eqdata":
            out.append(b"gen-eqdata " + n + s)
    out.append(b"gen-faults missing-frame %.2f failed-query %.2f bad-status %.2f nan %.2f" % tuple(
        r.choice([0, 0, 0.05, 0.3]) for _ in range(4)))
    return out
