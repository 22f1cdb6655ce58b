"""``libvantor qct``: quasi-classical sticking probabilities S0(Ei) from the command line.

    libvantor qct DATASET --energies 0.1:1.2:0.1 --v 0 --J 0 --trajectories 2000 --seed 1 --mass H
                  [--mJ M] [--polar DEG] [--azimuth DEG] [--z0 A] [--r-diss A] [--dt FS] [--max-time FS]
                  [--max-energy-error EV] [--workers N | --scheduler ADDRESS | --mpi] [--executor threads|processes]
                  [--threads N] [--target-stderr E --max-trajectories N] [--checkpoint FILE | --resume FILE]
                  [--json FILE] [--csv FILE] [--h5 FILE] [--plot FILE.png] [--force]
                  [--state-to-state] [--diffraction] [--plain-binning] [--fit] [--compare DATASET]
                  [--keep N --trajectories-out FILE.extxyz [--record-every STEPS]]
                  [--surface-temperature K --surface-mass M [--debye-temperature K | --surface-frequencies MEV,MEV,MEV]
                   [--surface-friction PER_FS]] [--friction [--electron-temperature K]]

Prints the table of S0(Ei) with its binomial standard error and the outcome counts.
Ei is the translational energy far from the surface; S0 is over the trajectories
that did not fail (a trajectory whose energy error passes the bound fails).
``--state-to-state`` and ``--diffraction`` print the scattering channels as well
(``_cli_channels``).
The output files are checked before the run, written under a temporary name in their
folder and renamed into place; an existing file is replaced only with --force.  Ctrl-C
stops the run within about a second, prints the table of the energies that finished,
writes the outputs for them (the JSON says "partial": true) and the finished chunks to
the checkpoint, says on one line of standard error what it wrote where, and exits with
status 130.  ``--resume FILE`` goes on with a checkpoint, running only its missing chunks.
--h5 streams every trajectory's row to an HDF5 file as the chunks finish (memory bounded);
--keep N --trajectories-out FILE.extxyz writes N trajectories of each outcome per energy,
chosen by the seed, as extended-XYZ frames; --mpi runs the chunks on the other ranks of
an MPI job started with ``python -m mpi4py.futures -m libvantor.cli qct ...``.
"""

from __future__ import annotations

import argparse
import csv
import importlib.util
import json
import math
import os
import sys
import tempfile
from typing import IO, Any, Callable, Dict, List

from . import _cli_channels, _cli_compare, _cli_friction, dynamics
from ._cli_common import CommandError, Progress, _float_type, _integer_type, _kind_of, _threads
from ._dyn_frames import KEEP_LIMIT
from .dynamics import (
    CHUNK_LIMIT,
    ENERGIES_LIMIT,
    FRAMES_LIMIT,
    MASSES,
    OUTCOMES,
    ROWS_LIMIT,
    STEPS_LIMIT,
    TRAJECTORIES_LIMIT,
)

__all__ = ["add_parser", "parse_energies"]


def parse_energies(text: str) -> List[float]:
    """START:STOP:STEP (STOP included when it lies on the grid) or a comma list, in eV;
    at most ENERGIES_LIMIT energies."""
    text = text.strip()
    try:
        if ":" in text:
            parts = [float(p) for p in text.split(":")]
            if len(parts) != 3:
                raise ValueError
            start, stop, step = parts
            if not all(math.isfinite(p) for p in parts):
                raise argparse.ArgumentTypeError(f"{text!r}: START, STOP and STEP must be finite")
            if not (step > 0.0 and stop >= start):
                raise argparse.ArgumentTypeError(f"{text!r}: need START <= STOP and STEP > 0")
            steps = math.floor((stop - start) / step + 1e-9)
            if steps + 1 > ENERGIES_LIMIT:
                raise argparse.ArgumentTypeError(
                    f"{text!r} gives {steps + 1:.3g} energies, more than the limit of {ENERGIES_LIMIT}")
            values = [round(start + k * step, 12) for k in range(int(steps) + 1)]
        else:
            values = [float(p) for p in text.split(",") if p.strip()]
            if len(values) > ENERGIES_LIMIT:
                raise argparse.ArgumentTypeError(
                    f"{len(values)} energies are more than the limit of {ENERGIES_LIMIT}")
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is neither START:STOP:STEP nor a comma list of numbers") from None
    if not values or any(not (v > 0.0 and math.isfinite(v)) for v in values):
        raise argparse.ArgumentTypeError(f"{text!r}: the energies must be positive")
    return values


