"""The cost of a beam average: 20 (v, J) states, each an ensemble on an energy grid.

    python bench/bench_beam.py [--states 20] [--trajectories 2000] [--grid-points 10] [--workers 4]

Writes the reactive example dataset into a temporary folder, picks a nozzle temperature
at which a hydrogen beam keeps about ``--states`` states above a population of 1e-3,
runs ``dynamics.beam_sticking`` on ``--workers`` processes and prints the wall time,
the trajectories per second, and the same rate of one plain ``sticking()`` ensemble of
the ground state on the same pool size beside it (the control: what the beam's
bookkeeping and its state-after-state runs cost on top of the trajectories).
"""

from __future__ import annotations

import argparse
import os
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import libvantor  # noqa: E402
from libvantor import dynamics, examples  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--states", type=int, default=20)
    parser.add_argument("--trajectories", type=int, default=2000, help="per energy and state")
    parser.add_argument("--grid-points", type=int, default=10)
    parser.add_argument("--workers", type=int, default=4)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        pes = libvantor.MoleculeSurfacePES(examples.write_reactive_dataset(os.path.join(folder, "h2")).path)
        temperature = 300.0
        while True:
            beam = dynamics.Beam.from_energy(temperature, 0.6, 0.15, mass="H")
            kept = dynamics.beam_populations(pes, beam, mass="H")
            if len(kept.states) >= args.states or temperature > 5000:
                break
            temperature *= 1.1
        print(f"nozzle {temperature:.0f} K: {len(kept.states)} states kept, dropped fraction "
              f"{kept.dropped_fraction:.2e}")
        start = time.perf_counter()
        result = dynamics.beam_sticking(pes, beam, mass="H", trajectories=args.trajectories, seed=1,
                                        grid_points=args.grid_points, workers=args.workers)
        wall = time.perf_counter() - start
        count = len(result.states) * len(result.energies) * args.trajectories
        print(f"beam_sticking: {len(result.states)} states x {len(result.energies)} energies x {args.trajectories} "
              f"trajectories = {count:,} in {wall:.1f} s on {args.workers} workers: {count / wall:,.0f} per s; "
              f"S0 = {result.sticking[0]:.4f} +- {result.stderr[0]:.4f}")
        control = max(1, count // len(result.states))
        start = time.perf_counter()
        dynamics.sticking(pes, result.energies, v=0, J=0, trajectories=control // len(result.energies), seed=1,
                          workers=args.workers)
        wall = time.perf_counter() - start
        print(f"control, sticking() of (0, 0) alone: {control:,} trajectories in {wall:.1f} s: "
              f"{control / wall:,.0f} per s")


if __name__ == "__main__":
    main()
