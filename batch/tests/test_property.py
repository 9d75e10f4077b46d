"""Random beamtimes (channel sets, kinds, value types, shapes per run, awkward names, missing
channels, failing runs) through the stand-in, joined, and read back against every run's file."""

import os
import shutil
import tempfile

import h5py
import pytest

hypothesis = pytest.importorskip("hypothesis", reason="python3-hypothesis is not installed "
                                 "(tools/setup.sh installs it)")
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

from conftest import base_args, batch, check_joined, validate_view  # noqa: E402
from test_view import _quoted  # noqa: E402

CHANNEL_NAMES = ["V", "50%", "p%%q", "s%b x", "-rf", "{dir}", "n\udcffe", "CAM"]
RUN_NAMES = ["r", "50%", "x%%y", "-a", "{name}", "b c", "m\udcfe"]

channel = st.one_of(
    st.tuples(st.just("single")),
    st.tuples(st.just("nv"), st.integers(1, 3)),
    st.tuples(st.just("spectrum"), st.integers(1, 3), st.integers(1, 4)),
    st.tuples(st.just("image"), st.integers(1, 4), st.integers(1, 3), st.integers(1, 2)),
    st.tuples(st.just("marker")),
)
run = st.fixed_dictionaries({
    "events": st.integers(0, 5),
    "channels": st.dictionaries(st.sampled_from(CHANNEL_NAMES), channel, min_size=1, max_size=4),
    "faults": st.sampled_from([0.0, 0.3]),
    "fails": st.sampled_from([False, False, False, True]),
})
beamtime = st.lists(run, min_size=1, max_size=4)


def _write_run(path, drawn, seed, first):
    if drawn["fails"]:
        text = "channel X\nbogus statement\n"
    else:
        lines = ["channel %s" % _quoted(n) for n in drawn["channels"]]
        lines.append("generate %d seed %d first %d" % (drawn["events"], seed, first))
        for n, c in drawn["channels"].items():
            q = _quoted(n)
            if c[0] == "single":
                lines.append("gen-single %s" % q)
            elif c[0] == "nv":
                lines.append("gen-nv %s %d" % (q, c[1]))
            elif c[0] == "spectrum":
                lines.append("gen-spectrum %s %d %d stat 0x5" % (q, c[1], c[2]))
            elif c[0] == "image":
                lines.append("gen-image %s %d %d %d bits %d" % (q, c[1], c[2], c[3], 8 * c[3]))
            else:
                lines.append("gen-marker %s" % q)
        if drawn["faults"]:
            lines.append("gen-faults missing-frame %s nan %s" % (drawn["faults"], drawn["faults"]))
        text = "\n".join(lines) + "\n"
    with open(os.fsencode(path), "w") as f:
        f.write(text)


@settings(max_examples=15, deadline=None, database=None, suppress_health_check=[HealthCheck.too_slow,
                                                                 HealthCheck.function_scoped_fixture])
@given(beamtime)
def test_random_beamtimes_join_event_by_event(standin, converter, tmp_path, drawn_runs):
    base = tempfile.mkdtemp(dir=tmp_path)
    try:
        raw = os.path.join(base, "raw")
        os.mkdir(raw)
        paths, names = [], []
        for k, drawn in enumerate(drawn_runs):
            name = RUN_NAMES[k]
            p = os.path.join(raw, name + ".run")
            _write_run(p, drawn, k + 1, 1000 * k + 1)
            paths.append(p)
            names.append(name)
        out = os.path.join(base, "out")
        r = batch(*(base_args(out, standin, converter) + ["-j", "2", "--"] + paths))
        failing = any(s["fails"] for s in drawn_runs)
        assert r.returncode == (1 if failing else 0), r.stderr
        assert "Traceback" not in r.stderr
        check_joined(out, names)
        validate_view(os.path.join(out, "beamtime.h5"))
        with h5py.File(os.path.join(out, "beamtime.h5"), "r") as bt:
            status = [x.decode() if isinstance(x, bytes) else x for x in bt["runs/status"][()]]
        assert status == ["failed" if s["fails"] else "done" for s in drawn_runs]
    finally:
        shutil.rmtree(base)