# ---- output files --------------------------------------------------------------------------


def _check_outputs(args: argparse.Namespace) -> Dict[str, str]:
    """The output files asked for, {option: path}, checked before any work: each names a
    file (not a folder) in a folder that exists and takes a new file, no two are the same,
    and none exists already unless --force."""
    names = ("--json", "--csv", "--plot", "--h5", "--trajectories-out")  # those a command has
    outputs = {option: getattr(args, option[2:].replace("-", "_")) for option in names
               if getattr(args, option[2:].replace("-", "_"), None)}
    seen: Dict[str, str] = {}
    for option, path in outputs.items():
        if os.path.isdir(path):
            raise CommandError(f"{option}: {path} is a folder; give the name of the file to write")
        folder = os.path.dirname(os.path.abspath(path))
        if not os.path.isdir(folder):
            raise CommandError(f"{option}: {path}: the folder {folder} does not exist")
        if os.path.lexists(path) and not args.force:
            raise CommandError(f"{option}: {path} exists (use --force to overwrite it)")
        real = os.path.realpath(path)
        if real in seen:
            raise CommandError(f"{option}: {path} is the file of {seen[real]} too")
        seen[real] = option
        try:  # the folder really takes a new file (permissions, read-only file systems)
            fd, probe = tempfile.mkstemp(prefix=".libvantor-qct-", dir=folder)
            os.close(fd)
            os.unlink(probe)
        except OSError as exc:
            raise CommandError(f"{option}: cannot write in the folder {folder}: {exc.strerror}") from None
    return outputs


def _replace(path: str, write: Callable[[Any], None], binary: bool = False) -> None:
    """Writes a file under a temporary name in its folder, then renames it into place:
    an interrupted or failed write never leaves a half file nor touches the old one."""
    folder = os.path.dirname(os.path.abspath(path))
    fd, work = tempfile.mkstemp(prefix=f".{os.path.basename(path)}.", suffix=".part", dir=folder)
    try:
        with (os.fdopen(fd, "wb") if binary else os.fdopen(fd, "w", newline="", encoding="utf-8")) as fh:
            try:  # the mode of the file replaced, or what a new file gets
                mode = os.stat(path).st_mode & 0o7777
            except OSError:
                mask = os.umask(0)
                os.umask(mask)
                mode = 0o666 & ~mask
            if hasattr(os, "fchmod"):
                os.fchmod(fh.fileno(), mode)
            write(fh)
        os.replace(work, path)
    except BaseException:
        try:
            os.unlink(work)
        except OSError:
            pass
        raise


def _write_json(fh: IO[str], out: Dict[str, Any]) -> None:
    json.dump(out, fh, indent=1)
    fh.write("\n")


def _write_csv(fh: IO[str], result: Any) -> None:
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


def _pyplot() -> Any:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError as exc:
        raise CommandError("--plot needs matplotlib: pip install 'libvantor[plot]'") from exc
    return plt


