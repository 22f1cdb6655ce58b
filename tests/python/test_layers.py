"""The modules of the libvantor package import each other without a cycle.

The graph is built from the source (``ast``): an edge A -> B for each import of the
package module B at the top level of module A (``from . import b``, ``from .b import x``,
``import libvantor.b``, ``from libvantor import b``), including imports under ``try`` and
``if`` at the top level; imports inside functions and classes are left out (they run
later, when every module has loaded).
"""

from __future__ import annotations

import ast
import pathlib
from typing import Dict, Iterator, List, Optional, Set

import pytest

PACKAGE = pathlib.Path(__file__).resolve().parents[2] / "python" / "libvantor"
NAME = "libvantor"


def _modules(package: pathlib.Path) -> Dict[str, Optional[pathlib.Path]]:
    """Dotted module name -> source file, for every .py file of the package; compiled
    modules (known from their stub, a .pyi without a .py) map to None: they import nothing
    of the package."""
    out: Dict[str, Optional[pathlib.Path]] = {}
    for path in sorted(package.rglob("*.py*")):
        if path.suffix not in (".py", ".pyi") or (path.suffix == ".pyi" and path.with_suffix(".py").exists()):
            continue
        parts = list(path.relative_to(package.parent).with_suffix("").parts)
        if parts[-1] == "__init__":
            parts.pop()
        out[".".join(parts)] = path if path.suffix == ".py" else None
    return out


def _top_level(body: List[ast.stmt]) -> Iterator[ast.stmt]:
    """The statements that run when the module is imported: the body, and the bodies of
    its top-level try/if/with blocks, without function and class bodies."""
    for node in body:
        yield node
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            continue
        for field in ("body", "orelse", "finalbody"):
            yield from _top_level(getattr(node, field, []) or [])
        for handler in getattr(node, "handlers", []) or []:
            yield from _top_level(handler.body)


def _imports(module: str, path: pathlib.Path, known: Set[str]) -> Set[str]:
    """The package modules that ``module`` imports at its top level."""
    tree = ast.parse(path.read_text(encoding="utf-8"), filename=str(path))
    is_package = path.name == "__init__.py"
    found: Set[str] = set()

    def add(name: str) -> None:
        # "libvantor.cli.main" -> the longest prefix that is a module of the package
        while name and name not in known:
            name = name.rpartition(".")[0]
        if name and name != module:
            found.add(name)

    for node in _top_level(tree.body):
        if isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name == NAME or alias.name.startswith(NAME + "."):
                    add(alias.name)
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                base_parts = module.split(".") if is_package else module.split(".")[:-1]
                base_parts = base_parts[: len(base_parts) - (node.level - 1)]
                base = ".".join(base_parts + ([node.module] if node.module else []))
            else:
                base = node.module or ""
            if base != NAME and not base.startswith(NAME + "."):
                continue
            for alias in node.names:  # "from . import cli" imports the module cli
                if f"{base}.{alias.name}" in known:
                    add(f"{base}.{alias.name}")
                else:
                    add(base)
    return found


def import_graph(package: pathlib.Path = PACKAGE) -> Dict[str, Set[str]]:
    """Module -> the package modules it imports at its top level."""
    modules = _modules(package)
    return {name: _imports(name, path, set(modules)) if path else set() for name, path in modules.items()}


def find_cycle(graph: Dict[str, Set[str]]) -> Optional[List[str]]:
    """A cycle of the graph as [a, b, ..., a], or None (a depth-first search)."""
    state: Dict[str, int] = {}  # 1: on the current path, 2: done
    path: List[str] = []

    def visit(node: str) -> Optional[List[str]]:
        state[node] = 1
        path.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 1:
                return path[path.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        path.pop()
        state[node] = 2
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


@pytest.mark.parametrize("graph, cycle", [
    ({"a": {"b"}, "b": {"c"}, "c": set()}, None),
    ({"a": {"b", "c"}, "b": {"c"}, "c": set()}, None),  # a diamond is no cycle
    ({"a": {"b"}, "b": {"c"}, "c": {"a"}}, ["a", "b", "c", "a"]),
    ({"a": {"a"}}, ["a", "a"]),
])
def test_find_cycle_finds_exactly_the_cycles(graph, cycle):
    assert find_cycle(graph) == cycle


def test_the_graph_sees_each_form_of_import(tmp_path):
    """Relative and absolute imports count, at the top level and under try/if; imports
    inside functions and classes do not."""
    package = tmp_path / NAME
    (package / "sub").mkdir(parents=True)
    (package / "__init__.py").write_text("from .a import f\n")
    (package / "a.py").write_text("from . import b\nimport libvantor.c\ndef g():\n    from . import d\n")
    (package / "b.py").write_text("try:\n    from libvantor import sub\nexcept ImportError:\n    pass\n")
    (package / "c.py").write_text("if True:\n    from .sub.e import x\nclass K:\n    import libvantor.d\n")
    (package / "sub" / "__init__.py").write_text("from .. import d\n")
    (package / "sub" / "e.py").write_text("from . import f\nfrom ..d import y\n")
    (package / "sub" / "f.py").write_text("")
    (package / "_compiled.pyi").write_text("def h() -> None: ...\n")  # an extension module's stub
    (package / "d.pyi").write_text("")  # the stub of a Python module is no module of its own
    (package / "d.py").write_text("from . import _compiled\n")
    assert import_graph(package) == {
        "libvantor": {"libvantor.a"},
        "libvantor.a": {"libvantor.b", "libvantor.c"},
        "libvantor.b": {"libvantor.sub"},
        "libvantor.c": {"libvantor.sub.e"},
        "libvantor.d": {"libvantor._compiled"},
        "libvantor._compiled": set(),
        "libvantor.sub": {"libvantor.d"},
        "libvantor.sub.e": {"libvantor.sub.f", "libvantor.d"},
        "libvantor.sub.f": set(),
    }


def test_the_package_has_no_import_cycle():
    graph = import_graph()
    assert "libvantor.cli" in graph and graph["libvantor.cli"], "the graph missed the package's modules"
    cycle = find_cycle(graph)
    assert cycle is None, "import cycle: " + " -> ".join(cycle)


def test_no_command_line_module_imports_cli():
    graph = import_graph()
    offenders = sorted(m for m, targets in graph.items() if m.startswith(f"{NAME}._cli_") and f"{NAME}.cli" in targets)
    assert not offenders, offenders
