"""Unit names come from the unit table the extension exports, and any case of them
works: in the PES objects, in every unit option of the command line and in the
example writer's front end; what they report is the table's spelling."""

import io
import json
import sys

import numpy as np
import pytest
from conftest import examples_module as ex

import libvantor
from libvantor import _facts, cli
from libvantor._cli_common import _random_geometries

ROWS = list(libvantor._libvantor._facts["units"])  # (code, quantity, name, factor)
#: The quantities the PES objects and the command line take units of.
TAKEN = ("length", "energy")


def _spellings(name):
    return sorted({name, name.lower(), name.upper()})


CASES = [pytest.param(code, quantity, name, factor, spelled, id=f"{code}-{spelled}")
         for code, quantity, name, factor in ROWS for spelled in _spellings(name)]
TAKEN_CASES = [case for case in CASES if case.values[1] in TAKEN]


@pytest.fixture(scope="module")
def dataset(tmp_path_factory):
    """A molecule-surface dataset, its files in bohr and hartree (the internal units)."""
    path = str(tmp_path_factory.mktemp("units") / "mol")
    ex.write_dataset(path, "C3v", "molecule", length_unit=0, energy_unit=2, nr=6, nz=8)
    pes = libvantor.MoleculeSurfacePES(path, length="bohr", energy="hartree")
    xyz = _random_geometries(pes, 4, np.random.default_rng(3))
    return path, pes, xyz


def test_the_table_gives_every_quantity_the_command_line_takes():
    assert {row[1] for row in ROWS} >= set(TAKEN)
    assert all(_facts.UNIT_CODES[q] for q in TAKEN)


@pytest.mark.parametrize("code, quantity, name, factor, spelled", CASES)
def test_every_unit_of_the_table_is_found_in_any_case(code, quantity, name, factor, spelled):
    assert _facts.find_unit(quantity, spelled) == code
    assert _facts.unit_name(code) == name
    assert _facts.UNIT_FACTORS[code] == (name, factor)
    other = next(q for q in _facts.UNIT_CODES if q != quantity)
    assert _facts.find_unit(other, spelled) is None  # a unit of one quantity is none of another


def _expected(pes, xyz, quantity, factor):
    """What a PES in internal units gives, scaled by the table's factor: the lattice
    constant for a length unit, the energies for an energy unit."""
    if quantity == "length":
        return pes.lattice_constant * factor
    return pes.evaluate(xyz)[0] * factor


@pytest.mark.parametrize("code, quantity, name, factor, spelled", TAKEN_CASES)
def test_the_pes_objects_take_every_unit_name_in_any_case(dataset, code, quantity, name, factor, spelled):
    path, internal, xyz = dataset
    pes = libvantor.MoleculeSurfacePES(path, **{quantity: spelled})
    assert getattr(pes, quantity) == name
    bohr = libvantor.MoleculeSurfacePES(path, length="bohr", energy=pes.energy)
    if quantity == "length":
        assert pes.lattice_constant == pytest.approx(internal.lattice_constant * factor, rel=1e-15)
    else:
        assert np.array_equal(bohr.evaluate(xyz)[0], internal.evaluate(xyz)[0] * factor)


@pytest.mark.parametrize("code, quantity, name, factor, spelled", TAKEN_CASES)
def test_the_command_line_takes_every_unit_name_in_any_case(dataset, code, quantity, name, factor, spelled,
                                                            capsys, monkeypatch):
    path, internal, xyz = dataset
    if quantity == "length":
        assert cli.main(["info", path, "--json", "--length", spelled]) == 0
        info = json.loads(capsys.readouterr().out)
        assert info["length"] == name
        assert info["lattice_constant"] == pytest.approx(internal.lattice_constant * factor, rel=1e-15)
    else:
        lines = "".join(" ".join(repr(x) for x in g.ravel().tolist()) + "\n" for g in xyz)
        monkeypatch.setattr(sys, "stdin", io.StringIO(lines))
        assert cli.main(["eval", path, "--format", "json", "--length", "bohr", "--energy", spelled]) == 0
        out = json.loads(capsys.readouterr().out)
        assert out["energy"] == name
        got = np.array([row["energy"] for row in out["results"]])
        assert np.array_equal(got, internal.evaluate(xyz)[0] * factor)
    # the writer's and the builder's unit options give the table's spelling too
    parser = cli.build_parser()
    option = {"length": "--data-length", "energy": "--data-energy"}[quantity]
    assert getattr(parser.parse_args(["example", "x", option, spelled]), option[2:].replace("-", "_")) == name
    assert getattr(parser.parse_args(["build", "s", "-o", "d", f"--{quantity}", spelled]), quantity) == name


@pytest.mark.parametrize("argv", [["--data-energy", "KJ/MOL", "--data-length", "BOHR"],
                                  ["--energy-unit", "kj/mol", "--length-unit", "0"]])
def test_both_example_front_ends_write_the_units_named_in_any_case(tmp_path, capsys, argv):
    for k, main in enumerate((lambda a: cli.main(["example", *a]), ex.main)):
        path = str(tmp_path / f"d{k}")
        assert main([path, "--kind", "atom", *argv]) == 0
        assert capsys.readouterr().out.startswith("wrote a C3v atom-surface dataset to ")
        assert libvantor.AtomSurfacePES(path).data_units == ("bohr", "kJ/mol")


@pytest.mark.parametrize("argv", [["--data-energy", "electron mass"], ["--data-length", "2"], ["--energy", "ev2"]])
def test_a_name_or_code_of_no_unit_of_the_quantity_is_refused_as_usage(tmp_path, capsys, argv):
    command = ["info", str(tmp_path)] if argv[0] == "--energy" else ["example", str(tmp_path / "d")]
    with pytest.raises(SystemExit) as stop:
        cli.main([*command, *argv])
    assert stop.value.code == 2
    assert "invalid choice" in capsys.readouterr().err
    assert not (tmp_path / "d").exists()
