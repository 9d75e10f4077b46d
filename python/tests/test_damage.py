"""Damaged, hostile and foreign files: every API call and every tool gives a Kvo3Error (one
line naming the file and the place, exit status 1), never a traceback or a hang."""

import contextlib
import io
import os
import shutil
import subprocess

import h5py
import numpy as np
import pytest

import kvo3data
from kvo3data import cli
from conftest import BIN


def _datasets(path):
    """The datasets of /events and /channels (what the package reads)."""
    out = []
    with h5py.File(path) as h:
        for top in ("events", "channels"):
            h[top].visititems(lambda name, obj: out.append(top + "/" + name)
                              if isinstance(obj, h5py.Dataset) else None)
    return out


def delete(h, name):
    del h[name]


def resize(h, name):
    ds = h[name]
    ds.resize(max(0, ds.shape[0] - 1), axis=0)


def retype(h, name, dtype=np.dtype([("a", "<i4"), ("b", "<f4")])):
    shape = h[name].shape
    del h[name]
    h.create_dataset(name, shape=shape, dtype=dtype)


def restring(h, name):
    shape = h[name].shape
    del h[name]
    h.create_dataset(name, shape=shape, dtype=h5py.string_dtype())


def scalar(h, name):
    del h[name]
    h[name] = np.uint64(5)


def decrease(h, name):
    ds = h[name]
    off = ds[()]
    off[1], off[2] = off[2] + 5, off[1]
    ds[...] = off


def soft_loop(h, name):
    del h[name]
    h[name] = h5py.SoftLink(name + "_loop")
    h[name + "_loop"] = h5py.SoftLink(name)


def extra_group(h, name):
    del h[name]
    h.create_group(name)


def external(h, name, target):
    del h[name]
    h[name] = h5py.ExternalLink(target, name)


def virtual_elsewhere(h, name, target):
    shape, dtype = h[name].shape, h[name].dtype
    del h[name]
    layout = h5py.VirtualLayout(shape=shape, dtype=dtype)
    layout[:] = h5py.VirtualSource(target, name, shape=shape)
    h.create_virtual_dataset(name, layout)


REQUIRED = ("valid", "value", "list", "list_valid", "values", "member_valid", "pixels",
            "number", "time_sec", "time_usec", "time_iso", "member_offset", "value_offset",
            "pixel_offset", "stat_mask", "chan_status", "srv_block_status", "status")


def _cases():
    """(id, file fixture, damage function, dataset or None, validate must fail)."""
    cases = []
    for fixture, names in (("gen_h5", "gen"), ("varying_h5", "varying")):
        for name in DATASETS[names]:
            last = name.rsplit("/", 1)[-1]
            cases.append(("%s-delete-%s" % (names, name), fixture, delete, name,
                          last in REQUIRED))
            if h5py_resizable(names, name):
                cases.append(("%s-resize-%s" % (names, name), fixture, resize, name, True))
            cases.append(("%s-retype-%s" % (names, name), fixture, retype, name, True))
    for name in ("channels/V0/valid", "channels/SPEC0/values", "events/number"):
        cases.append(("gen-strings-" + name, "gen_h5", restring, name, True))
        cases.append(("gen-softloop-" + name, "gen_h5", soft_loop, name, True))
        cases.append(("gen-group-" + name, "gen_h5", extra_group, name, True))
        cases.append(("gen-external-" + name, "gen_h5", "external", name, True))
        cases.append(("gen-virtual-" + name, "gen_h5", "virtual", name, True))
    cases.append(("gen-scalar-number", "gen_h5", scalar, "events/number", True))
    for name in ("channels/SPEC/member_offset", "channels/SPEC/value_offset",
                 "channels/CAM/pixel_offset"):
        cases.append(("varying-decrease-" + name, "varying_h5", decrease, name, True))
    return cases


def h5py_resizable(names, name):
    return RESIZABLE[names].get(name, False)


DATASETS = {}
RESIZABLE = {}


def pytest_generate_tests(metafunc):
    pass


@pytest.fixture(scope="module")
def sources(gen_h5, varying_h5):
    return {"gen_h5": gen_h5, "varying_h5": varying_h5}


