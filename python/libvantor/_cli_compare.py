"""``libvantor qct A --compare B``: the same initial states on two surfaces, trajectory for
trajectory, and the paired difference of their sticking probabilities."""

from __future__ import annotations

import argparse
import json
from typing import IO, Any

from ._cli_common import CommandError, Progress, _kind_of


def add_arguments(p: argparse.ArgumentParser) -> None:
    """The option of a paired comparison on the qct parser."""
    p.add_argument("--compare", metavar="DATASET",
                   help="run the same initial states on this second dataset too (same symmetry and lattice) and "
                        "print S0 of both, their difference with its paired standard error and the fraction of "
                        "outcomes that changed; the pairs run in this process on --threads threads (0: all)")


#: Options of qct that a paired comparison does not take (they decide where or how long the chunks run,
#: or what a single run keeps).
_ALONE = ("csv", "scheduler", "executor", "checkpoint", "resume", "target_stderr", "fit", "state_to_state",
          "diffraction", "workers", "h5", "keep", "mpi", "surface_temperature", "friction")


def run(args: argparse.Namespace, pes: Any) -> int:
    """Runs the paired comparison of ``args.path`` with ``args.compare`` and prints it."""
    from . import dynamics
    from ._cli_qct import _pyplot, _replace
    from .pes import MoleculeSurfacePES

    given = [f"--{name.replace('_', '-')}" for name in _ALONE if getattr(args, name, None)]
    if given:
        raise CommandError(f"--compare does not go with {', '.join(given)}")
    if _kind_of(args.compare, "auto") != "molecule":
        raise CommandError(f"--compare: {args.compare} is not a molecule dataset (no VantorData.6D)")
    other = MoleculeSurfacePES(args.compare)
    plt = _pyplot() if args.plot else None
    bar = Progress(len(args.energies) * args.trajectories, "qct --compare", False if args.quiet else None,
                   unit="trajectories")
    try:
        result = dynamics.sticking(
            pes, args.energies, compare=other, v=args.v, J=args.J, mJ=args.mJ, trajectories=args.trajectories,
            seed=args.seed, mass=args.mass, polar=args.polar, azimuth=args.azimuth, z0=args.z0, dt=args.dt,
            max_time=args.max_time, r_diss=args.r_diss, chunk=args.chunk, threads=args.threads, progress=bar,
            max_energy_error=args.max_energy_error)
    except ValueError as exc:
        raise CommandError(str(exc)) from None
    finally:
        bar.close()
    print(f"# {pes.path} (1) against {other.path} (2): the same {result.trajectories} initial states per energy "
          f"(sampled on 1), v = {result.v}, J = {result.J}, seed {result.seed}")
    print("# dS0 = S0(1) - S0(2) over the trajectories trusted on both; paired stderr sqrt(var(d)/n); "
          "unpaired: two independent runs")
    print(f"{'Ei/eV':>8} {'S0(1)':>8} {'stderr':>8} {'S0(2)':>8} {'stderr':>8} {'dS0':>8} {'paired':>8} "
          f"{'unpaired':>8} {'changed':>8}")
    for k, energy in enumerate(result.energies):
        print(f"{energy:8.3f} {result.sticking[0, k]:8.4f} {result.stderr[0, k]:8.4f} {result.sticking[1, k]:8.4f} "
              f"{result.stderr[1, k]:8.4f} {result.difference[k]:+8.4f} {result.paired_stderr[k]:8.4f} "
              f"{result.unpaired_stderr[k]:8.4f} {result.changed[k]:8.4f}")
    if args.json:
        out = result.to_json()

        def write(fh: IO[str]) -> None:
            json.dump(out, fh, indent=1)

        _replace(args.json, write)
    if plt is not None:
        _plot(plt, args.plot, result, _replace)
    return 0


def _plot(plt: Any, path: str, result: Any, replace: Any) -> None:
    """S0 on both surfaces, and their difference with its paired error bars."""
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(6.4, 6.4), sharex=True,
                                      gridspec_kw={"height_ratios": [2, 1]})
    for s, name in enumerate(result.datasets):
        top.errorbar(result.energies, result.sticking[s], yerr=result.stderr[s], marker="o", capsize=3,
                     label=f"({s + 1}) {name}")
    top.set_ylabel("S0")
    top.legend(fontsize="small")
    bottom.axhline(0.0, color="k", lw=0.8)
    bottom.errorbar(result.energies, result.difference, yerr=result.paired_stderr, marker="o", capsize=3,
                    label="paired error")
    bottom.errorbar(result.energies, result.difference, yerr=result.unpaired_stderr, fmt="none", capsize=0,
                    alpha=0.4, label="unpaired error")
    bottom.set_ylabel("S0(1) - S0(2)")
    bottom.set_xlabel("incidence energy Ei (eV)")
    bottom.legend(fontsize="small")
    fig.suptitle(f"the same initial states on both: v = {result.v}, J = {result.J}, {result.trajectories} "
                 "trajectories per energy; error bars: one standard error", fontsize="small")
    try:
        replace(path, lambda fh: fig.savefig(fh, format="png"), binary=True)
    finally:
        plt.close(fig)
