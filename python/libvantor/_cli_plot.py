"""``libvantor plot PATH``: the elbow plot E(r, Z) of a molecule at a site and orientation.

``--mep`` draws the minimum-energy path and its saddle on the elbow; ``--map`` draws the
energy over the surface cell at a fixed bond length, height and orientation instead
(``--map --barrier``: the elbow barrier height over the cell, a coarse grid of paths);
``--csv FILE`` writes the plotted grid as numbers (a file that exists only with --force).
"""

from __future__ import annotations

import argparse
import math
import os
from typing import Any, List, Optional, Tuple

import numpy as np

from . import _barrier
from ._cli_common import (
    CommandError,
    Progress,
    _check_output,
    _dataset_arguments,
    _float_type,
    _integer_type,
    _open,
    _range,
    _threads,
    _write_text,
)
from ._facts import UNIT_FACTORS, find_unit

#: Largest grid of the elbow plot along each axis, largest resolution.
PLOT_POINTS_LIMIT = 4000
PLOT_DPI_LIMIT = 2400
#: Default grids: the elbow along each axis, the energy map and the barrier map along each lattice vector.
DEFAULT_POINTS = {"elbow": 80, "map": 61, "barrier": 7}
#: Largest grids of the two maps along each lattice vector (the barrier map computes (points - 1)^2 paths).
POINTS_LIMITS = {"elbow": PLOT_POINTS_LIMIT, "map": _barrier.MAP_POINTS_LIMIT,
                 "barrier": _barrier.BARRIER_MAP_POINTS_LIMIT}


def _site(pes: Any, text: str) -> Tuple[float, float]:
    """(u, v) of a site name of the symmetry or of lattice fractions "u,v"."""
    try:
        return _barrier.site_position(pes.symmetry, text)
    except ValueError as exc:
        raise CommandError(str(exc)) from None


def _factors(pes: Any) -> Tuple[float, float]:
    """(the PES's length unit per angstrom, its energy unit per eV)."""
    def per(quantity: str, name: str, base: str) -> float:
        code, base_code = find_unit(quantity, name), find_unit(quantity, base)
        assert code is not None and base_code is not None
        return UNIT_FACTORS[code][1] / UNIT_FACTORS[base_code][1]

    return per("length", pes.length, "angstrom"), per("energy", pes.energy, "eV")


def _number(text: Optional[str], what: str) -> float:
    if text is None:
        raise CommandError(f"--map needs {what} (a single number, in the length unit)")
    try:
        value = float(text)
    except ValueError:
        raise CommandError(f"{what} must be a number with --map, not {text!r}") from None
    if not math.isfinite(value):
        raise CommandError(f"{what} must be a finite number, not {text!r}")
    return value


def _csv(header: List[str], columns: List[Any]) -> str:
    """The columns as CSV, every number with all its digits (it reads back to the same double)."""
    lines = [",".join(header)]
    flat = [np.asarray(c, dtype=float).reshape(-1) for c in columns]
    for row in zip(*flat):
        lines.append(",".join(repr(float(x)) for x in row))
    return "\n".join(lines) + "\n"


