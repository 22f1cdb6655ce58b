"""The PES objects of the Python API: MoleculeSurfacePES and AtomSurfacePES."""

import copy
import math
import multiprocessing
import os
import pickle
import shutil
from fractions import Fraction

import numpy as np
import pytest
from conftest import examples_module

import libvantor

W = libvantor.vantor_python_wrapper
BOHR = 0.529177249  # angstrom in one bohr, as the library converts
HARTREE = 27.2113961  # eV in one hartree


@pytest.fixture(scope="module")
def datasets(tmp_path_factory, examples):
    """One molecule and one atom dataset of every symmetry, written once for this module."""
    root = tmp_path_factory.mktemp("api")
    made = {}
    for kind in ("molecule", "atom"):
        for symmetry in ("C3v", "C4v", "C6v"):
            made[kind, symmetry] = examples.write_dataset(str(root / f"{kind}_{symmetry}"), symmetry, kind)
    return made


def open_pes(dataset, **options):
    cls = libvantor.MoleculeSurfacePES if dataset.kind == "molecule" else libvantor.AtomSurfacePES
    return cls(dataset.path, **options)


def molecule_geometries(pes, count, seed=0):
    """Random (count, 2, 3) geometries inside the data of pes (angstrom), some in the switch region."""
    rng = np.random.default_rng(seed)
    centre = rng.random((count, 2)) @ pes.cell
    rlo, rhi = pes.r_range
    r = rlo + 0.3 * (rhi - rlo) + 0.4 * (rhi - rlo) * rng.random(count)
    zs, ze = pes.switch_range
    z = np.where(np.arange(count) % 4 == 0, zs + (ze - zs) * rng.random(count), 1.7 + (zs - 1.7) * rng.random(count))
    return examples_module.molecules_at(centre, z, r, rng)


def atom_geometries(pes, count, seed=0):
    rng = np.random.default_rng(seed)
    centre = (3 * rng.random((count, 2)) - 1) @ pes.cell
    lo = pes.z_range[0]
    z = lo + 0.2 + 3.0 * rng.random(count)
    return np.column_stack([centre, z])


def legacy_order(xyz):
    """(2, 3) Cartesian positions -> the legacy (zA, xA, yA, zB, xB, yB)."""
    (xa, ya, za), (xb, yb, zb) = xyz
    return np.array([za, xa, ya, zb, xb, yb])


def legacy_allowance(xyz):
    """Per geometry, the factor by which the documented agreement with the legacy routine
    (1e-13 of the scale of the values) grows near an upright bond: 1 + 1e-2 / sin(theta)."""
    d = xyz[..., 1, :] - xyz[..., 0, :]
    sin_theta = np.hypot(d[..., 0], d[..., 1]) / np.linalg.norm(d, axis=-1)
    return 1.0 + 1e-2 / np.maximum(sin_theta, 1e-9)


# ---- scalar, batch and threads agree bit for bit, and with legacy to the documented tolerance ------


@pytest.mark.parametrize("symmetry", ["C3v", "C4v", "C6v"])
def test_molecule_scalar_batch_threads_agree_bit_for_bit_and_legacy_to_tolerance(datasets, symmetry):
    dataset = datasets["molecule", symmetry]
    pes = open_pes(dataset)
    xyz = molecule_geometries(pes, 200, seed=1)
    energy, gradient = pes.evaluate(xyz)
    assert energy.shape == (200,) and gradient.shape == (200, 2, 3)
    assert np.all(energy != 0.0)
    threaded_e, threaded_g = pes.evaluate(xyz, threads=7)
    np.testing.assert_array_equal(threaded_e, energy)
    np.testing.assert_array_equal(threaded_g, gradient)
    energy_scale, gradient_scale = np.max(np.abs(energy)), np.max(np.abs(gradient))
    allowance = legacy_allowance(xyz)
    W.initialize()
    W.setup_vantor_potential(dataset.path)
    differing = 0
    try:
        for i in range(0, 200, 7):
            e, g = pes.evaluate(xyz[i])
            assert isinstance(e, float) and g.shape == (2, 3)
            assert e == energy[i]
            np.testing.assert_array_equal(g, gradient[i])
            v, f = W.calculate_vantor_potential(legacy_order(xyz[i]))
            assert abs(v - e) <= 1e-13 * energy_scale * allowance[i]
            # The legacy gradient order (dxA, dyA, dzA, dxB, dyB, dzB) is the Cartesian one.
            assert np.max(np.abs(f - g.ravel())) <= 1e-13 * gradient_scale * allowance[i]
            differing += v != e or not np.array_equal(f, g.ravel())
    finally:
        W.destroy_vantor_potential()
    assert differing > 0  # the PES object's own sine and cosine, not the C library's


