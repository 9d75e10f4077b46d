"""The package installs with pip (offline, from the source tree) and its commands run."""

import glob
import importlib.util
import os
import shutil
import subprocess
import sys

import pytest

from conftest import CONVERT, PYDIR, ROOT, STANDIN


def test_pip_install_gives_the_three_commands(tmp_path, demo_h5):
    if not all(importlib.util.find_spec(m) for m in ("pip", "setuptools")):
        pytest.skip("pip or setuptools missing (Debian: python3-pip python3-setuptools)")
    src = tmp_path / "src"
    shutil.copytree(PYDIR, src, ignore=shutil.ignore_patterns("tests", "bin", "__pycache__",
                                                               "build*", "*.egg-info"))
    prefix = tmp_path / "prefix"
    p = subprocess.run([sys.executable, "-m", "pip", "install", "--no-index", "--no-deps",
                        "--no-build-isolation", "--no-warn-script-location", "--prefix",
                        str(prefix), str(src)], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True,
                       env=dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1"))
    assert p.returncode == 0, p.stdout
    scripts = {os.path.basename(s): s for s in glob.glob(str(prefix / "**" / "bin" / "kvo3-*"),
                                                         recursive=True)}
    assert sorted(scripts) == ["kvo3-info", "kvo3-report", "kvo3-validate"]
    site = glob.glob(str(prefix / "**" / "kvo3data" / "__init__.py"), recursive=True)
    assert len(site) == 1
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(site[0])))
    out = subprocess.run([scripts["kvo3-info"], "--json", demo_h5], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, env=env, cwd=str(tmp_path))
    assert out.returncode == 0, out.stderr
    assert '"events": 12' in out.stdout
    # the installed copy answered, not the source tree
    check = subprocess.run([sys.executable, "-c", "import kvo3data; print(kvo3data.__file__)"],
                           stdout=subprocess.PIPE, text=True, env=env, cwd=str(tmp_path))
    assert check.stdout.strip() == site[0]


def test_venv_recipe_offline(tmp_path, demo_h5):
    """The recipe of docs/python.md: a venv over Debian's packages, pip from the source tree."""
    if not all(importlib.util.find_spec(m) for m in ("pip", "setuptools", "venv")):
        pytest.skip("pip, setuptools or venv missing (Debian: python3-pip python3-venv)")
    env_dir = tmp_path / "env"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", "--without-pip",
                    str(env_dir)], check=True)
    src = tmp_path / "src"
    shutil.copytree(PYDIR, src, ignore=shutil.ignore_patterns("tests", "bin", "__pycache__",
                                                               "build*", "*.egg-info"))
    py = str(env_dir / "bin" / "python")
    env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    env.pop("PYTHONPATH", None)
    p = subprocess.run([py, "-m", "pip", "install", "--no-index", "--no-deps",
                        "--no-build-isolation", str(src)], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True, env=env, cwd=str(tmp_path))
    assert p.returncode == 0, p.stdout
    out = subprocess.run([str(env_dir / "bin" / "kvo3-info"), "--json", demo_h5],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                         cwd=str(tmp_path))
    assert out.returncode == 0, out.stderr
    assert '"events": 12' in out.stdout
    where = subprocess.run([py, "-c", "import kvo3data; print(kvo3data.__file__)"],
                           stdout=subprocess.PIPE, text=True, env=env, cwd=str(tmp_path))
    assert where.stdout.startswith(str(env_dir))
    assert os.path.exists(os.path.join(os.path.dirname(where.stdout.strip()), "py.typed"))


def test_batch_package_installs_and_its_command_runs_a_batch(tmp_path):
    """kvo3batch with pip into a venv, after kvo3data, on which it depends: its kvo3_batch
    entry point runs a batch, its tasks started again through that same command, the
    packages the venv's copies."""
    if not all(importlib.util.find_spec(m) for m in ("pip", "setuptools", "venv")):
        pytest.skip("pip, setuptools or venv missing (Debian: python3-pip python3-venv)")
    env_dir = tmp_path / "env"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", "--without-pip",
                    str(env_dir)], check=True)
    data_src, src = tmp_path / "data-src", tmp_path / "src"
    shutil.copytree(PYDIR, data_src, ignore=shutil.ignore_patterns("tests", "bin", "__pycache__",
                                                                    "build*", "*.egg-info"))
    # The checkout's link batch/kvo3data is not copied: the venv's kvo3data is the one used.
    shutil.copytree(os.path.join(ROOT, "batch"), src,
                    ignore=shutil.ignore_patterns("tests", "kvo3_batch", "kvo3data", "__pycache__",
                                                  "build*", "*.egg-info"))
    py = str(env_dir / "bin" / "python")
    env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    env.pop("PYTHONPATH", None)
    for package in (data_src, src):
        p = subprocess.run([py, "-m", "pip", "install", "--no-index", "--no-deps",
                            "--no-build-isolation", str(package)], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, env=env, cwd=str(tmp_path))
        assert p.returncode == 0, p.stdout
    tool = str(env_dir / "bin" / "kvo3_batch")
    where = subprocess.run([py, "-c", "import kvo3batch, kvo3data.layout as L; "
                            "print(kvo3batch.__file__); print(L.__file__)"],
                           stdout=subprocess.PIPE, text=True, env=env, cwd=str(tmp_path))
    assert [w.startswith(str(env_dir)) for w in where.stdout.split()] == [True, True]
    out = str(tmp_path / "bt")
    r = subprocess.run([tool, "run", "--out", out, "--converter", CONVERT, "--command",
                        STANDIN + " {run} -- {words}", "--words=-hdf5 -evstat",
                        os.path.join(ROOT, "runs", "demo.run")],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                       cwd=str(tmp_path))
    assert r.returncode == 0, r.stderr
    assert os.path.isfile(os.path.join(out, "runs", "demo", "demo.h5"))
    assert os.path.isfile(os.path.join(out, "beamtime.h5"))
