"""Small helpers over h5py: attribute text, row selections, guarded reads."""

import numpy as np

from .errors import DamagedFile


def attr_text(obj, key, default=None):
    """Attribute KEY of OBJ as str (bytes decoded), or DEFAULT when absent."""
    if key not in obj.attrs:
        return default
    value = obj.attrs[key]
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    if isinstance(value, np.ndarray) and value.shape == ():
        value = value[()]
        if isinstance(value, bytes):
            return value.decode("utf-8", "replace")
    return str(value)


def attr_int(obj, key, default=None):
    if key not in obj.attrs:
        return default
    try:
        return int(np.asarray(obj.attrs[key]).reshape(-1)[0])
    except (TypeError, ValueError, IndexError):
        return default


def attr_texts(obj, key):
    """Attribute KEY as a list of str, or None when absent."""
    if key not in obj.attrs:
        return None
    values = np.asarray(obj.attrs[key]).reshape(-1)
    return [v.decode("utf-8", "replace") if isinstance(v, bytes) else str(v) for v in values]


class Rows:
    """A selection of rows of /events: a range (start, stop) or sorted unique indices."""

    __slots__ = ("start", "stop", "index")

    def __init__(self, start=0, stop=0, index=None):
        if index is not None:
            index = np.asarray(index, dtype=np.int64)
            if index.size and index[-1] - index[0] + 1 == index.size:
                start, stop, index = int(index[0]), int(index[-1]) + 1, None
        self.start, self.stop, self.index = int(start), int(stop), index
        if self.stop < self.start:
            self.stop = self.start

    def __len__(self):
        return self.stop - self.start if self.index is None else int(self.index.size)

    def positions(self):
        """The row indices as an array."""
        if self.index is None:
            return np.arange(self.start, self.stop, dtype=np.int64)
        return self.index

    def runs(self):
        """Contiguous (start, stop) pieces, in order."""
        if self.index is None:
            return [(self.start, self.stop)] if self.stop > self.start else []
        idx = self.index
        if idx.size == 0:
            return []
        cut = np.nonzero(np.diff(idx) != 1)[0] + 1
        starts = np.concatenate(([0], cut))
        stops = np.concatenate((cut, [idx.size]))
        return [(int(idx[a]), int(idx[b - 1]) + 1) for a, b in zip(starts, stops)]


def read(ds, rows, where=None):
    """Rows ROWS of dataset DS (axis 0), read through h5py slicing only."""
    try:
        if rows.index is None:
            return ds[rows.start:rows.stop]
        if rows.index.size == 0:
            return ds[0:0]
        pieces = [ds[a:b] for a, b in rows.runs()]
        return np.concatenate(pieces, axis=0)
    except OSError as e:
        raise DamagedFile("%s: cannot read %s (is the file truncated or damaged?): %s"
                          % (where or ds.file.filename, ds.name, e)) from None


def read_all(ds, where=None):
    try:
        return ds[()]
    except OSError as e:
        raise DamagedFile("%s: cannot read %s (is the file truncated or damaged?): %s"
                          % (where or ds.file.filename, ds.name, e)) from None


def read_range(ds, a, b, where=None):
    try:
        return ds[a:b]
    except OSError as e:
        raise DamagedFile("%s: cannot read %s (is the file truncated or damaged?): %s"
                          % (where or ds.file.filename, ds.name, e)) from None


def chunk_rows(ds, target=1 << 22):
    """A block of rows of about TARGET bytes, a multiple of the dataset's chunk rows."""
    per_row = max(1, int(np.prod(ds.shape[1:], dtype=np.int64)) * ds.dtype.itemsize)
    step = max(1, target // per_row)
    if ds.chunks:
        c = ds.chunks[0]
        step = max(c, (step // c) * c)
    return int(step)
