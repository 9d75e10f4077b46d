"""The names of a run file as kvo3_h5convert writes it (its groups, datasets
and attributes, for each kind of channel, the NeXus description under /entry
and the few fixed values written beside them), and in a section of their
own the names of a beamtime view as kvo3_batch joins it. The reader, the
validator and the join take the names from here; python/tests/test_layout.py
checks that a converted file of every kind holds exactly the run file's
names, batch/tests/test_layout.py that a joined view of every kind holds
exactly the view's; the first also that no module of kvo3data, nor the
join's, addresses an HDF5 object by a literal name. The converter has the
run file's names in convert/h5_layout.h; tests/h5_layout_test.py checks that
the two agree name for name.
"""
from typing import Dict, FrozenSet

# ---------------------------------------------------------------- the file
EVENTS = "events"  # group: one row per event
CHANNELS = "channels"  # group: one group per channel
ENTRY = "entry"  # group: the NeXus description for viewers
TOP: FrozenSet[str] = frozenset({EVENTS, CHANNELS, ENTRY})

# Attributes of the root group.
LAYOUT = "layout"  # RUN_LAYOUT here, VIEW_LAYOUT in a view
LAYOUT_VERSION = "layout_version"
ROWS = "rows"
SKIPPED_ROWS = "skipped_rows"
CUT_ROW = "cut_row"
SOURCE = "source"
SOURCE_SIZE = "source_size"
SOURCE_MTIME = "source_mtime"
STATUS_COLUMNS = "status_columns"
CONVERTER_VERSION = "converter_version"
CONVERTER_OPTIONS = "converter_options"
NX_CLASS = "NX_class"
DEFAULT = "default"
ROOT_ATTRS: FrozenSet[str] = frozenset({
    LAYOUT, LAYOUT_VERSION, ROWS, SKIPPED_ROWS, CUT_ROW, SOURCE, SOURCE_SIZE, SOURCE_MTIME,
    STATUS_COLUMNS, CONVERTER_VERSION, CONVERTER_OPTIONS, NX_CLASS, DEFAULT})

# Their fixed values: the layout's name and the version written.
RUN_LAYOUT = "kvo3_h5convert"
CURRENT_LAYOUT_VERSION = 4

# ---------------------------------------------------------------- /events
NUMBER = "number"
TIME_SEC = "time_sec"
TIME_USEC = "time_usec"
TIME_ISO = "time_iso"
EVENT_STATUS = "status"  # with status columns only
EVENT_DATASETS: FrozenSet[str] = frozenset({NUMBER, TIME_SEC, TIME_USEC, TIME_ISO})
EVENT_STATUS_DATASETS: FrozenSet[str] = frozenset({EVENT_STATUS})

# ---------------------------------------------------------------- /channels/NAME
# Attributes of a channel's group.
NAME = "name"
KIND = "kind"
COLUMN = "column"
WIDTH = "width"  # image: the frame's shape, when every frame has it
HEIGHT = "height"
MAX_VALUES = "max_values"  # spectrum: values per member, when not all alike
VALUE_FORMAT = "value_format"  # spectrum: how its values were written
CHANNEL_ATTRS: FrozenSet[str] = frozenset({NAME, KIND, COLUMN})

# The values of value_format.
INTEGER_FORMAT = "%d"
FLOAT_FORMAT = "%.e"

# The kinds of channel (the group's `kind` attribute).
NONE = "none"
MARKER = "marker"
VALUE = "value"
SPECTRUM = "spectrum"
IMAGE = "image"
KINDS = (NONE, MARKER, VALUE, SPECTRUM, IMAGE)

# Datasets of a channel.
VALID = "valid"  # every kind: the channel answered in this event
SRV_BLOCK_STATUS = "srv_block_status"  # with status columns only
CHAN_STATUS = "chan_status"  # with status columns only
VALUE_DATA = "value"  # value: a single value per event
LIST = "list"  # value: a name-value list per event
LIST_VALID = "list_valid"
VALUES = "values"  # spectrum: the members' values
MEMBER_VALID = "member_valid"
INVALID = "invalid"  # spectrum: values written as invalid
STAT = "stat"  # spectrum: the members' statistics
STAT_MASK = "stat_mask"
MEMBER_OFFSET = "member_offset"  # spectrum of varying shape: where each event's members begin
VALUE_OFFSET = "value_offset"  # ... and each member's values
PIXELS = "pixels"  # image: the frames (or pixel lists)
PIXEL_OFFSET = "pixel_offset"  # image of varying shape: where each event's pixels begin
STATUS_DATASETS: FrozenSet[str] = frozenset({SRV_BLOCK_STATUS, CHAN_STATUS})

