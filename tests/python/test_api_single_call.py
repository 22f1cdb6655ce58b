"""evaluate(xyz, ...) of a PES object is one compiled call bound to the object's options,
which takes the plain keywords itself; everything else goes through the full method, with
the same results and errors."""

import gc
import weakref

import numpy as np
import pytest
from test_api import atom_geometries, molecule_geometries

import libvantor


@pytest.fixture(scope="module")
def datasets(tmp_path_factory, examples):
    root = tmp_path_factory.mktemp("single")
    return {
        kind: examples.write_dataset(str(root / kind), "C3v", kind).path for kind in ("molecule", "atom")
    }


def open_pes(datasets, kind, **options):
    cls = libvantor.MoleculeSurfacePES if kind == "molecule" else libvantor.AtomSurfacePES
    return cls(datasets[kind], **options)


def geometries(pes, kind, count):
    return molecule_geometries(pes, count, seed=2) if kind == "molecule" else atom_geometries(pes, count, seed=2)


@pytest.mark.parametrize("kind", ["molecule", "atom"])
def test_bound_call_agrees_with_the_full_method(datasets, kind):
    pes = open_pes(datasets, kind, length="bohr", energy="hartree", threads=2)
    full = type(pes).evaluate
    xyz = geometries(pes, kind, 50)
    for sample in (xyz, xyz[3], xyz[3].tolist(), np.asfortranarray(xyz), xyz.astype(np.float32)):
        e, g = pes.evaluate(sample)
        e_full, g_full = full(pes, sample)
        assert np.array_equal(e, e_full) and np.array_equal(g, g_full)
    e, g, status = pes.evaluate(xyz, return_status=True)
    assert status.shape == e.shape and np.count_nonzero(status == libvantor.STATUS_INSIDE) > 40
    assert np.array_equal(e, pes.evaluate(xyz)[0])
    other = pes.with_options(energy="eV")
    assert np.allclose(other.evaluate(xyz)[0], pes.evaluate(xyz)[0] * 27.211386, rtol=1e-6)


@pytest.mark.parametrize("kind", ["molecule", "atom"])
def test_raise_policy_and_closing(datasets, kind):
    pes = open_pes(datasets, kind, outside="raise")
    xyz = geometries(pes, kind, 5)
    far = xyz.copy()
    far[2, ..., 2] = -50.0  # below the data
    with pytest.raises(libvantor.OutsideDataError) as bound_error:
        pes.evaluate(far)
    with pytest.raises(libvantor.OutsideDataError) as full_error:
        type(pes).evaluate(pes, far)
    assert str(bound_error.value) == str(full_error.value)
    with pytest.raises(libvantor.OutsideDataError):
        pes.evaluate(far[2])
    pes.close()
    with pytest.raises(ValueError):
        pes.evaluate(xyz)


def test_the_binding_keeps_no_cycle(datasets):
    pes = open_pes(datasets, "molecule")
    pes.evaluate(geometries(pes, "molecule", 3))
    alive = weakref.ref(pes)
    gc.disable()
    try:
        del pes
        assert alive() is None  # freed by reference counting alone
    finally:
        gc.enable()


# evaluate is a bound method like any other: it holds what it needs (the record and the
# options), works as long as it exists, and does not keep the object alive.


@pytest.mark.parametrize("kind", ["molecule", "atom"])
def test_evaluate_of_an_object_nothing_else_refers_to(datasets, kind):
    xyz = geometries(open_pes(datasets, kind), kind, 20)
    energy, gradient = open_pes(datasets, kind).evaluate(xyz)
    for options in ({}, {"threads": 2}, {"outside": "nan"}, {"return_status": True}):
        result = open_pes(datasets, kind).evaluate(xyz, **options)  # the object may go before the call
        assert np.array_equal(result[0], energy) and np.array_equal(result[1], gradient)
    saved = open_pes(datasets, kind).evaluate
    gc.collect()
    for options in ({}, {"threads": 2}, {"return_status": True}):
        assert np.array_equal(saved(xyz, **options)[0], energy)
    far = xyz.copy()
    far[3, ..., 2] = -50.0  # below the data
    strict = open_pes(datasets, kind, outside="raise").evaluate
    gc.collect()
    with pytest.raises(libvantor.OutsideDataError, match="geometry 3 of the batch lies outside") as info:
        strict(far)
    assert info.value.index == 3


def test_a_saved_evaluate_keeps_the_record_not_the_object(datasets):
    pes = open_pes(datasets, "molecule")
    xyz = geometries(pes, "molecule", 5)
    expected = pes.evaluate(xyz)[0]
    alive = weakref.ref(pes)
    saved = pes.evaluate
    del pes
    gc.collect()
    assert alive() is None  # freed although its evaluate lives on
    assert np.array_equal(saved(xyz)[0], expected) and np.array_equal(saved(xyz, threads=2)[0], expected)


