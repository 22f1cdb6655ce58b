"""``libvantor beam``: the sticking probability of molecular beams from QCT.

    libvantor beam DATASET --nozzle-temperature K --stream-energy E0[,E0,...] --width W
                   [--rotational-temperature K] [--vibrational-temperature K] --mass H
                   --trajectories N --seed S [--grid-points N | --energies GRID] [--threshold P]
                   [--spin-weights EVEN,ODD] [--spin-ratio thermal|normal] [--fit]
                   [--json FILE] [--plot FILE.png [--contributions]] [--force]

One beam per stream energy, all of the nozzle temperature and energy width given (W in
eV: Delta E = M u_s alpha, see ``libvantor.dynamics.Beam``).  The states (v, J) that any
beam populates above the threshold run on one energy grid, once, and every beam
averages the same curves.  Prints the states and their weights, then S0 of each beam
against its mean energy <Ei>, with the standard error propagated from the curves'
binomial errors.  Outputs are checked before the run, written under a temporary name and
renamed; an existing file is replaced only with --force.  Ctrl-C stops the run, writes
the JSON of the states that finished (marked partial) and exits with status 130.
"""

from __future__ import annotations

import argparse
import sys
from typing import Any, Optional

import numpy as np

from . import _cli_friction, dynamics
from ._cli_common import CommandError, Progress, _float_type, _integer_type, _kind_of, _threads
from ._cli_qct import _check_outputs, _mass_label, _pyplot, _replace, _write_json, parse_energies
from .dynamics import CHUNK_LIMIT, ENERGIES_LIMIT, TRAJECTORIES_LIMIT

__all__ = ["add_parser", "report_fit"]


class _Outputs(argparse.Namespace):
    """The outputs of a command for the output checks of ``qct``: options it lacks are None."""

    def __getattr__(self, name: str) -> Any:
        return None


def check_outputs(force: bool, **outputs: Optional[str]) -> None:
    """Checks output files as ``qct`` does (``json=PATH``, ``plot=PATH``) before any work."""
    _check_outputs(_Outputs(force=force, **outputs))


def save_figure(path: str, fig: Any) -> None:
    """Writes a figure under a temporary name and renames it into place (PNG unless the
    suffix names another format of matplotlib's)."""
    import os

    suffix = os.path.splitext(path)[1][1:].lower()
    kind = suffix if suffix in fig.canvas.get_supported_filetypes() else "png"
    _replace(path, lambda fh: fig.savefig(fh, format=kind), binary=True)


def need_scipy(option: str) -> None:
    """Refuses before the run when SciPy, which the fits need, is missing."""
    import importlib

    try:
        importlib.import_module("scipy.optimize")
    except ImportError:
        raise CommandError(f"{option} needs SciPy: pip install 'libvantor[fit]'") from None


def report_fit(result: Any) -> Optional[dynamics.StickingFit]:
    """Prints the erf fit of a sticking curve; a curve the fit cannot describe is a warning
    on standard error (the results stay), and gives None."""
    ok = np.isfinite(result.sticking)
    trusted = None if result.trusted is None else np.asarray(result.trusted)[ok]
    try:
        fit = dynamics.fit_sticking(result.energies[ok], result.sticking[ok], result.stderr[ok], trajectories=trusted)
    except dynamics.FitError as exc:
        print(f"libvantor: warning: --fit: {exc}", file=sys.stderr)
        return None
    print(f"# erf fit S0 = (A/2) [1 + erf((Ei - E0)/W)]: {fit.describe()}")
    return fit


def draw_fit(ax: Any, fit: dynamics.StickingFit, energies: Any, label: str = "erf fit", **style: Any) -> None:
    """Draws the fitted curve over the energies' range on the axes."""
    e = np.linspace(float(np.min(energies)), float(np.max(energies)), 200)
    ax.plot(e, fit(e), ls="--", lw=1.0, label=f"{label}: E0 = {fit.E0:.3f} +- {fit.E0_stderr:.3f} eV", **style)
    ax.legend(fontsize=7)