def _figure(result: Any, title: str) -> Any:
    """The S0(Ei) curve, its error bars one binomial standard error (the caption says so)."""
    plt = _pyplot()
    fig, ax = plt.subplots(figsize=(5.5, 4.3), dpi=120)
    ax.errorbar(result.energies, result.sticking, yerr=result.stderr, marker="o", capsize=3, lw=1.2)
    ax.set_xlabel("incidence energy $E_i$ (eV)")
    ax.set_ylabel("sticking probability $S_0$")
    ax.set_ylim(-0.02, 1.02)
    ax.set_title(title, fontsize=9)
    ax.grid(alpha=0.3)
    _cli_channels.draw_normal_energy(ax, result)
    fig.text(0.5, 0.01, f"error bars: one binomial standard error, sqrt(S0 (1 - S0) / N), "
                        f"N = {result.trajectories} trajectories per energy", ha="center", va="bottom", fontsize=7)
    fig.tight_layout(rect=(0.0, 0.04, 1.0, 1.0))
    return fig


def _plot(path: str, result: Any, title: str, heat_maps: bool = False, fit: Any = None) -> None:
    plt = _pyplot()
    fig = _figure(result, title)
    if fit is not None:
        from ._cli_beam import draw_fit

        draw_fit(fig.axes[0], fit, result.energies)
    try:
        if heat_maps:
            _cli_channels.add_heat_maps(fig, result)
        # PNG unless the suffix names another format of matplotlib's
        suffix = os.path.splitext(path)[1][1:].lower()
        kind = suffix if suffix in fig.canvas.get_supported_filetypes() else "png"
        _replace(path, lambda fh: fig.savefig(fh, format=kind), binary=True)
    finally:
        plt.close(fig)


def _mass_label(text: str, mass: float) -> str:
    for name in MASSES:
        if text.strip().lower() == name.lower():
            return f"{name} ({mass:.6g} u)"
    return f"{mass:.6g} u"


# ---- the command ---------------------------------------------------------------------------


def _keeper(args: argparse.Namespace, pes: Any) -> List[Any]:
    """The sink that keeps trajectories to look at (--keep, --trajectories-out), checked
    before the run: both options or neither, and frames within FRAMES_LIMIT."""
    from ._dyn_frames import TrajectoryKeeper, element_symbol

    if (args.keep is None) != (args.trajectories_out is None):
        raise CommandError("--keep N and --trajectories-out FILE.extxyz go together")
    if args.keep is None:
        return []
    if not args.trajectories_out.lower().endswith((".extxyz", ".xyz")):
        raise CommandError(f"--trajectories-out: {args.trajectories_out}: the frames are extended XYZ; "
                           "name a .extxyz or .xyz file")
    dt = args.dt
    if dt is None:
        dt = dynamics.default_time_step(dynamics.diatomic_level(pes, args.v, args.J, mass=args.mass))
    frames = math.ceil(args.max_time / dt * (1.0 - 1e-12)) // args.record_every + 1
    recorded = args.keep * len(OUTCOMES)
    if recorded * frames > dynamics.FRAMES_LIMIT:
        raise CommandError(f"--keep {args.keep} records up to {recorded} trajectories per energy of {frames:,} frames "
                           f"each (max-time / dt / record-every + 1), more than the limit of "
                           f"{dynamics.FRAMES_LIMIT:,} frames: keep fewer or raise --record-every")
    return [TrajectoryKeeper(args.trajectories_out, pes, args.energies, args.seed, args.keep, args.record_every,
                             element_symbol(args.mass), args.threads)]


def _print_surroundings(bath: Dict[str, Any]) -> None:
    """One header line on the surface oscillator and the electronic friction of a run."""
    parts = []
    osc = bath.get("surface_oscillator")
    if osc is not None:
        parts.append(f"surface oscillator of {osc['mass']:.4g} u at {osc['temperature']:g} K, hbar omega "
                     + "/".join(f"{w:.3g}" for w in osc["frequencies_meV"]) + f" meV, friction {osc['friction']:.3g}/fs")
    if bath.get("friction"):
        parts.append(f"electronic friction (LDFA) at T_e = {bath.get('electron_temperature')} K")
    print("# " + "; ".join(parts) + "; energy_error is the total energy minus the work of the baths")


