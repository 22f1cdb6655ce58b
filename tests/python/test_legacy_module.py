"""The legacy Python surface: libvantor.vantor_python_wrapper and the module around it."""

import numpy as np
import pytest

import libvantor
from libvantor import testing

W = libvantor.vantor_python_wrapper

DOCS = {
    "initialize": "initialize()\n\nWrapper for ``initialize``.\n",
    "setup_vantor_potential": (
        "setup_vantor_potential(dataset)\n\nWrapper for ``setup_vantor_potential``.\n\nParameters\n"
        "----------\ndataset : input string(len=-1)"
    ),
    "calculate_vantor_potential": (
        "v,f = calculate_vantor_potential(r)\n\nWrapper for ``calculate_vantor_potential``.\n\n"
        "Parameters\n----------\nr : input rank-1 array('d') with bounds (6)\n\nReturns\n-------\n"
        "v : float\nf : rank-1 array('d') with bounds (6)"
    ),
    "destroy_vantor_potential": "destroy_vantor_potential()\n\nWrapper for ``destroy_vantor_potential``.\n",
    "get_potential_info": (
        "latticeconstantx,latticeconstanty,skewingangle = get_potential_info()\n\nWrapper for "
        "``get_potential_info``.\n\nReturns\n-------\nlatticeconstantx : float\nlatticeconstanty : float\n"
        "skewingangle : float"
    ),
}


@pytest.fixture(autouse=True)
def empty_pes():
    W.initialize()
    W.destroy_vantor_potential()
    yield
    W.destroy_vantor_potential()


def test_module_contents():
    assert libvantor.__version__ == b"$Revision: $"
    assert libvantor.__doc__.splitlines()[-1] == (
        "  vantor_python_wrapper --- initialize(),setup_vantor_potential(),calculate_vantor_potential(),"
        "destroy_vantor_potential(),get_potential_info()."
    )
    err = libvantor._libvantor_error
    assert issubclass(err, Exception)
    assert f"{err.__module__}.{err.__name__}" == "libvantor.error"


def test_routines_their_order_and_documentation():
    names = [k for k in vars(W) if k != "__doc__"]
    assert names == list(DOCS)
    for name, doc in DOCS.items():
        assert callable(getattr(W, name))
        assert getattr(W, name).__doc__ == doc
    assert W.__doc__ == "".join(DOCS.values())
    assert callable(W)
    with pytest.raises(TypeError, match="calculate_vantor_potential"):
        W()


@pytest.mark.parametrize("name", ["initialize", "destroy_vantor_potential", "get_potential_info"])
def test_routines_without_parameters_refuse_arguments(name):
    with pytest.raises(TypeError):
        getattr(W, name)(1)
    with pytest.raises(TypeError):
        getattr(W, name)(x=1)


def test_results_before_setup_are_zero_and_fresh():
    v1, f1 = W.calculate_vantor_potential([0, 0, 2, 0, 0, 3.4])
    v2, f2 = W.calculate_vantor_potential(r=(0.0, 0.0, 2.0, 0.0, 0.0, 3.4))
    assert v1 == 0.0 and isinstance(v1, float)
    assert f1.dtype == np.float64 and f1.shape == (6,) and not f1.any()
    assert f1 is not f2
    f1[0] = 5.0
    assert f2[0] == 0.0
    assert W.get_potential_info() == (0.0, 0.0, 0.0)


@pytest.mark.parametrize(
    "r",
    [
        [0, 0, 2, 0, 0, 3],
        np.arange(6, dtype=np.int32),
        np.arange(6, dtype=np.float32),
        np.arange(12, dtype=np.float64)[::2],
        np.arange(6.0).reshape(2, 3),
        np.arange(6.0).astype(">f8"),
    ],
)
def test_any_six_number_array_like_is_accepted(r):
    before = np.array(r, copy=True)
    v, f = W.calculate_vantor_potential(r)
    assert v == 0.0 and f.shape == (6,)
    np.testing.assert_array_equal(np.asarray(r), before)  # the caller's object is never modified


@pytest.mark.parametrize("r", [[1, 2, 3, 4, 5], list(range(7)), [], np.zeros((2, 4))])
def test_wrong_number_of_elements(r):
    with pytest.raises(libvantor._libvantor_error, match="`r' of libvantor.vantor_python_wrapper"):
        W.calculate_vantor_potential(r)


def test_unconvertible_r_reraises_with_cause():
    with pytest.raises(ValueError, match="1st argument `r'") as info:
        W.calculate_vantor_potential(["a", "b", "c", "d", "e", "f"])
    assert info.value.__cause__ is not None


def test_calculate_argument_errors():
    with pytest.raises(TypeError):
        W.calculate_vantor_potential()
    with pytest.raises(TypeError):
        W.calculate_vantor_potential([0] * 6, [0] * 6)
    with pytest.raises(TypeError):
        W.calculate_vantor_potential(x=[0] * 6)


