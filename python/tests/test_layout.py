"""Converted files of every kind hold exactly the names kvo3data.layout knows.

Files made by the stand-in host and kvo3_h5convert (conftest.py): the demo run
(with and without status columns), a generated run of lists, spectra with
statistics and frames of a fixed shape (with and without -dumpall), and a run
of varying shapes. Read with plain h5py.

And the code that reads or writes those files (kvo3data's modules, the join's)
takes the names from the module: no string literal equal to a layout name
addresses an HDF5 object there.
"""
import ast
import os
import subprocess
import sys
from typing import Dict, FrozenSet, List, Optional, Set, Tuple

import h5py
import pytest

from conftest import PYDIR, ROOT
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


# ---------------------------------------------------------------- names in the code
# The modules that address a run file's or a view's objects by name: they take
# the names from kvo3data.layout, never as string literals.
BATCH_MODULES = ("join", "nexus", "vds", "task", "watchreport")
LAYOUT_NAMES: FrozenSet[str] = frozenset(
    v for k, v in vars(layout).items() if k.isupper() and isinstance(v, str) and v.strip("./%"))
# Calls that create or link an HDF5 object under the name given first.
H5_CREATE = frozenset({"create_group", "require_group", "create_dataset", "require_dataset",
                       "create_virtual_dataset", "SoftLink", "ExternalLink"})
# The packages' helpers that read a dataset or attribute by name: the index of
# the name among their positional arguments.
HELPERS: Dict[str, int] = {"attr_text": 1, "attr_int": 1, "attr_texts": 1, "_ev": 0, "_read": 0,
                           "_per_member": 0, "_share": 1, "count_nonzero": 1, "_variable": 2,
                           "aligned": 1, "offsets": 1, "dataset": 2}


def _code_modules() -> List[str]:
    pkg = os.path.join(PYDIR, "kvo3data")
    batch = os.path.join(ROOT, "batch", "kvo3batch")
    return sorted([os.path.join(pkg, n) for n in os.listdir(pkg) if n.endswith(".py")
                   and n != "layout.py"] + [os.path.join(batch, n + ".py") for n in BATCH_MODULES])


def _is_name(node: ast.AST) -> bool:
    return isinstance(node, ast.Constant) and isinstance(node.value, str) and node.value in LAYOUT_NAMES


def _is_path(node: ast.AST) -> bool:
    """A literal like "channels/%s/valid": layout names (and placeholders) joined by '/'."""
    if not (isinstance(node, ast.Constant) and isinstance(node.value, str) and "/" in node.value):
        return False
    parts = [p for p in node.value.split("/") if p]
    return any(p in LAYOUT_NAMES for p in parts) and all(p in LAYOUT_NAMES or p in ("%s", "%d")
                                                            for p in parts)


class _H5Names(ast.NodeVisitor):
    """Finds, per function, the expressions that hold HDF5 objects (annotated with
    an h5py type, made by h5py, a `.h5` attribute, or got from another such by
    name or by a helper) and the layout names written as literals to address one."""

    def __init__(self, lines: List[str]) -> None:
        self.lines = lines
        self.h5: Set[str] = set()
        self.found: List[Tuple[int, str]] = []

    # -------- which expressions are HDF5 objects
    def holds_h5(self, e: ast.AST) -> bool:
        if isinstance(e, ast.Name):
            return e.id in self.h5
        if isinstance(e, ast.Attribute):
            return e.attr == "h5" or ast.unparse(e) in self.h5
        if isinstance(e, ast.Subscript):
            return self.holds_h5(e.value)
        if isinstance(e, ast.Call) and isinstance(e.func, ast.Attribute):
            f = e.func
            if isinstance(f.value, ast.Name) and f.value.id == "h5py":
                return True
            if f.attr in ("get", "require_group", "create_group", "create_dataset",
                          "require_dataset", "values", "items") and self.holds_h5(f.value):
                return True
            # a helper that returns the dataset it was asked for
            return (f.attr in ("aligned", "dataset", "_ev")
                    or f.attr == "get" and len(e.args) > 1 and self.holds_h5(e.args[0]))
        if isinstance(e, ast.IfExp):
            return self.holds_h5(e.body) or self.holds_h5(e.orelse)
        if isinstance(e, ast.BoolOp):
            return any(self.holds_h5(v) for v in e.values)
        return False

    def bind(self, target: ast.AST, value: Optional[ast.AST], annotation: Optional[ast.AST] = None) -> None:
        h5 = (annotation is not None and "h5py" in ast.unparse(annotation)) or (
            value is not None and self.holds_h5(value))
        if not h5:
            return
        if isinstance(target, (ast.Tuple, ast.List)):
            for t in target.elts:  # for name, g in group.items(): both are marked
                self.bind(t, None, ast.Name("h5py"))
        elif isinstance(target, (ast.Name, ast.Attribute)):
            self.h5.add(target.id if isinstance(target, ast.Name) else ast.unparse(target))

    def learn(self, tree: ast.AST) -> None:
        """Marks every name bound to an HDF5 object, until nothing new is found."""
        while True:
            before = len(self.h5)
            for n in ast.walk(tree):
                if isinstance(n, ast.arg):
                    self.bind(ast.Name(n.arg), None, n.annotation)
                elif isinstance(n, ast.AnnAssign):
                    self.bind(n.target, n.value, n.annotation)
                elif isinstance(n, ast.Assign):
                    for t in n.targets:
                        self.bind(t, n.value)
                elif isinstance(n, (ast.For, ast.comprehension)):
                    self.bind(n.target, n.iter)
                elif isinstance(n, ast.withitem) and n.optional_vars is not None:
                    self.bind(n.optional_vars, n.context_expr)
            if len(self.h5) == before:
                return

    # -------- where a literal addresses one
    def hit(self, node: ast.AST) -> None:
        self.found.append((getattr(node, "lineno", 0), self.lines[getattr(node, "lineno", 1) - 1].strip()))

    def is_h5_or_attrs(self, e: ast.AST) -> bool:
        if isinstance(e, ast.Attribute) and e.attr == "attrs":
            return self.holds_h5(e.value)
        return self.holds_h5(e)

    def visit_Subscript(self, node: ast.Subscript) -> None:
        if _is_name(node.slice) and self.is_h5_or_attrs(node.value):
            self.hit(node)
        self.generic_visit(node)

    def visit_Compare(self, node: ast.Compare) -> None:
        if _is_name(node.left) and isinstance(node.ops[0], (ast.In, ast.NotIn)) \
                and self.is_h5_or_attrs(node.comparators[0]):
            self.hit(node)
        self.generic_visit(node)

    def visit_Call(self, node: ast.Call) -> None:
        f = node.func
        attr = f.attr if isinstance(f, ast.Attribute) else f.id if isinstance(f, ast.Name) else ""
        args = node.args
        if attr in H5_CREATE and args and _is_name(args[0]):
            self.hit(node)
        elif attr in ("get", "create", "modify", "pop") and isinstance(f, ast.Attribute) and args:
            if _is_name(args[0]) and (self.is_h5_or_attrs(f.value)
                                      or any(k.arg == "getlink" for k in node.keywords)):
                self.hit(node)
            elif attr == "get" and len(args) > 1 and _is_name(args[1]) and self.holds_h5(args[0]):
                self.hit(node)  # a helper get(group, name)
        elif attr in HELPERS and len(args) > HELPERS[attr] and _is_name(args[HELPERS[attr]]):
            self.hit(node)
        self.generic_visit(node)


