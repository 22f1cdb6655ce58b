"""``libvantor qct``: quasi-classical sticking probabilities S0(Ei) from the command line.

    libvantor qct DATASET --energies 0.1:1.2:0.1 --v 0 --J 0 --trajectories 2000 --seed 1 --mass H
                  [--mJ M] [--dt FS] [--max-time FS] [--max-energy-error EV] [--workers N | --scheduler ADDRESS]
                  [--json FILE] [--csv FILE] [--plot FILE.png]

Prints the table of S0(Ei) with its binomial standard error and the outcome counts.
Ei is the translational energy far from the surface; S0 is over the trajectories
that did not fail (a trajectory whose energy error passes the bound fails).
"""

from __future__ import annotations

import argparse
import csv
import json
import math
from typing import Any, List

from .cli import CommandError, Progress, _float_type, _integer_type
from . import dynamics
from .dynamics import OUTCOMES

__all__ = ["add_parser", "parse_energies"]


def parse_energies(text: str) -> List[float]:
    """START:STOP:STEP (STOP included when it lies on the grid) or a comma list, in eV."""
    text = text.strip()
    try:
        if ":" in text:
            parts = [float(p) for p in text.split(":")]
            if len(parts) != 3:
                raise ValueError
            start, stop, step = parts
            if not (step > 0.0 and stop >= start):
                raise argparse.ArgumentTypeError(f"{text!r}: need START <= STOP and STEP > 0")
            count = int(math.floor((stop - start) / step + 1e-9)) + 1
            values = [round(start + k * step, 12) for k in range(count)]
        else:
            values = [float(p) for p in text.split(",") if p.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is neither START:STOP:STEP nor a comma list of numbers") from None
    if not values or any(not (v > 0.0 and math.isfinite(v)) for v in values):
        raise argparse.ArgumentTypeError(f"{text!r}: the energies must be positive")
    return values


def _write_csv(path: str, result) -> None:
    with open(path, "w", newline="", encoding="utf-8") as fh:
        out = csv.writer(fh)
        out.writerow(["energy", "trajectory", "outcome", "time_fs", "bounces", "max_energy_error_eV", "v_final",
                      "J_final", "translational_energy_eV", "polar_deg", "azimuth_deg"])
        for k, energy in enumerate(result.energies):
            rows = result.rows[k]
            for i in range(len(rows["outcome"])):
                scattered = OUTCOMES[int(rows["outcome"][i])] == "scattered"
                values = [OUTCOMES[int(rows["outcome"][i])], f"{rows['time'][i]:.6g}", int(rows["bounces"][i]),
                          f"{rows['energy_error'][i]:.3e}"]
                if scattered:
                    values += [int(rows["v_final"][i]), int(rows["J_final"][i]),
                               f"{rows['translational_energy'][i]:.6g}", f"{rows['polar'][i]:.4f}",
                               f"{rows['azimuth'][i]:.4f}"]
                else:
                    values += ["", "", "", "", ""]
                out.writerow([f"{energy:g}", i] + values)


def _plot(path: str, result, title: str) -> None:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError as exc:
        raise CommandError("--plot needs matplotlib: pip install 'libvantor[plot]'") from exc
    fig, ax = plt.subplots(figsize=(5.5, 4.0), dpi=120)
    ax.errorbar(result.energies, result.sticking, yerr=result.stderr, marker="o", capsize=3, lw=1.2)
    ax.set_xlabel("incidence energy $E_i$ (eV)")
    ax.set_ylabel("sticking probability $S_0$")
    ax.set_ylim(-0.02, 1.02)
    ax.set_title(title, fontsize=9)
    ax.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def cmd_qct(args: argparse.Namespace) -> int:
    from . import MoleculeSurfacePES
    from . import dynamics
    from .cli import _kind_of

    if _kind_of(args.path, "auto") != "molecule":
        raise CommandError(f"{args.path}: qct needs a molecule dataset; this one is atom-surface (no VantorData.6D)")
    pes = MoleculeSurfacePES(args.path)
    executor: Any = None
    client = None
    if args.scheduler:
        try:
            from distributed import Client
        except ImportError as exc:
            raise CommandError("--scheduler needs Dask: pip install 'libvantor[dask]'") from exc
        client = Client(args.scheduler, timeout=30)
        executor = client.get_executor()
    bar = Progress(len(args.energies) * args.trajectories, "qct", False if args.quiet else None, unit="trajectories")
    try:
        result = dynamics.sticking(
            pes, args.energies, v=args.v, J=args.J, mJ=args.mJ, trajectories=args.trajectories, seed=args.seed,
            mass=args.mass, dt=args.dt, max_time=args.max_time, executor=executor, workers=args.workers,
            chunk=args.chunk, rows=bool(args.csv), progress=bar, max_energy_error=args.max_energy_error,
        )
    finally:
        bar.close()
        if client is not None:
            client.close()
    print(f"# {pes.name}: v = {result.v}, J = {result.J}" + (f", mJ = {result.mJ}" if result.mJ is not None else "")
          + f", mass {result.mass:g} u, {result.trajectories} trajectories per energy, seed {result.seed}")
    print(f"# dt = {result.dt:.4g} fs, max time {result.max_time:g} fs, r_diss = {result.r_dissociation:.4g} angstrom "
          f"({result.r_dissociation_note}); largest energy error {result.max_energy_error:.2e} eV")
    print(f"# Ei is the translational energy far from the surface: at the start height z0 = {result.z0:.4g} "
          f"angstrom the potential lies {result.far_field_rise:.4g} eV above its value at the top of the data, "
          f"so the normal kinetic energy there is Ei cos^2(polar) - {result.far_field_rise:.4g} eV")
    dropped = int(result.energy_failures.sum())
    if dropped:
        print(f"# warning: {dropped} trajectories passed the energy error bound of "
              f"{result.max_energy_error_bound:g} eV and count as failed; S0 and its error are over the "
              f"{int(result.trusted.sum())} trusted ones")
    header = f"{'Ei/eV':>8} {'S0':>8} {'stderr':>8}" + "".join(f" {name:>11}" for name in OUTCOMES)
    print(header)
    for k, energy in enumerate(result.energies):
        print(f"{energy:8.3f} {result.sticking[k]:8.4f} {result.stderr[k]:8.4f}"
              + "".join(f" {int(result.counts[name][k]):11d}" for name in OUTCOMES))
    if args.json:
        summary = result.to_json()
        out = {key: summary[key] for key in ("energies", "sticking", "stderr", "counts", "max_energy_error", "v",
                                             "J", "mass", "seed")}
        out.update({key: summary[key] for key in summary if key not in out})
        out["mass_name"] = args.mass
        with open(args.json, "w", encoding="utf-8") as fh:
            json.dump(out, fh, indent=1)
            fh.write("\n")
    if args.csv:
        _write_csv(args.csv, result)
    if args.plot:
        _plot(args.plot, result,
              f"{pes.name}: v={result.v}, J={result.J}, {result.trajectories} trajectories per energy")
    return 0


def add_parser(sub: Any) -> None:
    """Registers ``qct`` on the subcommand set of the libvantor parser."""
    p = sub.add_parser("qct", help="quasi-classical sticking probabilities S0(Ei) of a diatomic")
    p.add_argument("path", metavar="DATASET", help="molecule-surface dataset folder")
    p.add_argument("--energies", type=parse_energies, required=True,
                   help="incidence energies in eV: START:STOP:STEP (STOP included) or a comma list")
    p.add_argument("--v", type=_integer_type(0), default=0, help="initial vibrational quantum number")
    p.add_argument("--J", type=_integer_type(0), default=0, help="initial rotational quantum number")
    p.add_argument("--mJ", type=int, default=None, help="projection of J on the surface normal (default: random)")
    p.add_argument("--trajectories", type=_integer_type(1), default=1000, help="trajectories per energy")
    p.add_argument("--seed", type=_integer_type(0), default=0)
    p.add_argument("--mass", default="H", help="element of both atoms (H, D, T, N, O, ...) or mass in u")
    p.add_argument("--dt", type=_float_type(0.0, strict=True), default=None,
                   help="time step in fs (default: 1/150 of the vibrational period)")
    p.add_argument("--max-time", type=_float_type(0.0, strict=True), default=1000.0, help="longest trajectory in fs")
    p.add_argument("--max-energy-error", metavar="EV", type=_float_type(0.0, strict=True, infinite=True),
                   default=dynamics.MAX_ENERGY_ERROR,
                   help="a trajectory whose energy error passes this bound (eV) counts as failed and is left "
                        f"out of S0 (default {dynamics.MAX_ENERGY_ERROR:g}; inf: no bound)")
    p.add_argument("--chunk", type=_integer_type(1), default=500, help="trajectories per task")
    where = p.add_mutually_exclusive_group()
    where.add_argument("--workers", type=_integer_type(0), default=None,
                       help="local worker processes (default: all processors; 1: this process)")
    where.add_argument("--scheduler", metavar="ADDRESS", help="Dask scheduler address (needs libvantor[dask])")
    p.add_argument("--json", metavar="FILE", help="write the summary as JSON")
    p.add_argument("--csv", metavar="FILE", help="write one row per trajectory")
    p.add_argument("--plot", metavar="FILE.png", help="draw S0(Ei) with error bars (needs matplotlib)")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    p.set_defaults(run=cmd_qct)
