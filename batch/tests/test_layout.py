"""Joined views of every kind hold exactly the names kvo3data.layout knows for a view.

Views joined by kvo3_batch over the stand-in host and kvo3_h5convert: runs of
constant shapes with status columns, lists, spectra with statistics, frames
and markers; runs whose spectra and frames differ in shape; runs of varying
spectra; a run left out of a channel (integer values); the demo run; a view
whose only run is excluded. Read with plain h5py.
"""
import os
import shutil

import h5py
import pytest
from kvo3data import layout

from conftest import ROOT, base_args, batch, gen_run, ragged_run, validate_view

VIEWS = ["constant", "varying", "ragged", "unjoined", "demo", "empty"]


def _text(v):
    return v.decode("utf-8", "surrogateescape") if isinstance(v, bytes) else str(v)


def _shaped_run(path, first, members, values, cam):
    lines = ["channel SP", "channel CAM", "channel V", "generate 6 seed 3 first %d" % first,
             "gen-spectrum SP %d %d" % (members, values), "gen-single V",
             "gen-image CAM %d %d 1" % cam, "gen-faults missing-frame 0.3"]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return str(path)


@pytest.fixture(scope="module")
def views(tmp_path_factory, standin, converter):
    base = tmp_path_factory.mktemp("views")
    raw = base / "raw"
    raw.mkdir()
    out = {}

    def run(kind, runs, args=None):
        out[kind] = str(base / kind)
        batch(*((args or base_args(out[kind], standin, converter)) + runs), check=0)

    run("constant", [gen_run(raw / "c1.run", 1, 1, 10), gen_run(raw / "c2.run", 2, 50, 7)])
    run("varying", [_shaped_run(raw / "v1.run", 1, 2, 4, (4, 3)),
                    _shaped_run(raw / "v2.run", 101, 3, 8, (8, 8))],
        ["run", "--out", str(base / "varying"), "--converter", converter,
         "--command", standin + " {run} -- -hdf5"])
    run("ragged", [ragged_run(raw / "r1.run", 1, [[2, 3], None, [1]], ["a", "b"], 0x5),
                   ragged_run(raw / "r2.run", 10, [[4], [1, 1, 1]], ["b", "c"], 0x3)])
    # -fti for the run named SP only: its spectrum holds integers, left out of the view's.
    run("unjoined", [_shaped_run(raw / "zz.run", 1, 2, 4, (4, 3)),
                     _shaped_run(raw / "SP.run", 101, 2, 4, (4, 3))],
        ["run", "--out", str(base / "unjoined"), "--converter", converter,
         "--command", standin + " {run} -- -hdf5 -fti {name}"])
    run("demo", [os.path.join(ROOT, "runs", "demo.run")],
        ["run", "--out", str(base / "demo"), "--converter", converter,
         "--command", standin + " {run} -- {words}", "--words=-hdf5"])
    run("empty", [gen_run(raw / "e1.run", 1, 1, 5)])
    batch("exclude", out["empty"], "e1", "--reason", "beam lost", check=0)
    paths = {k: os.path.join(v, "beamtime.h5") for k, v in out.items()}
    for p in paths.values():
        validate_view(p)
    return paths