def cmd_qct(args: argparse.Namespace) -> int:
    from .pes import MoleculeSurfacePES

    if _kind_of(args.path, "auto") != "molecule":
        raise CommandError(f"{args.path}: qct needs a molecule dataset; this one is atom-surface (no VantorData.6D)")
    pes = MoleculeSurfacePES(args.path)
    bath = _cli_friction.qct_keywords(args)
    outputs = _check_outputs(args)
    if args.compare:
        return _cli_compare.run(args, pes)
    if args.plot:
        _pyplot()
    if args.fit:
        from ._cli_beam import need_scipy

        need_scipy("--fit")
    sinks = _keeper(args, pes)
    if args.h5 and importlib.util.find_spec("h5py") is None:
        raise CommandError("--h5 needs h5py: pip install 'libvantor[hdf5]'")
    per_energy = _run_size(args)
    if args.csv and len(args.energies) * per_energy > ROWS_LIMIT:
        raise CommandError(f"--csv keeps one row per trajectory: {len(args.energies)} energies x {per_energy} "
                           f"trajectories is more than the limit of {ROWS_LIMIT:,} rows")
    recording = _checkpoint_options(args)
    executor: Any = None
    client = None
    if args.scheduler and args.executor:
        raise CommandError("--executor chooses where local chunks run; with --scheduler they run on the Dask cluster")
    if args.scheduler:
        try:
            from distributed import Client
        except ImportError as exc:
            raise CommandError("--scheduler needs Dask: pip install 'libvantor[dask]'") from exc
        client = Client(args.scheduler, timeout=30)
        executor = client.get_executor()
    pool = None
    if args.mpi:
        try:
            from mpi4py.futures import MPIPoolExecutor
        except ImportError as exc:
            raise CommandError("--mpi needs mpi4py (and an MPI library): pip install mpi4py") from exc
        executor = pool = MPIPoolExecutor()
    bar = Progress(len(args.energies) * per_energy, "qct", False if args.quiet else None, unit="trajectories")
    status = 0
    try:
        try:
            result = dynamics.sticking(
                pes, args.energies, v=args.v, J=args.J, mJ=args.mJ, trajectories=args.trajectories, seed=args.seed,
                mass=args.mass, polar=args.polar, azimuth=args.azimuth, z0=args.z0, dt=args.dt,
                max_time=args.max_time, r_diss=args.r_diss, executor=executor or args.executor, workers=args.workers,
                chunk=args.chunk, threads=args.threads, rows=bool(args.csv), progress=bar,
                max_energy_error=args.max_energy_error, parity=not args.plain_binning, h5=args.h5, overwrite=True,
                _sinks=sinks, **recording, **bath,
            )
        except dynamics.StickingInterrupted as stop:
            result, status = stop.result, 130
    finally:
        bar.close()
        if client is not None:
            client.close()
        if pool is not None:
            pool.shutdown(wait=False, cancel_futures=True)
    finished = f"{len(result.energies)} of {len(result.energies) + len(result.unfinished)} energies finished"
    if result.partial:
        print(f"# interrupted: {finished}; partial results")
    print(f"# {pes.name}: v = {result.v}, J = {result.J}" + (f", mJ = {result.mJ}" if result.mJ is not None else "")
          + f", mass {result.mass:g} u, " + ("at most " if result.target_stderr is not None else "")
          + f"{result.trajectories} trajectories per energy, seed {result.seed}")
    print(f"# dt = {result.dt:.4g} fs, max time {result.max_time:g} fs, r_diss = {result.r_dissociation:.4g} angstrom "
          f"({result.r_dissociation_note}); largest energy error {result.max_energy_error:.2e} eV")
    print(f"# incidence at polar {result.polar:g} deg, azimuth {result.azimuth:g} deg from z0 = {result.z0:.4g} angstrom")
    print(f"# Ei is the translational energy far from the surface: at the start height z0 = {result.z0:.4g} "
          f"angstrom the potential lies {result.far_field_rise:.4g} eV above its value at the top of the data, "
          f"so the normal kinetic energy there is Ei cos^2(polar) - {result.far_field_rise:.4g} eV")
    if result.surroundings is not None:
        _print_surroundings(result.surroundings)
    dropped = int(result.energy_failures.sum())
    if dropped:
        print(f"# warning: {dropped} trajectories passed the energy error bound of "
              f"{result.max_energy_error_bound:g} eV and count as failed; S0 and its error are over the "
              f"{int(result.trusted.sum())} trusted ones")
    header = f"{'Ei/eV':>8} {'S0':>8} {'stderr':>8}" + "".join(f" {name:>11}" for name in OUTCOMES)
    ran, reached = result.trajectories_per_energy, result.reached_target
    target = ran is not None and reached is not None
    if target:
        header += f" {'N':>9} {'target':>6}"
    print(header)
    for k, energy in enumerate(result.energies):
        print(f"{energy:8.3f} {result.sticking[k]:8.4f} {result.stderr[k]:8.4f}"
              + "".join(f" {int(result.counts[name][k]):11d}" for name in OUTCOMES)
              + (f" {int(ran[k]):9d} {'yes' if reached[k] else 'no':>6}" if ran is not None and reached is not None
                 else ""))
    if reached is not None:
        print(f"# target error {result.target_stderr:g} reached at {int(reached.sum())} of "
              f"{len(result.energies)} energies (at most {result.trajectories} trajectories each; the error is the "
              f"binomial standard error, or the Wilson half-width while fewer than 10 dissociated or stayed)")
    if result.bath_energy is not None:
        given = result.bath_energy
        print("# mean energy a trajectory gave the baths (eV; negative: it gained): "
              + ", ".join(f"{e:g} eV: lattice {lat:+.4f}, electrons {el:+.4f}"
                          for e, lat, el in zip(result.energies, given["lattice"], given["electrons"])))
    _cli_channels.print_tables(result, args)
    fit = None
    if args.fit:
        from ._cli_beam import report_fit

        fit = report_fit(result)
    if args.json:
        summary = result.to_json()
        out = {key: summary[key] for key in ("energies", "sticking", "stderr", "counts", "max_energy_error", "v",
                                             "J", "mass", "seed")}
        out.update({key: summary[key] for key in summary if key not in out})
        out["mass_name"] = args.mass
        if fit is not None:
            out["fit"] = fit.to_json()
        out["checkpoint"] = result.checkpoint
        _replace(args.json, lambda fh: _write_json(fh, out))
    if args.csv:
        _replace(args.csv, lambda fh: _write_csv(fh, result))
    if args.plot:
        _plot(args.plot, result,
              f"{pes.name}: v={result.v}, J={result.J}, mass {_mass_label(args.mass, result.mass)} per atom"
              + (" (partial)" if result.partial else ""), heat_maps=args.state_to_state, fit=fit)
    if status:
        print(_interrupted_line(finished, list(outputs.values()), result.checkpoint), file=sys.stderr)
    return status


