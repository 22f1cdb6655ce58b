"""``libvantor friction``: add the electronic friction files to a dataset.

    libvantor friction DATASET --density FILE --eta TABLE [--force]

FILE is a Gaussian cube file (``.cube``, electrons per bohr^3) or a VASP CHGCAR of the
bare slab, read through ASE; its cell must have the dataset's two lattice vectors and
its third along the normal.  TABLE has two columns, r_s (bohr) and eta (atomic units of
mass per time).  Writes ``DATASET/Friction/density.dat`` and ``eta.dat`` (temporary
names, then renamed); nothing else of the dataset changes.
"""

from __future__ import annotations

import argparse
import math
import os
from typing import Any, Dict, Tuple

from ._cli_common import CommandError, _float_type, _kind_of

HELP = "add electronic friction (density and eta(r_s)) to a molecule dataset"


def cmd_friction(args: argparse.Namespace) -> int:
    from . import _dyn_bath

    if _kind_of(args.path, "auto") != "molecule":
        raise CommandError(f"{args.path}: friction needs a molecule dataset; this one is atom-surface")
    try:
        data = _dyn_bath.add_friction(args.path, args.density, args.eta, force=args.force)
    except (FileExistsError, FileNotFoundError, ValueError) as exc:
        raise CommandError(str(exc)) from None
    nz, n2, n1 = data.density.shape
    print(f"wrote {os.path.join(args.path, _dyn_bath.FRICTION_FOLDER)}: density on {n1} x {n2} x {nz} points, "
          f"heights {data.z[0]:.4g} to {data.z[-1]:.4g} angstrom; eta(r_s) of {len(data.rs)} rows, "
          f"r_s {data.rs[0]:.4g} to {data.rs[-1]:.4g} bohr")
    return 0


def add_parser(subparsers: Any) -> None:
    """Registers ``friction`` on the subcommands of the libvantor parser."""
    p = subparsers.add_parser("friction", help=HELP, description=HELP)
    p.add_argument("path", metavar="DATASET", help="molecule-surface dataset folder")
    p.add_argument("--density", metavar="FILE", required=True,
                   help=f"Gaussian cube file or VASP CHGCAR of the bare slab (at most "
                        f"{2**24:,} grid points)")
    p.add_argument("--eta", metavar="TABLE", required=True,
                   help="two columns: r_s (bohr) and eta (atomic units, m_e / t_au); at most 100,000 rows")
    p.add_argument("--force", action="store_true", help="replace friction files that exist")
    p.set_defaults(run=cmd_friction)


def _frequencies(text: str) -> Tuple[float, float, float]:
    try:
        values = tuple(float(v) for v in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not three numbers meV,meV,meV") from None
    if len(values) != 3 or not all(v > 0.0 and math.isfinite(v) for v in values):
        raise argparse.ArgumentTypeError(f"{text!r}: three positive frequencies meV,meV,meV are needed")
    return values[0], values[1], values[2]


def add_qct_arguments(parser: argparse.ArgumentParser) -> None:
    """The options of the surface oscillator and electronic friction, as one group of ``qct``."""
    group = parser.add_argument_group(
        "surface temperature and electronic friction",
        "a surface oscillator at T_s coupled to the phonons (generalized Langevin oscillator), and "
        "electronic friction from the dataset's Friction/ files (libvantor friction, or libvantor example "
        "--friction); without them the surface is frozen")
    group.add_argument("--surface-temperature", metavar="K", type=_float_type(0.0),
                       help="attach a surface oscillator at this temperature")
    group.add_argument("--surface-mass", metavar="MASS",
                       help="mass of one surface atom: an element (Cu, Ag, Au, Pt, Pd, Ni, Ru, Rh, Ir, W, Al, Fe, "
                            "Co) or u; an element also gives its Debye temperature")
    which = group.add_mutually_exclusive_group()
    which.add_argument("--debye-temperature", metavar="K", type=_float_type(0.0, strict=True),
                       help="the oscillator's three frequencies are (3/5)^(1/2) k_B T_D / hbar")
    which.add_argument("--surface-frequencies", metavar="MEV,MEV,MEV", type=_frequencies,
                       help="hbar omega along x, y and z in meV")
    group.add_argument("--surface-friction", metavar="PER_FS", type=_float_type(0.0),
                       help="Langevin friction of the oscillator in 1/fs (default (pi/6) k_B T_D / hbar)")
    group.add_argument("--friction", action="store_true", help="electronic friction (LDFA) from DATASET/Friction/")
    group.add_argument("--electron-temperature", metavar="K", type=_float_type(0.0),
                       help="temperature of the electrons (default the surface temperature)")


def qct_keywords(args: argparse.Namespace) -> Dict[str, Any]:
    """The keywords of :func:`libvantor.dynamics.sticking` from the options of ``add_qct_arguments``."""
    from .dynamics import SurfaceOscillator

    oscillator_only = ("--surface-mass", "--debye-temperature", "--surface-frequencies", "--surface-friction")
    if args.surface_temperature is None:
        given = [o for o in oscillator_only if getattr(args, o[2:].replace("-", "_")) is not None]
        if given:
            raise CommandError(f"{given[0]} needs --surface-temperature")
        if args.friction and args.electron_temperature is None:
            raise CommandError("--friction needs --electron-temperature or --surface-temperature")
        surface = None
    else:
        if args.surface_mass is None:
            raise CommandError("--surface-temperature needs --surface-mass (an element or u)")
        mass: Any = args.surface_mass
        try:
            mass = float(mass)
        except ValueError:
            pass
        surface = SurfaceOscillator(mass, args.surface_temperature, debye_temperature=args.debye_temperature,
                                    frequencies=args.surface_frequencies, friction=args.surface_friction)
        try:
            surface.resolved()
        except (TypeError, ValueError) as exc:
            raise CommandError(f"surface oscillator: {exc}") from None
    if args.electron_temperature is not None and not args.friction:
        raise CommandError("--electron-temperature needs --friction")
    return {"surface": surface, "friction": bool(args.friction), "electron_temperature": args.electron_temperature}
