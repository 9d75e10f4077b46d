"""The converter's names (convert/h5_layout.h) and the readers' (kvo3data.layout) agree.

The header's constants are printed by tests/h5_layout_names.cpp, built against
the header, as `constant=value`; a constant maps to the module's name in
upper case (a trailing `_`, kept off C++ keywords, dropped). Every constant the
header declares must be printed, every printed one must be in the module with
the same value, and every name of the module must be printed: a name added,
renamed or changed on either side fails here.
"""
import os
import re
import subprocess
import sys
from typing import Dict, Set, Tuple

import pytest

ROOT = os.environ.get("KVO3_SOURCE_DIR",
                      os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "python"))

from kvo3data import layout  # noqa: E402

HEADER = os.path.join(ROOT, "convert", "h5_layout.h")
PRINTER = os.environ.get("KVO3_H5_LAYOUT_NAMES", os.path.join(ROOT, "build", "tests", "h5_layout_names"))


@pytest.fixture(scope="module")
def printed() -> Dict[str, str]:
    if not os.access(PRINTER, os.X_OK):
        pytest.skip("%s is not built (run tools/check.sh, which builds it)" % PRINTER)
    out = subprocess.run([PRINTER], check=True, capture_output=True, text=True).stdout
    names: Dict[str, str] = {}
    for line in out.splitlines():
        constant, _, value = line.partition("=")
        assert constant not in names, "printed twice: " + constant
        names[constant] = value
    return names


def python_name(constant: str) -> str:
    return constant.rstrip("_").upper()


def module_constants(view: bool = False) -> Dict[str, object]:
    """The module's names: its upper-case str and int constants, those of the run
    file only (the converter's) unless `view` (then the view's section's too)."""
    return {k: v for k, v in vars(layout).items()
            if k.isupper() and isinstance(v, (str, int)) and not isinstance(v, bool)
            and (view or k in layout.RUN_FILE_CONSTANTS)}


def declared() -> Set[str]:
    with open(HEADER) as f:
        return set(re.findall(r"inline constexpr [\w\s*]*?\b(\w+)(?:\[\])?\s*=", f.read()))


def test_the_printer_prints_every_constant_the_header_declares(printed: Dict[str, str]) -> None:
    assert len(declared()) > 70  # the pattern still finds the declarations
    assert set(printed) == declared()


def test_every_name_of_the_header_is_in_the_module_with_its_value(printed: Dict[str, str]) -> None:
    ours = module_constants()
    wrong: Dict[str, Tuple[str, object]] = {}
    for constant, value in printed.items():
        name = python_name(constant)
        if constant == "entry_datasets":
            if set(value.split(",")) != set(layout.ENTRY_DATASETS):
                wrong[name] = (value, sorted(layout.ENTRY_DATASETS))
        elif name not in ours or str(ours[name]) != value:
            wrong[name] = (value, ours.get(name))
    assert wrong == {}


def test_every_name_of_the_module_is_in_the_header(printed: Dict[str, str]) -> None:
    from_header = {python_name(c) for c in printed}
    assert set(module_constants()) - from_header == set()


def test_the_modules_sets_hold_only_its_names() -> None:
    values = set(map(str, module_constants(view=True).values()))
    for k, v in vars(layout).items():
        if k.isupper() and isinstance(v, (frozenset, tuple)) and k != "RUN_FILE_CONSTANTS":
            assert set(v) <= values, (k, set(v) - values)
    for kind, kl in layout.KIND_LAYOUTS.items():
        assert kind in layout.KINDS
        assert set(kl.datasets) | set(kl.optional) | set(kl.attrs) <= values, kind


def literals(path: str) -> Set[str]:
    with open(path, encoding="utf-8") as f:
        code = re.sub(r"//[^\n]*", "", f.read())
    return set(re.findall(r'"((?:[^"\\\n]|\\.)*)"', code))


# Words of messages that happen to spell a name.
MESSAGE_WORDS = {"converter.cpp": {"rows"}, "channel_cells.cpp": {"values"}}


def test_the_converter_writes_the_names_only_through_the_header(printed: Dict[str, str]) -> None:
    # A literal spelling a name of three or more characters; the command
    # line's words (h5convert_main.cpp) are the program's own, not the file's.
    names = {v for c, v in printed.items() if len(v) >= 3 and c != "entry_datasets"}
    convert = os.path.join(ROOT, "convert")
    found: Dict[str, Set[str]] = {}
    for f in sorted(os.listdir(convert)):
        if f.endswith((".cpp", ".h")) and f not in ("h5_layout.h", "h5convert_main.cpp"):
            hits = literals(os.path.join(convert, f)) & names - MESSAGE_WORDS.get(f, set())
            if hits:
                found[f] = hits
    assert found == {}
    for f, words in MESSAGE_WORDS.items():  # each still a word of that file's messages
        assert words <= literals(os.path.join(convert, f)), f
