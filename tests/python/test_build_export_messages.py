"""The refusals of libvantor build / export say what is wrong in the user's terms: the command line's
options (not the Python keywords), the input file and its line, what to install, what encoding."""

import re
import sys

import numpy as np
import pytest
from test_build_export_outputs import table  # noqa: F401 - the fixture

import libvantor
from libvantor import _files, cli, dataset
from libvantor._cli_common import _random_geometries


def _without(argv, option):
    k = argv.index(option)
    return argv[:k] + argv[k + 2:]


@pytest.mark.parametrize(
    "case, message",
    [
        ("no symmetry", "the symmetry of the surface is needed (--symmetry C3v, C4v or C6v)"),
        ("no lattice constant", "the lattice constant is needed (--lattice-constant A)"),
        ("no pair potential", "  no pair potential: give its table (--pair-potential FILE of R, V)"),
        ("folder not empty", "out: the folder is not empty (--force replaces the dataset in it)"),
        ("format bogus", "unknown input format 'bogus': --format takes csv, npy, npz, db, extxyz or another"),
        ("output is a file", "afile: names a file, not a dataset folder"),
        ("ASE cannot read it", "points.txt: not readable as extended XYZ (--format names another format): "),
        ("not a database", "points.csv: not readable as an ASE database: "),
        ("export over a file", "points.extxyz: the file exists (--force replaces it)"),
        ("export name against format", "points.extxyz: the name says extxyz but the format is db; name the "
                                       "file .db, or --format extxyz"),
    ],
)
def test_command_line_refusals_name_its_options(table, tmp_path, capsys, case, message):  # noqa: F811
    out = str(tmp_path / "out")
    build = ["build", str(table.csv), "-o", out] + table.argv
    argv = {
        "no symmetry": _without(build, "--symmetry"),
        "no lattice constant": _without(build, "--lattice-constant"),
        "no pair potential": _without(build, "--pair-potential"),
        "folder not empty": build,
        "format bogus": build + ["--format", "bogus"],
        "output is a file": ["build", str(table.csv), "-o", str(tmp_path / "afile"), "--force"] + table.argv,
        "ASE cannot read it": ["build", str(tmp_path / "points.txt"), "-o", out] + table.argv,
        "not a database": build + ["--format", "db"],
        "export over a file": ["export", table.dataset.path, "-o", str(tmp_path / "points.extxyz")],
        "export name against format": ["export", table.dataset.path, "-o", str(tmp_path / "points.extxyz"),
                                       "--format", "db", "--force"],
    }[case]
    if case == "folder not empty":
        assert cli.main(build) == 0
    if case in ("ASE cannot read it", "not a database"):
        pytest.importorskip("ase")
        (tmp_path / "points.txt").write_bytes(table.csv.read_bytes())  # a table, without its .csv
    (tmp_path / "afile").write_text("a file\n")
    (tmp_path / "points.extxyz").write_text("a file\n")
    capsys.readouterr()
    assert cli.main(argv) == 1
    err = capsys.readouterr().err
    assert message in err and err.startswith("libvantor: error: "), err
    assert not re.search(r"\b[a-z][a-z_]*=", err), err  # no keyword of the Python call
    assert "use --force" not in err and "internal error" not in err


def test_export_refuses_an_unknown_format_as_bad_usage(capsys):
    with pytest.raises(SystemExit) as done:
        cli.main(["export", "DATASET", "-o", "points.extxyz", "--format", "bogus"])
    err = capsys.readouterr().err
    assert done.value.code == 2 and "argument --format: invalid choice: 'bogus' (choose from" in err, err


@pytest.mark.parametrize(
    "command, name, message",
    [
        ("build", "points.extxyz", "{file}: reading extended XYZ needs ASE"),
        ("build", "points.db", "{file}: reading an ASE database needs ASE"),
        ("export", "again.extxyz", "export needs ASE to write extended XYZ"),
        ("export", "again.db", "export needs ASE to write an ASE database"),
    ],
)
def test_a_missing_ase_says_what_to_install(make_dataset, tmp_path, monkeypatch, capsys, command, name, message):
    pytest.importorskip("ase")
    ds = make_dataset("atom", "C4v", nz=6, npair=10)
    dataset.export(ds.path, tmp_path / "points.extxyz")
    dataset.export(ds.path, tmp_path / "points.db")
    monkeypatch.setitem(sys.modules, "ase", None)  # importing ASE, or any part of it, fails
    written = tmp_path / ("out" if command == "build" else name)
    if command == "build":
        argv = ["build", str(tmp_path / name), "-o", str(written)]
    else:
        argv = ["export", ds.path, "-o", str(written)]
    assert cli.main(argv) == 1
    expected = message.format(file=tmp_path / name)
    assert capsys.readouterr().err == \
        f"libvantor: error: {expected}: pip install 'libvantor[ase]' (in a source tree: pip install '.[ase]')\n"
    assert not written.exists()


# ---- text inputs: UTF-8 with or without a byte-order mark; anything else refused once ------------


