"""Sticking on MPI ranks gives the counts of a serial run, bit for bit.

Run by tools/run_mpi.sh as

    mpiexec -n 3 python -m mpi4py.futures tests/mpi/sticking_on_mpi.py WORK_FOLDER

rank 0 runs this script, the other ranks are the workers of ``MPIPoolExecutor``.  The
ensemble is cut into small chunks so that every worker gets several and they finish in
any order; the result (summary, counts, histograms and every trajectory's row) must be
that of the same ensemble run in this process.  With h5py the rows are also streamed to
an HDF5 file and read back.  Exits with status 0 when all agree, 1 otherwise.
"""

import os
import sys

import numpy as np
from mpi4py import MPI
from mpi4py.futures import MPIPoolExecutor

import libvantor
from libvantor import dynamics, examples


def rank(_: int) -> int:
    return MPI.COMM_WORLD.Get_rank()


def main(work: str) -> int:
    dataset = examples.write_reactive_dataset(os.path.join(work, "reactive"))
    pes = libvantor.MoleculeSurfacePES(dataset.path)
    run = dict(v=0, J=0, trajectories=40, seed=11, max_time=400.0, rows=True)
    energies = [0.3, 0.8, 1.3]
    serial = dynamics.sticking(pes, energies, workers=1, **run)
    try:
        import h5py  # noqa: F401

        h5 = os.path.join(work, "mpi.h5")
    except ImportError:
        h5 = None
    with MPIPoolExecutor() as executor:
        ranks = set(executor.map(rank, range(24)))
        spread = dynamics.sticking(pes, energies, executor=executor, chunk=3, h5=h5, overwrite=True, **run)
    problems = []
    if not ranks or 0 in ranks:
        problems.append(f"the chunks ran on ranks {sorted(ranks)}, not on the workers")
    if spread.to_json() != serial.to_json():
        problems.append("the summaries differ")
    for k in range(len(energies)):
        for name, values in serial.rows[k].items():
            if not np.array_equal(values, spread.rows[k][name], equal_nan=True):
                problems.append(f"the rows of {name} at {energies[k]} eV differ")
    if h5 is not None:
        with dynamics.read_results(h5) as back:
            if back.summary != serial.to_json() or len(back) != 3 * 40:
                problems.append("the HDF5 file does not hold the serial run")
            for k in range(len(energies)):
                if not np.array_equal(back.energy(k)["outcome"], serial.rows[k]["outcome"]):
                    problems.append(f"the HDF5 outcomes at {energies[k]} eV differ")
    counts = {name: serial.counts[name].tolist() for name in dynamics.OUTCOMES}
    print(f"MPI: {MPI.COMM_WORLD.Get_size()} ranks, workers {sorted(ranks)}; counts {counts}"
          + ("; HDF5 checked" if h5 else ""))
    for problem in problems:
        print(f"MPI: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