# Attributes of a channel's datasets.
LONG_NAME = "long_name"
NAMES = "names"  # list: the entries' names; stat: the statistics' names
INTERPRETATION = "interpretation"
BITS = "bits"  # stat: the statistics' bit numbers
DATASET_ATTRS: FrozenSet[str] = frozenset({LONG_NAME, NAMES, INTERPRETATION, BITS})


class KindLayout:
    """What a channel of one kind holds: the datasets and group attributes it
    always has, and those it may have besides."""

    def __init__(self, datasets: FrozenSet[str], optional: FrozenSet[str] = frozenset(),
                 attrs: FrozenSet[str] = frozenset()) -> None:
        self.datasets = datasets
        self.optional = optional
        self.attrs = attrs  # optional group attributes besides CHANNEL_ATTRS


KIND_LAYOUTS: Dict[str, KindLayout] = {
    NONE: KindLayout(frozenset({VALID})),
    MARKER: KindLayout(frozenset({VALID})),
    VALUE: KindLayout(frozenset({VALID}), frozenset({VALUE_DATA, LIST, LIST_VALID})),
    SPECTRUM: KindLayout(frozenset({VALID, VALUES, MEMBER_VALID}),
                         frozenset({INVALID, STAT, STAT_MASK, MEMBER_OFFSET, VALUE_OFFSET}),
                         frozenset({MAX_VALUES, VALUE_FORMAT})),
    IMAGE: KindLayout(frozenset({VALID, PIXELS}), frozenset({PIXEL_OFFSET}),
                      frozenset({WIDTH, HEIGHT})),
}

# ---------------------------------------------------------------- /entry
# The NeXus description: these datasets and one NXdata group per channel.
START_TIME = "start_time"
END_TIME = "end_time"
PROGRAM_NAME = "program_name"
INPUT_TABLE = "input_table"
ENTRY_DATASETS: FrozenSet[str] = frozenset({START_TIME, END_TIME, PROGRAM_NAME, INPUT_TABLE})

PROGRAM = "kvo3_h5convert"  # the value of program_name
VERSION = "version"  # program_name's attribute
UNITS = "units"  # attribute of /events/time_sec and time_usec
SECONDS = "s"
MICROSECONDS = "us"

# The NX_class values.
NX_ROOT = "NXroot"
NX_ENTRY = "NXentry"
NX_DATA = "NXdata"

# Attributes of an NXdata group, and the names in it besides the channel's
# linked datasets.
SIGNAL = "signal"
AXES = "axes"
EVENT_INDICES = "event_indices"
CHANNEL = "channel"  # the channel's group in /channels
EVENT = "event"  # link to /events/number, the first axis
NO_AXIS = "."  # the axes of a frame's or spectrum's pixels
MEMBER_COUNT = "member_count"  # spectrum of varying shape: members per event
PIXEL_COUNT = "pixel_count"  # image of varying shape: pixels per event

# The values of `interpretation`.
IMAGE_INTERPRETATION = "image"
SPECTRUM_INTERPRETATION = "spectrum"

# The run file's constants: those above (the converter has each of them).
RUN_FILE_CONSTANTS: FrozenSet[str] = frozenset(k for k in list(globals()) if k.isupper())

# ================================================================ the view
# A beamtime view (kvo3_batch, OUT/beamtime.h5): the run files' /events and
# /channels joined as virtual datasets in run order, /entry, and /runs, its
# table of runs.
VIEW_LAYOUT = "kvo3_beamtime"  # the root's LAYOUT attribute in a view
VIEW_LAYOUT_VERSION = 2
RUNS = "runs"  # group: one row per run of the batch; and a root attribute: their number
VIEW_TOP: FrozenSet[str] = frozenset({EVENTS, CHANNELS, ENTRY, RUNS})
VIEW_ROOT_ATTRS: FrozenSet[str] = frozenset({LAYOUT, LAYOUT_VERSION, RUNS, ROWS, NX_CLASS, DEFAULT})

