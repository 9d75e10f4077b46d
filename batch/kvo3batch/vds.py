"""Virtual datasets built on the library's own calls, so that every source name
reaches HDF5 escaped, and attributes that keep names of any bytes.

HDF5 reads a virtual dataset's source file and dataset names as patterns:
'%b' stands for a block number and '%%' for '%', and any other '%' is an
error. So every '%' of a real name is passed doubled.
"""

from typing import Any, Dict, Iterable, List, Optional, Sequence, Set, Tuple, Union

import h5py
import numpy as np
from h5py import h5d, h5p, h5s, h5t


def escape(name: bytes) -> bytes:
    """A source file or dataset name as H5Pset_virtual takes it."""
    return name.replace(b"%", b"%%")


def fs_bytes(path: Union[str, bytes]) -> bytes:
    """A path as the bytes of the file system (names of any bytes kept)."""
    if isinstance(path, bytes):
        return path
    return path.encode("utf-8", "surrogateescape")


class Layout:
    """A virtual dataset being built: its shape, type and mappings."""

    # Mappings of the virtual datasets created so far (in this process): the
    # library keeps about 6 kB of each until the file is closed.
    created = 0

    def __init__(self, shape: Sequence[int], dtype: Any) -> None:
        self.shape = tuple(int(x) for x in shape)
        self.dtype = np.dtype(dtype)
        self.dcpl = h5p.create(h5p.DATASET_CREATE)
        self.mappings = 0

    def map(self, dst_start: Sequence[int], dst_count: Sequence[int], src_file: bytes,
            src_name: str, src_shape: Sequence[int], src_start: Sequence[int],
            src_count: Sequence[int]) -> None:
        """Maps the block src_start + src_count of a source dataset onto a block
        of this dataset holding the same number of elements (read in row order)."""
        if int(np.prod(src_count)) == 0:
            return
        assert int(np.prod(src_count)) == int(np.prod(dst_count))
        vspace = h5s.create_simple(self.shape)
        vspace.select_hyperslab(tuple(int(x) for x in dst_start), tuple(int(x) for x in dst_count))
        sspace = h5s.create_simple(tuple(int(x) for x in src_shape))
        sspace.select_hyperslab(tuple(int(x) for x in src_start), tuple(int(x) for x in src_count))
        self.dcpl.set_virtual(vspace, escape(src_file), escape(src_name.encode("utf-8")), sspace)
        self.mappings += 1

    def create(self, group: h5py.Group, name: str, fill: Any,
               attrs: Optional[Dict[str, Any]] = None) -> None:
        if not self.mappings:  # a virtual dataset also with no mappings (no run has data)
            self.dcpl.set_layout(h5d.VIRTUAL)
        if fill is not None:
            self.dcpl.set_fill_value(np.array([fill], dtype=self.dtype))
        space = h5s.create_simple(self.shape)
        tid = h5t.py_create(self.dtype, logical=True)
        dsid = h5d.create(group.id, name.encode("utf-8"), tid, space, dcpl=self.dcpl)
        Layout.created += self.mappings
        try:
            ds = h5py.Dataset(dsid)
            for k, v in (attrs or {}).items():
                set_attr(ds, k, v)
        finally:
            dsid.close()


def _encodable(s: str) -> bool:
    try:
        s.encode("utf-8")
        return True
    except UnicodeEncodeError:
        return False


def unique_name(base: str, taken: Set[str]) -> str:
    """BASE, else BASE~2, BASE~3, ...: the first name not in TAKEN, which is added to it."""
    name, n = base, 2
    while name in taken:
        name = "%s~%d" % (base, n)
        n += 1
    taken.add(name)
    return name


def set_attr(obj: Union[h5py.Group, h5py.Dataset, h5py.File], key: str, value: Any) -> None:
    """Writes an attribute; a text that is no UTF-8 (surrogate escapes, as h5py
    reads such bytes) is stored as its bytes, typed ASCII, as the converter does."""
    if isinstance(value, str) and not _encodable(value):
        obj.attrs.create(key, fs_bytes(value), dtype=h5py.string_dtype("ascii"))
        return
    if isinstance(value, np.ndarray) and value.dtype.kind == "O" or isinstance(value, list):
        items = list(np.asarray(value, dtype=object).ravel())
        if items and all(isinstance(x, (str, bytes)) for x in items):
            data, dt = texts(items)
            obj.attrs.create(key, data, dtype=dt)
            return
    obj.attrs[key] = value


def texts(items: Iterable[Union[str, bytes]]) -> Tuple[np.ndarray, Any]:
    """(array, dtype) for a list of texts: UTF-8 when every one is, else bytes typed ASCII."""
    items = list(items)
    if all(isinstance(x, str) and _encodable(x) for x in items):
        return np.array(items, dtype=object), h5py.string_dtype("utf-8")
    return (np.array([fs_bytes(x) for x in items], dtype=object),
            h5py.string_dtype("ascii"))


def runs_of(mask: np.ndarray) -> List[Tuple[int, int]]:
    """[(start, length)] of the runs of True in a 1-D mask."""
    inner = np.asarray(mask, dtype=bool)
    m: np.ndarray = np.concatenate((np.zeros(1, bool), inner, np.zeros(1, bool)))
    d = np.diff(m.astype(np.int8))
    starts = np.nonzero(d == 1)[0]
    ends = np.nonzero(d == -1)[0]
    return [(int(a), int(b - a)) for a, b in zip(starts, ends)]


def rects(a: int, n: int, width: int) -> List[Tuple[int, int, int, int]]:
    """The flat range a .. a+n-1 of a [rows, width] array as rectangles
    (row, rows, col, cols), at most three, in row order."""
    out = []
    end = a + n
    r, c = divmod(a, width)
    if c:
        k = min(width - c, n)
        out.append((r, 1, c, k))
        a += k
        r += 1
    full = (end - a) // width
    if full > 0:
        out.append((r, full, 0, width))
        a += full * width
        r += full
    if a < end:
        out.append((r, 1, 0, end - a))
    return out