@pytest.mark.parametrize(
    "dataset, shown",
    [
        ("no-such-dataset", "no-such-dataset"),
        (b"no-such-dataset", "no-such-dataset"),
        ("  padded-name  ", "padded-name"),
        (None, ""),
        (12345, "12345"),
        ("cut\0rest", "cut"),
        (np.frombuffer(b"raw-bytes", dtype=np.uint8), "raw-bytes"),
    ],
)
def test_dataset_conversion(dataset, shown):
    with pytest.raises(libvantor.error) as info:
        W.setup_vantor_potential(dataset)
    assert str(info.value) == f"ERROR: Dataset {shown} does not exist?"
    # the module stays usable
    assert W.calculate_vantor_potential([0, 0, 1, 0, 0, 2])[0] == 0.0


def test_dataset_conversion_errors():
    with pytest.raises(ValueError, match="array object is non-contiguous."):
        W.setup_vantor_potential(np.frombuffer(b"abcdefgh", dtype=np.uint8)[::2])
    with pytest.raises(ValueError, match="1st argument `dataset'") as info:
        W.setup_vantor_potential("d\u00e9j\u00e0-vu")
    assert info.value.__cause__ is not None
    with pytest.raises(TypeError):
        W.setup_vantor_potential()


def test_destroy_on_empty_pes_is_harmless():
    W.destroy_vantor_potential()
    W.destroy_vantor_potential()
    assert W.get_potential_info() == (0.0, 0.0, 0.0)


@pytest.mark.parametrize(
    "descriptor, message",
    [
        ("c3v\n0 2\n5.0\n4\n1 1 1\n", "Unknown symmetry"),
        ("C5v\n0 2\n5.0\n4\n1 1 1\n", "Unknown symmetry"),
        ("C3v\n7 2\n5.0\n4\n1 1 1\n", "Unknown input units"),
        ("C3v\n0 2\nfive\n4\n1 1 1\n", "line 3: expected the lattice constant (a number), found 'five'"),
        ("C3v\n0 2\n5.0\n", "the file ends after line 3, expected the number of layers"),
    ],
)
def test_fatal_setup_conditions_raise_and_leave_the_module_usable(tmp_path, descriptor, message):
    (tmp_path / "VantorData").write_text(descriptor)
    with pytest.raises(libvantor.error) as info:
        W.setup_vantor_potential(str(tmp_path))
    assert message in str(info.value)
    if "line" in message:
        assert str(tmp_path / "VantorData") in str(info.value)
    assert W.get_potential_info() == (0.0, 0.0, 0.0)
    assert W.calculate_vantor_potential([0, 0, 1, 0, 0, 2])[0] == 0.0


BOHR_TO_ANGSTROM = 0.529177249
ANGSTROM_TO_BOHR = 1.8897259885789233


@pytest.mark.parametrize("symmetry, angle", [("C3v", 60.0), ("C4v", 90.0), ("C6v", 60.0)])
@pytest.mark.parametrize("length_unit", [0, 1])
def test_potential_info_per_symmetry_and_descriptor_units(make_dataset, symmetry, angle, length_unit):
    ds = make_dataset("molecule", symmetry, length_unit=length_unit)
    written = float(open(ds.file("VantorData")).read().split("\n")[2].split()[0])
    W.setup_vantor_potential(ds.path)
    expected = written * BOHR_TO_ANGSTROM if length_unit == 0 else written * ANGSTROM_TO_BOHR * BOHR_TO_ANGSTROM
    assert W.get_potential_info() == (expected, expected, angle)


def test_setup_replaces_the_dataset_and_bytes_equal_str(make_dataset):
    first = make_dataset("molecule", "C3v")
    second = make_dataset("molecule", "C4v")
    r = [2.5, 0.1, 0.2, 2.6, 0.8, 0.3]
    W.setup_vantor_potential(second.path)
    alone = W.calculate_vantor_potential(r)
    W.setup_vantor_potential(first.path)
    v_str, f_str = W.calculate_vantor_potential(r)
    W.setup_vantor_potential(first.path.encode())  # set up again, no destroy in between
    v_bytes, f_bytes = W.calculate_vantor_potential(r)
    assert v_str == v_bytes and (f_str == f_bytes).all()
    assert W.get_potential_info()[2] == 60.0
    # destroy and set up another dataset: its results only
    W.destroy_vantor_potential()
    assert W.calculate_vantor_potential(r)[0] == 0.0
    W.setup_vantor_potential(second.path)
    v4, f4 = W.calculate_vantor_potential(r)
    assert v4 == alone[0] and (f4 == alone[1]).all() and v4 != v_str


def test_failed_setup_leaves_the_pes_empty(make_dataset, examples):
    good = make_dataset("molecule", "C3v")
    W.setup_vantor_potential(good.path)
    assert W.calculate_vantor_potential([2.5, 0.1, 0.2, 2.6, 0.8, 0.3])[0] != 0.0
    bad = make_dataset("molecule", "C3v")
    testing.corrupt(bad.path, "Molecule/extrapol.dat", 3, "not-a-count")
    with pytest.raises(libvantor.error, match="extrapol.dat, line 3"):
        W.setup_vantor_potential(bad.path)
    assert W.get_potential_info() == (0.0, 0.0, 0.0)
    assert W.calculate_vantor_potential([2.5, 0.1, 0.2, 2.6, 0.8, 0.3])[0] == 0.0
    W.setup_vantor_potential(good.path)  # and a later setup works
    assert W.get_potential_info()[2] == 60.0
