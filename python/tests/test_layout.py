"""Converted files of every kind hold exactly the names kvo3data.layout knows.

Files made by the stand-in host and kvo3_h5convert (conftest.py): the demo run
(with and without status columns), a generated run of lists, spectra with
statistics and frames of a fixed shape (with and without -dumpall), and a run
of varying shapes. Read with plain h5py.
"""
import subprocess
import sys
from typing import Dict, Set

import h5py
import pytest

from conftest import PYDIR
from kvo3data import layout

FILES = ["demo_h5", "demo_status_h5", "gen_h5", "gen_dumpall_h5", "varying_h5"]


def _text(v: object) -> str:
    return v.decode() if isinstance(v, bytes) else str(v)


def names_beyond_layout(path: str) -> Dict[str, Set[str]]:
    """Each place of the file and the names there that the layout does not have
    (or, prefixed by '-', that it needs and the file lacks)."""
    out: Dict[str, Set[str]] = {}

    def compare(where: str, have: Set[str], allowed: Set[str], needed: Set[str]) -> None:
        wrong = {n for n in have if n not in allowed} | {"-" + n for n in needed - have}
        if wrong:
            out[where] = wrong

    with h5py.File(path, "r") as f:
        status = bool(f.attrs[layout.STATUS_COLUMNS])
        compare("/", set(f), set(layout.TOP), set(layout.TOP))
        compare("/@", set(f.attrs), set(layout.ROOT_ATTRS), set(layout.ROOT_ATTRS))
        events = set(layout.EVENT_DATASETS) | (set(layout.EVENT_STATUS_DATASETS) if status else set())
        compare("/events", set(f[layout.EVENTS]), events, events)
        for name, g in f[layout.CHANNELS].items():
            kind = _text(g.attrs[layout.KIND])
            assert kind in layout.KINDS, (name, kind)
            k = layout.KIND_LAYOUTS[kind]
            need = set(k.datasets) | (set(layout.STATUS_DATASETS) if status else set())
            compare("/channels/%s" % name, set(g), need | set(k.optional), need)
            compare("/channels/%s/@" % name, set(g.attrs), set(layout.CHANNEL_ATTRS) | set(k.attrs),
                    set(layout.CHANNEL_ATTRS))
            for d in g:
                compare("/channels/%s/%s/@" % (name, d), set(g[d].attrs), set(layout.DATASET_ATTRS),
                        set())
        entry = f[layout.ENTRY]
        groups = {n for n in entry if isinstance(entry[n], h5py.Group)}
        compare("/entry", set(entry) - groups, set(layout.ENTRY_DATASETS), set(layout.ENTRY_DATASETS))
        compare("/entry groups", groups, set(f[layout.CHANNELS]), set())
    return out


def kinds_of(path: str) -> Set[str]:
    with h5py.File(path, "r") as f:
        return {_text(g.attrs[layout.KIND]) for g in f[layout.CHANNELS].values()}


@pytest.mark.parametrize("fixture", FILES)
def test_file_holds_exactly_the_layouts_names(fixture: str, request: pytest.FixtureRequest) -> None:
    assert names_beyond_layout(request.getfixturevalue(fixture)) == {}


def test_the_files_cover_every_kind_and_every_optional_name(request: pytest.FixtureRequest) -> None:
    kinds: Set[str] = set()
    seen: Dict[str, Set[str]] = {k: set() for k in layout.KINDS}
    attrs: Dict[str, Set[str]] = {k: set() for k in layout.KINDS}
    for fixture in FILES:
        path = request.getfixturevalue(fixture)
        kinds |= kinds_of(path)
        with h5py.File(path, "r") as f:
            for g in f[layout.CHANNELS].values():
                kind = _text(g.attrs[layout.KIND])
                seen[kind] |= set(g)
                attrs[kind] |= set(g.attrs)
    assert kinds == set(layout.KINDS)
    for kind, k in layout.KIND_LAYOUTS.items():
        assert set(k.optional) <= seen[kind], (kind, set(k.optional) - seen[kind])
        assert set(k.attrs) <= attrs[kind], (kind, set(k.attrs) - attrs[kind])


def test_a_name_the_layout_lacks_is_found(tmp_path, demo_h5: str) -> None:
    path = str(tmp_path / "extra.h5")
    with open(demo_h5, "rb") as src, open(path, "wb") as dst:
        dst.write(src.read())
    with h5py.File(path, "r+") as f:
        f[layout.EVENTS].create_dataset("extra", data=[1])
        g = next(iter(f[layout.CHANNELS].values()))
        del g[layout.VALID]
    found = names_beyond_layout(path)
    assert found["/events"] == {"extra"}
    assert any(v == {"-" + layout.VALID} for v in found.values())


def test_the_layout_imports_nothing_of_the_reader() -> None:
    """kvo3_batch takes its names from kvo3data.layout: importing it loads neither
    the reader's modules nor pandas nor h5py."""
    code = ("import sys; sys.path.insert(0, sys.argv[1]); import kvo3data.layout; "
            "print(sorted(m for m in sys.modules if m.split('.')[0] in "
            "('kvo3data', 'pandas', 'h5py', 'numpy')))")
    r = subprocess.run([sys.executable, "-c", code, PYDIR], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[0] == "['kvo3data', 'kvo3data._version', 'kvo3data.layout']"