@pytest.mark.parametrize("symmetry", ["C3v", "C4v", "C6v"])
def test_atom_scalar_and_batch_agree(datasets, symmetry):
    pes = open_pes(datasets["atom", symmetry])
    xyz = atom_geometries(pes, 150, seed=2)
    energy, gradient = pes.evaluate(xyz, threads=3)
    assert energy.shape == (150,) and gradient.shape == (150, 3)
    for i in (0, 41, 149):
        e, g = pes.evaluate(xyz[i])
        assert e == energy[i]
        np.testing.assert_array_equal(g, gradient[i])


def test_atom_gradient_matches_finite_differences_and_lattice_translation(datasets):
    pes = open_pes(datasets["atom", "C3v"])
    point = np.array([0.4, 0.3, pes.z_range[0] + 1.0])
    e, g = pes.evaluate(point)
    h = 1e-5
    steps = np.eye(3) * h
    numeric = (pes.evaluate(point + steps)[0] - pes.evaluate(point - steps)[0]) / (2 * h)
    np.testing.assert_allclose(numeric, g, rtol=1e-6, atol=1e-7)
    shifted = point + np.append(pes.cell[1], 0.0)
    assert pes.evaluate(shifted)[0] == pytest.approx(e, rel=1e-11)


# ---- shapes --------------------------------------------------------------------------------


def test_leading_shapes_are_kept(datasets):
    pes = open_pes(datasets["molecule", "C4v"])
    xyz = molecule_geometries(pes, 12, seed=3)
    flat_e, flat_g = pes.evaluate(xyz)
    e, g = pes.evaluate(xyz.reshape(3, 4, 2, 3))
    assert e.shape == (3, 4) and g.shape == (3, 4, 2, 3)
    np.testing.assert_array_equal(e.ravel(), flat_e)
    np.testing.assert_array_equal(g.reshape(12, 2, 3), flat_g)
    e, g = pes.evaluate(np.empty((0, 2, 3)))
    assert e.shape == (0,) and g.shape == (0, 2, 3)
    # Lists, integers and non-contiguous views are converted.
    e_list, _ = pes.evaluate(xyz[0].tolist())
    assert e_list == flat_e[0]
    e_view, g_view = pes.evaluate(np.asfortranarray(xyz)[::2])
    np.testing.assert_array_equal(e_view, flat_e[::2])
    np.testing.assert_array_equal(g_view, flat_g[::2])


@pytest.mark.parametrize(
    "kind, bad",
    [
        ("molecule", np.zeros(6)),
        ("molecule", np.zeros((3, 3))),
        ("molecule", np.zeros((4, 2, 2))),
        ("molecule", np.zeros(())),
        ("atom", np.zeros((4, 2))),
        ("atom", np.zeros(())),
    ],
)
def test_wrong_shapes_are_refused(datasets, kind, bad):
    pes = open_pes(datasets[kind, "C3v"])
    with pytest.raises(ValueError, match="xyz must have shape"):
        pes.evaluate(bad)


def test_non_numeric_input_is_refused(datasets):
    pes = open_pes(datasets["atom", "C3v"])
    with pytest.raises((TypeError, ValueError)):
        pes.evaluate(["a", "b", "c"])


# Each argument is taken for what it is: never for its truth, never as numbers it resembles.
# xyz alone goes through the compiled call, with a keyword through the full method: both refuse.
GEOMETRY = np.array([[0.3, 0.2, 2.0], [0.9, 0.3, 2.1]])


@pytest.mark.parametrize(
    "xyz, options, error, message",
    [
        (GEOMETRY.astype(bool), {}, TypeError, "xyz must hold real numbers, not bool values"),
        (GEOMETRY.astype(bool), {"threads": 1}, TypeError, "xyz must hold real numbers, not bool values"),
        ((GEOMETRY != 0).tolist(), {}, TypeError, "xyz must hold real numbers, not bool values"),
        (GEOMETRY.astype(str), {}, TypeError, "xyz must hold real numbers, not <U"),
        (GEOMETRY.astype(str).tolist(), {"outside": "nan"}, TypeError, "xyz must hold real numbers, not <U"),
        (GEOMETRY.astype(bytes), {}, TypeError, "xyz must hold real numbers, not |S"),
        (GEOMETRY + 0j, {}, TypeError, "xyz must hold real numbers, not complex128 values"),
        (GEOMETRY, {"return_status": "yes"}, TypeError, "return_status must be True or False, not str"),
        (GEOMETRY, {"return_status": 1}, TypeError, "return_status must be True or False, not int"),
        (GEOMETRY, {"return_status": None}, TypeError, "return_status must be True or False, not NoneType"),
        (GEOMETRY, {"threads": True}, TypeError, "threads must be an int, not bool"),
        (GEOMETRY, {"threads": 2.0}, TypeError, "threads must be an int, not float"),
        (GEOMETRY, {"threads": "2"}, TypeError, "threads must be an int, not str"),
        (GEOMETRY, {"threads": -1}, ValueError, "threads must be 0 (every processor) or a positive count"),
        (GEOMETRY, {"outside": 1}, TypeError, "outside must be a policy name (str): one of 'zero', 'nan', 'raise'"),
        (GEOMETRY, {"outside": True}, TypeError, "outside must be a policy name (str)"),
        (GEOMETRY, {"outside": "Raise"}, ValueError, "outside must be one of 'zero', 'nan', 'raise', not 'Raise'"),
    ],
)
def test_evaluate_refuses_arguments_of_the_wrong_type(datasets, xyz, options, error, message):
    pes = open_pes(datasets["molecule", "C3v"])
    with pytest.raises(error) as info:
        pes.evaluate(xyz, **options)
    assert message in str(info.value)


