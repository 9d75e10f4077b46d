"""Errors of the package: every one names the file and what went wrong.

Every failure of a file (not ours, damaged, truncated, hostile, closed) and
every selection the file cannot serve raises ``Kvo3Error`` or one of its kinds.
"""


class Kvo3Error(Exception):
    """A file, channel or selection the package cannot serve; the text names the file."""


class NotOurFile(Kvo3Error):
    """The file is no converted run file nor a joined beamtime file."""


class DamagedFile(Kvo3Error):
    """The file cannot be read: truncated, damaged, or not laid out as the converter writes."""


class ForeignData(DamagedFile):
    """A soft link, an external link or a virtual dataset where the layout has none:
    it is not followed, so no data of another file or place is passed off as the file's."""


class TooLarge(Kvo3Error):
    """A read or a chunk beyond the package's limits (``kvo3data.limits``)."""


class FileClosed(Kvo3Error, ValueError):
    """The file was closed; open it again with ``kvo3data.open``."""


class UnknownChannel(Kvo3Error, KeyError):
    """No channel of that name in the file."""

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""


class EventRangeError(Kvo3Error, IndexError):
    """A selection of events that the file does not hold, or an event number outside
    0 to 2**64 - 1."""


class SelectionTypeError(Kvo3Error, TypeError):
    """A selection of the wrong type: an event number or row that is not an integer."""


class ShapeError(Kvo3Error, ValueError):
    """A shape asked for that contradicts the shape the file stores."""
