"""The refusals of libvantor build / export say what is wrong in the user's terms: the command line's
options (not the Python keywords), the input file and its line, what to install, what encoding."""

import re

import pytest

from libvantor import cli
from test_build_export_outputs import table  # noqa: F401 - the fixture


def _without(argv, option):
    k = argv.index(option)
    return argv[:k] + argv[k + 2:]


@pytest.mark.parametrize(
    "case, message",
    [
        ("no lattice constant", "the lattice constant is needed (--lattice-constant A)"),
        ("no pair potential", "  no pair potential: give its table (--pair-potential FILE of R, V)"),
        ("folder not empty", "out: the folder is not empty (--force replaces the dataset in it)"),
        ("output is a file", "afile: names a file, not a dataset folder"),
        ("export over a file", "points.extxyz: the file exists (--force replaces it)"),
        ("export name against format", "points.extxyz: the name says extxyz but the format is db; name the "
                                       "file .db, or --format extxyz"),
    ],
)
def test_command_line_refusals_name_its_options(table, tmp_path, capsys, case, message):  # noqa: F811
    out = str(tmp_path / "out")
    build = ["build", str(table.csv), "-o", out] + table.argv
    argv = {
        "no lattice constant": _without(build, "--lattice-constant"),
        "no pair potential": _without(build, "--pair-potential"),
        "folder not empty": build,
        "output is a file": ["build", str(table.csv), "-o", str(tmp_path / "afile"), "--force"] + table.argv,
        "export over a file": ["export", table.dataset.path, "-o", str(tmp_path / "points.extxyz")],
        "export name against format": ["export", table.dataset.path, "-o", str(tmp_path / "points.extxyz"),
                                       "--format", "db", "--force"],
    }[case]
    if case == "folder not empty":
        assert cli.main(build) == 0
    (tmp_path / "afile").write_text("a file\n")
    (tmp_path / "points.extxyz").write_text("a file\n")
    capsys.readouterr()
    assert cli.main(argv) == 1
    err = capsys.readouterr().err
    assert message in err and err.startswith("libvantor: error: "), err
    assert not re.search(r"\b[a-z][a-z_]*=", err), err  # no keyword of the Python call
    assert "use --force" not in err