@pytest.mark.parametrize(
    "xyz, options",
    [
        (GEOMETRY.astype(np.float32), {}),
        (GEOMETRY.tolist(), {"threads": np.int64(1)}),
        ([[Fraction(3, 10), Fraction(1, 5), 2], [Fraction(9, 10), Fraction(3, 10), Fraction(21, 10)]], {}),
        (GEOMETRY, {"return_status": np.True_}),
        (GEOMETRY, {"return_status": False, "outside": "zero", "threads": 0}),
    ],
)
def test_evaluate_takes_real_numbers_of_any_kind(datasets, xyz, options):
    pes = open_pes(datasets["molecule", "C3v"])
    result = pes.evaluate(xyz, **options)
    assert len(result) == (3 if options.get("return_status") else 2)
    assert result[0] == pytest.approx(pes.evaluate(GEOMETRY)[0], rel=1e-6) and result[0] != 0.0


# ---- units and properties ---------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["molecule", "atom"])
def test_the_compiled_evaluate_shows_the_parameters_of_the_method(datasets, kind):
    # pes.evaluate is the compiled callable the object binds, not the method of its
    # class: inspect.signature and help() must still show what a call may pass.
    import inspect
    import pydoc

    pes = open_pes(datasets[kind, "C4v"])
    P = inspect.Parameter
    documented = [("xyz", P.POSITIONAL_OR_KEYWORD, P.empty), ("threads", P.KEYWORD_ONLY, None),
                  ("outside", P.KEYWORD_ONLY, None), ("return_status", P.KEYWORD_ONLY, False)]
    bound = inspect.signature(pes.evaluate)
    assert [(p.name, p.kind, p.default) for p in bound.parameters.values()] == documented
    method = inspect.signature(type(pes).evaluate)
    assert list(method.parameters.values())[1:] == list(bound.parameters.values())  # annotations too
    shown = pydoc.plain(pydoc.render_doc(pes.evaluate))
    assert "evaluate(xyz, *, threads=None, outside=None, return_status=False)" in shown
    saved = pes.evaluate
    pes.close()
    assert inspect.signature(saved) == bound  # the saved callable of a closed object too


def test_units_convert_with_the_library_factors(datasets):
    dataset = datasets["molecule", "C3v"]
    default = open_pes(dataset)
    atomic = open_pes(dataset, length="bohr", energy="hartree")
    xyz = molecule_geometries(default, 5, seed=4)
    e_ev, g_ev = default.evaluate(xyz)
    e_au, g_au = atomic.evaluate(xyz / BOHR)
    np.testing.assert_allclose(e_ev, e_au * HARTREE, rtol=1e-12)
    np.testing.assert_allclose(g_ev, g_au * HARTREE / BOHR, rtol=1e-10, atol=1e-12)
    kcal = open_pes(dataset, energy="kcal/mol")
    np.testing.assert_allclose(kcal.evaluate(xyz)[0], e_au * 627.50956, rtol=1e-12)
    assert atomic.lattice_constant == pytest.approx(default.lattice_constant / BOHR, rel=1e-14)
    assert atomic.length == "bohr" and atomic.energy == "hartree"
    assert open_pes(dataset, energy="ev", length="Angstrom").energy == "eV"


@pytest.mark.parametrize(
    "options, message",
    [
        ({"length": "furlong"}, "unknown length unit"),
        ({"energy": "erg"}, "unknown energy unit"),
        ({"outside": "clip"}, "outside must be one of"),
        ({"threads": -2}, "threads must be"),
    ],
)
def test_bad_options_are_refused(datasets, options, message):
    with pytest.raises(ValueError, match=message):
        open_pes(datasets["molecule", "C3v"], **options)


