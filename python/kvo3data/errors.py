"""Errors of the package: every one names the file and what went wrong."""


class Kvo3Error(Exception):
    """A file, channel or selection the package cannot serve."""


class NotOurFile(Kvo3Error):
    """The file is no converted run file nor a joined beamtime file."""


class DamagedFile(Kvo3Error):
    """The file cannot be read: truncated or damaged."""


class UnknownChannel(Kvo3Error, KeyError):
    """No channel of that name in the file."""

    def __str__(self):
        return str(self.args[0]) if self.args else ""


class EventRangeError(Kvo3Error, IndexError):
    """A selection of events that the file does not hold."""