def _beam_figure(result: dynamics.BeamResult, title: str, contributions: bool) -> Any:
    plt = _pyplot()
    fig, ax = plt.subplots(figsize=(5.5, 4.3), dpi=120)
    order = np.argsort(result.mean_energies)
    e = result.mean_energies[order]
    ax.errorbar(e, result.sticking[order], yerr=result.stderr[order], marker="o", capsize=3, lw=1.2, label="beam")
    if contributions:
        share = result.contributions.max(axis=0)
        main = [i for i in np.argsort(-share)[:6] if share[i] >= 0.02 * max(float(result.sticking.max()), 1e-12)]
        for i in sorted(main, key=lambda i: result.states[i]):
            v, J = result.states[i]
            ax.plot(e, result.contributions[order, i], ls=":", marker=".", lw=1.0, label=f"(v, J) = ({v}, {J})")
        ax.legend(fontsize=7)
    ax.set_xlabel(r"mean incidence energy $\langle E_i \rangle$ (eV)")
    ax.set_ylabel("sticking probability $S_0$")
    ax.set_ylim(-0.02, 1.02)
    ax.set_title(title, fontsize=8)
    ax.grid(alpha=0.3)
    fig.text(0.5, 0.01, f"error bars: one standard error, propagated from the binomial errors of the (v, J)\n"
                        f"curves ({result.trajectories} trajectories per energy and state)"
                        + ("; dotted: each state's weighted share of S0" if contributions else ""),
             ha="center", va="bottom", fontsize=7)
    fig.tight_layout(rect=(0.0, 0.06, 1.0, 1.0))
    return fig


def _spin_weights(text: str) -> Any:
    parts = text.split(",")
    try:
        values = tuple(float(p) for p in parts)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not two numbers EVEN,ODD") from None
    if len(values) != 2 or min(values) < 0 or sum(values) <= 0:
        raise argparse.ArgumentTypeError(f"{text!r}: give two weights EVEN,ODD, not negative and not both 0")
    return values