def test_threads_option(datasets):
    with pytest.raises(TypeError):
        open_pes(datasets["atom", "C3v"], threads=True)
    assert open_pes(datasets["atom", "C3v"], threads=0).threads == libvantor.available_threads()
    # More threads than processors would only take turns: capped when the object is made.
    for many in (libvantor.available_threads() + 1, 10**6, 10**30):
        pes = open_pes(datasets["atom", "C3v"], threads=many)
        assert pes.threads == libvantor.available_threads()
        xyz = atom_geometries(pes, 100)
        assert np.array_equal(pes.evaluate(xyz)[0], pes.evaluate(xyz, threads=1)[0])
    assert open_pes(datasets["atom", "C3v"], threads=1).threads == 1


@pytest.mark.parametrize("symmetry, angle", [("C3v", 60.0), ("C4v", 90.0), ("C6v", 60.0)])
def test_description_properties(datasets, symmetry, angle):
    dataset = datasets["molecule", symmetry]
    pes = open_pes(dataset)
    assert pes.symmetry == symmetry
    assert pes.skewing_angle == angle
    W.initialize()
    W.setup_vantor_potential(dataset.path)
    try:
        ax, ay, skew = W.get_potential_info()
    finally:
        W.destroy_vantor_potential()
    assert (pes.lattice_constant, pes.lattice_constant, pes.skewing_angle) == (ax, ay, skew)
    a = pes.lattice_constant
    first, second = pes.cell
    np.testing.assert_allclose(first, [a, 0.0])
    assert np.linalg.norm(second) == pytest.approx(a)
    assert math.degrees(math.acos(first @ second / a**2)) == pytest.approx(angle)
    assert pes.name == f"molecule_{symmetry}"
    with open(dataset.file("VantorData.info")) as handle:
        assert pes.info == tuple(line.rstrip() for line in handle.read().splitlines()[:3])
    assert pes.data_units == ("angstrom", "eV")
    bohr = dataset.r_grid[0], dataset.r_grid[-1]
    np.testing.assert_allclose(pes.r_range, np.array(bohr) * BOHR, rtol=1e-12)
    assert pes.z_range[0] == pytest.approx(dataset.z_grid[0] * BOHR, rel=1e-12)
    assert pes.z_range[1] == pytest.approx(dataset.z_far[-1] * BOHR, rel=1e-12)
    np.testing.assert_allclose(pes.switch_range, np.array([dataset.zswitchmin, dataset.zswitchmax]) * BOHR, rtol=1e-12)
    assert pes.ranges == {"r": pes.r_range, "z": pes.z_range, "switch": pes.switch_range}
    cuts = pes.cuts
    assert len(cuts) == len(dataset.molecule_cuts)
    assert [c["filename"] for c in cuts] == [f.split("/", 1)[1] for f in dataset.molecule_files]
    assert all(c["nr"] == len(dataset.r_grid) and c["nz"] == len(dataset.z_grid) for c in cuts)


def test_atom_ranges(datasets):
    dataset = datasets["atom", "C3v"]
    pes = open_pes(dataset, length="bohr")
    assert pes.z_range == pytest.approx(dataset.z_range, rel=1e-12)
    assert len(pes.cuts) == 10
    assert open_pes(datasets["atom", "C4v"]).z_range[1] == math.inf


# ---- outside the data ---------------------------------------------------------------------------


def test_outside_policies(datasets):
    pes = open_pes(datasets["molecule", "C3v"])
    xyz = molecule_geometries(pes, 8, seed=5)
    far = pes.r_range[1] * 3  # a bond far longer than any cut
    xyz[5] = [[0.0, 0.0, 2.0], [far, 0.0, 2.0]]
    xyz[6] = xyz[5]
    inside_e, inside_g = pes.evaluate(xyz[:5])

    e, g = pes.evaluate(xyz)  # default "zero": the legacy result
    assert e[5] == 0.0 and not g[5].any()
    np.testing.assert_array_equal(e[:5], inside_e)

    e, g = pes.evaluate(xyz, outside="nan")
    assert np.isnan(e[[5, 6]]).all() and np.isnan(g[[5, 6]]).all()
    np.testing.assert_array_equal(g[:5], inside_g)

    strict = open_pes(datasets["molecule", "C3v"], outside="raise")
    with pytest.raises(libvantor.OutsideDataError, match="geometry 5 of the batch lies outside") as info:
        strict.evaluate(xyz, threads=3)
    assert info.value.index == 5
    assert pickle.loads(pickle.dumps(info.value)).index == 5  # survives a trip between processes
    assert isinstance(info.value, ValueError) and isinstance(info.value, libvantor.error)
    with pytest.raises(libvantor.OutsideDataError) as info:
        strict.evaluate(xyz.reshape(2, 4, 2, 3))
    assert info.value.index == (1, 1)
    with pytest.raises(libvantor.OutsideDataError, match="the geometry lies outside") as info:
        strict.evaluate(xyz[6])
    assert info.value.index is None
    assert strict.evaluate(xyz, outside="zero")[0][6] == 0.0


