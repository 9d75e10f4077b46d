#!/usr/bin/python3
"""Lists an HDF5 file as h5py reads it, one item per line, for the tests:

  G <path>                                 a group, in iteration order
  A <path> <name> <dtype> <shape> <value>  an attribute, one value per line after it
  D <path> <dtype> <shape> <compression> <level> <shuffle> <chunks>
  V <value>                                the dataset's values, flattened, one per line
                                           (before the dataset's attributes)

Shapes are comma-separated ("" for a scalar). Floats are written as their
32-bit pattern in hex ("f:3fc00000"), integers in decimal, strings with
backslash, line feed and tab escaped as \\\\, \\n and \\t.
"""
import sys

import h5py
import numpy as np


def text(v):
    if isinstance(v, bytes):
        v = v.decode("utf-8", "surrogateescape")
    return str(v).replace("\\", "\\\\").replace("\n", "\\n").replace("\t", "\\t")


def values(a):
    a = np.asarray(a)
    if a.dtype == np.float32:
        return ["f:%08x" % b for b in a.reshape(-1).view(np.uint32)]
    if a.dtype.kind in "iu":
        return [str(int(x)) for x in a.reshape(-1)]
    if a.dtype.kind in "SO" or a.dtype.kind == "U":
        return [text(x) for x in a.reshape(-1)]
    return [repr(x) for x in a.reshape(-1)]


def shape(s):
    return ",".join(str(d) for d in s)


def attrs(path, obj, out):
    for name in obj.attrs:
        v = obj.attrs[name]
        a = np.asarray(v)
        dtype = "str" if a.dtype.kind in "OU" else a.dtype.str
        out.append("A %s %s %s %s" % (path, name, dtype, shape(a.shape)))
        out.extend("V " + x for x in values(a))


def walk(path, g, out):
    out.append("G " + path)
    attrs(path, g, out)
    for name in g:
        child = g[name]
        p = (path.rstrip("/") + "/" + name)
        if isinstance(child, h5py.Group):
            walk(p, child, out)
        else:
            out.append("D %s %s %s %s %s %s %s" % (
                p, child.dtype.str, shape(child.shape), child.compression,
                child.compression_opts, child.shuffle, shape(child.chunks or ())))
            out.extend("V " + x for x in values(child[()]))
            attrs(p, child, out)


sys.stdout.reconfigure(errors="surrogateescape")
out = []
with h5py.File(sys.argv[1], "r") as f:
    walk("/", f, out)
sys.stdout.write("\n".join(out) + "\n")