def _interrupted_line(finished: str, written: List[str], checkpoint: Any) -> str:
    """The one line of an interrupted run: what finished, what was written, how to go on."""
    line = f"libvantor: interrupted: {finished}"
    if written:
        line += f"; wrote {', '.join(written)} for them (marked partial)"
    if checkpoint:
        line += f"; every finished chunk is in {checkpoint} (go on with --resume {checkpoint})"
    return line


# ---- a target error and checkpoints --------------------------------------------------------


def _run_size(args: argparse.Namespace) -> int:
    """The trajectories per energy (with a target: the most), checking the options go together."""
    if args.target_stderr is None:
        if args.max_trajectories is not None:
            raise CommandError("--max-trajectories goes with --target-stderr")
        if args.trajectories is None:
            args.trajectories = 1000
        return int(args.trajectories)
    if args.trajectories is not None:
        raise CommandError("give --trajectories (a fixed count) or --target-stderr (a target error), not both")
    if args.max_trajectories is None:
        args.max_trajectories = dynamics.MAX_TRAJECTORIES
    return int(args.max_trajectories)


def _checkpoint_options(args: argparse.Namespace) -> Dict[str, Any]:
    """sticking()'s keywords of the target error and the checkpoint, checked before the run;
    an existing --checkpoint file is replaced only with --force."""
    out: Dict[str, Any] = {}
    if args.target_stderr is not None:
        out.update(target_stderr=args.target_stderr, max_trajectories=args.max_trajectories)
    if args.resume:
        if not os.path.isfile(args.resume):
            raise CommandError(f"--resume: {args.resume} is not a checkpoint file")
        out["resume"] = args.resume
    if args.checkpoint:
        folder = os.path.dirname(os.path.abspath(args.checkpoint))
        if os.path.isdir(args.checkpoint):
            raise CommandError(f"--checkpoint: {args.checkpoint} is a folder; give the name of the file to write")
        if not os.path.isdir(folder):
            raise CommandError(f"--checkpoint: {args.checkpoint}: the folder {folder} does not exist")
        if os.path.lexists(args.checkpoint):
            if not args.force:
                raise CommandError(f"--checkpoint: {args.checkpoint} exists (go on with it: --resume "
                                   f"{args.checkpoint}; start again: --force)")
            os.unlink(args.checkpoint)
        out["checkpoint"] = args.checkpoint
    return out


