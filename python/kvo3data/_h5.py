"""Small helpers over h5py: attribute text, row selections, checked and bounded reads,
and the guard that turns any failure of a file into a Kvo3Error naming it."""

from __future__ import annotations

import functools
import os
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple, TypeVar, cast

import h5py
import numpy as np
from h5py import h5d, h5s

from .errors import (DamagedFile, FileClosed, ForeignData, Kvo3Error, TooLarge)


class Limits:
    """Bounds on what the package reads at once (bytes); change them on ``kvo3data.limits``.

    read_bytes:  the most one call reads into memory (a selection larger than this is
                 refused: select fewer events).
    chunk_bytes: the largest chunk the package decompresses; a dataset of larger chunks
                 is reported, not read (the converter writes chunks of about 1 MiB).
    block_bytes: the size of the blocks the summaries, the validation and mean() read.
    cache_bytes: the event numbers are kept in memory up to this size, else read in
                 blocks for every selection.
    view_files:  a read of a beamtime view opens at most this many runs' files at once
                 (the HDF5 library holds about 0.5 MB for each open file).
    """

    def __init__(self) -> None:
        self.read_bytes = 1 << 30
        self.chunk_bytes = 64 << 20
        self.block_bytes = 4 << 20
        self.cache_bytes = 128 << 20
        self.view_files = 128

    def __repr__(self) -> str:
        return ("Limits(read_bytes=%d, chunk_bytes=%d, block_bytes=%d, cache_bytes=%d, "
                "view_files=%d)" % (self.read_bytes, self.chunk_bytes, self.block_bytes,
                                    self.cache_bytes, self.view_files))


limits = Limits()


def size_text(n: float) -> str:
    """N bytes as a short text (KiB, MiB, GiB, TiB)."""
    for unit in ("bytes", "KiB", "MiB", "GiB", "TiB", "PiB"):
        if n < 1024 or unit == "PiB":
            return ("%d %s" % (n, unit)) if unit == "bytes" else ("%.1f %s" % (n, unit))
        n /= 1024.0
    return "%d" % n


def _text(v: Any) -> str:
    if isinstance(v, bytes):
        return v.decode("utf-8", "surrogateescape")
    return str(v)


# Global heap collections hold the file's variable-length strings. The HDF5
# library can loop for ever on one whose object sizes do not add up (a damaged
# file), so the collections in the file's first bytes, where the strings of
# the converter's and the join's attributes lie, are checked before any is read.
HEAP_SCAN_BYTES = 4 << 20


def damaged_global_heap(path: str) -> Optional[int]:
    """The byte offset of a global heap collection whose objects do not chain up to
    its end, among those in the first HEAP_SCAN_BYTES of PATH; None when all do."""
    with open(path, "rb") as f:
        data = f.read(HEAP_SCAN_BYTES)
    at = data.find(b"GCOL")
    while at >= 0:
        # signature, version 1, three reserved zero bytes, the collection's size
        if data[at + 4:at + 8] == b"\x01\x00\x00\x00" and at + 16 <= len(data):
            size = int.from_bytes(data[at + 8:at + 16], "little")
            end = at + size
            if size >= 4096 and end <= len(data):
                p = at + 16
                while p + 16 <= end:
                    index = int.from_bytes(data[p:p + 2], "little")
                    length = int.from_bytes(data[p + 8:p + 16], "little")
                    if index == 0:  # free space: to the collection's end
                        p = p + length if length >= 16 else -1
                        break
                    p += 16 + (length + 7) // 8 * 8
                if p != end and not (0 <= end - p < 16):
                    return at
        at = data.find(b"GCOL", at + 4)
    return None


def attr_text(obj: Any, key: str, default: Optional[str] = None) -> Optional[str]:
    """Attribute KEY of OBJ as str (bytes that are no UTF-8 as surrogate escapes), or
    DEFAULT when absent."""
    if key not in obj.attrs:
        return default
    value = obj.attrs[key]
    if isinstance(value, np.ndarray):
        if value.shape != ():
            return default if value.size == 0 else _text(value.reshape(-1)[0])
        value = value[()]
    return _text(value)


def attr_int(obj: Any, key: str, default: Optional[int] = None) -> Optional[int]:
    """Attribute KEY of OBJ as an int, or DEFAULT when absent or not a number."""
    if key not in obj.attrs:
        return default
    try:
        return int(np.asarray(obj.attrs[key]).reshape(-1)[0])
    except (TypeError, ValueError, IndexError, OverflowError):
        return default


