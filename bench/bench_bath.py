"""The cost of the surface oscillator and electronic friction per trajectory step.

    python bench/bench_bath.py [--trajectories 400] [--repeat 5] [--only frozen|oscillator|friction|both]

Writes the reactive example with its model friction files (``libvantor example
--reactive --friction``) into a temporary folder, samples H2 (v = 0, J = 0) at 0.6 eV
and integrates the same states on one thread four ways: the frozen surface, a copper
surface oscillator at 300 K, electronic friction at 300 K, and both.  Prints the best
of ``repeat`` runs in ns per trajectory step (the steps counted from each trajectory's
time) and the ratio to the frozen surface, measured in the same run.

Instructions, for callgrind (one configuration per run, the integrator only):

    valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*integrate_trajectories*' \\
        --callgrind-out-file=bath.out python bench/bench_bath.py --only both --repeat 1
    callgrind_annotate bath.out | head -20

and divide the total by the steps the program prints.
"""

from __future__ import annotations

import argparse
import os
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from libvantor import MoleculeSurfacePES, dynamics  # noqa: E402
from libvantor.cli import main as cli_main  # noqa: E402

CONFIGS = {
    "frozen": {},
    "oscillator": {"surface": dynamics.SurfaceOscillator("Cu", 300.0)},
    "friction": {"friction": True, "electron_temperature": 300.0},
    "both": {"surface": dynamics.SurfaceOscillator("Cu", 300.0), "friction": True},
}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--trajectories", type=int, default=400)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--only", choices=sorted(CONFIGS))
    args = parser.parse_args()
    folder = os.path.join(tempfile.mkdtemp(), "h2")
    cli_main(["example", folder, "--reactive", "--friction"])
    pes = MoleculeSurfacePES(folder)
    level = dynamics.diatomic_level(pes, 0, 0, mass="H")
    states = dynamics.sample_states(pes, level, args.trajectories, energy=0.6, seed=1)
    dt = dynamics.default_time_step(level)
    names = [args.only] if args.only else list(CONFIGS)
    best = {}
    for name in names:
        dynamics.run_trajectories(pes, states, final=False, **CONFIGS[name])  # reads the friction files once
        times = []
        for _ in range(args.repeat):
            start = time.perf_counter()
            res = dynamics.run_trajectories(pes, states, final=False, **CONFIGS[name])
            times.append(time.perf_counter() - start)
        steps = float(np.round(res.time / dt).sum())
        best[name] = min(times) / steps * 1e9
        print(f"{name:>10}: {best[name]:8.1f} ns per step ({steps:.0f} steps, {res.counts()})", flush=True)
    if "frozen" in best:
        for name in names:
            print(f"{name:>10}: {best[name] / best['frozen']:.3f} of the frozen surface")


if __name__ == "__main__":
    main()