def _elbow(args: argparse.Namespace, pes: Any, plt: Any) -> Tuple[Any, str]:
    """The elbow plot (with --mep its path) and its grid as CSV."""
    u, v = _site(pes, args.site)
    centre = np.array([u, v]) @ pes.cell
    rlo, rhi = _range(args.r, pes.r_range, "--r")
    zdef = (max(pes.z_range[0], pes._describe()["atom_z_range"][0] + 0.5 * rhi), pes.switch_range[1])
    zlo, zhi = _range(args.z, zdef, "--z")
    r = np.linspace(rlo, rhi, args.points)
    z = np.linspace(zlo, zhi, args.points)
    rr, zz = np.meshgrid(r, z)
    theta, phi = math.radians(args.theta), math.radians(args.phi)
    axis = np.array([math.sin(theta) * math.cos(phi), math.sin(theta) * math.sin(phi), math.cos(theta)])
    mid = np.stack([np.full_like(rr, centre[0]), np.full_like(rr, centre[1]), zz], axis=-1)
    half = 0.5 * rr[..., None] * axis
    xyz = np.stack([mid - half, mid + half], axis=-2)
    progress = Progress(len(z), "elbow plot", None if not args.quiet else False)
    energy = np.empty(rr.shape)
    import libvantor

    for j in range(len(z)):
        try:
            energy[j], _ = pes.evaluate(xyz[j])
        except libvantor.error as exc:
            raise CommandError(f"evaluation failed at Z = {z[j]:.6g} {pes.length}: {exc}") from None
        progress.update()
    progress.close()
    figure, axes = plt.subplots(figsize=(6, 5))
    finite = energy[np.isfinite(energy)]
    if finite.size == 0:
        raise CommandError("no point of the plot lies inside the data")
    levels = np.linspace(finite.min(), min(finite.max(), finite.min() + args.span), 40)
    shown = axes.contourf(rr, zz, np.clip(energy, None, levels[-1]), levels=levels, cmap="viridis")
    axes.contour(rr, zz, energy, levels=levels[::4], colors="k", linewidths=0.4)
    figure.colorbar(shown, ax=axes, label=f"energy ({pes.energy})")
    if args.mep:
        length, per_ev = _factors(pes)
        try:
            result = _barrier.elbow_barrier(pes, (u, v), args.theta, args.phi, r=(rlo / length, rhi / length),
                                            z=(zlo / length, zhi / length))
        except (ValueError, _barrier.OutsideElbowError) as exc:
            raise CommandError(f"--mep: {exc}") from None
        path = result.path * length
        axes.plot(path[:, 0], path[:, 1], "w.-", linewidth=1.2, markersize=3, label="minimum-energy path")
        if result.position is not None and result.barrier is not None:
            axes.plot([result.position[0] * length], [result.position[1] * length], "r*", markersize=12,
                      label=f"barrier {result.barrier * per_ev:.4g} {pes.energy}")
            print(f"barrier {result.barrier * per_ev:.6g} {pes.energy} above the gas-phase minimum at "
                  f"r = {result.position[0] * length:.6g}, Z = {result.position[1] * length:.6g} {pes.length} "
                  f"({result.maximum})")
        else:
            print("no barrier: the path's maximum is at the entrance (non-activated)")
        axes.legend(loc="upper right", fontsize=8)
    axes.set_xlabel(f"r ({pes.length})")
    axes.set_ylabel(f"Z ({pes.length})")
    axes.set_title(f"{pes.name}: {pes.symmetry} site ({u:.3g}, {v:.3g}), theta {args.theta:g}, phi {args.phi:g}")
    text = _csv([f"r_{pes.length}", f"Z_{pes.length}", f"energy_{pes.energy}"], [rr, zz, energy])
    return figure, text


def _cell_map(args: argparse.Namespace, pes: Any, plt: Any) -> Tuple[Any, str]:
    """The energy (or, with --barrier, the elbow barrier) over the surface cell, and its grid as CSV."""
    length, per_ev = _factors(pes)
    if args.barrier:
        progress = Progress((args.points - 1) ** 2, "barrier map", None if not args.quiet else False)
        try:
            x, y, values = _barrier.barrier_map(pes, args.theta, args.phi, points=args.points, progress=progress)
        except (ValueError, _barrier.OutsideElbowError) as exc:
            raise CommandError(f"--barrier: {exc}") from None
        progress.close()
        what = f"elbow barrier ({pes.energy})"
        title = f"theta {args.theta:g}, phi {args.phi:g}"
        column = f"barrier_{pes.energy}"
    else:
        r, z = _number(args.r, "--r"), _number(args.z, "--z")
        x, y, values = _barrier.energy_map(pes, r / length, z / length, args.theta, args.phi, points=args.points)
        if not np.isfinite(values).any():
            raise CommandError(f"no point of the map lies inside the data (r = {r:g}, Z = {z:g} {pes.length})")
        what = f"energy ({pes.energy})"
        title = f"r {r:g}, Z {z:g} {pes.length}, theta {args.theta:g}, phi {args.phi:g}"
        column = f"energy_{pes.energy}"
    x, y, values = x * length, y * length, values * per_ev
    figure, axes = plt.subplots(figsize=(6, 5))
    finite = values[np.isfinite(values)]
    top = min(float(finite.max()), float(finite.min()) + args.span)
    levels = np.linspace(float(finite.min()), top if top > finite.min() else finite.min() + 1e-9, 40)
    shown = axes.contourf(x, y, np.clip(values, None, levels[-1]), levels=levels, cmap="viridis")
    figure.colorbar(shown, ax=axes, label=what)
    cell = pes.cell
    corners = np.array([[0.0, 0.0], cell[0], cell[0] + cell[1], cell[1], [0.0, 0.0]])
    axes.plot(corners[:, 0], corners[:, 1], "k-", linewidth=0.8)
    for name, (u, v) in _barrier.SITE_NAMES[pes.symmetry].items():
        images = [(u + i, v + j) for i in (-1, 0, 1) for j in (-1, 0, 1)
                  if -1e-9 <= u + i <= 1 + 1e-9 and -1e-9 <= v + j <= 1 + 1e-9]
        for k, (su, sv) in enumerate(images):
            px, py = su * cell[0] + sv * cell[1]
            axes.plot([px], [py], "wo", markersize=5, markeredgecolor="k", clip_on=False)
            if k == 0:
                axes.annotate(name, (px, py), textcoords="offset points", xytext=(4, 4), fontsize=8, color="k",
                              bbox={"boxstyle": "round,pad=0.15", "fc": "w", "alpha": 0.7, "lw": 0})
    axes.set_aspect("equal")
    axes.set_xlabel(f"X ({pes.length})")
    axes.set_ylabel(f"Y ({pes.length})")
    axes.set_title(f"{pes.name}: {pes.symmetry}, {title}")
    u_grid = np.broadcast_to(np.linspace(0.0, 1.0, args.points), values.shape)
    text = _csv(["u", "v", f"x_{pes.length}", f"y_{pes.length}", column], [u_grid, u_grid.T, x, y, values])
    return figure, text