def test_atom_outside_heights(datasets):
    pes = open_pes(datasets["atom", "C6v"], outside="raise")
    lo, hi = pes.z_range
    xyz = np.array([[0.1, 0.2, lo + 0.5], [0.1, 0.2, hi], [0.1, 0.2, hi + 0.1], [0.0, 0.0, lo - 0.1]])
    with pytest.raises(libvantor.OutsideDataError) as info:
        pes.evaluate(xyz)
    assert info.value.index == 2
    e, g = pes.evaluate(xyz, outside="zero")
    assert e[2] == 0.0 and e[3] == 0.0 and e[0] != 0.0 and not g[3].any()
    assert np.isnan(pes.evaluate(xyz, outside="nan")[0][2:]).all()


def test_atoms_at_one_position_follow_the_outside_policy(datasets):
    pes = open_pes(datasets["molecule", "C3v"])
    xyz = molecule_geometries(pes, 40, seed=6)
    xyz[3, 1] = xyz[3, 0]  # two atoms at one point: no bond direction
    e, g = pes.evaluate(xyz, threads=2)
    assert e[3] == 0.0 and not g[3].any() and np.all(e[np.arange(40) != 3] != 0.0)
    assert np.isnan(pes.evaluate(xyz, outside="nan")[0][3])
    with pytest.raises(libvantor.OutsideDataError) as info:
        pes.evaluate(xyz, threads=2, outside="raise")
    assert info.value.index == 3


def test_setup_failures(datasets, tmp_path):
    with pytest.raises(libvantor.error, match="does not exist"):
        libvantor.MoleculeSurfacePES(tmp_path / "nothing")
    with pytest.raises(libvantor.error):
        libvantor.MoleculeSurfacePES(datasets["atom", "C3v"].path)  # no molecule files
    with pytest.raises(ValueError, match="empty"):
        libvantor.AtomSurfacePES("")


def test_the_dataset_path_is_used_as_given(datasets, tmp_path, examples, monkeypatch):
    # Blanks around the path name another folder: the objects open that one or
    # none, never the folder without the blanks (the legacy routine trims them).
    monkeypatch.chdir(tmp_path)
    examples.write_atom_dataset("data", "C3v")
    with pytest.raises(libvantor.error, match="does not exist"):
        libvantor.AtomSurfacePES("data ")
    with pytest.raises(libvantor.error, match="does not exist"):
        libvantor.AtomSurfacePES(" data")
    examples.write_atom_dataset(" data", "C4v")
    assert libvantor.AtomSurfacePES(" data").symmetry == "C4v"
    assert libvantor.AtomSurfacePES("data").symmetry == "C3v"
    examples.write_molecule_dataset("molecule", "C6v")
    W.initialize()
    W.setup_vantor_potential("  molecule  ")
    W.destroy_vantor_potential()


# ---- independence, lifecycle, pickling ------------------------------------------------------------


def test_objects_are_independent_of_each_other_and_of_the_legacy_record(datasets):
    a = open_pes(datasets["molecule", "C3v"])
    b = open_pes(datasets["molecule", "C6v"])
    xyz = molecule_geometries(a, 20, seed=7)
    ea, eb = a.evaluate(xyz)[0], b.evaluate(xyz)[0]
    assert not np.array_equal(ea, eb)
    W.initialize()
    W.setup_vantor_potential(datasets["molecule", "C4v"].path)
    try:
        np.testing.assert_array_equal(a.evaluate(xyz)[0], ea)
        b.close()
        np.testing.assert_array_equal(a.evaluate(xyz)[0], ea)
        v, _ = W.calculate_vantor_potential(legacy_order(xyz[0]))
        assert v == open_pes(datasets["molecule", "C4v"]).evaluate(xyz[0])[0]
    finally:
        W.destroy_vantor_potential()
    np.testing.assert_array_equal(a.evaluate(xyz)[0], ea)


def test_close_and_context_manager(datasets):
    with open_pes(datasets["atom", "C3v"]) as pes:
        assert not pes.closed
        pes.evaluate([0.0, 0.0, pes.z_range[0] + 1.0])
    assert pes.closed
    for action in (lambda: pes.evaluate([0.0, 0.0, 3.0]), lambda: pes.symmetry, lambda: pickle.dumps(pes)):
        with pytest.raises(ValueError, match="closed"):
            action()
    pes.close()  # closing twice is harmless


