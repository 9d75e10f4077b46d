"""The tools on pipes: kvo3_h5convert's "-" for standard input and output,
the input and the converter recorded in the file, and a reader that goes
away (SIGPIPE) ending every tool quietly."""

from __future__ import annotations

import io
import os
import subprocess
from datetime import datetime, timezone
from pathlib import Path

import h5py
import numpy as np
import pytest

STANDIN = os.environ["KVO3_STANDIN_RUN"]
CONVERT = os.environ["KVO3_H5CONVERT"]
BATCH = os.environ["KVO3_BATCH"]
DEMO_RUN = os.environ["KVO3_DEMO_RUN"]


@pytest.fixture(scope="module")
def table(tmp_path_factory: pytest.TempPathFactory) -> Path:
    d = tmp_path_factory.mktemp("table")
    subprocess.run([STANDIN, "--", "-hdf5"], cwd=d, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return d / "user_out.txt"


def comparable(v: object) -> object:
    """A value that compares equal exactly when the data are the same (NaN too)."""
    if isinstance(v, np.ndarray):
        return v.tolist() if v.dtype.kind == "O" else (str(v.dtype), v.shape, v.tobytes())
    return v


def contents(path: Path | bytes) -> dict[str, object]:
    """Every dataset and attribute of a converted file but the input's, by path."""
    out: dict[str, object] = {}
    with h5py.File(path if isinstance(path, Path) else io.BytesIO(path), "r") as f:
        def visit(name: str, item: h5py.HLObject) -> None:
            for k, v in item.attrs.items():
                out[f"{name}@{k}"] = comparable(v)
            if isinstance(item, h5py.Dataset):
                out[name] = comparable(item[()])
        for k, v in f.attrs.items():
            if not k.startswith("source"):
                out[f"/@{k}"] = v
        f.visititems(visit)
    out.pop("entry/input_table", None)
    return out


def convert(args: list[str], cwd: Path, stdin: object = None, env: dict[str, str] | None = None
            ) -> subprocess.CompletedProcess[bytes]:
    return subprocess.run([CONVERT, *args], cwd=cwd, stdin=stdin, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=env)


def test_standard_input_and_output_give_the_file_of_named_files(table: Path, tmp_path: Path) -> None:
    env = {**os.environ, "TMPDIR": str(tmp_path / "tmp")}
    (tmp_path / "tmp").mkdir()
    named = convert([str(table), "named.h5"], tmp_path)
    assert named.returncode == 0, named.stderr
    want = contents(tmp_path / "named.h5")
    data = table.read_bytes()

    # A pipe in (copied first), a redirected file in, a pipe out.
    piped = subprocess.run([CONVERT, "-", "piped.h5"], cwd=tmp_path, input=data, capture_output=True, env=env)
    with table.open("rb") as f:
        redirected = convert(["-", "redirected.h5"], tmp_path, stdin=f, env=env)
    out = convert([str(table), "-"], tmp_path, env=env)
    both = subprocess.run([CONVERT, "-", "-"], cwd=tmp_path, input=data, capture_output=True, env=env)
    for r in (piped, redirected, out, both):
        assert r.returncode == 0, r.stderr
    assert contents(tmp_path / "piped.h5") == want
    assert contents(tmp_path / "redirected.h5") == want
    # Standard output holds the file only; the summary goes to standard error.
    assert out.stdout.startswith(b"\x89HDF\r\n\x1a\n") and contents(out.stdout) == want
    assert contents(both.stdout) == want
    assert out.stderr.decode().startswith(f"converted {table} to standard output: 12 rows")
    assert both.stderr.decode().startswith("converted standard input to standard output: 12 rows")
    assert piped.stdout.decode().startswith("converted standard input to piped.h5: 12 rows")
    # Nothing staged is left behind.
    assert list((tmp_path / "tmp").iterdir()) == []


def test_table_from_standard_input_needs_an_output_name(tmp_path: Path) -> None:
    r = subprocess.run([CONVERT, "-"], cwd=tmp_path, input=b"", capture_output=True)
    assert r.returncode == 2
    assert b"name the output after the table - (standard input)" in r.stderr
    assert list(tmp_path.iterdir()) == []


def test_faults_in_standard_input_name_it(tmp_path: Path) -> None:
    r = subprocess.run([CONVERT, "-", "out.h5"], cwd=tmp_path, input=b"", capture_output=True)
    assert r.returncode == 1
    assert r.stderr.decode().splitlines()[0] == "(standard input):1:1: empty file: no header row"
    assert not (tmp_path / "out.h5").exists()


def test_the_file_records_the_converter_its_options_and_the_input(table: Path, tmp_path: Path) -> None:
    os.utime(table, ns=(1_600_000_000_123_456_789, 1_600_000_000_123_456_789))
    r = convert(["--compress", "deflate=2", "--shape", "CAMERA=3x4", str(table), "out.h5"], tmp_path)
    assert r.returncode == 0, r.stderr
    version = subprocess.run([CONVERT, "--version"], capture_output=True, text=True, check=True).stdout
    with h5py.File(tmp_path / "out.h5", "r") as f:
        a = dict(f.attrs)
    assert a["converter_version"] == version.split()[2].split("+")[0]
    assert a["converter_options"] == "--compress deflate=2 --shape CAMERA=3x4"
    assert a["source"] == str(table)
    assert a["source_size"] == table.stat().st_size
    assert a["source_mtime"] == "2020-09-13T12:26:40.123456789Z"
    assert datetime.fromisoformat(a["source_mtime"][:26]).replace(tzinfo=timezone.utc).timestamp() == \
        pytest.approx(1_600_000_000.123456, abs=1e-6)
    # A pipe has no time of its own: the size is what was read.
    piped = subprocess.run([CONVERT, "-", "piped.h5"], cwd=tmp_path, input=table.read_bytes(),
                           capture_output=True)
    assert piped.returncode == 0, piped.stderr
    with h5py.File(tmp_path / "piped.h5", "r") as f:
        assert (f.attrs["source"], f.attrs["source_size"], f.attrs["source_mtime"]) == \
            ("-", table.stat().st_size, "")


# ---------------------------------------------------------------- SIGPIPE

def closed_pipe_run(args: list[str], cwd: Path, env: dict[str, str] | None = None
                    ) -> subprocess.CompletedProcess[bytes]:
    """Runs with standard output a pipe whose reader has gone: the first
    write fails, deterministically."""
    r, w = os.pipe()
    os.close(r)
    try:
        return subprocess.run(args, cwd=cwd, stdout=w, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                              env=env)
    finally:
        os.close(w)


@pytest.mark.parametrize("tool, args", [
    ("standin", ["--", "-evstat"]),
    ("standin", ["--help"]),
    ("convert", ["--help"]),
    ("convert", ["TABLE", "-"]),
    ("batch", ["--help"]),
    ("batch", ["status", "--json", "bt"]),
])
def test_a_reader_that_goes_away_ends_the_tool_quietly(tool: str, args: list[str], table: Path,
                                                       tmp_path: Path) -> None:
    program = {"standin": STANDIN, "convert": CONVERT, "batch": BATCH}[tool]
    args = [str(table) if a == "TABLE" else a for a in args]
    if tool == "batch" and "status" in args:
        made = subprocess.run([BATCH, "run", "--out", "bt", "--converter", CONVERT, "--command",
                               f"{STANDIN} {{run}} -- {{words}}", "--words=-hdf5", DEMO_RUN],
                              cwd=tmp_path, capture_output=True)
        assert made.returncode == 0, made.stderr
    (tmp_path / "tmp").mkdir()
    r = closed_pipe_run([program, *args], tmp_path, env={**os.environ, "TMPDIR": str(tmp_path / "tmp")})
    # Ended by SIGPIPE (C++), or the Python tool's exit status for it.
    assert r.returncode in (-13, 141), (r.returncode, r.stderr)
    assert r.stderr == b""
    assert list((tmp_path / "tmp").iterdir()) == []
