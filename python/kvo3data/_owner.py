"""What a channel and the xarray view use of the file (and the view of a
channel), as protocols: channels.py and _xr.py need no import of file.py or
of each other, so the modules form no cycle, not even through their type hints."""
from __future__ import annotations

from typing import Any, Dict, Iterator, List, Optional, Protocol, Tuple, Union

import numpy as np
import pandas as pd

from ._h5 import Rows


class RunFile(Protocol):
    filename: str
    n: int
    is_beamtime: bool
    status_columns: bool
    _path: Optional[str]

    @property
    def runs(self) -> pd.DataFrame: ...

    def _closed(self) -> bool: ...

    # Its channels (channels.Channel; Any, as that module needs this one).
    def __iter__(self) -> Iterator[Any]: ...

    def __getitem__(self, name: str) -> Any: ...

    def select(self, events: Any = None, rows: Any = None, run: Union[str, int, None] = None,
               time: Optional[slice] = None) -> Rows: ...

    def index(self, rows: Rows) -> pd.Index: ...

    def numbers(self, rows: Optional[Rows] = None) -> np.ndarray: ...

    def run_of_rows(self, rows: Rows) -> Optional[np.ndarray]: ...

    def run_shapes(self, key: str) -> Dict[str, np.ndarray]: ...

    def _run_rows(self, run: Union[str, int]) -> Tuple[int, int]: ...

    def _ev(self, key: str, kinds: str = "iu") -> Any: ...

    def _events(self, rows: Rows) -> pd.DataFrame: ...


class FileChannel(Protocol):
    """What the xarray view uses of a channel (channels.Channel)."""
    file: RunFile
    name: str
    kind: str

    @property
    def layout(self) -> str: ...

    def _ds(self, key: str, ndim: Tuple[int, ...] = (1,), kinds: str = "fiub",
            per_event: bool = True) -> Any: ...

    def _xr_specs(self) -> Optional[Dict[str, Any]]: ...

    def notes(self) -> List[str]: ...
