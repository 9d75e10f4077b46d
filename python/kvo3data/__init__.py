"""Reading the HDF5 files of kvo3_h5convert and the joined beamtime files.

    import kvo3data
    f = kvo3data.open("run42.h5")
    f.channels                      # name, kind, layout, dtype, shape
    f["BPM.X:2"].series()           # a pandas Series indexed by event number
    f["BPM.X:2"].valid()            # the valid mask, never applied on the quiet
    f["SPEC"].values(events=slice(1001, 1005))   # reads only those rows
"""

from .channels import (Channel, ImageChannel, MarkerChannel, SpectrumChannel,  # noqa: F401
                       ValueChannel)
from .errors import (DamagedFile, EventRangeError, Kvo3Error, NotOurFile,  # noqa: F401
                     UnknownChannel)
from .file import File, open  # noqa: F401
from .statnames import STAT_BIT_NAMES, stat_bit_name  # noqa: F401

__version__ = "1.0"