def attr_texts(obj: Any, key: str) -> Optional[list]:
    """Attribute KEY as a list of str, or None when absent."""
    if key not in obj.attrs:
        return None
    values = np.asarray(obj.attrs[key]).reshape(-1)
    return [_text(v) for v in values]


class Rows:
    """A selection of rows of /events: a range (start, stop), or row positions in the
    order asked for (repeats kept)."""

    __slots__ = ("start", "stop", "index")

    def __init__(self, start: int = 0, stop: int = 0,
                 index: Optional[np.ndarray] = None) -> None:
        if index is not None:
            index = np.asarray(index, dtype=np.int64).reshape(-1)
            if index.size and int(index[-1]) - int(index[0]) + 1 == index.size \
                    and (index.size == 1 or bool(np.all(np.diff(index) == 1))):
                start, stop, index = int(index[0]), int(index[-1]) + 1, None
        self.start, self.stop, self.index = int(start), int(stop), index
        if self.stop < self.start:
            self.stop = self.start

    def __len__(self) -> int:
        return self.stop - self.start if self.index is None else int(self.index.size)

    def __repr__(self) -> str:
        if self.index is None:
            return "Rows(%d:%d)" % (self.start, self.stop)
        return "Rows(%d positions)" % self.index.size

    def positions(self) -> np.ndarray:
        """The row positions as an array, in the order asked for."""
        if self.index is None:
            return np.arange(self.start, self.stop, dtype=np.int64)
        return self.index

    def ordered(self) -> tuple:
        """(sorted unique Rows, inverse): rows in file order without repeats, and where each
        asked-for row is in them (None when the selection is in file order already)."""
        if self.index is None:
            return self, None
        idx = self.index
        if idx.size < 2 or bool(np.all(np.diff(idx) > 0)):
            return self, None
        u, inv = np.unique(idx, return_inverse=True)
        return Rows(index=u), inv

    def runs(self) -> list:
        """Contiguous (start, stop) pieces of the sorted unique rows."""
        if self.index is None:
            return [(self.start, self.stop)] if self.stop > self.start else []
        idx = np.unique(self.index)
        if idx.size == 0:
            return []
        cut = np.nonzero(np.diff(idx) != 1)[0] + 1
        starts = np.concatenate((np.zeros(1, np.int64), cut))
        stops = np.concatenate((cut, np.array([idx.size], np.int64)))
        return [(int(idx[a]), int(idx[b - 1]) + 1) for a, b in zip(starts, stops)]


def row_bytes(ds: Any) -> int:
    """Bytes of one row (axis 0) of DS."""
    return int(np.prod(ds.shape[1:], dtype=np.float64) * ds.dtype.itemsize) or 1


def check_read(ds: Any, nrows: int, where: str) -> None:
    """Refuse a read of NROWS rows of DS beyond limits.read_bytes."""
    total = float(nrows) * row_bytes(ds)
    if total > limits.read_bytes:
        raise TooLarge("%s: %s: reading %d rows of %s each (%s) is more than the read limit "
                       "of %s; select fewer events (or raise kvo3data.limits.read_bytes)"
                       % (where, ds.name, nrows, size_text(row_bytes(ds)), size_text(total),
                          size_text(limits.read_bytes)))


def _damaged(where: str, ds: Any, e: Exception) -> DamagedFile:
    return DamagedFile("%s: %s: cannot be read (%s); the file is truncated or damaged "
                       "(kvo3-validate lists its problems)" % (where, ds.name, e))


def read(ds: Any, rows: Rows, where: str) -> np.ndarray:
    """Rows ROWS of dataset DS (axis 0) in ROWS' order, read through h5py slicing only."""
    u, inv = rows.ordered()
    check_read(ds, len(u), where)
    try:
        if isinstance(ds, ViewDataset):
            pieces = [(u.start, u.stop)] if u.index is None else u.runs()
            out = ds.read_pieces(pieces)
        elif u.index is None:
            out = ds[u.start:u.stop]
        elif u.index.size == 0:
            out = ds[0:0]
        else:
            pieces = [ds[a:b] for a, b in u.runs()]
            out = np.concatenate(pieces, axis=0)
    except OSError as e:
        raise _damaged(where, ds, e) from None
    if len(out) != len(u):
        raise DamagedFile("%s: %s has %d rows, the file has more events" % (where, ds.name,
                                                                           len(out)))
    return out if inv is None else out[inv]


