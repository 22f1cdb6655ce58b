"""The libvantor command line: every subcommand, and one-line errors with a non-zero status."""

import io
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import libvantor
from libvantor import cli


@pytest.fixture(scope="module")
def molecule_path(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("cli") / "mol")
    assert cli.main(["example", path, "--symmetry", "C3v", "--kind", "molecule"]) == 0
    return path


@pytest.fixture(scope="module")
def atom_path(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("cli") / "atom")
    assert cli.main(["example", path, "--symmetry", "C4v", "--kind", "atom", "--data-length", "bohr"]) == 0
    return path


def run(capsys, *argv, stdin=None, monkeypatch=None):
    if stdin is not None:
        monkeypatch.setattr(sys, "stdin", io.StringIO(stdin))
    status = cli.main(list(argv))
    out, err = capsys.readouterr()
    return status, out, err


# ---- example and info -------------------------------------------------------------------------


def test_example_writes_a_dataset_and_refuses_to_overwrite(tmp_path, capsys):
    path = str(tmp_path / "ds")
    status, out, _ = run(capsys, "example", path, "--symmetry", "C6v", "--data-energy", "kcal/mol")
    assert status == 0 and "C6v molecule-surface dataset" in out
    pes = libvantor.MoleculeSurfacePES(path)
    assert pes.symmetry == "C6v" and pes.data_units == ("angstrom", "kcal/mol")
    status, _, err = run(capsys, "example", path)
    assert status == 1 and "holds a dataset already" in err
    assert run(capsys, "example", path, "--force")[0] == 0


def test_info_text_and_json(molecule_path, atom_path, capsys):
    status, out, _ = run(capsys, "info", molecule_path)
    pes = libvantor.MoleculeSurfacePES(molecule_path)
    assert status == 0
    assert "molecule-surface, symmetry C3v" in out
    assert f"a = {pes.lattice_constant:.10g} angstrom, angle 60 degrees" in out
    assert "cuts         29" in out and pes.cuts[28]["filename"] in out
    assert f"switch range {pes.switch_range[0]:.10g} .. {pes.switch_range[1]:.10g} angstrom" in out
    status, out, _ = run(capsys, "info", atom_path, "--json", "--length", "bohr")
    document = json.loads(out)
    atom = libvantor.AtomSurfacePES(atom_path, length="bohr")
    assert document["kind"] == "atom" and document["symmetry"] == "C4v"
    assert document["lattice_constant"] == atom.lattice_constant
    assert document["data_units"] == ["bohr", "eV"]
    assert len(document["cuts"]) == 6
    assert document["ranges"]["z"] == [atom.z_range[0], None]  # C4v has no upper height limit
    assert "Infinity" not in out  # strict JSON


# ---- check --------------------------------------------------------------------------------


def test_check_passes_a_good_dataset_and_prints_the_worst_gradient_error(molecule_path, capsys):
    status, out, _ = run(capsys, "check", molecule_path, "--points", "30", "-q")
    assert status == 0, out
    assert "every file reads" in out
    worst = float(out.split("worst difference ")[1].split()[0])
    assert worst < 1e-5
    # A tolerance below the error found fails the check.
    assert run(capsys, "check", molecule_path, "--points", "30", "-q", "--tolerance", "1e-30")[0] == 1


def test_check_reports_every_problem_with_file_and_line(tmp_path, examples, capsys):
    dataset = examples.write_dataset(str(tmp_path / "broken"), "C3v", "molecule")
    examples.corrupt(dataset, "Atom/intrep.dat", 6, "1.0 not-a-number")
    examples.corrupt(dataset, "Molecule/extrapol.dat", 3, "many")
    os.remove(dataset.file(dataset.molecule_files[4]))
    site = examples.read_lines(dataset, "VantorData.3D")[3].split()[2]
    lines = examples.read_lines(dataset, f"Atom/{site}")
    with open(dataset.file(f"Atom/{site}"), "w") as handle:  # the file ends early
        handle.write("\n".join(lines[:6]) + "\n")
    status, out, _ = run(capsys, "check", dataset.path, "-q")
    assert status == 1
    assert "4 problem(s)" in out
    assert "Atom/intrep.dat:6: 'not-a-number' is not a number" in out
    assert "Molecule/extrapol.dat:3: 'many' is not an integer" in out
    assert f"the file {dataset.molecule_files[4]} of required cut 5 is missing" in out
    assert f"Atom/{site}:7: the file ends before" in out


def test_check_counts_and_codes(tmp_path, examples, capsys):
    dataset = examples.write_dataset(str(tmp_path / "codes"), "C6v", "atom")
    examples.corrupt(dataset, "VantorData", 2, "7 3")
    lines = examples.read_lines(dataset, "VantorData.3D")
    examples.corrupt(dataset, "VantorData.3D", 1, str(len(lines) - 2))
    status, out, _ = run(capsys, "check", dataset.path, "-q")
    assert status == 1
    assert "VantorData:2: length unit code 7 is not 0 (bohr) or 1 (angstrom)" in out
    assert "VantorData.3D:1: 6 sites, a C6v dataset needs 7" in out


# ---- eval ---------------------------------------------------------------------------------


