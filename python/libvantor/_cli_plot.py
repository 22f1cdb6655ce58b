"""``libvantor plot PATH``: the elbow plot E(r, Z) of a molecule at a site and orientation."""

from __future__ import annotations

import argparse
import math
import os
from typing import Any, Optional, Tuple

import numpy as np

from ._cli_common import CommandError, Progress, _dataset_arguments, _float_type, _integer_type, _open, _threads

#: Largest grid of the elbow plot along each axis, largest resolution.
PLOT_POINTS_LIMIT = 4000
PLOT_DPI_LIMIT = 2400

_SITES = {
    "C3v": {"top": (0.0, 0.0), "bridge": (0.5, 0.0), "hcp": (1 / 3, 1 / 3), "fcc": (2 / 3, 2 / 3)},
    "C4v": {"top": (0.0, 0.0), "bridge": (0.5, 0.0), "hollow": (0.5, 0.5)},
    "C6v": {"top": (0.0, 0.0), "bridge": (0.5, 0.0), "hollow": (1 / 3, 1 / 3)},
}


def _site(pes: Any, text: str) -> Tuple[float, float]:
    """(u, v) of a site name of the symmetry or of lattice fractions "u,v"."""
    names = _SITES[pes.symmetry]
    if text in names:
        return names[text]
    try:
        u, v = (float(x) for x in text.split(","))
    except ValueError:
        raise CommandError(
            f"unknown site {text!r} for {pes.symmetry}: use {', '.join(names)} or lattice fractions u,v"
        ) from None
    return u, v


def _range(text: Optional[str], default: Tuple[float, float], what: str) -> Tuple[float, float]:
    """(MIN, MAX) of "MIN:MAX", or default when not given."""
    if text is None:
        return default
    try:
        lo, hi = (float(x) for x in text.split(":"))
    except ValueError:
        raise CommandError(f"{what} must be given as MIN:MAX, not {text!r}") from None
    if not (math.isfinite(lo) and math.isfinite(hi)):
        raise CommandError(f"{what}: MIN and MAX must be finite numbers, not {text!r}")
    if not hi > lo:
        raise CommandError(f"{what}: MAX must lie above MIN")
    return lo, hi


def cmd_plot(args: argparse.Namespace) -> int:
    """Draws the elbow plot at --site, --theta and --phi and writes it to --output."""
    if os.path.isdir(args.output):
        raise CommandError(f"-o/--output: {args.output} is a folder; give the name of the PNG file to write, "
                           f"for example {os.path.join(args.output, 'elbow.png')}")
    pes = _open(args, outside="nan", threads=args.threads)
    if not hasattr(pes, "r_range"):
        raise CommandError("plot draws the elbow plot of a molecule-surface dataset; this is an atom-surface one")
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        raise CommandError("plot needs matplotlib: pip install 'libvantor[plot]'") from None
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
    axes.set_xlabel(f"r ({pes.length})")
    axes.set_ylabel(f"Z ({pes.length})")
    axes.set_title(f"{pes.name}: {pes.symmetry} site ({u:.3g}, {v:.3g}), theta {args.theta:g}, phi {args.phi:g}")
    figure.tight_layout()
    try:
        # The file is written under exactly the name given (PNG unless its suffix names another format).
        suffix = os.path.splitext(args.output)[1][1:].lower()
        kind = suffix if suffix in figure.canvas.get_supported_filetypes() else "png"
        figure.savefig(args.output, dpi=args.dpi, format=kind)
    except OSError as exc:
        raise CommandError(f"{args.output}: {exc.strerror}") from None
    print(f"wrote {args.output}")
    return 0


def add_parser(subparsers: Any) -> None:
    """Registers ``plot`` on the subcommands of the libvantor parser."""
    p = subparsers.add_parser("plot", help="elbow plot E(r, Z) at a site and orientation, as PNG")
    _dataset_arguments(p)
    p.add_argument("-o", "--output", default="elbow.png", help="PNG file to write (not a folder)")
    p.add_argument("--site", default="top", help="site name (top, bridge, hollow/hcp/fcc) or lattice fractions u,v")
    p.add_argument("--theta", type=_float_type(), default=90.0, help="polar angle of the bond, degrees")
    p.add_argument("--phi", type=_float_type(), default=0.0, help="azimuth of the bond, degrees")
    p.add_argument("--r", help="bond-length range MIN:MAX (default: the data)")
    p.add_argument("--z", help="height range MIN:MAX (default: the data up to the gas phase)")
    p.add_argument("--points", type=_integer_type(2, PLOT_POINTS_LIMIT), default=80,
                   help="grid points along each axis")
    p.add_argument("--span", type=_float_type(0.0, strict=True, infinite=True), default=math.inf,
                   help="energy span of the colour scale above the lowest energy (inf: all)")
    p.add_argument("--dpi", type=_integer_type(1, PLOT_DPI_LIMIT), default=120, help="resolution of the PNG")
    p.add_argument("--threads", type=_threads, default=1,
                   help="worker threads (0: one per processor; never more than the processors)")
    p.set_defaults(run=cmd_plot)