def test_pickle_reopens_by_path_and_options(datasets):
    pes = open_pes(datasets["molecule", "C6v"], length="bohr", energy="kJ/mol", outside="nan", threads=2)
    data = pickle.dumps(pes)
    assert b"MoleculeSurfacePES" in data and len(data) < 1000  # path and options, not the record
    again = pickle.loads(data)
    assert again is not pes
    assert (again.path, again.length, again.energy, again.outside, again.threads) == (
        pes.path, "bohr", "kJ/mol", "nan", min(2, libvantor.available_threads()),
    )
    xyz = molecule_geometries(open_pes(datasets["molecule", "C6v"]), 10, seed=8) / BOHR
    np.testing.assert_array_equal(again.evaluate(xyz)[0], pes.evaluate(xyz)[0])


def test_copies_share_the_record_and_keep_the_options(datasets):
    pes = open_pes(datasets["atom", "C4v"], energy="hartree")
    point = [0.3, 0.1, pes.z_range[0] + 1.0]
    for other in (copy.copy(pes), copy.deepcopy(pes)):
        assert other.energy == "hartree"
        assert other.evaluate(point)[0] == pes.evaluate(point)[0]
        other.close()
        assert not pes.closed
    in_ev = pes.with_options(energy="eV")
    assert in_ev.evaluate(point)[0] == pytest.approx(pes.evaluate(point)[0] * HARTREE, rel=1e-14)
    with pytest.raises(TypeError):
        pes.with_options(colour="red")


def _energies_in_child(pes, xyz):
    return pes.evaluate(xyz)[0]


def test_ships_to_another_process(datasets):
    pes = open_pes(datasets["molecule", "C3v"])
    xyz = molecule_geometries(pes, 16, seed=9)
    context = multiprocessing.get_context("spawn")
    with context.Pool(1) as pool:
        child = pool.apply(_energies_in_child, (pes, xyz))
    np.testing.assert_array_equal(child, pes.evaluate(xyz)[0])


def test_repr_names_path_and_options(datasets):
    pes = open_pes(datasets["atom", "C6v"], outside="raise")
    text = repr(pes)
    assert text.startswith("AtomSurfacePES(") and "outside='raise'" in text and "C6v" in text
    pes.close()
    assert "closed" in repr(pes)


@pytest.mark.parametrize("threads", [0, 10**6])
def test_repr_shows_the_thread_count_in_effect(datasets, threads):
    pes = open_pes(datasets["atom", "C6v"], threads=threads)
    assert f"threads={libvantor.available_threads()})" in repr(pes) and pes.threads == libvantor.available_threads()
    # A pickle keeps the count asked for: 0 means every processor of the machine that loads it.
    assert pickle.loads(pickle.dumps(pes))._threads_option == threads


# ---- the dataset of a pickle must be the dataset at its path when loaded ----------------------


def _change_a_cut_file(path):
    cut = os.path.join(path, "Molecule", sorted(os.listdir(os.path.join(path, "Molecule")))[4])
    with open(cut) as handle:
        lines = handle.read().splitlines()
    words = lines[-1].split()
    lines[-1] = " ".join(words[:-1] + [repr(float(words[-1]) + 0.01)])  # one energy, in the same format
    with open(cut, "w") as handle:
        handle.write("\n".join(lines) + "\n")
    return [f"Molecule/{os.path.basename(cut)} changed"]


def _scale_the_lattice(path):
    with open(os.path.join(path, "VantorData")) as handle:
        lines = handle.read().splitlines()
    lines[2] = f"{1.01 * float(lines[2].split()[0])!r} lattice constant"
    with open(os.path.join(path, "VantorData"), "w") as handle:
        handle.write("\n".join(lines) + "\n")
    return ["its lattice constant is ", "VantorData changed"]


def _another_symmetry(path):
    shutil.rmtree(path)
    examples_module.write_molecule_dataset(path, "C6v")
    return ["its symmetry is C6v, was C4v"]


def _remove_the_info(path):
    os.remove(os.path.join(path, "VantorData.info"))
    return ["VantorData.info was removed"]


@pytest.mark.parametrize("change", [_another_symmetry, _change_a_cut_file, _scale_the_lattice, _remove_the_info])
def test_unpickling_refuses_another_dataset_at_the_path(tmp_path, change):
    path = str(tmp_path / "ds")
    examples_module.write_molecule_dataset(path, "C4v")
    pes = libvantor.MoleculeSurfacePES(path, energy="hartree")
    data = pickle.dumps(pes)
    assert pickle.loads(data).energy == "hartree"  # the same dataset: loads
    said = change(path)
    libvantor.MoleculeSurfacePES(path)  # what is there now sets up
    with pytest.raises(libvantor.error) as info:
        pickle.loads(data)
    text = str(info.value)
    assert text.startswith(f"cannot unpickle the MoleculeSurfacePES of {path}: the dataset there is not the one")
    for words in said:
        assert words in text
    # Only what changed is named.
    assert ("symmetry" in text) == (change is _another_symmetry)
    assert ("lattice" in text) == (change is _scale_the_lattice)
    if change is not _another_symmetry:
        assert text.count(" changed") + text.count(" was removed") == 1


