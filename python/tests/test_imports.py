"""The modules of kvo3data and of kvo3batch import one another without a cycle.

Every import counts: at module level, inside a function, and under
`if TYPE_CHECKING:` (a cycle of type hints is a cycle too). Read from the
sources with ast, not by importing them.
"""
from __future__ import annotations

import ast
import os
from typing import Dict, List, Optional, Set

import pytest

from conftest import PYDIR, ROOT

PACKAGES = {"kvo3data": os.path.join(PYDIR, "kvo3data"),
            "kvo3batch": os.path.join(ROOT, "batch", "kvo3batch")}


def _imports(tree: ast.AST, package: str, module: str) -> Set[str]:
    """The package's own modules that `module` imports."""
    found: Set[str] = set()

    def visit(node: ast.AST) -> None:
        if isinstance(node, ast.Import):
            for alias in node.names:
                parts = alias.name.split(".")
                if parts[0] == package and len(parts) > 1:
                    found.add(parts[1])
        elif isinstance(node, ast.ImportFrom):
            if node.level == 1 or (node.level == 0 and node.module is not None
                                   and node.module.split(".")[0] == package):
                base = node.module.split(".") if node.module else []
                if node.level == 0:
                    base = base[1:]
                if base:
                    found.add(base[0])
                else:  # from . import a, b
                    found.update(alias.name for alias in node.names)
        for child in ast.iter_child_nodes(node):
            visit(child)

    visit(tree)
    found.discard(module)
    return found


def import_graph(package: str, directory: str) -> Dict[str, Set[str]]:
    modules = sorted(f[:-3] for f in os.listdir(directory) if f.endswith(".py"))
    graph: Dict[str, Set[str]] = {}
    for m in modules:
        with open(os.path.join(directory, m + ".py"), encoding="utf-8") as f:
            tree = ast.parse(f.read(), filename=m + ".py")
        # The package's __init__ gathers its modules: the modules' imports are what may loop.
        graph[m] = {d for d in _imports(tree, package, m) if d in modules and d != "__init__"}
    return graph


def find_cycle(graph: Dict[str, Set[str]]) -> Optional[List[str]]:
    """A cycle of the graph as a list of modules (first repeated last), or None."""
    state: Dict[str, int] = {}  # 1: on the path, 2: done
    path: List[str] = []

    def walk(m: str) -> Optional[List[str]]:
        state[m] = 1
        path.append(m)
        for d in sorted(graph[m]):
            if state.get(d) == 1:
                return path[path.index(d):] + [d]
            if d not in state:
                cycle = walk(d)
                if cycle:
                    return cycle
        path.pop()
        state[m] = 2
        return None

    for m in sorted(graph):
        if m not in state:
            cycle = walk(m)
            if cycle:
                return cycle
    return None


def test_the_cycle_finder_finds_a_cycle_and_passes_a_tree() -> None:
    assert find_cycle({"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": set()}) == ["a", "b", "c", "a"]
    assert find_cycle({"a": {"b", "c"}, "b": {"c"}, "c": set()}) is None


def test_every_form_of_import_is_read() -> None:
    source = ("from . import x\nfrom .y import f\nimport pkg.z\nimport other.q\n"
              "from typing import TYPE_CHECKING\n"
              "if TYPE_CHECKING:\n    from .t import T\nelse:\n    from .e import E\n"
              "def g():\n    from pkg.w import h\n")
    assert _imports(ast.parse(source), "pkg", "m") == {"x", "y", "z", "t", "e", "w"}


@pytest.mark.parametrize("package", sorted(PACKAGES))
def test_no_import_cycle(package: str) -> None:
    graph = import_graph(package, PACKAGES[package])
    assert len(graph) > 3
    assert find_cycle(graph) is None, " -> ".join(find_cycle(graph) or [])