def test_eval_table_and_json_match_the_api(molecule_path, tmp_path, capsys, monkeypatch):
    pes = libvantor.MoleculeSurfacePES(molecule_path)
    xyz = np.array([[[0.0, 0.0, 2.0], [0.0, 0.0, 2.74]], [[0.3, 0.2, 2.1], [1.0, 0.4, 2.2]]])
    energy, gradient = pes.evaluate(xyz)
    text = "# two geometries\n" + "\n".join(" ".join(repr(float(x)) for x in g.ravel()) for g in xyz) + "\n"
    status, out, _ = run(capsys, "eval", molecule_path, stdin=text, monkeypatch=monkeypatch)
    assert status == 0
    rows = np.loadtxt(io.StringIO(out))
    np.testing.assert_allclose(rows[:, 0], energy, rtol=1e-14)
    np.testing.assert_allclose(rows[:, 1:], gradient.reshape(2, 6), rtol=1e-14, atol=1e-300)
    source = tmp_path / "geometries.txt"
    source.write_text(text.replace(" ", ", "))
    status, out, _ = run(capsys, "eval", molecule_path, "-i", str(source), "--format", "json", "--energy", "hartree")
    document = json.loads(out)
    assert status == 0 and document["energy"] == "hartree"
    hartree = libvantor.MoleculeSurfacePES(molecule_path, energy="hartree").evaluate(xyz)
    assert [r["energy"] for r in document["results"]] == hartree[0].tolist()
    assert document["results"][1]["gradient"] == hartree[1][1].ravel().tolist()


def test_eval_outside_policies(molecule_path, capsys, monkeypatch):
    far = "0 0 2.0 5.0 0 2.0\n"
    good = "0 0 2.0 0 0 2.74\n"
    status, out, _ = run(capsys, "eval", molecule_path, "--format", "json", "--outside", "nan", stdin=good + far,
                         monkeypatch=monkeypatch)
    assert status == 0 and json.loads(out)["results"][1]["energy"] is None
    status, _, err = run(capsys, "eval", molecule_path, "--outside", "raise", stdin=good + far,
                         monkeypatch=monkeypatch)
    assert status == 1 and "geometry 2 (counted from 1) lies outside the data" in err


@pytest.mark.parametrize(
    "text, message",
    [
        ("0 0 2 0 0\n", "<stdin>:1: expected 6 numbers, got 5"),
        ("\n# fine\n0 0 2 0 0 x\n", "<stdin>:3: expected 6 numbers"),
        ("0 0 2 0 0 2\n", "lies outside the data"),  # two atoms at one position
    ],
)
def test_eval_bad_input(molecule_path, capsys, monkeypatch, text, message):
    status, _, err = run(capsys, "eval", molecule_path, "--outside", "raise", stdin=text, monkeypatch=monkeypatch)
    assert status == 1
    assert message in err and "Traceback" not in err


def test_eval_atom(atom_path, capsys, monkeypatch):
    pes = libvantor.AtomSurfacePES(atom_path)
    point = [0.2, 0.1, pes.z_range[0] + 0.5]
    status, out, _ = run(capsys, "eval", atom_path, stdin=" ".join(map(str, point)), monkeypatch=monkeypatch)
    assert status == 0
    assert np.loadtxt(io.StringIO(out))[0] == pytest.approx(pes.evaluate(point)[0], rel=1e-14)


# ---- plot and bench ---------------------------------------------------------------------------


def test_plot_writes_a_png(molecule_path, tmp_path, capsys):
    pytest.importorskip("matplotlib")
    target = tmp_path / "elbow.png"
    status, out, _ = run(capsys, "plot", molecule_path, "-o", str(target), "--site", "fcc", "--theta", "90",
                         "--points", "20", "-q")
    assert status == 0 and f"wrote {target}" in out
    assert target.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize(
    "argv, message",
    [
        (["--site", "hollow"], "unknown site 'hollow' for C3v"),
        (["--r", "2:1"], "--r: MAX must lie above MIN"),
        (["--z", "one:two"], "--z must be given as MIN:MAX"),
    ],
)
def test_plot_bad_options(molecule_path, tmp_path, capsys, argv, message):
    pytest.importorskip("matplotlib")
    status, _, err = run(capsys, "plot", molecule_path, "-o", str(tmp_path / "x.png"), *argv)
    assert status == 1 and message in err


def test_plot_refuses_an_atom_dataset(atom_path, tmp_path, capsys):
    status, _, err = run(capsys, "plot", atom_path, "-o", str(tmp_path / "x.png"))
    assert status == 1 and "atom-surface" in err


def test_bench_reports_rates(molecule_path, capsys):
    status, out, _ = run(capsys, "bench", molecule_path, "--count", "2000", "--threads", "2", "--repeat", "1", "-q")
    assert status == 0
    assert "2000 geometries" in out
    assert "  1 thread(s):" in out and "  2 thread(s):" in out and "evaluations/s" in out


# ---- failures: one line, non-zero status, never a traceback ---------------------------------------


@pytest.mark.parametrize(
    "argv, status, message",
    [
        (["info", "/no/such/dataset"], 1, "no dataset here"),
        (["info", "/no/such/dataset", "--kind", "molecule"], 1, "ERROR: Dataset /no/such/dataset does not exist?"),
        (["check", "/no/such/dataset"], 1, "not a folder"),
        (["eval", "/no/such", "-i", "/no/file"], 1, "no dataset here"),
        (["info"], 2, "the following arguments are required: PATH"),
        (["frobnicate"], 2, "invalid choice: 'frobnicate'"),
        (["bench", "x", "--count", "0"], 2, "0 is not positive"),
        ([], 2, "required: COMMAND"),
    ],
)
def test_failures_are_one_line_messages(argv, status, message):
    done = subprocess.run([sys.executable, "-m", "libvantor.cli", *argv], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == status
    assert message in done.stderr
    assert "Traceback" not in done.stderr
    assert len(done.stderr.strip().splitlines()) <= 3  # usage line(s) and the message


def test_eval_reads_a_missing_input_file(molecule_path, capsys):
    status, _, err = run(capsys, "eval", molecule_path, "-i", "/no/such/file")
    assert status == 1 and "/no/such/file: No such file or directory" in err