def _api_calls(path):
    """Every main API call on the file at PATH; returns the Kvo3Errors raised."""
    errors = []

    def call(fn, *a, **k):
        try:
            fn(*a, **k)
        except kvo3data.Kvo3Error as e:
            errors.append(e)

    try:
        f = kvo3data.open(path)
    except kvo3data.Kvo3Error as e:
        return [e]
    with f:
        call(lambda: f.channels)
        call(lambda: f.runs)
        call(f.events)
        call(f.time_range)
        call(f.to_xarray, chunks=None)
        call(lambda: repr(f) + f._repr_html_())
        try:
            chans = list(f)
        except kvo3data.Kvo3Error as e:
            return errors + [e]
        for c in chans:
            call(c.valid)
            call(c.data)
            call(c.notes)
            call(c.status)
            call(c.bad_count)
            call(c.to_xarray, chunks=None)
            call(c.data, events=[int(x) for x in f.numbers()[:2]] if f.n > 1 else None)
            call(lambda: (c.layout, c.dtype, c.shape, repr(c), c._repr_html_()))
            if isinstance(c, kvo3data.SpectrumChannel):
                call(c.mean)
                call(c.stat) if c.has_stat else None
    return errors


def _tool(main, argv):
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        rc = main(argv)
    return rc, out.getvalue(), err.getvalue()


def _damaged_copy(tmp_path, src, how, name):
    path = str(tmp_path / "damaged.h5")
    shutil.copyfile(src, path)
    other = str(tmp_path / "other.h5")
    shutil.copyfile(src, other)
    with h5py.File(path, "r+") as h:
        if how == "external":
            external(h, name, "other.h5")
        elif how == "virtual":
            virtual_elsewhere(h, name, "other.h5")
        else:
            how(h, name)
    return path


def test_every_damage_gives_a_kvo3error_and_one_line(tmp_path, gen_h5, varying_h5):
    srcs = {"gen_h5": gen_h5, "varying_h5": varying_h5}
    for key, path in (("gen", gen_h5), ("varying", varying_h5)):
        DATASETS[key] = _datasets(path)
        with h5py.File(path) as h:
            RESIZABLE[key] = {n: (h[n].ndim > 0 and h[n].maxshape[0] is None
                                  and h[n].shape[0] > 1)
                              for n in DATASETS[key]}
    cases = _cases()
    assert len(cases) > 100
    failures = []
    for case_id, fixture, how, name, must_fail in cases:
        sub = tmp_path / case_id.replace("/", "_")
        sub.mkdir()
        path = _damaged_copy(sub, srcs[fixture], how, name)
        errors = _api_calls(path)
        for e in errors:
            if path not in str(e):
                failures.append("%s: API error does not name the file: %s" % (case_id, e))
        if must_fail and not errors:
            failures.append("%s: no API call noticed the damage" % case_id)
        if must_fail and errors and not any(name.rsplit("/", 1)[-1] in str(e) or
                                            "/" + name.rsplit("/", 1)[0] in str(e)
                                            for e in errors):
            failures.append("%s: no error names the dataset: %s" % (case_id, errors[0]))
        for prog, main, argv in (("kvo3-info", cli.info_main, [path]),
                                 ("kvo3-info", cli.info_main, ["--json", path]),
                                 ("kvo3-report", cli.report_main, [path, "-o",
                                                                   str(sub / "rep")])):
            rc, out, err = _tool(main, argv)
            lines = err.strip().splitlines()
            if rc not in (0, 1) or (rc == 1 and (len(lines) != 1 or path not in err)):
                failures.append("%s: %s %s: status %s, stderr %r" % (case_id, prog, argv[0],
                                                                   rc, err))
        rc, out, err = _tool(cli.validate_main, [path])
        if must_fail and rc != 1:
            failures.append("%s: kvo3-validate found nothing (%s)" % (case_id, out.strip()))
    assert not failures, "\n".join(failures)


def test_read_after_close(gen_h5):
    f = kvo3data.open(gen_h5)
    c = f["SPEC0"]
    f.close()
    for call in (lambda: c.values(), lambda: f.channels, lambda: f.events(),
                 lambda: f["V0"], lambda: c.valid()):
        with pytest.raises(kvo3data.FileClosed, match="the file is closed"):
            call()
    assert "(closed)" in repr(f)