def cmd_plot(args: argparse.Namespace) -> int:
    """Draws the elbow plot at --site, --theta and --phi (or the map over the cell) and writes it to --output."""
    if os.path.isdir(args.output):
        raise CommandError(f"-o/--output: {args.output} is a folder; give the name of the PNG file to write, "
                           f"for example {os.path.join(args.output, 'elbow.png')}")
    if args.barrier and not args.map:
        raise CommandError("--barrier draws the barrier map: give it with --map")
    if args.mep and args.map:
        raise CommandError("--mep draws the path on the elbow plot; it does not go with --map")
    mode = ("barrier" if args.barrier else "map") if args.map else "elbow"
    if args.points is None:
        args.points = DEFAULT_POINTS[mode]
    elif args.points > POINTS_LIMITS[mode]:
        raise CommandError(f"--points: {args.points} is above the largest allowed value {POINTS_LIMITS[mode]} "
                           f"of the {'barrier map' if mode == 'barrier' else mode}")
    if args.csv:
        _check_output("--csv", args.csv, args.force)
    pes = _open(args, outside="nan", threads=args.threads)
    if not hasattr(pes, "r_range"):
        raise CommandError("plot draws the elbow plot of a molecule-surface dataset; this is an atom-surface one")
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        raise CommandError("plot needs matplotlib: pip install 'libvantor[plot]'") from None
    figure, text = (_elbow if mode == "elbow" else _cell_map)(args, pes, plt)
    figure.tight_layout()
    try:
        # The file is written under exactly the name given (PNG unless its suffix names another format).
        suffix = os.path.splitext(args.output)[1][1:].lower()
        kind = suffix if suffix in figure.canvas.get_supported_filetypes() else "png"
        figure.savefig(args.output, dpi=args.dpi, format=kind)
    except OSError as exc:
        raise CommandError(f"{args.output}: {exc.strerror}") from None
    finally:
        plt.close(figure)
    print(f"wrote {args.output}")
    if args.csv:
        _write_text("--csv", args.csv, text)
        print(f"wrote {args.csv}")
    return 0


def add_parser(subparsers: Any) -> None:
    """Registers ``plot`` on the subcommands of the libvantor parser."""
    p = subparsers.add_parser("plot", help="elbow plot E(r, Z) at a site and orientation, or a map over the cell, "
                                           "as PNG")
    _dataset_arguments(p)
    p.add_argument("-o", "--output", default="elbow.png", help="PNG file to write (not a folder)")
    p.add_argument("--site", default="top", help="site name (top, bridge, hollow/hcp/fcc) or lattice fractions u,v")
    p.add_argument("--theta", type=_float_type(), default=90.0, help="polar angle of the bond, degrees")
    p.add_argument("--phi", type=_float_type(), default=0.0, help="azimuth of the bond, degrees")
    p.add_argument("--r", help="bond-length range MIN:MAX (default: the data); with --map the bond length R")
    p.add_argument("--z", help="height range MIN:MAX (default: the data up to the gas phase); with --map the "
                              "height Z of the centre of mass")
    p.add_argument("--points", type=_integer_type(2, PLOT_POINTS_LIMIT), default=None,
                   help="grid points along each axis (default: 80 for the elbow, at most 4000; 61 along each lattice "
                        f"vector for --map, at most {_barrier.MAP_POINTS_LIMIT}; 7 for --map --barrier, at most "
                        f"{_barrier.BARRIER_MAP_POINTS_LIMIT}, which computes (points - 1)^2 elbow paths)")
    p.add_argument("--mep", action="store_true", help="draw the minimum-energy path and its barrier on the elbow")
    p.add_argument("--map", action="store_true",
                   help="draw the energy over the surface cell at --r R, --z Z, --theta and --phi instead")
    p.add_argument("--barrier", action="store_true",
                   help="with --map: draw the elbow barrier height over the cell at --theta and --phi")
    p.add_argument("--csv", metavar="FILE", help="also write the plotted grid as numbers (CSV)")
    p.add_argument("--force", action="store_true", help="overwrite the --csv file if it exists")
    p.add_argument("--span", type=_float_type(0.0, strict=True, infinite=True), default=math.inf,
                   help="energy span of the colour scale above the lowest energy (inf: all)")
    p.add_argument("--dpi", type=_integer_type(1, PLOT_DPI_LIMIT), default=120, help="resolution of the PNG")
    p.add_argument("--threads", type=_threads, default=1,
                   help="worker threads (0: one per processor; never more than the processors)")
    p.set_defaults(run=cmd_plot)