@pytest.mark.parametrize("which", ["points.csv", "pair.txt"])
@pytest.mark.parametrize(
    "encoding, problem",
    [
        ("utf-8-sig", None),
        ("utf-16", ": UTF-16 text (a UTF-16 byte-order mark at its start); the file must be UTF-8 or ASCII text"),
        ("utf-32", ": UTF-32 text (a UTF-32 byte-order mark at its start); the file must be UTF-8 or ASCII text"),
        ("utf-16-le", ", line 1: a NUL byte (UTF-16 text or a binary file); the file must be UTF-8 or ASCII text"),
        ("latin-1", ", line 3: byte 0xe9 is not UTF-8 text; the file must be UTF-8 or ASCII text"),
    ],
)
def test_text_inputs_must_be_utf8(table, tmp_path, which, encoding, problem):  # noqa: F811
    reference = dataset.build(table.csv, tmp_path / "reference", **table.options)
    path = table.csv.parent / which
    lines = path.read_text().splitlines()
    lines.insert(2, "# énergies du modèle")  # a comment: skipped by both readers
    path.write_bytes("\n".join(lines).encode(encoding) + b"\n")
    if problem is None:
        result = dataset.build(table.csv, tmp_path / "out", **table.options)
        with libvantor.AtomSurfacePES(reference.path) as a, libvantor.AtomSurfacePES(result.path) as b:
            xyz = _random_geometries(a, 200, np.random.default_rng(1))
            assert a.evaluate(xyz)[0].tolist() == b.evaluate(xyz)[0].tolist()
        return
    with pytest.raises(dataset.DatasetBuildError) as caught:
        dataset.build(table.csv, tmp_path / "out", **table.options)
    assert len(caught.value.problems) == 1 and caught.value.problems[0].startswith(f"{path}{problem}")
    assert not (tmp_path / "out").exists()


def test_extended_xyz_with_a_byte_order_mark_builds_and_utf16_is_refused(make_dataset, tmp_path):
    pytest.importorskip("ase")
    ds = make_dataset("atom", "C4v", nz=6, npair=10)
    dataset.export(ds.path, tmp_path / "points.extxyz")
    text = (tmp_path / "points.extxyz").read_text()
    (tmp_path / "points.extxyz").write_bytes(text.encode("utf-8-sig"))
    result = dataset.build(tmp_path / "points.extxyz", tmp_path / "again")
    with libvantor.AtomSurfacePES(ds.path) as a, libvantor.AtomSurfacePES(result.path) as b:
        xyz = _random_geometries(a, 200, np.random.default_rng(2))
        assert np.count_nonzero(a.evaluate(xyz)[0]) > 50
        assert a.evaluate(xyz)[0].tolist() == b.evaluate(xyz)[0].tolist()
    (tmp_path / "points.extxyz").write_bytes(text.encode("utf-16"))
    with pytest.raises(dataset.DatasetBuildError, match="points.extxyz: UTF-16 text") as caught:
        dataset.build(tmp_path / "points.extxyz", tmp_path / "other")
    assert len(caught.value.problems) == 1


@pytest.mark.parametrize("chunk", [1, 2, 3, 5, 7, 1 << 20])
def test_the_encoding_check_finds_the_line_whatever_the_chunks(tmp_path, monkeypatch, chunk):
    # characters of 2, 3 and 4 bytes fall across chunk boundaries: they are text, the bad byte is not
    monkeypatch.setattr(_files, "_CHUNK", chunk)
    good = "site,z,energy\n# é → 𝄞\ntop,1.0,0.5\n# ü\n".encode()
    cases = [(good, None), (good + b"top,2.0,\xff\n", "line 5: byte 0xff is not UTF-8 text"),
             (good + "é".encode()[:1], "line 5: the file ends inside a multi-byte character")]
    for content, problem in cases:
        (tmp_path / "t.csv").write_bytes(content)
        found = _files.text_problem(str(tmp_path / "t.csv"))
        assert (found is None) if problem is None else found.startswith(f"{tmp_path / 't.csv'}, {problem}"), found


@pytest.mark.parametrize("symmetry, lattice", [("C3v", "a1 = (a, 0), a2 = (a/2, a*sqrt(3)/2)"),
                                               ("C4v", "a1 = (a, 0), a2 = (0, a)"),
                                               ("C6v", "a1 = (a, 0), a2 = (a/2, a*sqrt(3)/2)")])
def test_a_cell_off_the_surface_lattice_is_refused_with_the_lattice_vectors(make_dataset, tmp_path, symmetry,
                                                                          lattice):
    ase_io = pytest.importorskip("ase.io")
    ds = make_dataset("atom", symmetry, nz=6, npair=10)
    dataset.export(ds.path, tmp_path / "points.extxyz")
    images = ase_io.read(tmp_path / "points.extxyz", index=":")
    a = images[0].cell[0][0]
    for image in images:  # a second cell vector that is no lattice vector
        image.set_cell([image.cell[0], [0.25 * a, 0.75 * a, 0.0], image.cell[2]])
    ase_io.write(tmp_path / "tilted.extxyz", images)
    with pytest.raises(dataset.DatasetBuildError) as caught:
        dataset.build(tmp_path / "tilted.extxyz", tmp_path / "out")
    assert caught.value.problems[0] == (
        f"structure 0: its cell vector 2 ({0.25 * a:.6g}, {0.75 * a:.6g}, 0) is not a vector of the {symmetry} "
        f"surface lattice ({lattice}, a = {a:.10g}, x along a1; tolerance 0.001)")
    assert not (tmp_path / "out").exists()