@pytest.mark.parametrize("options", [{}, {"threads": 2}, {"return_status": True}])
def test_closing_closes_a_saved_evaluate(datasets, options):
    pes = open_pes(datasets, "atom")
    xyz = geometries(pes, "atom", 5)
    saved = pes.evaluate
    copy = pes.with_options()
    pes.close()
    with pytest.raises(ValueError, match="closed"):
        saved(xyz, **options)
    assert np.array_equal(copy.evaluate(xyz, **options)[0], type(copy).evaluate(copy, xyz)[0])


# Keywords the compiled call takes (None, ints, policy names, True/False) against the
# full method; values of other kinds go to the full method, which converts or refuses
# them with its own message.
KEYWORD_CALLS = [
    {"threads": None}, {"threads": 1}, {"threads": 3}, {"threads": 0}, {"threads": 2**40},
    {"threads": np.int64(2)}, {"outside": None}, {"outside": "nan"}, {"outside": "zero"},
    {"outside": "".join(["n", "an"])}, {"return_status": False}, {"return_status": True},
    {"return_status": np.True_}, {"threads": 2, "outside": "nan", "return_status": True},
    {"return_status": True, "threads": None, "outside": "zero"},
]


@pytest.mark.parametrize("kind", ["molecule", "atom"])
@pytest.mark.parametrize("policy", ["raise", "zero"])
def test_keyword_calls_agree_with_the_full_method(datasets, kind, policy):
    pes = open_pes(datasets, kind, outside=policy, threads=2)
    full = type(pes).evaluate
    xyz = geometries(pes, kind, 40)
    xyz[5, ..., 2] = -50.0  # below the data: only "raise" refuses it
    for sample, refused in ((xyz, True), (xyz[7], False), (xyz[5], True)):
        for options in KEYWORD_CALLS:
            if refused and policy == "raise" and options.get("outside") is None:
                with pytest.raises(libvantor.OutsideDataError) as bound_error:
                    pes.evaluate(sample, **options)
                with pytest.raises(libvantor.OutsideDataError) as full_error:
                    full(pes, sample, **options)
                assert str(bound_error.value) == str(full_error.value)
                continue
            bound = pes.evaluate(sample, **options)
            expected = full(pes, sample, **options)
            assert len(bound) == len(expected) == (3 if options.get("return_status") else 2), options
            for got, want in zip(bound, expected):
                assert type(got) is type(want) and np.array_equal(got, want, equal_nan=True), options
                assert np.shape(got) == np.shape(want) and np.asarray(got).dtype == np.asarray(want).dtype


@pytest.mark.parametrize(("options", "error", "message"), [
    ({"threads": -1}, ValueError, "threads must be 0 (every processor) or a positive count, not -1"),
    ({"threads": True}, TypeError, "threads must be an int, not bool"),
    ({"threads": 2.0}, TypeError, "threads must be an int, not float"),
    ({"outside": "Raise"}, ValueError, "outside must be one of 'zero', 'nan', 'raise', not 'Raise'"),
    ({"outside": 2}, TypeError, "outside must be a policy name (str)"),
    ({"return_status": 1}, TypeError, "return_status must be True or False, not int"),
    ({"thread": 1}, TypeError, "unexpected keyword argument 'thread'"),
])
def test_keyword_values_of_other_kinds_get_the_messages_of_the_full_method(datasets, options, error, message):
    pes = open_pes(datasets, "molecule")
    xyz = geometries(pes, "molecule", 3)
    for call in (pes.evaluate, lambda x, **o: type(pes).evaluate(pes, x, **o)):
        with pytest.raises(error) as info:
            call(xyz[0], **options)
        assert message in str(info.value)
    assert np.array_equal(pes.evaluate(xyz=xyz)[0], pes.evaluate(xyz)[0])  # xyz by keyword: the full method


def python_calls(function, *args, **kwargs):
    """The Python functions that function(*args, **kwargs) enters (by name)."""
    import sys

    entered = []
    sys.setprofile(lambda frame, event, arg: entered.append(frame.f_code.co_name) if event == "call" else None)
    try:
        function(*args, **kwargs)
    finally:
        sys.setprofile(None)
    return entered


def test_plain_keywords_run_no_python_code(datasets):
    pes = open_pes(datasets, "molecule")
    xyz = geometries(pes, "molecule", 4)
    for options in ({}, {"threads": None}, {"threads": 1, "outside": "nan"}, {"return_status": True},
                    {"threads": 2, "outside": "zero", "return_status": False}):
        assert python_calls(pes.evaluate, xyz[0], **options) == [], options
    assert "run" in python_calls(pes.evaluate, xyz[0], threads=np.int64(1))  # the full evaluation
