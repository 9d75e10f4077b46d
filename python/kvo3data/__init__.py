"""Reading the HDF5 files of kvo3_h5convert and the joined beamtime files.

    import kvo3data
    f = kvo3data.open("run42.h5")
    f.channels                      # name, kind, layout, dtype, shape
    f["BPM.X:2"].series()           # a pandas Series indexed by event number
    f["BPM.X:2"].valid()            # the valid mask, never applied on the quiet
    f["SPEC"].values(events=slice(1001, 1005))   # reads only those rows
    f.to_xarray()                   # a Dataset of Dask arrays, read lazily
"""
# The names below are imported when first used, so that `kvo3data.layout`
# (the file layout's names, which kvo3_batch reads) needs neither pandas nor
# the reader's other modules.
import importlib
from typing import TYPE_CHECKING, Any, List

from ._version import __version__

if TYPE_CHECKING:
    from ._h5 import Limits, Rows, limits
    from .channels import (BrokenChannel, Channel, ImageChannel, MarkerChannel, SpectrumChannel,
                           ValueChannel)
    from .errors import (DamagedFile, EventRangeError, FileClosed, ForeignData, Kvo3Error,
                         NotOurFile, SelectionTypeError, ShapeError, TooLarge, UnknownChannel)
    from .file import File, open
    from .reduce import per_run
    from .statnames import STAT_BIT_NAMES, stat_bit_name

_MODULE_OF = {
    "Limits": "_h5", "Rows": "_h5", "limits": "_h5",
    "BrokenChannel": "channels", "Channel": "channels", "ImageChannel": "channels",
    "MarkerChannel": "channels", "SpectrumChannel": "channels", "ValueChannel": "channels",
    "DamagedFile": "errors", "EventRangeError": "errors", "FileClosed": "errors",
    "ForeignData": "errors", "Kvo3Error": "errors", "NotOurFile": "errors",
    "SelectionTypeError": "errors", "ShapeError": "errors", "TooLarge": "errors",
    "UnknownChannel": "errors",
    "File": "file", "open": "file",
    "per_run": "reduce",
    "STAT_BIT_NAMES": "statnames", "stat_bit_name": "statnames",
}

__all__ = ["open", "File", "Channel", "MarkerChannel", "ValueChannel", "SpectrumChannel",
           "ImageChannel", "BrokenChannel", "Kvo3Error", "NotOurFile", "DamagedFile",
           "ForeignData", "TooLarge", "FileClosed", "UnknownChannel", "EventRangeError",
           "SelectionTypeError", "ShapeError", "STAT_BIT_NAMES", "stat_bit_name", "limits",
           "Limits", "Rows", "per_run"]


def __getattr__(name: str) -> Any:
    module = _MODULE_OF.get(name)
    if module is None:
        raise AttributeError("module 'kvo3data' has no attribute '%s'" % name)
    value = getattr(importlib.import_module("." + module, __name__), name)
    globals()[name] = value
    return value


def __dir__() -> List[str]:
    return sorted(set(globals()) | set(_MODULE_OF))