def test_pickles_without_a_fingerprint_still_load(datasets):
    # Pickles of versions that kept no fingerprint call the loader with path and options alone.
    from libvantor.pes import _reopen

    dataset = datasets["atom", "C4v"]
    pes = _reopen(libvantor.AtomSurfacePES, dataset.path, {"length": "bohr", "energy": "eV", "outside": "nan",
                                                           "threads": 1})
    assert pes.symmetry == "C4v" and pes.length == "bohr"


# ---- the dataset folder: as given, then the search path ----------------------------------------


@pytest.fixture
def search_places(tmp_path, monkeypatch):
    """A working directory and the places of the search path, all empty: (work, pesdata, home)."""
    work, pesdata, home = (tmp_path / name for name in ("work", "pesdata", "home"))
    for folder in (work, pesdata, home):
        folder.mkdir()
    monkeypatch.chdir(work)
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("PESDATA", str(pesdata))
    return os.getcwd(), str(pesdata), str(home)


def test_a_relative_name_is_found_as_given_then_in_the_search_path(search_places, monkeypatch):
    work, pesdata, home = search_places
    examples_module.write_atom_dataset(os.path.join(home, ".PESDATA", "set"), "C4v")
    assert libvantor.AtomSurfacePES("set").path == os.path.join(home, ".PESDATA", "set")
    examples_module.write_atom_dataset(os.path.join(home, "Kelvon", "set"), "C6v")
    found = libvantor.AtomSurfacePES("set")  # $HOME/Kelvon comes before $HOME/.PESDATA
    assert (found.path, found.symmetry) == (os.path.join(home, "Kelvon", "set"), "C6v")
    examples_module.write_atom_dataset(os.path.join(pesdata, "set"), "C3v")
    assert libvantor.AtomSurfacePES("set").path == os.path.join(pesdata, "set")  # $PESDATA first
    examples_module.write_atom_dataset(os.path.join(work, "set"), "C4v")
    assert libvantor.AtomSurfacePES("set").path == os.path.join(work, "set")  # as given before all
    monkeypatch.chdir(home)
    assert pickle.loads(pickle.dumps(found)).path == found.path  # the folder found, from anywhere
    absolute = os.path.join(work, "other", "set")
    with pytest.raises(libvantor.error) as info:
        libvantor.AtomSurfacePES(absolute)
    assert str(info.value) == (f"ERROR: Dataset {absolute} does not exist? {absolute} (the path as given; an "
                               "absolute path is looked for nowhere else) does not exist")


def test_a_missing_dataset_names_the_path_as_given_and_every_place_searched(search_places, monkeypatch):
    work, pesdata, home = search_places
    places = [f"{pesdata}/nowhere"] + [f"{home}/{entry}/nowhere" for entry in ("Kelvon", ".Kelvon", "PESDATA", ".PESDATA")]
    for cls in (libvantor.AtomSurfacePES, libvantor.MoleculeSurfacePES):
        with pytest.raises(libvantor.error) as info:
            cls("nowhere")
        assert str(info.value) == (
            f"ERROR: Dataset nowhere does not exist? {work}/nowhere (the path as given) does not exist; "
            f"searched also {', '.join(places)}"
        )
    monkeypatch.delenv("PESDATA")
    os.mkdir("empty")
    with pytest.raises(libvantor.error) as info:
        libvantor.AtomSurfacePES("empty")
    assert str(info.value) == (
        f"ERROR: Dataset empty does not exist? {work}/empty (the path as given) is a folder without the descriptor "
        f"VantorData; searched also {', '.join(p.replace('nowhere', 'empty') for p in places[1:])} (PESDATA is not set)"
    )


def test_a_file_given_for_the_dataset_folder_is_named_as_a_file(search_places, examples):
    work, _, _ = search_places
    examples.write_atom_dataset("set", "C3v")
    for given in ("set/VantorData", os.path.join(work, "set", "VantorData")):
        with pytest.raises(libvantor.error) as info:
            libvantor.AtomSurfacePES(given)
        assert str(info.value).startswith(f"ERROR: Dataset {given} does not exist? {work}/set/VantorData (the path as given")
        assert str(info.value).endswith(" is a file, not a dataset folder (the folder that holds VantorData)")


# ---- type stubs ------------------------------------------------------------------------------