def _add_run_options(p: Any) -> None:
    """The options of where chunks run, a target error and checkpoints."""
    p.add_argument("--executor", choices=dynamics.EXECUTORS, default=None,
                   help="run the chunks on threads of this process (the default) or on local worker processes")
    p.add_argument("--target-stderr", metavar="E", type=_float_type(0.0, strict=True, high=0.5), default=None,
                   help="instead of --trajectories: run chunks at each energy until the error of S0 is at most E "
                        "(the binomial standard error; the Wilson half-width while fewer than 10 trajectories "
                        "dissociated or stayed), tested after every --chunk trajectories")
    p.add_argument("--max-trajectories", metavar="N", type=_integer_type(1, TRAJECTORIES_LIMIT), default=None,
                   help=f"with --target-stderr: the most trajectories per energy (default "
                        f"{dynamics.MAX_TRAJECTORIES:,}; at most {TRAJECTORIES_LIMIT:,})")
    where = p.add_mutually_exclusive_group()
    where.add_argument("--checkpoint", metavar="FILE",
                       help="record every finished chunk in FILE as it arrives (a new file; --force replaces one)")
    where.add_argument("--resume", metavar="FILE",
                       help="go on with the checkpoint FILE: run only its missing chunks, with the same dataset "
                            "and options, and record them there")


