"""Programs built against the INSTALLED C library agree bit for bit with Python.

The CI scripts install the library (``cmake --install``), build the C, Fortran and
C++ example programs against it (through the CMake package and through pkg-config)
and name them in ``VANTOR_INSTALLED_PROGRAMS`` (paths separated by ``os.pathsep``).
Each program evaluates the same geometries as ``libvantor`` in Python (the C
and Fortran programs as the PES objects, the C++ embedding example as the legacy
Python call); energies and gradients must be the same doubles, and the statuses must say which
geometries lie outside the data.  Without the variable the test is skipped.
"""

import os
import re
import subprocess

import numpy as np
import pytest

import libvantor
from libvantor._cli_common import _random_geometries

PROGRAMS = [p for p in os.environ.get("VANTOR_INSTALLED_PROGRAMS", "").split(os.pathsep) if p]
pytestmark = pytest.mark.skipif(not PROGRAMS, reason="no installed programs named in VANTOR_INSTALLED_PROGRAMS")


def _is_embedding_example(program):
    return os.path.basename(program).startswith("vantor_example")


def _cases():
    for program in PROGRAMS:
        kinds = [("molecule", "C3v"), ("molecule", "C4v")]
        if not _is_embedding_example(program):  # the C++ example evaluates molecules only
            kinds.append(("atom", "C6v"))
        for kind, symmetry in kinds:
            yield pytest.param(program, kind, symmetry, id=f"{os.path.basename(program)}-{kind}-{symmetry}")


def _geometries(pes, kind):
    rng = np.random.default_rng(11)
    inside = _random_geometries(pes, 40, rng)
    a1, a2 = pes.cell
    shifted = inside[:3].copy()  # lattice translations of the first geometries
    shifted[..., :2] += 3 * a1 - 2 * a2
    far = inside[:1].copy()  # outside the data: a bond beyond every cut, or an atom far above
    if kind == "molecule":
        far[0, 1] = far[0, 0] + [0.0, 0.0, 3.0 * pes.r_range[1]]
    else:
        far[0, 2] = 1e3
    return np.concatenate([inside, shifted, far])


def _bits(values):
    values = np.ascontiguousarray(values, dtype=np.float64)
    return np.where(np.isnan(values), 0, values.view(np.uint64))  # any NaN equals any NaN


def _legacy_results(path, xyz, outside):
    """Energies and gradients of the legacy Python call for molecules (NaN where outside)."""
    wrapper = libvantor.vantor_python_wrapper
    wrapper.initialize()
    wrapper.setup_vantor_potential(path)
    energy, gradient = np.full(len(xyz), np.nan), np.full((len(xyz), 2, 3), np.nan)
    try:
        for i in np.flatnonzero(~outside):
            (xa, ya, za), (xb, yb, zb) = xyz[i]
            v, f = wrapper.calculate_vantor_potential([za, xa, ya, zb, xb, yb])
            energy[i], gradient[i] = v, np.reshape(f, (2, 3))  # the gradient order is Cartesian
    finally:
        wrapper.destroy_vantor_potential()
    return energy, gradient


@pytest.mark.parametrize("program, kind, symmetry", list(_cases()))
def test_program_agrees_bit_for_bit_with_python(program, kind, symmetry, make_dataset, tmp_path):
    assert os.access(program, os.X_OK), f"{program} is not an executable program"
    dataset = make_dataset(kind, symmetry)
    cls = libvantor.MoleculeSurfacePES if kind == "molecule" else libvantor.AtomSurfacePES
    pes = cls(dataset.path, outside="nan")
    xyz = _geometries(pes, kind)
    source = tmp_path / "geometries.txt"
    source.write_text("\n".join(" ".join(repr(float(v)) for v in g.ravel()) for g in xyz) + "\n")

    embedding = _is_embedding_example(program)
    command = [program, dataset.path] + (["--geometries", str(source)] if embedding else [str(source)])
    done = subprocess.run(command, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    rows = [line.split() for line in done.stdout.splitlines() if line.strip() and not line.startswith("#")]
    assert len(rows) == len(xyz)
    width = xyz[0].size
    numbers = np.array([[float(v) for v in row[: 1 + width]] for row in rows])
    status = np.array([int(row[1 + width]) for row in rows])

    energy, gradient = pes.evaluate(xyz)
    outside = np.isnan(energy)
    if embedding:  # the embedding API is the legacy routine, whose bits the legacy Python call has
        energy, gradient = _legacy_results(dataset.path, xyz, outside)
    assert outside.tolist() == [False] * (len(xyz) - 1) + [True]
    np.testing.assert_array_equal(status, outside.astype(int))
    inside = ~outside
    np.testing.assert_array_equal(_bits(numbers[inside, 0]), _bits(energy[inside]))
    np.testing.assert_array_equal(_bits(numbers[inside, 1:]), _bits(gradient[inside].reshape(-1, width)))
    if embedding:  # the embedding API keeps the legacy result outside the data: zeros
        assert not numbers[outside].any()
    else:  # the C interface gives NaN there
        assert np.isnan(numbers[outside]).all()

    if not embedding:  # the lattice vectors of the header line
        header = next(line for line in done.stdout.splitlines() if line.startswith("#"))
        cell = [float(v) for v in re.findall(r"[-+]?\d[\d.]*(?:[eE][-+]?\d+)?", header)]
        np.testing.assert_array_equal(_bits(cell), _bits(pes.cell.ravel()))
