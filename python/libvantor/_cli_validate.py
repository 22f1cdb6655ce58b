"""``libvantor validate DATASET [POINTS]``: the PES against held-out ab-initio points, the grid's
convergence, and where new points would help most.

    libvantor validate DATASET POINTS [--json FILE] [--plot FILE.png] [--suggest N]
    libvantor validate DATASET --half-grid [--samples N] [--seed S]

POINTS is any input that ``libvantor build`` reads.  Output files are written under a
temporary name in their folder and renamed; an existing file is replaced only with --force.
"""

from __future__ import annotations

import argparse
from typing import Any, Dict, List, Optional

from ._cli_common import CommandError, _dataset_arguments, _float_type, _integer_type, _open, _seed


def _origin(text: str) -> Any:
    if text.strip().lower() == "auto":
        return "auto"
    try:
        values = [float(x) for x in text.replace(",", " ").split()]
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is neither auto nor X,Y,Z") from None
    if len(values) != 3:
        raise argparse.ArgumentTypeError(f"{text!r}: give three numbers X,Y,Z or auto")
    return tuple(values)


def _print_suggestions(found: List[Dict[str, Any]], length: str) -> None:
    print("where new ab-initio points would reduce the largest errors (rule: groups by nearest cut and "
          "region, ranked by their share of the mean squared error):")
    for s in found:
        r = "" if s["r_range"] is None else f"r {s['r_range'][0]:.3f}-{s['r_range'][1]:.3f}, "
        print(f"  {s['rank']}. {s['cut']} ({s['region']}): {r}Z {s['z_range'][0]:.3f}-{s['z_range'][1]:.3f} "
              f"{length}; rms {s['rms']:.4g} over {s['points']} points [{s['source']}]: {s['advice']}")


def cmd_validate(args: argparse.Namespace) -> int:
    """Runs the validation, the half-grid comparison or both, and writes what was asked for."""
    from . import dataset
    from ._cli_qct import _check_outputs, _replace, _write_json
    from ._suggest import suggest
    from ._validate import plot_validation

    if args.points is None and not args.half_grid:
        raise CommandError("give POINTS (held-out ab-initio points) or --half-grid, or both")
    if args.plot and args.points is None:
        raise CommandError("--plot draws the held-out points: give POINTS")
    _check_outputs(args)  # before any work
    pes = _open(args, outside="nan")
    report: Optional[dataset.ValidationReport] = None
    half: Optional[dataset.HalfGridReport] = None
    try:
        if args.points is not None:
            report = dataset.validate(
                pes, args.points, format=args.format, adsorbate=args.adsorbate, origin=args.origin,
                far_height=args.far_height, length=args.points_length, energy=args.points_energy,
                window=args.window, bond_window=args.bond_window, wall=args.wall, band=args.band, worst=args.worst)
            print(report.summary())
        if args.half_grid:
            half = dataset.half_grid(pes, samples=args.samples, seed=args.seed)
            print(f"half grid: {half.knots['dropped']} of {half.knots['total']} knots dropped")
            for name, e in [("dropped knots", half.dropped)] + [(f"region {k}", v) for k, v in
                                                                 half.random_regions.items()]:
                if e.count:
                    print(f"  {name:<20} {e.count:>7} points  rms {e.rms:.4g}  max {e.max:.4g} {half.units[1]}")
            print(half.verdict(report))
    except (ValueError, OSError, ImportError) as exc:
        raise CommandError(str(exc)) from None
    found = suggest(report, half, args.suggest) if args.suggest else []
    if found:
        _print_suggestions(found, report.units[0] if report is not None else half.units[0])  # type: ignore[union-attr]
    if args.json:
        out: Dict[str, Any] = {"validation": None if report is None else report.to_json(),
                               "half_grid": None if half is None else half.to_json(),
                               "suggestions": found}
        _replace(args.json, lambda fh: _write_json(fh, out))
    if args.plot and report is not None:
        plot_validation(report, args.plot)
    return 0


def add_parser(subparsers: Any) -> None:
    """Registers ``validate`` on the subcommands of the libvantor parser."""
    p = subparsers.add_parser("validate", help="errors against held-out ab-initio points; grid convergence")
    _dataset_arguments(p, units=False)
    p.add_argument("points", metavar="POINTS", nargs="?", default=None,
                   help="held-out points: an ASE database or extended XYZ file, or a CSV/NumPy table as build reads")
    p.add_argument("--format", default=None, help="format of POINTS (default: from its extension)")
    p.add_argument("--adsorbate", default=None, help="element of the adsorbate atoms of POINTS (as for build)")
    p.add_argument("--origin", type=_origin, default=(0.0, 0.0, 0.0),
                   help="the surface origin in the frame of POINTS, X,Y,Z or auto (as for build)")
    p.add_argument("--far-height", type=_float_type(), default=None, help="as for build")
    p.add_argument("--points-length", default=None, help="length unit of a table (default: the dataset's)")
    p.add_argument("--points-energy", default=None, help="energy unit of a table (default: the dataset's)")
    p.add_argument("--window", type=_float_type(0.0, strict=True), default=None,
                   help="energy half-width of the region near the lowest barrier (default 0.3 eV)")
    p.add_argument("--bond-window", type=_float_type(0.0, strict=True), default=None,
                   help="bond-length half-width of that region (default 0.3 angstrom)")
    p.add_argument("--wall", type=_float_type(0.0, strict=True), default=None,
                   help="energy above the gas-phase minimum where the repulsive wall begins (default 2 eV)")
    p.add_argument("--band", type=_float_type(0.0, strict=True), default=None,
                   help="width of the height bands (default 0.5 angstrom)")
    p.add_argument("--worst", type=_integer_type(0, 10_000), default=20, help="worst points listed, at most 10,000")
    p.add_argument("--half-grid", action="store_true",
                   help="compare with the dataset on every other knot of each cut's grids (a grid-convergence "
                        "indicator)")
    p.add_argument("--samples", type=_integer_type(1, 10_000_000), default=2000,
                   help="random geometries of --half-grid, at most 10,000,000")
    p.add_argument("--seed", type=_seed, default=0, help="seed of the random geometries of --half-grid")
    p.add_argument("--suggest", type=_integer_type(1, 1000), default=0, metavar="N",
                   help="list the N places where new points would reduce the largest errors (at most 1,000)")
    p.add_argument("--json", metavar="FILE", help="write the reports as JSON")
    p.add_argument("--plot", metavar="FILE.png", help="draw the parity plot and the error against height")
    p.add_argument("--force", action="store_true", help="overwrite output files that exist")
    p.set_defaults(run=cmd_validate)
