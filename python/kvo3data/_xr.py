"""xarray Datasets of a file's channels, over Dask arrays that read only the chunks a
computation needs (or NumPy arrays read at once with chunks=None)."""

from __future__ import annotations

import threading
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Sequence, Tuple, Union

import h5py
import numpy as np

from . import _h5
from . import layout as run_layout
from ._h5 import Rows, limits
from ._owner import FileChannel, RunFile
from .errors import DamagedFile, Kvo3Error

if TYPE_CHECKING:
    import xarray


Chunks = Union[int, str, None]

_files: Dict[str, h5py.File] = {}
_files_lock = threading.Lock()
_views: Dict[Tuple[str, str], "_h5.ViewDataset"] = {}


def _h5file(path: str) -> h5py.File:
    """PATH opened once per process (for the Dask tasks of this and worker processes)."""
    with _files_lock:
        f = _files.get(path)
        if f is None or not f.id.valid:
            f = h5py.File(path, "r")
            _files[path] = f
        return f


class LazySource:
    """Dataset NAME of the file at PATH as an array-like for Dask: opened by path on first
    use in each process, so it pickles to the workers of a cluster.

    Parameters:
        path: the file's absolute path.
        name: the dataset's path in the file.
        shape: the shape of the array it gives (after TRANSFORM).
        dtype: its dtype.
        transform: None, "bool" (a 0/1 mask as bool) or ("reshape", (h, w)) (flat pixels
            as frames).
        view: a virtual dataset of a beamtime view, read in blocks of runs so that at most
            ``limits.view_files`` runs' files are open at once (``ViewDataset``).
    """

    def __init__(self, path: str, name: str, shape: Tuple[int, ...], dtype: np.dtype,
                 transform: Any = None, view: bool = False) -> None:
        self.path, self.name, self.transform = path, name, transform
        self.view = view
        self.shape = tuple(int(s) for s in shape)
        self.dtype = np.dtype(dtype)
        self.ndim = len(self.shape)

    def __repr__(self) -> str:
        return "LazySource(%r, %r, %s)" % (self.path, self.name, self.shape)

    def __getitem__(self, key: Any) -> np.ndarray:
        if not isinstance(key, tuple):
            key = (key,)
        rows, rest = key[0], key[1:]
        try:
            if self.view:
                data = self._view_rows(rows)
            else:
                ds = _h5file(self.path)[self.name]
                if isinstance(rows, slice):
                    a, b, _ = rows.indices(self.shape[0])
                    data = ds[a:b] if b > a else ds[0:0]
                else:
                    data = ds[rows]
        except OSError as e:
            raise DamagedFile("%s: %s: cannot be read (%s); the file is truncated or damaged"
                              % (self.path, self.name, e)) from None
        if isinstance(self.transform, tuple) and self.transform[0] == "reshape":
            data = data.reshape((data.shape[0],) + tuple(self.transform[1]))
        elif self.transform == "bool":
            data = data.astype(bool)
        return data[(slice(None),) + tuple(rest)] if rest else data


    def _view_rows(self, rows: Any) -> np.ndarray:
        """ROWS (a slice or row positions) of a view's dataset, one block of runs at a time."""
        with _files_lock:
            vd = _views.get((self.path, self.name))
        if vd is None or not vd.valid():
            vd = _h5.ViewDataset(_h5file(self.path)[self.name])
            with _files_lock:
                _views[(self.path, self.name)] = vd
        if isinstance(rows, slice):
            a, b, step = rows.indices(self.shape[0])
            if step == 1:
                return vd.read_pieces([(a, max(a, b))])
            rows = np.arange(a, b, step, dtype=np.int64)
        idx = np.asarray(rows, dtype=np.int64)
        u, inv = np.unique(idx.reshape(-1), return_inverse=True)
        data = vd.read_pieces(Rows(index=u).runs())
        return data[inv].reshape(idx.shape + data.shape[1:])


def _xarray() -> Any:
    try:
        import xarray
    except ImportError:
        raise Kvo3Error("to_xarray() needs xarray (Debian: apt-get install python3-xarray)") \
            from None
    return xarray


def _dask_array() -> Any:
    try:
        import dask.array
    except ImportError:
        raise Kvo3Error("to_xarray() with chunks needs Dask (Debian: apt-get install "
                        "python3-dask), or pass chunks=None") from None
    return dask.array


