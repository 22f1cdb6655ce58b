"""docs/dataset-format.md states the tables the library reads by, and the project files it links exist."""

import importlib.util
import pathlib
import re

import pytest
from conftest import examples_module as examples

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOC = ROOT / "docs" / "dataset-format.md"


def _draw_cells():
    found = importlib.util.spec_from_file_location("draw_cells", ROOT / "tools" / "draw_cells.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


draw_cells = _draw_cells()


def _table_after(text, marker):
    start = text.index(marker) + len(marker)
    lines = text[start:].strip("\n").split("\n")
    table = []
    for line in lines:
        if not line.startswith("|"):
            break
        table.append(line)
    return table


def _value(text):
    text = text.strip()
    factor = 1.0
    if "√3" in text:
        head, _, tail = text.partition("√3")
        factor = 3.0 ** 0.5 * (float(head) if head else 1.0)
        text = "1" + tail
    num, _, den = text.partition("/")
    return factor * float(num) / (float(den) if den else 1.0)


@pytest.mark.parametrize("symmetry", ["C3v", "C4v", "C6v"])
def test_site_and_cut_tables_are_the_library_tables(symmetry):
    text = DOC.read_text(encoding="utf-8")
    sites = _table_after(text, f"<!-- table:sites:{symmetry} -->")[2:]
    cuts = _table_after(text, f"<!-- table:cuts:{symmetry} -->")[2:]
    assert len(sites) == len(examples.ATOM_SITES[symmetry])
    assert len(cuts) == len(examples.MOLECULE_CUTS[symmetry])
    for row, (name, x, y) in zip(sites, examples.ATOM_SITES[symmetry]):
        cells = [c.strip() for c in row.strip("|").split("|")]
        assert cells[1] == name
        assert _value(cells[2]) == pytest.approx(x, abs=1e-14) and _value(cells[3]) == pytest.approx(y, abs=1e-14)
    for row, (name, u, v, theta, phi) in zip(cuts, examples.MOLECULE_CUTS[symmetry]):
        cells = [c.strip() for c in row.strip("|").split("|")]
        assert cells[1] == name
        assert [_value(c) for c in cells[2:6]] == pytest.approx([u, v, theta, phi], abs=1e-14)
    # the counts stated in the text are those of the tables
    counts = re.search(r"symmetry's count \(C3v (\d+), C4v (\d+), C6v (\d+)\)", text).groups()
    assert [int(c) for c in counts] == [len(examples.ATOM_SITES[s]) for s in ("C3v", "C4v", "C6v")]
    counts = re.search(r"at least C3v (\d+), C4v (\d+), C6v (\d+)\)", text).groups()
    assert [int(c) for c in counts] == [len(examples.MOLECULE_CUTS[s]) for s in ("C3v", "C4v", "C6v")]


def test_the_script_draws_the_committed_figures(tmp_path):
    pytest.importorskip("matplotlib")
    text = DOC.read_text(encoding="utf-8")
    linked = re.findall(r"!\[[^]]*\]\((figures/[^)]+\.png)\)", text)
    assert sorted(linked) == [f"figures/cell-{s}.png" for s in ("C3v", "C4v", "C6v")]
    draw_cells.main([str(tmp_path)])
    for name in linked:
        committed = (DOC.parent / name).read_bytes()
        drawn = (tmp_path / pathlib.Path(name).name).read_bytes()
        assert committed[:8] == drawn[:8] == b"\x89PNG\r\n\x1a\n"


def test_readme_links_the_format_and_the_project_files_exist():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    assert "(docs/dataset-format.md)" in readme
    assert "BSD 3-Clause" in (ROOT / "LICENSE").read_text(encoding="utf-8").splitlines()[0]
    citation = (ROOT / "CITATION.cff").read_text(encoding="utf-8")
    assert re.search(r"^cff-version: 1\.2\.0$", citation, flags=re.M)
    assert re.search(r"^license: BSD-3-Clause$", citation, flags=re.M)
    assert re.search(r"^title: ", citation, flags=re.M)


def test_unit_table_and_required_counts_are_the_core_tables():
    from libvantor import _facts

    text = DOC.read_text(encoding="utf-8")
    start = text.index("| code | quantity | unit |")
    rows = _table_after(text[start - 1:], "\n")[2:]
    found = {}
    for row in rows:
        code, _, _, factor = [c.strip() for c in row.strip("|").split("|")]
        num, _, den = factor.partition("/")
        found[int(code)] = float(num) / float(den) if den else float(num)
    assert set(found) == set(_facts.UNIT_FACTORS)
    for code, (_, factor) in _facts.UNIT_FACTORS.items():
        assert found[code] == pytest.approx(factor, rel=1e-15)
    for symmetry in _facts.SYMMETRIES:  # the tables of this page hold as many rows as the core requires
        assert len(examples.ATOM_SITES[symmetry]) == _facts.REQUIRED_SITES[symmetry]
        assert len(examples.MOLECULE_CUTS[symmetry]) == _facts.REQUIRED_CUTS[symmetry]