NX_COLLECTION = "NXcollection"  # the NX_class of /runs

# /events: the runs' datasets joined, and each row's run (its index in /runs).
EVENT_RUN = "run"
VIEW_EVENT_DATASETS: FrozenSet[str] = EVENT_DATASETS | {EVENT_RUN}

# A view's channel: the runs' datasets and attributes joined, and the runs
# whose channel could not be joined (their names and why).
UNJOINED_RUNS = "unjoined_runs"
UNJOINED_REASONS = "unjoined_reasons"
VIEW_CHANNEL_ATTRS: FrozenSet[str] = frozenset({UNJOINED_RUNS, UNJOINED_REASONS})

# /runs: one row per run of the batch.
RUN_NAME = "name"
RUN_H5 = "file"  # the run's HDF5 file, relative to the view; "" when not joined
RUN_STATUS = "status"  # done, failed, excluded, unreadable, ...
RUN_REASON = "reason"
RUN_SOURCE = "run_file"  # the raw run file
RUN_SIZE = "run_size"
RUN_MTIME = "run_mtime"
RUN_START = "start"
RUN_END = "end"
RUN_HOST = "host"
RUN_EXIT_STATUS = "exit_status"
RUN_SETTINGS = "settings"  # JSON
FIRST_EVENT = "first_event"
LAST_EVENT = "last_event"
RUN_EVENTS = "events"
ROW_START = "row_start"
RUN_SKIPPED_ROWS = "skipped_rows"
RUNS_TEXTS = (RUN_NAME, RUN_H5, RUN_STATUS, RUN_REASON, RUN_SOURCE, RUN_START, RUN_END, RUN_HOST,
              RUN_SETTINGS)  # UTF-8 (bytes where a name is no UTF-8)
RUNS_COUNTS = (FIRST_EVENT, LAST_EVENT, RUN_EVENTS, ROW_START)  # uint64
RUNS_INTS = (RUN_SIZE, RUN_EXIT_STATUS, RUN_SKIPPED_ROWS)  # int64, -1 where unknown
RUNS_FLOATS = (RUN_MTIME,)  # float64 seconds
# The columns File.runs gives (in this order), each needed in a view.
RUNS_TABLE = (RUN_NAME, RUN_H5, FIRST_EVENT, LAST_EVENT, RUN_EVENTS, ROW_START, RUN_STATUS)
# Per image (spectrum) channel each run's frame (spectrum) shape: int64
# [runs, channels, 2], the channels' groups in the attribute GROUPS, their
# names in NAMES.
FRAME_SHAPE = "frame_shape"
SPECTRUM_SHAPE = "spectrum_shape"
RUN_SHAPES: Dict[str, str] = {IMAGE: FRAME_SHAPE, SPECTRUM: SPECTRUM_SHAPE}
GROUPS = "groups"
RUNS_DATASETS: FrozenSet[str] = frozenset(RUNS_TEXTS + RUNS_COUNTS + RUNS_INTS + RUNS_FLOATS
                                          + (FRAME_SHAPE, SPECTRUM_SHAPE))
RUN_SHAPE_ATTRS: FrozenSet[str] = frozenset({GROUPS, NAMES})

# /entry of a view: these datasets, RUNS (a hard link to /runs) and one NXdata
# group per channel with data, named as its group (with ~2, ~3, ... where that
# is one of these names).
VIEW_ENTRY_DATASETS: FrozenSet[str] = frozenset({START_TIME, END_TIME, PROGRAM_NAME})
VIEW_ENTRY_ATTRS: FrozenSet[str] = frozenset({NX_CLASS, DEFAULT})
# An NXdata group: its signal (a hard link to the channel's dataset of
# values, or MEMBER_COUNT / PIXEL_COUNT made from the offsets) and these.
NXDATA_RUN = "run"  # link to /events/run
VIEW_NXDATA_ATTRS: FrozenSet[str] = frozenset({NX_CLASS, SIGNAL, AXES, EVENT_INDICES, CHANNEL})
VIEW_NXDATA_LINKS: FrozenSet[str] = frozenset({VALID, EVENT, NXDATA_RUN})
VIEW_COUNTS: FrozenSet[str] = frozenset({MEMBER_COUNT, PIXEL_COUNT})