def _chunk_rows(ds: Any, chunks: Chunks, shape: Tuple[int, ...], itemsize: int) -> int:
    per_row = max(1, int(np.prod(shape[1:], dtype=np.float64)) * itemsize)
    if isinstance(chunks, (int, np.integer)) and not isinstance(chunks, bool):
        if chunks < 1:
            raise Kvo3Error("chunks=%d: give a number of rows of at least 1" % chunks)
        return int(chunks)
    if chunks != "auto":
        raise Kvo3Error("chunks=%r: give a number of rows, \"auto\" or None" % (chunks,))
    step = max(1, (2 << 20) // per_row)
    c = ds.chunks[0] if ds.chunks else 1
    return int(max(c, (step // c) * c))


def _variable(f: RunFile, c: FileChannel, key: str, transform: Any, tail: Tuple[int, ...],
              rows: Rows, chunks: Chunks) -> Any:
    """The data of dataset KEY of channel C over ROWS: a Dask array, or NumPy (chunks None)."""
    ds = c._ds(key, ndim=(1, 2, 3), kinds="fiub")
    dtype = np.dtype(bool) if transform == "bool" else ds.dtype
    shape = (f.n,) + tuple(tail)
    if chunks is None:
        data = _h5.read(ds, rows, f.filename)
        if isinstance(transform, tuple):
            data = data.reshape((data.shape[0],) + tuple(transform[1]))
        return data.astype(bool) if transform == "bool" else data
    if f._path is None:
        raise Kvo3Error("%s: a file object cannot be read lazily; open the file by name or "
                        "pass chunks=None" % f.filename)
    da = _dask_array()
    step = _chunk_rows(ds, chunks, shape, dtype.itemsize)
    src = LazySource(f._path, ds.name, shape, dtype, transform,
                     isinstance(ds, _h5.ViewDataset))
    arr = da.from_array(src, chunks=(step,) + tuple(shape[1:]), asarray=False, lock=True,
                        name="kvo3-%s-%s-%d" % (f._path, ds.name, step))
    if rows.index is None:
        return arr[rows.start:rows.stop]
    return arr[rows.index]


def _coords(f: RunFile, rows: Rows) -> Tuple[str, Dict[str, Any]]:
    """The event dimension's name and its coordinates (held in memory: 16 bytes a row)."""
    need = float(len(rows)) * 24
    if need > limits.read_bytes:
        raise Kvo3Error("%s: the coordinates of %d rows take %s, more than the read limit of "
                        "%s; select fewer events (events=, rows=, run=, time=)"
                        % (f.filename, len(rows), _h5.size_text(need),
                           _h5.size_text(limits.read_bytes)))
    dim = "row" if f.is_beamtime else "event"
    coords: Dict[str, Any] = {"event": (dim, f.numbers(rows))}
    if f._ev(run_layout.TIME_SEC) is not None and len(rows):
        ev = f._events(rows)
        coords["time"] = (dim, ev["time"].dt.tz_localize(None).to_numpy())
    if f.is_beamtime:
        names = f.runs[run_layout.RUN_NAME].to_numpy(dtype=object)
        run = f.run_of_rows(rows)
        coords["run"] = (dim, names[run] if run is not None and len(names) else
                         np.zeros(0, dtype=object))
    return dim, coords


def _add_channel(ds: Any, f: RunFile, c: FileChannel, prefix: str, dim: str, rows: Rows,
                 chunks: Chunks) -> bool:
    xr = _xarray()
    specs = c._xr_specs()
    if specs is None:
        return False
    for var, (tail_dims, key, transform, coords, attrs) in specs.items():
        ds_ = c._ds(key, ndim=(1, 2, 3), kinds="fiub")
        tail: Tuple[int, ...] = tuple(int(s) for s in ds_.shape[1:])
        if isinstance(transform, tuple):
            tail = tuple(transform[1])
        dims = (dim,) + tuple(prefix + d for d in tail_dims)
        data = _variable(f, c, key, transform, tail, rows, chunks)
        a = dict(attrs)
        a.update({"channel": c.name, "kind": c.kind, "dataset": ds_.name})
        ds[prefix + var] = xr.Variable(dims, data, attrs=a)
        for ck, cv in coords.items():
            ds.coords[prefix + ck] = (prefix + ck, cv)
    return True


def _finish(ds: Any, f: RunFile, dim: str) -> Any:
    if f.is_beamtime and "run" in ds.coords:
        ds = ds.set_index(row=["run", "event"])
    if "time" in ds.coords and ds.sizes[dim] and bool(
            (np.diff(ds["time"].values) >= np.timedelta64(0)).all()):
        ds = ds.set_xindex("time")  # times in order: .sel(time=slice(...)) works
    ds.attrs["file"] = f.filename
    return ds


def file_dataset(f: RunFile, channels: Optional[Sequence[str]], chunks: Chunks,
                 rows: Rows) -> "xarray.Dataset":
    """The Dataset of File.to_xarray."""
    xr = _xarray()
    chans: List[FileChannel] = list(f) if channels is None else [f[c] for c in channels]
    dim, coords = _coords(f, rows)
    ds = xr.Dataset(coords=coords)
    left = []
    for c in chans:
        if not _add_channel(ds, f, c, c.name + "/", dim, rows, chunks):
            left.append(c.name)
    ds = _finish(ds, f, dim)
    ds.attrs["left_out"] = ", ".join(left)
    return ds


def channel_dataset(c: FileChannel, chunks: Chunks, rows: Rows) -> "xarray.Dataset":
    """The Dataset of Channel.to_xarray."""
    xr = _xarray()
    f = c.file
    dim, coords = _coords(f, rows)
    ds = xr.Dataset(coords=coords)
    if not _add_channel(ds, f, c, "", dim, rows, chunks):
        raise Kvo3Error("%s: channel '%s' has a varying shape (%s); read it with values() "
                        "or frames(), which give per-event arrays"
                        % (f.filename, c.name, c.layout))
    ds = _finish(ds, f, dim)
    ds.attrs.update({"name": c.name, "kind": c.kind, "layout": c.layout,
                     "notes": "; ".join(c.notes())})
    return ds