def cmd_beam(args: argparse.Namespace) -> int:
    from .pes import MoleculeSurfacePES

    if _kind_of(args.path, "auto") != "molecule":
        raise CommandError(f"{args.path}: beam needs a molecule dataset; this one is atom-surface (no VantorData.6D)")
    pes = MoleculeSurfacePES(args.path)
    check_outputs(args.force, json=args.json, plot=args.plot)
    if args.plot:
        _pyplot()
    if args.fit:
        need_scipy("--fit")
    beams = [dynamics.Beam.from_energy(args.nozzle_temperature, e, args.width, mass=args.mass,
                                       rotational_temperature=args.rotational_temperature,
                                       vibrational_temperature=args.vibrational_temperature)
             for e in args.stream_energy]
    bar = Progress(1, "beam", False if args.quiet else None, unit="trajectories")
    status = 0
    options = {"chunk": args.chunk, "threads": args.threads, "max_time": args.max_time,
               **_cli_friction.qct_keywords(args)}
    try:
        try:
            result = dynamics.beam_sticking(
                pes, beams, mass=args.mass, trajectories=args.trajectories, seed=args.seed, energies=args.energies,
                grid_points=args.grid_points, spin_weights=args.spin_weights, threshold=args.threshold,
                spin_ratio=args.spin_ratio, interpolation=args.interpolation, polar=args.polar,
                azimuth=args.azimuth, workers=args.workers, progress=bar, checkpoint=args.checkpoint,
                resume=args.resume, **options)
        except dynamics.BeamInterrupted as stop:
            result, status = stop.result, 130
            if args.checkpoint or args.resume:
                print(f"libvantor: interrupted; the finished chunks of every state are in "
                      f"{args.checkpoint or args.resume}: go on with --resume {args.checkpoint or args.resume}",
                      file=sys.stderr)
        except (FileExistsError, FileNotFoundError) as exc:
            raise CommandError(str(exc)) from None
    finally:
        bar.close()
    b0 = beams[0]
    print(f"# {pes.name}: beam of mass {_mass_label(args.mass, result.mass)} per atom, nozzle {b0.nozzle_temperature:g} K, "
          f"rotation {b0.rotational_temperature:g} K, vibration {b0.vibrational_temperature:g} K, "
          f"energy width {args.width:g} eV; spin weights even:odd J = {result.spin_weights[0]:g}:"
          f"{result.spin_weights[1]:g} ({result.spin_ratio})")
    print(f"# {len(result.states)} states on {len(result.energies)} energies from {result.energies[0]:.4g} to "
          f"{result.energies[-1]:.4g} eV, {result.trajectories} trajectories each (random mJ), seed {result.seed}; "
          f"states below {result.threshold:g} of the population left out")
    print(f"{'v':>3} {'J':>3} {'E_level/eV':>11} " + " ".join(f"{'w@' + format(e, '.3g'):>9}"
                                                            for e in result.stream_energies))
    for i, (v, J) in enumerate(result.states):
        print(f"{v:3d} {J:3d} {result.level_energies[i]:11.5f} "
              + " ".join(f"{result.weights[b, i]:9.4f}" for b in range(len(beams))))
    if result.partial:
        print(f"# interrupted: {len(result.curves)} of {len(result.states)} states finished; no beam averages")
    else:
        print(f"{'E_s/eV':>8} {'<Ei>/eV':>8} {'S0':>8} {'stderr':>8} {'dropped':>9}")
        for b in np.argsort(result.mean_energies):
            print(f"{result.stream_energies[b]:8.4f} {result.mean_energies[b]:8.4f} {result.sticking[b]:8.4f} "
                  f"{result.stderr[b]:8.4f} {result.dropped_fractions[b]:9.2e}")
    out = result.to_json()
    out["mass_name"] = args.mass
    if args.fit and not result.partial:
        fits, failed = result.fit_states()
        for state, fit in fits.items():
            print(f"# fit of (v, J) = {state}: {fit.describe()}")
        for state, why in failed.items():
            print(f"# no fit of (v, J) = {state}: {why}")
        effs = dynamics.efficacy(fits, dict(zip(result.states, result.level_energies)))
        for eff in effs:
            print(f"# {eff.kind} efficacy of {eff.state} against {eff.reference}: {eff.value:.4f} +- {eff.stderr:.4f}")
        out["fits"] = [dict(fit.to_json(), v=s[0], J=s[1]) for s, fit in fits.items()]
        out["efficacies"] = [eff.to_json() for eff in effs]
    if args.json:
        _replace(args.json, lambda fh: _write_json(fh, out))
    if args.plot and not result.partial:
        plt = _pyplot()
        fig = _beam_figure(result, f"{pes.name}: beams of {_mass_label(args.mass, result.mass)} per atom\n"
                                   f"T_n = {b0.nozzle_temperature:g} K, T_rot = {b0.rotational_temperature:g} K, "
                                   f"T_vib = {b0.vibrational_temperature:g} K, width {args.width:g} eV",
                           args.contributions)
        try:
            save_figure(args.plot, fig)
        finally:
            plt.close(fig)
    if status:
        print(f"libvantor: interrupted: {len(result.curves)} of {len(result.states)} states finished"
              + ("; wrote " + args.json + " for them (marked partial)" if args.json else ""), file=sys.stderr)
    return status


