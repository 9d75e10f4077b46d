"""Reductions over a whole beamtime (or run) on Dask: per run the sum, the mean and the
counts of a channel's data, computed by a local cluster of processes, a scheduler
given by its address, or Dask's threads."""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple, Union

import numpy as np

from . import layout as run_layout
from ._h5 import Rows
from ._xr import Chunks, _variable, _xarray
from .errors import Kvo3Error
from .file import File

if TYPE_CHECKING:
    import xarray


def _main_variable(c: Any) -> Tuple[str, Any, Tuple[int, ...], Tuple[str, ...]]:
    """(dataset key, transform, trailing shape, trailing dims) of channel C's data."""
    specs = c._xr_specs()
    if specs is None:
        raise Kvo3Error("%s: channel '%s' has a varying shape (%s); per_run() reduces channels "
                        "of constant shape" % (c.file.filename, c.name, c.layout))
    for var in ("value", "list", "values", "frames", "pixels"):
        if var in specs:
            dims, key, transform, _, _ = specs[var]
            ds = c._ds(key, ndim=(1, 2, 3))
            tail = tuple(transform[1]) if isinstance(transform, tuple) \
                else tuple(int(s) for s in ds.shape[1:])
            return key, transform, tail, tuple(dims)
    raise Kvo3Error("%s: channel '%s' (%s) has no values to reduce"
                    % (c.file.filename, c.name, c.kind))


def per_run(source: Union[str, "os.PathLike[str]", File], channel: str,
            scheduler: Optional[str] = None, n_workers: int = 2,
            chunks: Chunks = "auto") -> "xarray.Dataset":
    """Per run of a beamtime (or the one run of a run file): the sum over the run's valid
    events of CHANNEL's data (values, lists, spectra or frames), its mean, and the counts.

    Parameters:
        source: the file's name, or an open ``File`` (opened by name).
        channel: the channel's full name.
        scheduler: None: a local cluster of N_WORKERS processes on this machine (started
            and stopped here); an address ("tcp://host:8786") of a running dask.distributed
            scheduler, whose workers can open the file under the same path; "threads":
            Dask's threads in this process, no cluster.
        n_workers: the processes of the local cluster.
        chunks: rows per Dask chunk ("auto" or a number).

    Returns an xarray Dataset over dimension ``run`` (the run names): ``sum`` and
    ``mean`` (float64, per element of the data; NaN fill values and events whose
    ``valid`` is 0 left out), ``finite`` (the values summed per element) and ``events``
    (the valid events of the run).
    """
    if isinstance(source, File):
        return _per_run(source, channel, scheduler, n_workers, chunks)
    with File(source) as f:
        return _per_run(f, channel, scheduler, n_workers, chunks)


def _per_run(f: File, channel: str, scheduler: Optional[str], n_workers: int,
             chunks: Chunks) -> Any:
    xr = _xarray()
    if chunks is None:
        raise Kvo3Error("per_run() reads through Dask: give chunks as \"auto\" or a number")
    c = f[channel]
    key, transform, tail, dims = _main_variable(c)
    import dask.array as da
    allrows = Rows(0, f.n)
    data = _variable(f, c, key, transform, tail, allrows, chunks)
    valid = _variable(f, c, run_layout.VALID, "bool", (), allrows, chunks)
    runs = f.runs
    names: List[str] = []
    tasks: List[Any] = []
    for k in range(len(runs)):
        start, count = int(runs[run_layout.ROW_START][k]), int(runs[run_layout.RUN_EVENTS][k])
        if not count:
            continue
        seg = data[start:start + count].astype(np.float64)
        ok = valid[start:start + count].reshape((count,) + (1,) * len(tail))
        x = da.where(ok, seg, np.nan)
        tasks.append((da.nansum(x, axis=0), da.isfinite(x).sum(axis=0),
                      valid[start:start + count].sum()))
        names.append(str(runs[run_layout.RUN_NAME][k]))
    results = _compute(f, tasks, scheduler, n_workers)
    sums = np.array([r[0] for r in results], dtype=np.float64).reshape((len(names),) + tail)
    finite = np.array([r[1] for r in results], dtype=np.int64).reshape((len(names),) + tail)
    events = np.array([r[2] for r in results], dtype=np.int64)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = np.where(finite > 0, sums / np.maximum(finite, 1), np.nan)
    vdims = ("run",) + tuple("%s/%s" % (c.name, d) for d in dims)
    out = xr.Dataset({"sum": (vdims, sums), "mean": (vdims, mean),
                      "finite": (vdims, finite), "events": (("run",), events)},
                     coords={"run": np.asarray(names, dtype=object)})
    out.attrs.update({"file": f.filename, "channel": c.name, "dataset": key})
    return out


def _compute(f: File, tasks: List[Any], scheduler: Optional[str], n_workers: int) -> Any:
    import dask
    if scheduler == "threads":
        return dask.compute(*tasks, scheduler="threads")
    try:
        from distributed import Client, LocalCluster
    except ImportError:
        raise Kvo3Error("per_run() on a cluster needs dask.distributed (Debian: apt-get "
                        "install python3-distributed), or scheduler=\"threads\"") from None
    cluster: Any = None
    try:
        if scheduler is None:
            cluster = LocalCluster(n_workers=max(1, int(n_workers)), threads_per_worker=1,
                                   processes=True, dashboard_address=None)
            client = Client(cluster)
        else:
            client = Client(scheduler, timeout="30s")
    except (OSError, TimeoutError, ValueError) as e:
        if cluster is not None:
            cluster.close()
        raise Kvo3Error("%s: cannot reach the Dask scheduler %s (%s); start it with `dask "
                        "scheduler`, or leave scheduler out for a local cluster"
                        % (f.filename, scheduler or "of a local cluster", e)) from None
    try:
        futures = client.compute(tasks)
        return client.gather(futures)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