def names_beyond_view_layout(path):
    """Each place of the view and the names there that the layout does not have
    (or, prefixed by '-', that it needs and the view lacks)."""
    out = {}

    def compare(where, have, allowed, needed):
        wrong = {n for n in have if n not in allowed} | {"-" + n for n in set(needed) - set(have)}
        if wrong:
            out[where] = wrong

    with h5py.File(path, "r") as f:
        assert _text(f.attrs[layout.LAYOUT]) == layout.VIEW_LAYOUT
        assert int(f.attrs[layout.LAYOUT_VERSION]) == layout.VIEW_LAYOUT_VERSION
        compare("/", set(f), layout.VIEW_TOP, layout.VIEW_TOP)
        compare("/@", set(f.attrs), layout.VIEW_ROOT_ATTRS, layout.VIEW_ROOT_ATTRS)
        events = f[layout.EVENTS]
        status = layout.EVENT_STATUS in events
        compare("/events", set(events), layout.VIEW_EVENT_DATASETS | layout.EVENT_STATUS_DATASETS,
                layout.VIEW_EVENT_DATASETS)
        for d in events:
            compare("/events/%s/@" % d, set(events[d].attrs), {layout.LONG_NAME, layout.UNITS}, set())
        channels = f[layout.CHANNELS]
        for name, g in channels.items():
            kind = _text(g.attrs[layout.KIND])
            assert kind in layout.KINDS, (name, kind)
            k = layout.KIND_LAYOUTS[kind]
            need = set(k.datasets) | (set(layout.STATUS_DATASETS) if status else set())
            compare("/channels/%s" % name, set(g), need | k.optional, need)
            compare("/channels/%s/@" % name, set(g.attrs),
                    layout.CHANNEL_ATTRS | k.attrs | layout.VIEW_CHANNEL_ATTRS, layout.CHANNEL_ATTRS)
            for d in g:
                compare("/channels/%s/%s/@" % (name, d), set(g[d].attrs), layout.DATASET_ATTRS, set())
        runs = f[layout.RUNS]
        compare("/runs", set(runs), layout.RUNS_DATASETS, layout.RUNS_DATASETS)
        compare("/runs/@", set(runs.attrs), {layout.NX_CLASS}, {layout.NX_CLASS})
        for d in runs:
            shapes = d in layout.RUN_SHAPES.values()
            compare("/runs/%s/@" % d, set(runs[d].attrs),
                    layout.RUN_SHAPE_ATTRS if shapes else set(),
                    layout.RUN_SHAPE_ATTRS if shapes else set())
        entry = f[layout.ENTRY]
        groups = {n for n in entry if isinstance(entry[n], h5py.Group)}
        compare("/entry", set(entry) - groups, layout.VIEW_ENTRY_DATASETS,
                layout.VIEW_ENTRY_DATASETS if len(events[layout.NUMBER]) else {layout.PROGRAM_NAME})
        compare("/entry/@", set(entry.attrs), layout.VIEW_ENTRY_ATTRS,
                {layout.NX_CLASS} | ({layout.DEFAULT} if groups - {layout.RUNS} else set()))
        compare("/entry/%s/@" % layout.PROGRAM_NAME, set(entry[layout.PROGRAM_NAME].attrs),
                {layout.VERSION}, {layout.VERSION})
        assert entry[layout.RUNS] == runs  # the same group
        for gname in groups - {layout.RUNS}:
            nx = entry[gname]
            ch = channels[nx.attrs[layout.CHANNEL].rsplit("/", 1)[-1]]
            compare("/entry/%s/@" % gname, set(nx.attrs), layout.VIEW_NXDATA_ATTRS,
                    layout.VIEW_NXDATA_ATTRS)
            signal = _text(nx.attrs[layout.SIGNAL])
            compare("/entry/%s" % gname, set(nx),
                    layout.VIEW_NXDATA_LINKS | {signal}, {signal, layout.EVENT})
            assert signal in set(ch) | layout.VIEW_COUNTS, (gname, signal)
    return out


@pytest.mark.parametrize("view", VIEWS)
def test_view_holds_exactly_the_layouts_names(views, view):
    assert names_beyond_view_layout(views[view]) == {}


def test_the_views_cover_every_name_of_a_view(views):
    """Each name the layout has for a view alone is in one of the views."""
    seen = set()
    for path in views.values():
        def visit(name, obj):
            seen.add(name.rsplit("/", 1)[-1])
            seen.update(obj.attrs)
        with h5py.File(path, "r") as f:
            seen.update(f.attrs)
            f.visititems(visit)
    view_only = (layout.VIEW_TOP | layout.VIEW_ROOT_ATTRS | layout.VIEW_EVENT_DATASETS
                 | layout.VIEW_CHANNEL_ATTRS | layout.RUNS_DATASETS | layout.RUN_SHAPE_ATTRS
                 | layout.VIEW_ENTRY_DATASETS | layout.VIEW_ENTRY_ATTRS | layout.VIEW_NXDATA_ATTRS
                 | layout.VIEW_NXDATA_LINKS | layout.VIEW_COUNTS | layout.EVENT_STATUS_DATASETS)
    assert view_only - seen == set()
    kinds = set()
    for path in views.values():
        with h5py.File(path, "r") as f:
            kinds |= {_text(g.attrs[layout.KIND]) for g in f[layout.CHANNELS].values()}
    assert kinds == set(layout.KINDS)


def test_a_name_the_view_layout_lacks_is_found(tmp_path, views):
    path = str(tmp_path / "extra.h5")
    shutil.copyfile(views["constant"], path)
    with h5py.File(path, "r+") as f:
        f[layout.RUNS].create_dataset("extra", data=[1, 2])
        del f[layout.RUNS][layout.ROW_START]
        del f.attrs[layout.ROWS]
    found = names_beyond_view_layout(path)
    assert found == {"/runs": {"extra", "-" + layout.ROW_START}, "/@": {"-" + layout.ROWS}}
