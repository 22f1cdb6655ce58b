"""Shared pytest fixtures: example datasets written from the analytic models.

Every dataset is written into the test's own ``tmp_path`` by
``libvantor.examples``; each returns the :class:`ExampleDataset` describing it
(``.path``, ``.model``, grids and ranges in bohr / hartree).

Fixtures:
    examples                      the ``libvantor.examples`` module
    make_dataset                  factory: make_dataset(kind, symmetry, **kwargs)
    atom_dataset                  atom dataset, parametrised over C3v, C4v, C6v
    molecule_dataset              molecule dataset, parametrised over C3v, C4v, C6v
    c3v_atom_dataset, c4v_atom_dataset, c6v_atom_dataset
    c3v_molecule_dataset, c4v_molecule_dataset, c6v_molecule_dataset
"""

import importlib
import importlib.util
import itertools
import os
import pathlib
import stat
import sys

import pytest

_SOURCE = pathlib.Path(__file__).resolve().parents[2] / "python" / "libvantor" / "examples.py"


def _load_examples():
    """The installed ``libvantor.examples``; the source file when the package
    (or its compiled extension) is not available or predates the module."""
    try:
        return importlib.import_module("libvantor.examples")
    except ImportError:
        pass
    name = "libvantor_examples_from_source"
    if name in sys.modules:
        return sys.modules[name]
    found = importlib.util.spec_from_file_location(name, _SOURCE)
    module = importlib.util.module_from_spec(found)
    sys.modules[name] = module
    found.loader.exec_module(module)
    return module


examples_module = _load_examples()


def console_script_env(folder):
    """Environment in which the command ``libvantor`` runs as installed: a shim in
    folder/bin that runs the package's entry point with this interpreter, first on PATH."""
    shim_dir = pathlib.Path(folder) / "bin"
    shim_dir.mkdir()
    shim = shim_dir / "libvantor"
    shim.write_text(f'#!/bin/sh\nexec "{sys.executable}" -m libvantor.cli "$@"\n')
    shim.chmod(shim.stat().st_mode | stat.S_IEXEC)
    env = dict(os.environ, PATH=f"{shim_dir}{os.pathsep}{os.environ.get('PATH', '')}")
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return env
SYMMETRIES = ("C3v", "C4v", "C6v")


@pytest.fixture(scope="session")
def examples():
    return examples_module


@pytest.fixture
def make_dataset(tmp_path):
    """Factory writing a dataset into a fresh folder under tmp_path.

    make_dataset("atom", "C4v", length_unit=0, energy_unit=2) -> ExampleDataset
    """
    counter = itertools.count(1)

    def make(kind="molecule", symmetry="C3v", **kwargs):
        path = tmp_path / f"{kind}_{symmetry}_{next(counter)}"
        return examples_module.write_dataset(str(path), symmetry, kind, **kwargs)

    return make


@pytest.fixture(params=SYMMETRIES)
def atom_dataset(request, make_dataset):
    return make_dataset("atom", request.param)


@pytest.fixture(params=SYMMETRIES)
def molecule_dataset(request, make_dataset):
    return make_dataset("molecule", request.param)


def _one_dataset(kind, symmetry):
    """The fixture <symmetry>_<kind>_dataset, e.g. c4v_atom_dataset."""

    @pytest.fixture(name=f"{symmetry.lower()}_{kind}_dataset")
    def fixture(make_dataset):
        return make_dataset(kind, symmetry)

    return fixture


for _kind in ("atom", "molecule"):
    for _symmetry in SYMMETRIES:
        globals()[f"_{_symmetry.lower()}_{_kind}_dataset"] = _one_dataset(_kind, _symmetry)