def add_parser(subparsers: Any) -> None:
    """Registers ``qct`` on the subcommand set of the libvantor parser."""
    p = subparsers.add_parser("qct", help="quasi-classical sticking probabilities S0(Ei) of a diatomic")
    p.add_argument("path", metavar="DATASET", help="molecule-surface dataset folder")
    p.add_argument("--energies", type=parse_energies, required=True,
                   help=f"incidence energies in eV: START:STOP:STEP (STOP included) or a comma list; "
                        f"at most {ENERGIES_LIMIT}")
    p.add_argument("--v", type=_integer_type(0), default=0, help="initial vibrational quantum number")
    p.add_argument("--J", type=_integer_type(0), default=0, help="initial rotational quantum number")
    p.add_argument("--mJ", type=int, default=None, help="projection of J on the surface normal (default: random)")
    p.add_argument("--trajectories", type=_integer_type(1, TRAJECTORIES_LIMIT), default=None,
                   help=f"trajectories per energy (default 1000), at most {TRAJECTORIES_LIMIT:,}")
    p.add_argument("--seed", type=_integer_type(0), default=0)
    p.add_argument("--mass", default="H", help="element of both atoms (H, D, T, N, O, ...) or mass in u")
    p.add_argument("--polar", type=_float_type(), default=0.0,
                   help="polar angle of incidence from the surface normal, degrees in [0, 90)")
    p.add_argument("--azimuth", type=_float_type(), default=0.0, help="azimuth of incidence from the x axis, degrees")
    p.add_argument("--z0", type=_float_type(), default=None,
                   help="start height of the centre in angstrom (default: where the data's gas phase begins)")
    p.add_argument("--r-diss", type=_float_type(0.0, strict=True), default=None,
                   help="bond length in angstrom beyond which a molecule has dissociated "
                        "(default 2.5, or just inside the data when they end sooner)")
    p.add_argument("--dt", type=_float_type(0.0, strict=True), default=None,
                   help=f"time step in fs (default: 1/150 of the vibrational period); "
                        f"max-time / dt at most {STEPS_LIMIT:,} steps")
    p.add_argument("--max-time", type=_float_type(0.0, strict=True), default=1000.0, help="longest trajectory in fs")
    p.add_argument("--max-energy-error", metavar="EV", type=_float_type(0.0, strict=True, infinite=True),
                   default=dynamics.MAX_ENERGY_ERROR,
                   help="a trajectory whose energy error passes this bound (eV) counts as failed and is left "
                        f"out of S0 (default {dynamics.MAX_ENERGY_ERROR:g}; inf: no bound)")
    p.add_argument("--chunk", type=_integer_type(1, CHUNK_LIMIT), default=500,
                   help=f"trajectories per task, at most {CHUNK_LIMIT:,}")
    where = p.add_mutually_exclusive_group()
    where.add_argument("--workers", type=_integer_type(0), default=None,
                       help="chunks run at once on local threads (or processes with --executor processes); "
                            "default and 0: all processors, never more; 1: one after the other")
    where.add_argument("--scheduler", metavar="ADDRESS", help="Dask scheduler address (needs libvantor[dask])")
    where.add_argument("--mpi", action="store_true",
                       help="run the chunks on the other MPI ranks (mpi4py's MPIPoolExecutor; start with "
                            "mpiexec -n N python -m mpi4py.futures -m libvantor.cli qct ...)")
    p.add_argument("--threads", type=_threads, default=1,
                   help="threads per task (0: one per processor; never more than the processors)")
    _add_run_options(p)
    p.add_argument("--json", metavar="FILE", help="write the summary as JSON")
    p.add_argument("--csv", metavar="FILE", help=f"write one row per trajectory (at most {ROWS_LIMIT:,} in all)")
    p.add_argument("--h5", metavar="FILE", help="write the summary, the options and every trajectory's row to an "
                   "HDF5 file as the run goes (needs h5py; no limit on the rows, memory bounded)")
    p.add_argument("--keep", metavar="N", type=_integer_type(1, KEEP_LIMIT), default=None,
                   help=f"keep N trajectories of each outcome at each energy, chosen by the seed (at most "
                        f"{KEEP_LIMIT}), for --trajectories-out")
    p.add_argument("--trajectories-out", metavar="FILE.extxyz",
                   help="write the kept trajectories as extended-XYZ frames (cell, energy, masses, momenta) "
                        "for ASE's GUI or OVITO")
    p.add_argument("--record-every", metavar="STEPS", type=_integer_type(1), default=10,
                   help=f"steps between two frames of a kept trajectory (default 10); at most "
                        f"{FRAMES_LIMIT:,} frames per energy")
    p.add_argument("--plot", metavar="FILE.png", help="draw S0(Ei) with error bars (needs matplotlib)")
    p.add_argument("--fit", action="store_true",
                   help="fit S0 = (A/2) [1 + erf((Ei - E0)/W)], print A, E0, W with their errors and draw the fit "
                        "(needs SciPy)")
    p.add_argument("--force", action="store_true", help="overwrite output files that exist")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    _cli_channels.add_arguments(p)
    _cli_compare.add_arguments(p)
    _cli_friction.add_qct_arguments(p)
    p.set_defaults(run=cmd_qct)
