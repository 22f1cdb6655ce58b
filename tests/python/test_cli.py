"""The libvantor command line: every subcommand, and one-line errors with a non-zero status."""

import io
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import libvantor
from libvantor import _cli_eval, cli, testing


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
    testing.corrupt(dataset, "Atom/intrep.dat", 6, "1.0 not-a-number")
    testing.corrupt(dataset, "Molecule/extrapol.dat", 3, "many")
    os.remove(dataset.file(dataset.molecule_files[4]))
    site = examples.read_lines(dataset, "VantorData.3D")[3].split()[2]
    lines = examples.read_lines(dataset, f"Atom/{site}")
    with open(dataset.file(f"Atom/{site}"), "w") as handle:  # the file ends early
        handle.write("\n".join(lines[:6]) + "\n")
    status, out, _ = run(capsys, "check", dataset.path, "-q")
    assert status == 1
    # the library's own refusals, one per broken file, each with its file and line
    assert "4 problem(s)" in out
    assert "Atom/intrep.dat, line 6: expected V of knot 3 (a number), found 'not-a-number'" in out
    assert "Molecule/extrapol.dat, line 3: expected the number of knots of the far-field table (an integer), " \
           "found 'many'" in out
    assert f"the file {dataset.file(dataset.molecule_files[4])} of cut 5 does not exist" in out
    assert f"Atom/{site}: the file ends after line 6, expected Z and E of knot 4" in out


def test_check_counts_and_codes(tmp_path, examples, capsys):
    dataset = examples.write_dataset(str(tmp_path / "codes"), "C6v", "atom")
    testing.corrupt(dataset, "VantorData", 2, "7 3")
    lines = examples.read_lines(dataset, "VantorData.3D")
    testing.corrupt(dataset, "VantorData.3D", 1, str(len(lines) - 2))
    status, out, _ = run(capsys, "check", dataset.path, "-q")
    assert status == 1
    # without the units of the descriptor no other file can be read
    assert "1 problem(s)" in out and "VantorData, line 2: Unknown input units" in out
    testing.corrupt(dataset, "VantorData", 2, "1 3")
    status, out, _ = run(capsys, "check", dataset.path, "-q")
    assert status == 1
    assert "1 problem(s)" in out and "VantorData.3D, line 1: a C6v dataset needs exactly 7 sites, found 6" in out


@pytest.mark.parametrize("kind, file", [
    ("molecule", "VantorData.6D"),
    ("molecule", "Molecule/extrapol.dat"),
    ("atom", "VantorData.3D"),
    ("atom", "Atom/intrep.dat"),
])
def test_check_and_the_pes_refuse_a_folder_in_place_of_a_file_alike(tmp_path, examples, capsys, kind, file):
    options = {"nr": 4, "nz": 4, "atom_nz": 8} if kind == "molecule" else {}
    dataset = examples.write_dataset(str(tmp_path / "folder"), "C4v", kind, **options)
    full = dataset.file(file)
    os.remove(full)
    os.mkdir(full)
    message = f"Cannot open data file {full}: a folder, expected a file"
    cls = libvantor.MoleculeSurfacePES if kind == "molecule" else libvantor.AtomSurfacePES
    with pytest.raises(libvantor.error) as info:
        cls(dataset.path)
    assert str(info.value) == message
    status, out, _ = run(capsys, "check", dataset.path, "-q")
    assert status == 1 and "1 problem(s)" in out and message in out, out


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
    # geometries are counted from 0 (as in the API), input lines from 1
    assert status == 1 and "<stdin>:2: geometry 1 lies outside the data" in err


@pytest.mark.parametrize(
    "text, message",
    [
        ("0 0 2 0 0\n", "<stdin>:1: expected 6 numbers, got 5"),
        ("\n# fine\n0 0 2 0 0 x\n", "<stdin>:3: expected 6 numbers"),
        ("0 0 2 0 0 2\n", "<stdin>:1: geometry 0 cannot be evaluated: its two atoms are at one position"),
        ("# a comment\n0 0 2 0 0 2.74\n0 0 nan 0 0 2.74\n", "<stdin>:3: geometry 1 cannot be evaluated: zA is nan"),
        ("0 0 2 0 0 " + "9" * 70000 + "\n", "<stdin>:1: line longer than 65536 characters"),
    ],
)
def test_eval_bad_input(molecule_path, capsys, monkeypatch, text, message):
    status, _, err = run(capsys, "eval", molecule_path, "--outside", "raise", stdin=text, monkeypatch=monkeypatch)
    assert status == 1
    assert message in err and "Traceback" not in err


