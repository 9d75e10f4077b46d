"""The Slurm backend on a real single-node Slurm (munged, slurmctld, slurmd) that the test starts.

The daemons run in the foreground as children of the test, with a configuration,
state, spool and logs in a temporary directory and ports of their own; they are
stopped by their process ids whatever happens. Where Slurm cannot start here the
tests are skipped with the reason.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import time

import pytest

from conftest import TOOL, base_args, batch, check_joined, gen_run, manifest


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _stop(procs):
    for p in reversed(procs):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    for p in reversed(procs):
        try:
            p.wait(timeout=15)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


@pytest.fixture(scope="module")
def slurm(tmp_path_factory):
    need = ["munged", "slurmctld", "slurmd", "sbatch", "squeue", "sinfo", "scancel"]
    missing = [n for n in need if shutil.which(n) is None and not os.path.exists("/usr/sbin/" + n)]
    if missing:
        pytest.skip("Slurm cannot start: %s not installed (tools/setup.sh installs slurm-wlm and munge)"
                    % ", ".join(missing))
    if os.geteuid() != 0:
        pytest.skip("Slurm cannot start: the single-node test cluster runs its daemons as root")
    d = tmp_path_factory.mktemp("slurm")
    host = socket.gethostname()
    for sub in ("state", "spool"):
        (d / sub).mkdir()
    sock = d / "munge.sock"
    conf = d / "slurm.conf"
    conf.write_text("\n".join([
        "ClusterName=kvo3test", "SlurmctldHost=%s(127.0.0.1)" % host,
        "SlurmUser=root", "SlurmdUser=root",
        "AuthType=auth/munge", "CredType=cred/munge", "AuthInfo=socket=%s" % sock,
        "SlurmctldPort=%d" % _free_port(), "SlurmdPort=%d" % _free_port(),
        "StateSaveLocation=%s" % (d / "state"), "SlurmdSpoolDir=%s" % (d / "spool"),
        "SlurmctldPidFile=%s" % (d / "slurmctld.pid"), "SlurmdPidFile=%s" % (d / "slurmd.pid"),
        "SlurmctldLogFile=%s" % (d / "slurmctld.log"), "SlurmdLogFile=%s" % (d / "slurmd.log"),
        "ProctrackType=proctrack/linuxproc", "TaskPlugin=task/none",
        "SelectType=select/cons_tres", "SelectTypeParameters=CR_Core",
        "JobAcctGatherType=jobacct_gather/none", "AccountingStorageType=accounting_storage/none",
        "MpiDefault=none", "ReturnToService=2", "KillWait=5", "MinJobAge=600",
        "NodeName=%s NodeAddr=127.0.0.1 CPUs=4 RealMemory=2000 State=UNKNOWN" % host,
        "PartitionName=debug Nodes=%s Default=YES MaxTime=INFINITE State=UP" % host, ""]))
    env = dict(os.environ, SLURM_CONF=str(conf))
    procs = []
    try:
        procs.append(subprocess.Popen(
            ["munged", "--foreground", "--force", "--socket=%s" % sock,
             "--pid-file=%s" % (d / "munged.pid"), "--log-file=%s" % (d / "munged.log"),
             "--seed-file=%s" % (d / "munged.seed")], stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT))
        deadline = time.time() + 10
        while not sock.exists() and time.time() < deadline and procs[0].poll() is None:
            time.sleep(0.05)
        procs.append(subprocess.Popen(["slurmctld", "-D", "-f", str(conf)], env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT))
        procs.append(subprocess.Popen(["slurmd", "-D", "-f", str(conf)], env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT))
        deadline = time.time() + 30
        state = ""
        while time.time() < deadline:
            dead = [p.args[0] for p in procs if p.poll() is not None]
            if dead:
                break
            r = subprocess.run(["sinfo", "-h", "-o", "%T"], env=env, capture_output=True, text=True)
            state = r.stdout.strip()
            if r.returncode == 0 and state == "idle":
                break
            time.sleep(0.3)
        else:
            dead = []
        if state != "idle":
            logs = ""
            for name in ("munged.log", "slurmctld.log", "slurmd.log"):
                p = d / name
                if p.exists():
                    logs += "\n--- %s:\n%s" % (name, "\n".join(p.read_text(errors="replace").splitlines()[-5:]))
            reason = "Slurm cannot start here: %s%s" % (
                ("%s ended" % ", ".join(dead)) if dead else "node not idle after 30 s (%r)" % state, logs)
            print(reason)
            _stop(procs)
            procs = []
            pytest.skip(reason)
        yield env
    finally:
        _stop(procs)


def _slurm_args(out, standin, converter):
    return base_args(out, standin, converter) + [
        "--backend", "slurm", "--partition", "debug", "--time", "10", "--mem", "200M", "--cpus", "1"]


def test_slurm_batch_with_failing_run(tmp_path, standin, converter, slurm):
    raw = tmp_path / "raw"
    raw.mkdir()
    runs = [gen_run(raw / ("r%d.run" % k), k, 100 * k + 1, 20 + k, extra=(k == 2)) for k in range(5)]
    (raw / "r5bad.run").write_text("channel X\nbogus statement\n")
    out = str(tmp_path / "out")
    r = batch(*(_slurm_args(out, standin, converter) + runs + [str(raw / "r5bad.run")]),
              env=slurm, check=1)
    assert "submitted array job" in r.stderr
    assert r.stderr.count("] r") == 6                  # a line as each task ends
    for k in range(5):
        m = manifest(out, "r%d" % k)
        assert m["state"] == "done" and m["slurm_job"]
    assert manifest(out, "r5bad")["state"] == "failed"
    assert "unknown statement 'bogus'" in r.stdout and "--retry-failed" in r.stdout
    check_joined(out, ["r0", "r1", "r2", "r3", "r4", "r5bad"])
    # The same batch again: nothing to submit, the view rebuilt.
    r = batch(*(_slurm_args(out, standin, converter)), env=slurm, check=1)
    assert "submitted" not in r.stderr and "5 done already, 0 to process" in r.stderr


def test_slurm_no_wait_cancelled_then_collected_and_redone(tmp_path, standin, converter, slurm):
    """The blocked run's host waits on the test's FIFO (test_state.BLOCKHOST) until cancelled."""
    from test_state import Fifo, block_args
    raw = tmp_path / "raw"
    raw.mkdir()
    blocked = gen_run(raw / "block.run", 9, 1, 30)
    quick = gen_run(raw / "quick.run", 1, 1, 10)
    out = str(tmp_path / "out")
    fifo = Fifo(tmp_path / "gate")
    args = block_args(tmp_path, out, standin, converter) + [
        "--backend", "slurm", "--partition", "debug", "--time", "10", "--mem", "200M", "--cpus", "1"]
    env = dict(slurm, KVO3_TEST_FIFO=fifo.path)
    try:
        r = batch(*(args + ["--no-wait", blocked, quick]), env=env, check=0)
        job = r.stderr.split("submitted array job ")[1].split()[0]
        fifo.wait_reader(lambda: open(os.path.join(out, "runs", "block", "log.txt")).read())
        st = batch("status", out, env=env)
        assert st.returncode == 1
        assert next(ln for ln in st.stdout.splitlines() if ln.startswith("block ")).split()[1] == "running"
        subprocess.run(["scancel", job], env=slurm, check=True)
        c = batch("collect", out, env=env, check=1)
    finally:
        if fifo.w is not None:
            fifo.w.close()  # its reader is cancelled: nothing to release
    m = manifest(out, "block")
    assert m["state"] == "interrupted"
    assert "block" in c.stdout and os.path.join(out, "runs", "block", "log.txt") in c.stdout
    assert "call again" in c.stdout
    assert not os.path.exists(os.path.join(out, "runs", "block", "block.h5"))
    # Called again, the cut-off run is processed again, its gate open (a file that holds its byte).
    gate = tmp_path / "open-gate"
    gate.write_bytes(b"x")
    batch(*args, env=dict(slurm, KVO3_TEST_FIFO=str(gate)), check=0)
    assert manifest(out, "block")["state"] == "done"
    check_joined(out, ["block", "quick"])


def test_slurm_resume_keeps_the_backend_counts_held_tasks_and_status_without_squeue(
        tmp_path, standin, converter, slurm):
    """A task blocked on a FIFO the test holds, a second one pending behind it (--max-running 1)."""
    from test_state import Fifo, block_args
    raw = tmp_path / "raw"
    raw.mkdir()
    runs = [gen_run(raw / "block.run", 1, 1, 5), gen_run(raw / "later.run", 2, 100, 4)]
    out = str(tmp_path / "out")
    fifo = Fifo(tmp_path / "gate")
    env = dict(slurm, KVO3_TEST_FIFO=fifo.path)
    resumed = None
    try:
        batch(*(block_args(tmp_path, out, standin, converter)
                + ["--backend", "slurm", "--partition", "debug", "--time", "10", "--mem", "200M",
                   "--cpus", "1", "--max-running", "1", "--no-wait"] + runs), env=env, check=0)
        fifo.wait_reader(lambda: open(os.path.join(out, "runs", "block", "log.txt")).read())
        st = batch("status", out, env=env, check=1)
        rows = {ln.split()[0]: ln.split()[1] for ln in st.stdout.splitlines()[1:3]}
        assert rows == {"block": "running", "later": "pending"}, st.stdout
        # Without squeue the pending run is unknown, with the reason, not "pending".
        st = batch("status", out, env=dict(env, KVO3_BATCH_SQUEUE=str(tmp_path / "no-squeue")), check=1)
        rows = {ln.split()[0]: ln.split()[1] for ln in st.stdout.splitlines()[1:3]}
        assert rows == {"block": "running", "later": "unknown"}, st.stdout
        assert "the Slurm state of 1 runs is unknown: squeue cannot be started" in st.stdout
        js = json.loads(batch("status", "--json", out, env=env, check=1).stdout)
        assert js["backend"] == "slurm" and js["slurm"]["cpus"] == 1
        assert [r["slurm_state"] for r in js["runs"]] == ["RUNNING", "PENDING"]
        # Resumed with the output directory and a new run only: the batch's backend and options.
        new = gen_run(raw / "new.run", 3, 500, 3)
        resumed = subprocess.Popen(["/usr/bin/python3", TOOL, "run", "--out", out, new], env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        seen = []
        for ln in resumed.stderr:
            seen.append(ln)
            if "submitted array job" in ln:
                break
        assert any("3 runs (1 new): 0 done already, 1 to process, 2 held by Slurm" in ln
                   for ln in seen), "".join(seen)
        assert "submitted array job" in seen[-1], "".join(seen)
        assert resumed.poll() is None                 # waits for the blocked task
        fifo.release()
        text, err = resumed.communicate()
        assert resumed.returncode == 0, "".join(seen) + err + text
    finally:
        fifo.release()
        if resumed is not None and resumed.poll() is None:
            resumed.kill()
            resumed.communicate()
    for name in ("block", "later", "new"):
        m = manifest(out, name)
        assert m["state"] == "done" and m["slurm_job"], (name, m)
        assert m["settings"]["threads"] == 1          # its --cpus
    check_joined(out, ["block", "later", "new"])


def test_slurm_watch_takes_each_run_once_as_it_arrives(tmp_path, standin, converter, slurm):
    from test_watch import Watcher, view_done_runs, watch_args
    raw = tmp_path / "raw"
    raw.mkdir()
    out = str(tmp_path / "out")
    w = Watcher(watch_args(out, standin, converter, "--ready-suffix", ".done", "--backend", "slurm",
                           "--partition", "debug", "--time", "10", "--mem", "200M", "--cpus", "1",
                           "--max-runs", "3", raw), env=slurm)
    try:
        gen_run(raw / "s1.run", seed=1, first=1, count=25)
        (raw / "s1.run.done").write_text("")
        w.wait_for(r"done: s1, 25 events")
        assert view_done_runs(out) == {"s1": 25}
        (raw / "s2bad.run").write_text("channel X\nbogus statement\n")
        (raw / "s2bad.run.done").write_text("")
        w.wait_for(r"failed: s2bad: ")
        gen_run(raw / "s3.run", seed=3, first=500, count=10)
        (raw / "s3.run.done").write_text("")
        w.wait_for(r"done: s3, 10 events")
        rc = w.end()
    finally:
        if w.p.poll() is None:
            w.stop()
    assert rc == 1, "\n".join(w.lines)  # a failed run: as run's status
    assert view_done_runs(out) == {"s1": 25, "s3": 10}
    assert manifest(out, "s1")["slurm_job"] and manifest(out, "s3")["slurm_job"]
    text = "\n".join(w.lines)
    assert text.count("submitted array job") == 3 and "Traceback" not in text