def read_range(ds: Any, a: int, b: int, where: str) -> np.ndarray:
    """DS[a:b] (axis 0), checked against the read limit."""
    check_read(ds, max(0, b - a), where)
    try:
        return ds[a:b]
    except OSError as e:
        raise _damaged(where, ds, e) from None


def read_all(ds: Any, where: str) -> np.ndarray:
    """All of DS, checked against the read limit."""
    if ds.ndim == 0:
        raise DamagedFile("%s: %s is a scalar, expected an array" % (where, ds.name))
    return read_range(ds, 0, ds.shape[0], where)


def block_rows(ds: Any, target: Optional[int] = None) -> int:
    """A block of rows of about TARGET bytes (limits.block_bytes), a multiple of the
    dataset's chunk rows."""
    target = limits.block_bytes if target is None else target
    step = max(1, target // row_bytes(ds))
    if ds.chunks:
        c = ds.chunks[0]
        step = max(c, (step // c) * c)
    return int(step)


chunk_rows = block_rows


def blocks(n: int, step: int) -> Iterator[tuple]:
    """(a, b) pieces of 0..N of STEP rows."""
    for a in range(0, n, step):
        yield a, min(n, a + step)


class ViewDataset:
    """A virtual dataset of a beamtime view, read one block of at most
    ``limits.view_files`` runs' files at a time, with nothing held open between reads.

    While a virtual dataset is open the HDF5 library holds every source file it has read
    open (about 0.5 MB each) and the dataset's decoded mappings (about 25 kB each). So a
    read is cut into blocks of runs, the dataset is opened for each block and closed
    before the next (the library then closes that block's files), and no handle is kept
    between reads. The values are those of a read of the whole dataset: only the
    selection is split.

    Parameters:
        ds: the open h5py dataset (checked by the caller, not kept open).
    """

    is_virtual = True

    def __init__(self, ds: Any) -> None:
        self._file = ds.file
        self.name = ds.name  # str, or bytes for a name that is no UTF-8 (as h5py gives it)
        self._key = self.name if isinstance(self.name, bytes) else self.name.encode("utf-8")
        self.shape = tuple(int(x) for x in ds.shape)
        self.ndim = len(self.shape)
        self.dtype = ds.dtype
        self.chunks = ds.chunks
        dcpl = ds.id.get_create_plist()
        n = dcpl.get_virtual_count()
        names: List[str] = []
        lo = np.zeros(n, np.int64)
        for i in range(n):
            names.append(dcpl.get_virtual_filename(i).replace("%%", "%"))  # stored escaped
            sp = dcpl.get_virtual_vspace(i)
            if sp.get_select_npoints():
                lo[i] = sp.get_select_bounds()[0][0]
        del dcpl
        self.files = list(dict.fromkeys(names))  # each source file once, in mapping order
        self.cuts = view_cuts(names, lo, limits.view_files)

    def __repr__(self) -> str:
        return "<ViewDataset %s %s %s, %d blocks>" % (self.name, self.shape, self.dtype,
                                                       self.cuts.size + 1)

    def _open(self) -> Any:
        return self._file[self.name]

    def valid(self) -> bool:
        """True while the view's file is open."""
        return bool(self._file.id.valid)

    @property
    def attrs(self) -> Any:
        """The dataset's attributes (it is open while the returned object lives)."""
        return self._open().attrs

    def virtual_sources(self) -> list:
        """The mappings, as h5py's Dataset.virtual_sources gives them."""
        return list(self._open().virtual_sources())

    def __len__(self) -> int:
        return self.shape[0] if self.shape else 0

    def __getitem__(self, key: Any) -> np.ndarray:
        if isinstance(key, tuple) and len(key) == 0:
            key = slice(None)
        if not isinstance(key, slice) or key.step not in (None, 1):
            raise TypeError("%s: a view dataset is read by a slice of rows" % self.name)
        a, b, _ = key.indices(self.shape[0])
        return self.read_pieces([(a, max(a, b))])

    def read_pieces(self, pieces: Sequence[tuple]) -> np.ndarray:
        """The rows of PIECES ((start, stop) along axis 0, in order), one block at a time."""
        return read_pieces(self._open_block, self.cuts, pieces)

    def _open_block(self, k: int) -> "_Whole":
        """The dataset opened for reading block K (rows cuts[k-1] to cuts[k])."""
        if self.dtype.kind in "fiub":
            return _Whole(h5d.open(self._file.id, self._key), self.dtype)
        return _Whole(self._open().id, None)


class _Whole:
    """The view's dataset itself, read by rows (numbers by the library's call: h5py's
    Dataset object would copy every mapping at each opening)."""

    def __init__(self, dsid: Any, dtype: Optional[np.dtype]) -> None:
        self.id, self.dtype = dsid, dtype

    def read(self, a: int, b: int) -> np.ndarray:
        if self.dtype is None:
            return h5py.Dataset(self.id)[a:b]
        return _read_low(self.id, self.dtype, a, b)

    def close(self) -> None:
        self.id.close()


def _read_low(dsid: Any, dtype: np.dtype, a: int, b: int) -> np.ndarray:
    """Rows a:b of a dataset of numbers, read by the library's call."""
    fspace = dsid.get_space()
    dims = fspace.shape
    b = max(a, min(b, dims[0]))
    out = np.empty((b - a,) + tuple(dims[1:]), dtype=dtype)
    if b > a:
        fspace.select_hyperslab((a,) + (0,) * (len(dims) - 1), out.shape)
        dsid.read(h5s.create_simple(out.shape), fspace, out)
    return out


def view_cuts(sources: Sequence[str], lo: np.ndarray, files: int) -> np.ndarray:
    """The rows at which a read of a virtual dataset is cut so that no piece reads from
    more than FILES source files: the first row of every FILES-th source file, the
    files taken in the order of their first mapped row."""
    first: Dict[str, int] = {}
    for name, a in zip(sources, lo.tolist()):
        if name not in first or a < first[name]:
            first[name] = a
    starts = np.array(sorted(first.values()), dtype=np.int64)
    return np.unique(starts[max(1, files)::max(1, files)])


def read_pieces(open_block: Callable[[int], Any], cuts: np.ndarray,
                pieces: Sequence[tuple]) -> np.ndarray:
    """The rows of PIECES ((start, stop) along axis 0, in order) of a dataset whose block
    K (rows cuts[k-1] to cuts[k]) OPEN_BLOCK(K) opens: each block is closed before the
    next is opened, and the last at the end."""
    out = []
    blk: Any = None
    block = -1
    try:
        for a, b in pieces:
            while a < b:
                k = int(np.searchsorted(cuts, a, side="right"))
                end = min(b, int(cuts[k])) if k < cuts.size else b
                if k != block:
                    if blk is not None:
                        blk.close()
                        blk = None
                    blk, block = open_block(k), k
                out.append(blk.read(a, end))
                a = end
        if not out:
            blk = open_block(0)
            out.append(blk.read(0, 0))
    finally:
        if blk is not None:
            blk.close()
    return out[0] if len(out) == 1 else np.concatenate(out, axis=0)


def _mappings(ds: Any) -> List[str]:
    """The source file names of a virtual dataset's mappings."""
    dcpl = ds.id.get_create_plist()
    return [dcpl.get_virtual_filename(i).replace("%%", "%")  # names are stored escaped
            for i in range(dcpl.get_virtual_count())]


def _source_ok(f: Any, names: Sequence[str]) -> Optional[str]:
    """None when a virtual dataset's sources NAMES are runs of the beamtime F, else the
    reason."""
    if not getattr(f, "is_beamtime", False):
        return "a virtual dataset (a view of other data) in a run file"
    allowed = f.run_files()
    for fn in names:
        if fn == "." or os.path.normpath(fn) not in allowed:
            return ("a virtual dataset reading %s, which is not one of the beamtime's runs"
                    % ("the file itself" if fn == "." else fn))
    return None


def link_problem(group: Any, key: str) -> Optional[str]:
    """Why member KEY of GROUP is not followed (a soft or external link), or None."""
    link = group.get(key, getlink=True)
    if link is None:
        return None
    if isinstance(link, h5py.SoftLink):
        return "a soft link to %s (links are not followed)" % link.path
    if isinstance(link, h5py.ExternalLink):
        return "an external link to %s in %s (data of other files are not read)" % (
            link.path, link.filename)
    return None


def member(f: Any, group: Any, key: str) -> Any:
    """Member KEY of GROUP (None when absent) through a hard link only."""
    link = group.get(key, getlink=True)
    if link is None:
        return None
    why = link_problem(group, key)
    if why:
        raise ForeignData("%s: %s/%s is %s" % (f.filename, group.name.rstrip("/"), key, why))
    return group[key]


def dataset(f: Any, group: Any, key: str, ndim: Optional[Sequence[int]] = None,
            kinds: str = "fiub", rows: Optional[int] = None) -> Any:
    """Dataset KEY of GROUP, checked against the layout before anything is read: a hard
    link, a dataset of NDIM dimensions and a dtype of KINDS, ROWS rows (when given), virtual
    only in a beamtime over its runs, chunks within limits.chunk_bytes."""
    where = "%s/%s" % (group.name.rstrip("/"), key)
    ds = member(f, group, key)
    if ds is None:
        raise DamagedFile("%s: dataset %s is missing; the file is damaged or not written by "
                          "kvo3_h5convert" % (f.filename, where))
    if not isinstance(ds, h5py.Dataset):
        raise DamagedFile("%s: %s is a group, not a dataset" % (f.filename, where))
    view: Optional[ViewDataset] = None
    if ds.is_virtual:
        view = ViewDataset(ds)
        why = _source_ok(f, view.files)
        if why:
            raise ForeignData("%s: %s is %s; it is not read" % (f.filename, where, why))
    if ndim is not None and ds.ndim not in ndim:
        raise DamagedFile("%s: %s has %d dimensions %s, expected %s" % (
            f.filename, where, ds.ndim, tuple(ds.shape), " or ".join(str(d) for d in ndim)))
    dt = ds.dtype
    if dt.kind not in kinds:
        what = {"V": "a compound or opaque type", "S": "strings", "O": "strings",
                "U": "strings"}.get(dt.kind, "type %s" % dt)
        raise DamagedFile("%s: %s holds %s, expected %s" % (
            f.filename, where, what, {"fiub": "numbers", "iub": "integers", "iu": "integers",
                                      "SO": "strings", "f": "floating-point numbers"}
            .get(kinds, kinds)))
    if rows is not None and ds.shape[0] != rows:
        raise DamagedFile("%s: %s has %d rows, /events/number has %d; the file is damaged "
                          "(kvo3-validate lists its problems)" % (f.filename, where,
                                                                  ds.shape[0], rows))
    if ds.chunks is not None:
        cb = float(np.prod(ds.chunks, dtype=np.float64)) * dt.itemsize
        if cb > limits.chunk_bytes:
            raise TooLarge("%s: %s is stored in chunks of %s, more than the %s the package "
                           "decompresses (kvo3data.limits.chunk_bytes); it is not read"
                           % (f.filename, where, size_text(cb), size_text(limits.chunk_bytes)))
    if view is not None:
        ds.id.close()  # the library lets go of the decoded mappings
        return view
    return ds


FN = TypeVar("FN", bound=Callable[..., Any])


def guard(fn: FN) -> FN:
    """Turn any failure while serving METHOD into a Kvo3Error naming the file and place."""

    @functools.wraps(fn)
    def wrapper(self: Any, *args: Any, **kwargs: Any) -> Any:
        if self._closed():
            raise FileClosed("%s: the file is closed; open it again with kvo3data.open()"
                             % self._filename())
        try:
            return fn(self, *args, **kwargs)
        except Kvo3Error:
            raise
        except MemoryError:
            raise TooLarge("%s: %s: out of memory; select fewer events"
                           % (self._filename(), self._where())) from None
        except (OSError, KeyError, ValueError, TypeError, RuntimeError, IndexError,
                AttributeError, OverflowError, ZeroDivisionError, RecursionError,
                UnicodeError, AssertionError) as e:
            if self._closed():
                raise FileClosed("%s: the file is closed; open it again with kvo3data.open()"
                                 % self._filename()) from None
            raise DamagedFile("%s: %s: cannot be read (%s: %s); the file is damaged or not "
                              "laid out as kvo3_h5convert writes (kvo3-validate lists its "
                              "problems)" % (self._filename(), self._where(),
                                             type(e).__name__, e)) from None
    return cast(FN, wrapper)


_GUARDED_SPECIAL = ("__getitem__", "__iter__", "__len__", "__contains__", "_repr_html_")

C = TypeVar("C", bound=type)


def guard_class(cls: C) -> C:
    """Guard every public method and property of CLS (the ones it defines itself)."""
    for name, value in list(vars(cls).items()):
        if name.startswith("_") and name not in _GUARDED_SPECIAL:
            continue
        if name in ("close",):
            continue
        if isinstance(value, property) and value.fget is not None:
            setattr(cls, name, property(guard(value.fget), value.fset, value.fdel,
                                        value.__doc__))
        elif callable(value) and not isinstance(value, (type, staticmethod, classmethod)):
            setattr(cls, name, guard(value))
    return cls