def test_eval_streams_large_inputs_in_chunks(molecule_path, tmp_path, capsys, monkeypatch):
    # More geometries than one chunk: every result in input order, the same as one batch.
    monkeypatch.setattr(_cli_eval, "EVAL_CHUNK", 7)
    pes = libvantor.MoleculeSurfacePES(molecule_path)
    rng = np.random.default_rng(3)
    xyz = np.array([[[0.3, 0.2, 2.0], [0.3, 0.2, 2.74]]]) + 0.2 * rng.random((30, 2, 3))
    source = tmp_path / "many.txt"
    source.write_text("\n".join(" ".join(map(repr, g.ravel().tolist())) for g in xyz) + "\n")
    status, out, _ = run(capsys, "eval", molecule_path, "-i", str(source), "--format", "json")
    assert status == 0
    got = [r["energy"] for r in json.loads(out)["results"]]
    assert got == pes.evaluate(xyz)[0].tolist()
    status, out, _ = run(capsys, "eval", molecule_path, "-i", str(source))
    assert status == 0 and np.loadtxt(io.StringIO(out)).shape == (30, 7)


def test_eval_shows_progress_on_a_large_input(molecule_path, tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(_cli_eval, "EVAL_PROGRESS_BYTES", 100)
    monkeypatch.setattr(sys.stderr, "isatty", lambda: True, raising=False)
    source = tmp_path / "few.txt"
    source.write_text("0 0 2.0 0 0 2.74\n" * 20)
    status, _, err = run(capsys, "eval", molecule_path, "-i", str(source))
    assert status == 0 and "eval [" in err and "100.0%" in err


def test_eval_atom(atom_path, capsys, monkeypatch):
    pes = libvantor.AtomSurfacePES(atom_path)
    point = [0.2, 0.1, pes.z_range[0] + 0.5]
    status, out, _ = run(capsys, "eval", atom_path, stdin=" ".join(map(str, point)), monkeypatch=monkeypatch)
    assert status == 0
    assert np.loadtxt(io.StringIO(out))[0] == pytest.approx(pes.evaluate(point)[0], rel=1e-14)


@pytest.mark.parametrize(
    "kind, far, message",
    [
        ("molecule", "0 0 2.0 5.0 0 2.0", "<stdin>:2: geometry 1 lies outside the data of the molecule-surface PES mol: "
                                          "the bond length r = 5 angstrom lies outside the data (from "),
        ("molecule", "0 0 -5 0 0 -4.26", "<stdin>:2: geometry 1 lies outside the data of the molecule-surface PES mol: "
                                         "the height Z = -4.63 angstrom of the centre of mass lies below the data (from "),
        ("atom", "0 0 -5", "<stdin>:2: geometry 1 lies outside the data of the atom-surface PES atom: "
                           "the height z = -5 angstrom lies outside the data (from "),
    ],
)
def test_eval_raise_names_the_coordinate_that_left_the_data(molecule_path, atom_path, capsys, monkeypatch, kind,
                                                            far, message):
    path = molecule_path if kind == "molecule" else atom_path
    good = "0 0 2.0 0 0 2.74" if kind == "molecule" else f"0 0 {libvantor.AtomSurfacePES(path).z_range[0] + 0.5}"
    status, out, err = run(capsys, "eval", path, "--outside", "raise", stdin=f"{good}\n{far}\n",
                           monkeypatch=monkeypatch)
    assert status == 1 and message in err and out == ""


@pytest.mark.parametrize("output", ["table", "json"])
@pytest.mark.parametrize(
    "text", ["0 0 2 0 0\n", "0 0 2.0 0 0 2.74\n0 0 2 0 x 2\n", "0 0 2.0 0 0 2.74\n0 0 2.0 5.0 0 2.0\n"],
)
def test_eval_writes_no_header_before_an_input_error(molecule_path, capsys, monkeypatch, output, text):
    status, out, err = run(capsys, "eval", molecule_path, "--outside", "raise", "--format", output, stdin=text,
                           monkeypatch=monkeypatch)
    assert status == 1 and "<stdin>:" in err and out == ""


def test_eval_looks_for_a_dataset_in_the_search_path(molecule_path, tmp_path, capsys, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("PESDATA", os.path.dirname(molecule_path))
    status, out, _ = run(capsys, "eval", "mol", stdin="0 0 2.0 0 0 2.74\n", monkeypatch=monkeypatch)
    assert status == 0 and np.loadtxt(io.StringIO(out))[0] == libvantor.MoleculeSurfacePES(molecule_path).evaluate(
        [[0, 0, 2.0], [0, 0, 2.74]])[0]
    status, out, err = run(capsys, "eval", "nowhere", stdin="", monkeypatch=monkeypatch)
    assert status == 1 and out == ""
    assert (f"nowhere: no dataset here; ERROR: Dataset nowhere does not exist? {os.getcwd()}/nowhere (the path as "
            f"given) does not exist; searched also {os.path.dirname(molecule_path)}/nowhere, ") in err


def test_qct_refuses_an_atom_dataset(atom_path, capsys):
    status, out, err = run(capsys, "qct", atom_path, "--energies", "0.1", "--trajectories", "1", "--workers", "1")
    assert status == 1 and out == ""
    assert f"{atom_path}: qct needs a molecule dataset; this one is atom-surface" in err and "Cannot open" not in err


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


def test_plot_writes_exactly_the_file_named_and_refuses_a_folder(molecule_path, tmp_path, capsys):
    pytest.importorskip("matplotlib")
    status, _, err = run(capsys, "plot", molecule_path, "-o", str(tmp_path), "--points", "5", "-q")
    assert status == 1 and f"{tmp_path} is a folder" in err
    assert not os.path.exists(str(tmp_path) + ".png")
    target = tmp_path / "elbow"  # no suffix: a PNG under this very name
    status, out, _ = run(capsys, "plot", molecule_path, "-o", str(target), "--points", "5", "-q")
    assert status == 0 and target.read_bytes()[:4] == b"\x89PNG"


@pytest.mark.parametrize(
    "argv, message",
    [
        (["check", "DS", "--step", "0"], "argument --step: must be above 0, not 0"),
        (["check", "DS", "--step", "nan"], "argument --step: must be a finite number, not nan"),
        (["check", "DS", "--seed", "-1"], "argument --seed: the seed must be 0 or a positive integer"),
        (["check", "DS", "--tolerance", "nan"], "argument --tolerance: must be a finite number, not nan"),
        (["check", "DS", "--tolerance", "-1"], "argument --tolerance: must be at least 0, not -1"),
        (["check", "DS", "--points", "0"], "argument --points: 0 is not positive"),
        (["plot", "DS", "--span", "nan"], "argument --span: must be a finite number, not nan"),
        (["plot", "DS", "--span", "0"], "argument --span: must be above 0, not 0"),
        (["plot", "DS", "--theta", "inf"], "argument --theta: must be a finite number, not inf"),
        (["plot", "DS", "--points", "100000"], "argument --points: 100000 is above the largest allowed value 4000"),
        (["plot", "DS", "--dpi", "0"], "argument --dpi: 0 is not positive"),
        (["eval", "DS", "--threads", "-1"], "argument --threads: threads must be 0 (one per processor)"),
        (["bench", "DS", "--count", "100000000000"], "argument --count: 100000000000 is above"),
        (["bench", "DS", "--repeat", "x"], "argument --repeat: 'x' is not an integer"),
        (["build", "SRC", "-o", "OUT", "--tolerance", "nan"], "argument --tolerance: must be a finite number"),
        (["build", "SRC", "-o", "OUT", "--numlayers", "-3"], "argument --numlayers: -3 is not positive"),
        (["build", "SRC", "-o", "OUT", "--lattice-constant", "0"], "argument --lattice-constant: must be above 0"),
        (["build", "SRC", "-o", "OUT", "--switch", "1,nan"], "argument --switch: '1,nan': every number must be finite"),
    ],
)
def test_numeric_options_are_checked_and_named(argv, message, capsys):
    with pytest.raises(SystemExit) as done:
        cli.main(argv)
    assert done.value.code == 2 and message in capsys.readouterr().err


def test_every_option_shows_its_default_in_the_help(capsys):
    parser = cli.build_parser()
    commands = parser._subparsers._group_actions[0].choices
    for name, command in commands.items():
        formatter = command._get_formatter()
        for action in command._actions:
            if not action.option_strings or action.dest == "help" or action.required:
                continue
            shown = formatter._expand_help(action)  # the text under the option in --help
            assert "default" in shown, f"{name} {action.option_strings[-1]}: {shown!r} shows no default"
        assert all(not a.option_strings or a.dest == "help" or a.required for a in command._actions) or (
            "(default: " in command.format_help()
        )


def test_plot_refuses_an_atom_dataset(atom_path, tmp_path, capsys):
    status, _, err = run(capsys, "plot", atom_path, "-o", str(tmp_path / "x.png"))
    assert status == 1 and "atom-surface" in err


def test_bench_reports_rates(molecule_path, capsys):
    status, out, _ = run(capsys, "bench", molecule_path, "--count", "2000", "--threads", "2", "--repeat", "1", "-q",
                         "--round", "0.01")
    assert status == 0
    assert "2000 geometries" in out
    assert "  1 thread(s):" in out and "  2 thread(s):" in out and "evaluations/s" in out


@pytest.mark.parametrize(("one_thread", "noisy"), [(1.0, False), (2.5, True)])
def test_bench_alternates_its_rounds_and_flags_a_speedup_above_the_threads(molecule_path, capsys, monkeypatch,
                                                                           one_thread, noisy):
    # Rounds of a fake clock: a batch takes one_thread seconds on one thread, 0.5 s on two.
    from libvantor import _cli_bench

    rounds = []

    def fake_round(pes, xyz, threads, batches):
        rounds.append((threads, batches))
        return one_thread if threads == 1 else 0.5

    monkeypatch.setattr(_cli_bench, "_round", fake_round)
    status, out, _ = run(capsys, "bench", molecule_path, "--count", "100", "--threads", "2", "--repeat", "3", "-q",
                         "--round", "2")
    assert status == 0
    # One sizing run each, then alternating rounds that fill 2 s.
    assert rounds == [(1, 1), (2, 1)] + [(1, 2 if one_thread == 1.0 else 1), (2, 4)] * 3
    assert f"x{one_thread / 0.5:.2f}" in out
    assert ("note: the speed-up x5.00 on 2 threads is more than 2 threads can give" in out) == noisy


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