def _flip(src, dst, seed):
    data = bytearray(open(src, "rb").read())
    rng = np.random.default_rng(seed)
    for pos in rng.integers(0, len(data), 40):
        data[int(pos)] ^= 0xFF
    with open(dst, "wb") as out:
        out.write(bytes(data))
    return dst


@pytest.mark.parametrize("seed", range(8))
def test_byte_flips_in_subprocess(tmp_path, gen_h5, seed):
    path = _flip(gen_h5, str(tmp_path / ("flipped%d.h5" % seed)), seed)
    for tool, args in (("kvo3-info", [path]), ("kvo3-validate", [path]),
                       ("kvo3-report", [path, "-o", str(tmp_path / "rep")])):
        p = subprocess.run([os.path.join(BIN, tool)] + args, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, timeout=120)
        assert "Traceback" not in p.stderr, p.stderr
        assert p.returncode in (0, 1), p.stderr
        if p.returncode == 1 and tool != "kvo3-validate":
            assert len(p.stderr.strip().splitlines()) == 1 and path in p.stderr, p.stderr
    for e in _api_calls(path):
        assert path in str(e)


def test_validate_names_an_unreadable_chunk_and_goes_on(tmp_path, gen_h5):
    path = str(tmp_path / "chunk.h5")
    shutil.copyfile(gen_h5, path)
    with h5py.File(path, "r") as h:
        info = h["channels/V1/value"].id.get_chunk_info(0)
    data = bytearray(open(path, "rb").read())
    for k in range(info.byte_offset, info.byte_offset + info.size):
        data[k] = 0x55
    open(path, "wb").write(bytes(data))
    rc, out, err = _tool(cli.validate_main, [path])
    assert rc == 1
    assert "/channels/V1/value: rows 0 to 59 cannot be read" in out
    # the other channels were checked: a fault planted in a later one is found too
    with h5py.File(path, "r+") as h:
        h["channels/T/valid"][3] = 7
    rc, out, err = _tool(cli.validate_main, [path])
    assert "/channels/V1/value: rows 0 to 59 cannot be read" in out
    assert "/channels/T/valid: values other than 0 and 1 in 1 event" in out


def test_links_into_the_beamtimes_own_runs_are_read(beamtime_h5, tmp_path):
    rc, out, err = _tool(cli.validate_main, [beamtime_h5])
    assert rc == 0, out
    # a virtual dataset of a beamtime reading a file that is not one of its runs
    path = str(tmp_path / "bt" / "beamtime.h5")
    shutil.copytree(os.path.dirname(beamtime_h5), str(tmp_path / "bt"))
    shutil.copyfile(os.path.join(os.path.dirname(beamtime_h5), "runs", "run_a.h5"),
                    str(tmp_path / "bt" / "stranger.h5"))
    with h5py.File(path, "r+") as h:
        virtual_elsewhere(h, "channels/V0/value", "stranger.h5")
    with kvo3data.open(path) as f:
        with pytest.raises(kvo3data.ForeignData, match="stranger.h5, which is not one of "
                                                       "the beamtime's runs"):
            f["V0"].data()
    rc, out, err = _tool(cli.validate_main, [path])
    assert rc == 1 and "/channels/V0/value: a virtual dataset reading stranger.h5" in out


def test_a_string_heap_whose_object_sizes_do_not_add_up_is_refused_not_read(tmp_path, gen_h5):
    # The HDF5 library loops for ever reading such a heap; the tools must not get there.
    data = bytearray(open(gen_h5, "rb").read())
    at = data.find(b"GCOL")
    assert at >= 0
    # walk the collection's objects to its free space (index 0) and make that 0 bytes
    # long: a reader that trusts it never gets past it
    p = at + 16
    while int.from_bytes(data[p:p + 2], "little") != 0:
        p += 16 + (int.from_bytes(data[p + 8:p + 16], "little") + 7) // 8 * 8
    data[p + 8:p + 16] = bytes(8)
    path = str(tmp_path / "heap.h5")
    open(path, "wb").write(bytes(data))
    for tool in ("kvo3-info", "kvo3-validate"):
        p = subprocess.run([os.path.join(BIN, tool), path], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, timeout=120)
        assert p.returncode == 1, p.stderr
        assert "heap of its strings at byte %d does not add up" % at in p.stdout + p.stderr
    with pytest.raises(kvo3data.DamagedFile, match="heap"):
        kvo3data.open(path)