def add_parser(subparsers: Any) -> None:
    """Registers ``beam`` on the subcommand set of the libvantor parser."""
    p = subparsers.add_parser("beam", help="sticking probability S0 of molecular beams against <Ei> (QCT)")
    p.add_argument("path", metavar="DATASET", help="molecule-surface dataset folder")
    p.add_argument("--nozzle-temperature", metavar="K", type=_float_type(0.0, strict=True), required=True,
                   help="nozzle temperature in K")
    p.add_argument("--stream-energy", metavar="E0[,E0,...]", type=parse_energies, required=True,
                   help=f"stream energies E_s = M u_s^2 / 2 in eV, one beam each (a comma list or START:STOP:STEP; "
                        f"at most {ENERGIES_LIMIT})")
    p.add_argument("--width", metavar="W", type=_float_type(0.0), required=True,
                   help="energy width Delta E = M u_s alpha in eV (0: one speed)")
    p.add_argument("--rotational-temperature", metavar="K", type=_float_type(0.0, strict=True), default=None,
                   help="rotational temperature in K (default 0.8 x the nozzle temperature)")
    p.add_argument("--vibrational-temperature", metavar="K", type=_float_type(0.0, strict=True), default=None,
                   help="vibrational temperature in K (default the nozzle temperature)")
    p.add_argument("--mass", default="H", help="element of both atoms (H, D, T, ...) or mass in u "
                                               "(then --spin-weights is required)")
    p.add_argument("--spin-weights", metavar="EVEN,ODD", type=_spin_weights, default=None,
                   help="nuclear-spin weights of even and odd J (default from the element: H, T 1,3; D 2,1)")
    p.add_argument("--spin-ratio", choices=("thermal", "normal"), default="thermal",
                   help="thermal: even and odd J in equilibrium at the rotational temperature; normal: they keep "
                        "the ratio of their spin weights (as normal hydrogen)")
    p.add_argument("--threshold", type=_float_type(0.0, high=0.999), default=dynamics.POPULATION_THRESHOLD,
                   help="leave out states below this fraction of the population")
    p.add_argument("--trajectories", type=_integer_type(1, TRAJECTORIES_LIMIT), default=1000,
                   help=f"trajectories per energy and state, at most {TRAJECTORIES_LIMIT:,}")
    p.add_argument("--seed", type=_integer_type(0), default=0)
    grid = p.add_mutually_exclusive_group()
    grid.add_argument("--grid-points", type=_integer_type(1, ENERGIES_LIMIT), default=24,
                      help="energies of the grid that covers the beams' energy distributions")
    grid.add_argument("--energies", type=parse_energies, default=None,
                      help="the grid's energies in eV instead (START:STOP:STEP or a comma list)")
    p.add_argument("--interpolation", choices=("cubic", "linear"), default="cubic",
                   help="interpolant of S0 between the grid's energies (cubic: natural spline)")
    p.add_argument("--polar", type=_float_type(), default=0.0,
                   help="polar angle of incidence from the surface normal, degrees in [0, 90)")
    p.add_argument("--azimuth", type=_float_type(), default=0.0, help="azimuth of incidence from the x axis, degrees")
    p.add_argument("--max-time", type=_float_type(0.0, strict=True), default=1000.0, help="longest trajectory in fs")
    p.add_argument("--chunk", type=_integer_type(1, CHUNK_LIMIT), default=500,
                   help=f"trajectories per task, at most {CHUNK_LIMIT:,}")
    p.add_argument("--workers", type=_integer_type(0), default=None,
                   help="local worker processes (default and 0: all processors, never more; 1: this process)")
    p.add_argument("--threads", type=_threads, default=1, help="threads per task (0: one per processor)")
    p.add_argument("--fit", action="store_true",
                   help="fit each state's curve with an erf and print E0(v, J) and the efficacies (needs SciPy)")
    p.add_argument("--json", metavar="FILE", help="write the result as JSON")
    p.add_argument("--plot", metavar="FILE.png", help="draw S0 against <Ei> with error bars (needs matplotlib)")
    p.add_argument("--contributions", action="store_true", help="draw the shares of the main (v, J) states too")
    p.add_argument("--force", action="store_true", help="overwrite output files that exist")
    _cli_friction.add_qct_arguments(p)
    again = p.add_mutually_exclusive_group()
    again.add_argument("--checkpoint", metavar="FOLDER",
                       help="a new folder recording every finished chunk of every state (one checkpoint per state)")
    again.add_argument("--resume", metavar="FOLDER", help="go on with the checkpoint folder of an interrupted run")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    p.set_defaults(run=cmd_beam)
