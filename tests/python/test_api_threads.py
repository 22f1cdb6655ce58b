"""One PES evaluated from many Python threads at once; every result is checked."""

import math
import threading

import numpy as np
import pytest
from test_api import atom_geometries, molecule_geometries

import libvantor


@pytest.fixture(scope="module")
def molecule(tmp_path_factory, examples):
    dataset = examples.write_dataset(str(tmp_path_factory.mktemp("threads") / "mol"), "C3v", "molecule")
    return libvantor.MoleculeSurfacePES(dataset.path)


def run_threads(count, work):
    """Runs work(k) in count threads started together; returns the exceptions raised."""
    barrier = threading.Barrier(count)
    failures = []

    def body(k):
        try:
            barrier.wait()
            work(k)
        except Exception as exc:  # collected and reported by the test
            failures.append(exc)

    pool = [threading.Thread(target=body, args=(k,)) for k in range(count)]
    for thread in pool:
        thread.start()
    for thread in pool:
        thread.join()
    return failures


def test_many_python_threads_on_one_pes(molecule):
    xyz = molecule_geometries(molecule, 3000, seed=11)
    reference_e, reference_g = molecule.evaluate(xyz)
    mismatches = []

    def work(k):
        rng = np.random.default_rng(k)
        for _ in range(12):
            start = int(rng.integers(0, 2900))
            size = int(rng.integers(1, 100))
            picked = slice(start, start + size)
            e, g = molecule.evaluate(xyz[picked], threads=1 + k % 3)
            if not (np.array_equal(e, reference_e[picked]) and np.array_equal(g, reference_g[picked])):
                mismatches.append((k, start, size))
            i = int(rng.integers(0, 3000))
            e1, g1 = molecule.evaluate(xyz[i])
            if e1 != reference_e[i] or not np.array_equal(g1, reference_g[i]):
                mismatches.append((k, i))

    assert run_threads(12, work) == []
    assert mismatches == []


def test_threads_with_several_objects_and_policies(molecule, tmp_path, examples):
    atom_set = examples.write_dataset(str(tmp_path / "atom"), "C4v", "atom")
    atom = libvantor.AtomSurfacePES(atom_set.path, outside="nan")
    points = atom_geometries(atom, 500, seed=12)
    atom_e, _ = atom.evaluate(points)
    xyz = molecule_geometries(molecule, 500, seed=13)
    outside = xyz.copy()
    outside[250] = [[0.0, 0.0, 2.0], [3 * molecule.r_range[1], 0.0, 2.0]]
    strict = molecule.with_options(outside="raise", threads=4)
    mol_e, _ = molecule.evaluate(xyz)
    wrong = []

    def work(k):
        for _ in range(5):
            if k % 3 == 0:
                if not np.array_equal(atom.evaluate(points, threads=2)[0], atom_e):
                    wrong.append(("atom", k))
            elif k % 3 == 1:
                if not np.array_equal(molecule.evaluate(xyz, threads=3)[0], mol_e):
                    wrong.append(("molecule", k))
            else:
                try:
                    strict.evaluate(outside)
                    wrong.append(("no raise", k))
                except libvantor.OutsideDataError as exc:
                    if exc.index != 250:
                        wrong.append(("index", exc.index))

    assert run_threads(9, work) == []
    assert wrong == []


def test_close_while_other_threads_evaluate(tmp_path, examples):
    dataset = examples.write_dataset(str(tmp_path / "mol"), "C6v", "molecule")
    pes = libvantor.MoleculeSurfacePES(dataset.path)
    xyz = molecule_geometries(pes, 20000, seed=14)
    reference = pes.evaluate(xyz[:50])[0]
    started = threading.Event()
    outcomes = []

    def evaluate():
        try:
            started.set()
            for _ in range(20):
                energies = pes.evaluate(xyz, threads=2)[0]
                outcomes.append(np.array_equal(energies[:50], reference))
        except ValueError as exc:
            outcomes.append(str(exc))

    worker = threading.Thread(target=evaluate)
    worker.start()
    started.wait()
    pes.close()  # the evaluation that runs keeps the record alive until it ends
    worker.join()
    assert outcomes, "the worker ran no evaluation"
    # Every evaluation that started finished with correct results; the first one
    # after close() is refused.
    assert all(o is True for o in outcomes[:-1])
    assert outcomes[-1] is True or "closed" in outcomes[-1]
    assert math.isfinite(reference[0])


def ticks_while(work):
    """Runs work() in another thread; returns how often this thread woke up
    (about once a millisecond) meanwhile."""
    done = threading.Event()

    def body():
        try:
            work()
        finally:
            done.set()

    ticks = 0
    worker = threading.Thread(target=body)
    worker.start()
    while not done.is_set():
        done.wait(0.001)
        ticks += 1
    worker.join()
    return ticks


def test_a_batch_lets_other_python_threads_run(molecule):
    # While one thread evaluates a long batch, another must keep running Python
    # code: the interpreter lock is released around the C++ work.
    xyz = molecule_geometries(molecule, 100_000, seed=15)
    ticks = ticks_while(lambda: molecule.evaluate(xyz))
    # Holding the lock for the whole batch would leave a handful of ticks at most.
    assert ticks >= 20


@pytest.mark.skipif(not hasattr(__import__("os"), "fork"), reason="needs os.fork")
def test_a_forked_child_evaluates_on_threads(molecule):
    """The parent's worker threads do not exist in a child after fork; the child's
    batches must still complete (with its own workers) and agree with the parent's."""
    import multiprocessing

    xyz = molecule_geometries(molecule, 400, seed=5)
    reference_e, _ = molecule.evaluate(xyz, threads=4)  # the parent's pool is running
    context = multiprocessing.get_context("fork")
    with context.Pool(1) as children:
        result = children.apply_async(_child_energies, (molecule, xyz))
        child_e = result.get(timeout=60)
    assert np.array_equal(child_e, reference_e)


def _child_energies(pes, xyz):
    return pes.evaluate(xyz, threads=4)[0]


def test_a_setup_lets_other_python_threads_run(tmp_path, examples):
    # A PES object's setup reads and fits its files without the interpreter
    # lock: while one thread sets up datasets, another keeps running.  Holding
    # the lock would leave about one tick per setup (between two setups).
    dataset = examples.write_dataset(str(tmp_path / "mol"), "C3v", "molecule")
    setups = 30

    def set_up():
        for _ in range(setups):
            libvantor.MoleculeSurfacePES(dataset.path).close()

    assert ticks_while(set_up) >= 3 * setups
