"""Reading the HDF5 files of kvo3_h5convert and the joined beamtime files.

    import kvo3data
    f = kvo3data.open("run42.h5")
    f.channels                      # name, kind, layout, dtype, shape
    f["BPM.X:2"].series()           # a pandas Series indexed by event number
    f["BPM.X:2"].valid()            # the valid mask, never applied on the quiet
    f["SPEC"].values(events=slice(1001, 1005))   # reads only those rows
    f.to_xarray()                   # a Dataset of Dask arrays, read lazily
"""

from ._h5 import Limits, Rows, limits
from .channels import (BrokenChannel, Channel, ImageChannel, MarkerChannel, SpectrumChannel,
                       ValueChannel)
from .errors import (DamagedFile, EventRangeError, FileClosed, ForeignData, Kvo3Error,
                     NotOurFile, SelectionTypeError, ShapeError, TooLarge, UnknownChannel)
from .file import File, open
from .reduce import per_run
from .statnames import STAT_BIT_NAMES, stat_bit_name

from ._version import __version__

__all__ = ["open", "File", "Channel", "MarkerChannel", "ValueChannel", "SpectrumChannel",
           "ImageChannel", "BrokenChannel", "Kvo3Error", "NotOurFile", "DamagedFile",
           "ForeignData", "TooLarge", "FileClosed", "UnknownChannel", "EventRangeError",
           "SelectionTypeError", "ShapeError", "STAT_BIT_NAMES", "stat_bit_name", "limits",
           "Limits", "Rows", "per_run"]