def literal_names(source: str) -> List[Tuple[int, str]]:
    """The lines where `source` addresses an HDF5 object by a literal layout name."""
    tree = ast.parse(source)
    lines = source.splitlines()
    found: List[Tuple[int, str]] = []
    scopes = [n for n in ast.walk(tree) if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef))]
    for fn in scopes:
        v = _H5Names(lines)
        for cls in ast.walk(tree):  # self.X bound to an HDF5 object anywhere in the class
            if isinstance(cls, ast.ClassDef) and fn in ast.walk(cls):
                v.learn(cls)
        v.learn(fn)
        for stmt in fn.body:
            v.visit(stmt)
        found += v.found
    found += [(n.lineno, lines[n.lineno - 1].strip()) for n in ast.walk(tree) if _is_path(n)]
    return sorted(set(found))


@pytest.mark.parametrize("path", _code_modules(), ids=os.path.basename)
def test_the_code_takes_hdf5_names_from_the_layout(path: str) -> None:
    with open(path) as f:
        assert literal_names(f.read()) == []


# Each way of addressing an object by a literal, and the same with the layout's
# constant or with a literal that addresses no HDF5 object.
FOUND = [
    'def f(g: h5py.Group) -> None:\n    g["valid"]',
    'def f(path: str) -> None:\n    with h5py.File(path) as h:\n        h["channels"]',
    'def f(g: h5py.Group) -> None:\n    for n, c in g.items():\n        c.attrs["kind"]',
    'def f(g: h5py.Group) -> None:\n    x = g[L.CHANNELS]\n    x.attrs.get("column")',
    'def f(g: h5py.Group) -> None:\n    "values" in g',
    'def f(g: h5py.Group) -> None:\n    d = g.get(L.STAT)\n    "bits" not in d.attrs',
    'def f(g: Any) -> None:\n    g.get("list", getlink=True)',
    'def f(out: Any) -> None:\n    out.require_group("runs")',
    'def f(out: Any) -> None:\n    out.create_dataset("reason", data=[])',
    'def f(c: Any) -> None:\n    c.h5["pixels"]',
    'class C:\n    def __init__(self, g: h5py.Group) -> None:\n        self.g = g\n'
    '    def f(self) -> None:\n        self.g["member_valid"]',
    'def f(self, g: Any) -> None:\n    self.aligned(g, "names")',
    'def f(self, g: Any) -> None:\n    attr_int(g, "height")',
    'def f(self) -> None:\n    self._ev("time_sec")',
    'def f(g: h5py.Group) -> None:\n    d = self.aligned(g, L.STAT)\n    d.attrs["bits"]',
    'def f(f: Any, name: str) -> None:\n    f["channels/%s/valid" % name]',
    'X = "/events/run"',
]
NOT_FOUND = [
    'def f(g: h5py.Group) -> None:\n    g[L.VALID]',
    'def f(g: h5py.Group) -> None:\n    g.attrs.get(L.COLUMN)\n    L.VALUES in g',
    'def f(m: Dict[str, Any]) -> None:\n    m["reason"]\n    m.get("settings")\n    "runs" in m',
    'def f(ds: Any) -> None:\n    ds = xr.Dataset()\n    ds.attrs["file"] = 1',
    'def f(f: Any, name: str) -> None:\n    f["/".join((L.CHANNELS, name))]\n'
    '    print("%s: /runs/%s is missing" % (f, name))',
    'X = "runs/%s/index.html"',
]


@pytest.mark.parametrize("source", FOUND)
def test_a_literal_addressing_an_hdf5_object_is_found(source: str) -> None:
    assert len(literal_names(source)) == 1, literal_names(source)


@pytest.mark.parametrize("source", NOT_FOUND)
def test_a_constant_or_another_literal_is_not_found(source: str) -> None:
    assert literal_names(source) == []