def test_stubs_ship_and_cover_the_public_api():
    import inspect
    import os

    import libvantor.pes as pes_module

    folder = os.path.dirname(pes_module.__file__)
    for name in ("py.typed", "_libvantor.pyi"):
        assert os.path.isfile(os.path.join(folder, name)), name
    # the Python modules are annotated inline: a stub beside one would hide its code from type checkers
    assert sorted(name for name in os.listdir(folder) if name.endswith(".pyi")) == ["_libvantor.pyi"]
    for cls in (libvantor.MoleculeSurfacePES, libvantor.AtomSurfacePES):
        for name in (name for name in dir(cls) if not name.startswith("_")):
            member = inspect.getattr_static(cls, name)
            function = member.fget if isinstance(member, property) else member
            assert "return" in function.__annotations__, f"{cls.__name__}.{name}"


def test_the_extension_stub_declares_every_name_of_the_compiled_module():
    # stubtest (tools/run_ci_extra.sh) checks what the stub declares; this checks that
    # it leaves nothing out, private names included (stubtest passes over those).
    import ast
    import os

    from libvantor import _libvantor

    tree = ast.parse(open(os.path.join(os.path.dirname(_libvantor.__file__), "_libvantor.pyi")).read())
    declared = {node.name for node in tree.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    declared |= {node.target.id for node in tree.body if isinstance(node, ast.AnnAssign)}
    exported = {name for name in dir(_libvantor) if not (name.startswith("__") and name.endswith("__"))}
    assert exported | {"__version__"} <= declared, sorted(exported - declared)
    assert not any(isinstance(node, ast.FunctionDef) and node.name == "__getattr__" for node in tree.body)


@pytest.mark.parametrize("module_name", ["pes", "ase", "_outside", "ipi", "_ipi_pes", "_ipi_client", "_ipi_input", "cli",
                                         "examples", "_facts"])
def test_modules_without_stubs_annotate_every_function(module_name):
    # These modules carry their types inline: every parameter (but self and cls)
    # and every return of every function, method and nested function is annotated.
    import ast
    import importlib

    if module_name == "ase":
        pytest.importorskip("ase")
    module = importlib.import_module(f"libvantor.{module_name}")
    tree = ast.parse(open(module.__file__).read())
    missing = []

    def visit(node, in_class):
        for child in ast.iter_child_nodes(node):
            if isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef)):
                a = child.args
                named = a.posonlyargs + a.args
                if in_class and named and named[0].arg in ("self", "cls"):
                    named = named[1:]
                extra = [x for x in (a.vararg, a.kwarg) if x is not None]
                missing.extend(f"{child.name}({x.arg})" for x in named + a.kwonlyargs + extra if x.annotation is None)
                if child.returns is None:
                    missing.append(f"{child.name} -> ?")
                visit(child, False)
            else:
                visit(child, isinstance(child, ast.ClassDef) or in_class)

    visit(tree, False)
    assert not missing, missing
def test_the_dataset_module_annotates_its_public_api_inline():
    # libvantor.dataset is pure Python and carries its types itself (no stub beside it to drift):
    # every public function and method of its __all__ annotates each parameter and its return.
    import inspect
    import os

    from libvantor import dataset

    assert not os.path.exists(os.path.join(os.path.dirname(dataset.__file__), "dataset.pyi"))
    functions = []
    for name in dataset.__all__:
        obj = getattr(dataset, name)
        if inspect.isfunction(obj):
            functions.append((name, obj))
        elif inspect.isclass(obj):
            functions += [(f"{name}.{k}", v) for k, v in vars(obj).items()
                          if inspect.isfunction(v) and (not k.startswith("_") or k == "__init__")]
    assert {"build", "export", "read_config", "read_files", "check_files", "DatasetBuildError.__init__"} <= \
        {name for name, _ in functions}
    for name, function in functions:
        signature = inspect.signature(function)
        missing = [p.name for p in signature.parameters.values()
                   if p.annotation is inspect.Parameter.empty and p.name != "self"]
        assert not missing, f"{name}: {missing} without a type"
        assert signature.return_annotation is not inspect.Signature.empty, f"{name}: no return type"


def test_loading_the_extension_keeps_subnormal_numbers():
    # A shared object linked with -ffast-math sets the processor to flush
    # subnormal numbers to zero for the whole process that loads it; the build
    # links the extension with -fno-fast-math whatever CXXFLAGS ask for (CI
    # builds one wheel with CXXFLAGS=-ffast-math).
    assert libvantor._libvantor is not None  # loaded
    tiny = float.fromhex("0x1p-1074")  # the smallest subnormal double, made at run time
    assert tiny * 2.0 == float.fromhex("0x1p-1073")
    assert float.fromhex("0x1p-1022") / 4.0 > 0.0
    assert np.float64(tiny) * np.float64(3.0) == 3 * tiny
