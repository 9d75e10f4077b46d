"""The examples of README.md and docs/*.md run as written.

A fenced block whose info string is ``sh example`` is a shell example,
``python example`` one for Debian's /usr/bin/python3; an
``output`` block right after it (only blank lines between) holds what it
prints (standard output and standard error together). In the expected
output a line ``...`` stands for any number of lines, and ``...`` within a
line for any text. ``sh example status=N`` expects exit status N (default 0).

The blocks of one file run in order, each in its own ``bash -e -o pipefail``
(or Python),
in one temporary directory per file that looks like a source tree after
``tools/demo.sh``: ``build`` is the build directory, ``runs``, ``batch``,
``tools`` and ``docs`` are the source tree's (``python`` a copy), ``demo-out/`` holds
the demo's HDF5 table and file, and PATH starts with the build's tools.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
from dataclasses import dataclass
from pathlib import Path

import pytest

SOURCE = Path(os.environ.get("KVO3_SOURCE_DIR", Path(__file__).resolve().parents[1]))
BUILD = Path(os.environ.get("KVO3_BUILD_DIR", SOURCE / "build"))
FENCE = re.compile(r"^(\s*)(`{3,}|~{3,})(.*)$")
EXAMPLE = re.compile(r"^(sh|python)\s+example(?:\s+status=(\d+))?\s*$")


@dataclass
class Block:
    info: str
    line: int  # 1-based line of the opening fence
    text: str


@dataclass
class Example:
    doc: Path
    line: int
    language: str
    script: str
    status: int
    output: str | None


def fenced_blocks(text: str) -> list[tuple[Block, bool]]:
    """The fenced blocks in order, each with whether only blank lines
    separate it from the block before it."""
    blocks: list[tuple[Block, bool]] = []
    lines = text.splitlines()
    i = 0
    gap_blank = False
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            if lines[i].strip():
                gap_blank = False
            i += 1
            continue
        indent, fence, info = m.group(1), m.group(2), m.group(3).strip()
        start = i
        body: list[str] = []
        i += 1
        while i < len(lines):
            close = FENCE.match(lines[i])
            if close and close.group(2).startswith(fence) and not close.group(3).strip():
                break
            body.append(lines[i][len(indent):] if lines[i].startswith(indent) else lines[i])
            i += 1
        blocks.append((Block(info, start + 1, "\n".join(body) + "\n"), gap_blank))
        gap_blank = True
        i += 1
    return blocks


def examples(doc: Path) -> list[Example]:
    found: list[Example] = []
    blocks = fenced_blocks(doc.read_text(encoding="utf-8"))
    for n, (block, _) in enumerate(blocks):
        m = EXAMPLE.match(block.info)
        if not m:
            if "example" in block.info:
                raise AssertionError(f"{doc}:{block.line}: unknown example marker '{block.info}'")
            continue
        output = None
        if n + 1 < len(blocks):
            nxt, adjacent = blocks[n + 1]
            if nxt.info == "output" and adjacent:
                output = nxt.text
        found.append(Example(doc, block.line, m.group(1), block.text, int(m.group(2) or 0), output))
    return found


def matches(expected: str, actual: str) -> bool:
    """Whether actual fits expected, with ``...`` as a wildcard (a line of its
    own: any lines; within a line: any text)."""
    parts: list[str] = []
    for line in expected.rstrip("\n").split("\n"):
        if line.strip() == "...":
            parts.append(r"(?:[^\n]*\n)*?")
        else:
            parts.append("[^\\n]*?".join(re.escape(p) for p in line.rstrip().split("...")) + r"[ \t]*\n")
    actual = "\n".join(line.rstrip() for line in actual.rstrip("\n").split("\n")) + "\n"
    return re.fullmatch("".join(parts), actual, re.DOTALL) is not None


def docs() -> list[Path]:
    only = os.environ.get("KVO3_DOCS_ONLY")
    if only:
        return [SOURCE / only]
    return [SOURCE / "README.md", *sorted((SOURCE / "docs").glob("*.md"))]


def make_tree(work: Path) -> dict[str, str]:
    """The example directory: the tree's parts, the demo's output, and the
    environment the examples run in."""
    (work / "build").symlink_to(BUILD)
    for part in ("runs", "batch", "tools", "docs"):
        (work / part).symlink_to(SOURCE / part)
    # A copy: pip builds in the package's own directory.
    shutil.copytree(SOURCE / "python", work / "python", ignore=shutil.ignore_patterns("__pycache__", "build"))
    env = {k: v for k, v in os.environ.items() if not k.startswith("KVO3_")}
    tools = [BUILD, BUILD / "convert", SOURCE / "batch", work / "python" / "bin"]
    env["PATH"] = os.pathsep.join([*map(str, tools), env.get("PATH", "/usr/bin:/bin")])
    env["HOME"] = str(work)
    env["TZ"] = "UTC"
    env["LC_ALL"] = "C.UTF-8"
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    # What tools/demo.sh leaves that the examples read.
    demo = work / "demo-out"
    demo.mkdir()
    run = [str(BUILD / "kvo3_standin_run"), "--", "-hdf5", "-out", "user_out_hdf5.txt"]
    subprocess.run(run, cwd=demo, env=env, check=True, stdout=subprocess.DEVNULL)
    convert = BUILD / "convert" / "kvo3_h5convert"
    subprocess.run([str(convert), "--shape", "CAMERA=3x4", "user_out_hdf5.txt", "user_out_hdf5.h5"],
                   cwd=demo, env=env, check=True, stdout=subprocess.DEVNULL)
    return env


def run_example(ex: Example, work: Path, env: dict[str, str]) -> str | None:
    """None when the example did what the doc says, else why not."""
    where = f"{ex.doc.relative_to(SOURCE)}:{ex.line}"
    if ex.language == "sh":
        command = ["bash", "-e", "-o", "pipefail", "-c", ex.script]
    else:
        command = ["/usr/bin/python3", "-c", ex.script]
    try:
        done = subprocess.run(command, cwd=work, env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=600)
    except subprocess.TimeoutExpired:
        return f"{where}: the example did not end within 600 s"
    out = done.stdout.decode("utf-8", "replace")
    if done.returncode != ex.status:
        return f"{where}: exit status {done.returncode}, the doc expects {ex.status}; it printed:\n{out}"
    if ex.output is not None and not matches(ex.output, out):
        return f"{where}: the output differs from the doc's.\n--- the doc's:\n{ex.output}--- printed:\n{out}"
    return None


@pytest.mark.parametrize("doc", docs(), ids=lambda p: p.name)
def test_examples_run_as_written(doc: Path, tmp_path: Path) -> None:
    found = examples(doc)
    if not found:
        pytest.skip(f"{doc.name} has no examples")
    env = make_tree(tmp_path)
    for ex in found:
        problem = run_example(ex, tmp_path, env)
        assert problem is None, problem


# ---------------------------------------------------------------- the harness itself

def test_example_blocks_and_their_output_are_found(tmp_path: Path) -> None:
    doc = tmp_path / "d.md"
    doc.write_text("text\n\n```sh example\necho a\n```\n\n```output\na\n```\n\n"
                   "```sh\nnot an example\n```\n\n```sh example status=2\nexit 2\n```\n"
                   "between\n```output\nnot its output\n```\n"
                   "    ```sh example\n    echo indented\n    ```\n"
                   "```python example\nprint(1)\n```\n```output\n1\n```\n")
    found = examples(doc)
    assert [(e.line, e.language, e.script, e.status, e.output) for e in found] == [
        (3, "sh", "echo a\n", 0, "a\n"), (15, "sh", "exit 2\n", 2, None),
        (22, "sh", "echo indented\n", 0, None), (25, "python", "print(1)\n", 0, "1\n")]


def test_unknown_marker_is_an_error(tmp_path: Path) -> None:
    doc = tmp_path / "d.md"
    doc.write_text("```sh examples\necho a\n```\n")
    with pytest.raises(AssertionError, match="unknown example marker"):
        examples(doc)


@pytest.mark.parametrize("expected, actual, ok", [
    ("a\nb\n", "a\nb\n", True),
    ("a\nb\n", "a\nc\n", False),
    ("a\nb\n", "a\nb\nc\n", False),
    ("a\n...\nd\n", "a\nb\nc\nd\n", True),
    ("a\n...\nd\n", "a\nd\n", True),
    ("a\n...\nd\n", "a\nb\n", False),
    ("took ... s\n", "took 1.5 s\n", True),
    ("took ... s\n", "took 1.5 ms\n", False),
    ("a  \n", "a\n", True),
])
def test_output_match(expected: str, actual: str, ok: bool) -> None:
    assert matches(expected, actual) is ok


# ---------------------------------------------------------------- links

LINK = re.compile(r"\]\(([^)\s]+)\)")


def anchors(doc: Path) -> set[str]:
    """The anchors of a page's headings, as the renderers make them."""
    out: set[str] = set()
    for block_free in re.sub(r"```.*?```", "", doc.read_text(encoding="utf-8"), flags=re.S).splitlines():
        m = re.match(r"#+\s+(.*)", block_free)
        if m:
            text = re.sub(r"[^\w\- ]", "", m.group(1).strip().lower().replace("`", ""))
            out.add(text.replace(" ", "-"))
    return out


@pytest.mark.parametrize("doc", [SOURCE / "README.md", *sorted((SOURCE / "docs").glob("*.md"))],
                         ids=lambda p: p.name)
def test_links_between_the_docs_lead_somewhere(doc: Path) -> None:
    text = re.sub(r"```.*?```", "", doc.read_text(encoding="utf-8"), flags=re.S)
    for target in LINK.findall(text):
        if re.match(r"[a-z]+:", target):
            continue
        path, _, anchor = target.partition("#")
        page = (doc.parent / path).resolve() if path else doc
        assert page.exists(), f"{doc.name}: link to {target}: no such file"
        if anchor and page.suffix == ".md":
            assert anchor in anchors(page), f"{doc.name}: link to {target}: no such heading"
