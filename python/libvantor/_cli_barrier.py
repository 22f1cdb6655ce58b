"""``libvantor barrier DATASET``: barrier heights along the minimum-energy paths of elbow cuts.

``--site NAME --theta DEG --phi DEG`` finds the path of one elbow; ``--all`` the table over
every required cut of the dataset.  The best elbow barrier is then refined into a saddle of
the full six-dimensional PES (unless ``--no-saddle``).  Energies are in eV relative to the
gas-phase minimum far from the surface (the least energy over bond lengths at the top of
the data's heights, where the far field has ended), positions in angstrom.  The table's rows are printed as each cut is
done; Ctrl-C stops after the cut being computed and writes no JSON file.
"""

from __future__ import annotations

import argparse
import json
import math
from typing import Any, Dict, List, Optional, Tuple

from . import _barrier
from ._cli_common import (
    CommandError,
    _check_output,
    _dataset_arguments,
    _float_type,
    _integer_type,
    _open,
    _range,
    _write_text,
)

#: Steps of the six-dimensional saddle search (13 evaluations each).
SADDLE_STEPS = 200


def _where(position: Optional[Tuple[float, float]]) -> str:
    return "" if position is None else f" at r = {position[0]:.4f} A, Z = {position[1]:.4f} A"


def _describe(result: _barrier.ElbowBarrier) -> str:
    """The barrier of one elbow in words."""
    if result.maximum == "entrance":
        return "none (non-activated: the path's maximum is at the entrance)"
    if result.maximum == "exit":
        return (f"{result.barrier:.4f} eV at the dissociated end{_where(result.position)} (the path rises all "
                "the way: no saddle inside the elbow)")
    if result.maximum == "path":
        return (f"{result.barrier:.4f} eV{_where(result.position)} (the path's highest image: the saddle search "
                "did not converge near it)")
    return (f"{result.barrier:.4f} eV{_where(result.position)} (saddle of the elbow, "
            f"{result.negative_eigenvalues} negative Hessian eigenvalue)")


def _saddle_record(pes: Any, start: _barrier.ElbowBarrier, reference: float) -> Dict[str, Any]:
    """The six-dimensional saddle search from one elbow's barrier, as plain numbers."""
    geometry = start.geometry()
    if geometry is None:
        return {"from": start.site, "error": "the elbow has no barrier to start from"}
    try:
        saddle = _barrier.refine_saddle(pes, geometry, guess=start.direction(), max_iterations=SADDLE_STEPS)
    except _barrier.OutsideElbowError as exc:
        return {"from": start.site, "error": str(exc)}
    coordinates = _barrier.molecular_coordinates(saddle.point, pes.with_options(length="angstrom").cell)
    return {"from": start.site, "from_theta": start.theta, "from_phi": start.phi,
            "barrier_eV": saddle.energy - reference, "converged": saddle.converged, "steps": saddle.iterations,
            "negative_eigenvalues": saddle.negative_eigenvalues, "eigenvalues": saddle.eigenvalues.tolist(),
            "largest_gradient_eV_per_A": float(abs(saddle.gradient).max()),
            "geometry": saddle.point.reshape(2, 3).tolist(), "coordinates": coordinates}


def _saddle_lines(record: Dict[str, Any]) -> List[str]:
    if "error" in record:
        return [f"six-dimensional saddle: not found ({record['error']})"]
    c = record["coordinates"]
    state = "converged" if record["converged"] else "NOT converged"
    return [f"six-dimensional saddle (from the elbow at {record['from']}, theta {record['from_theta']:g}, "
            f"phi {record['from_phi']:g}): {record['barrier_eV']:.4f} eV",
            f"  at X = {c['X']:.4f} A, Y = {c['Y']:.4f} A (u {c['u']:.4f}, v {c['v']:.4f}), Z = {c['Z']:.4f} A, "
            f"r = {c['r']:.4f} A, theta = {c['theta']:.2f}, phi = {c['phi']:.2f}",
            f"  {record['negative_eigenvalues']} negative Hessian eigenvalue(s), {record['steps']} steps, {state} "
            f"(largest gradient {record['largest_gradient_eV_per_A']:.2g} eV/A)"]


def _header(pes: Any, reference: float, entrance: Tuple[float, float]) -> str:
    return (f"reference: the gas-phase minimum far from the surface, {reference:.6f} eV at r = {entrance[0]:.4f} A, "
            f"Z = {entrance[1]:.4f} A; energies are relative to it")


def _lowest(results: List[_barrier.ElbowBarrier], saddle: Optional[Dict[str, Any]]) -> Dict[str, Any]:
    """The lowest barrier found: none when an elbow is non-activated, else the least of the
    elbows' barriers and the converged six-dimensional saddle."""
    flat = [r for r in results if not r.activated]
    if flat:
        return {"barrier_eV": None, "what": f"non-activated at {flat[0].site}, theta {flat[0].theta:g}, "
                                            f"phi {flat[0].phi:g}"}
    best = min(results, key=lambda r: r.barrier if r.barrier is not None else math.inf)
    out: Dict[str, Any] = {"barrier_eV": best.barrier,
                           "what": f"elbow at {best.site}, theta {best.theta:g}, phi {best.phi:g}"}
    if (saddle is not None and saddle.get("converged") and saddle["negative_eigenvalues"] == 1
            and best.barrier is not None and saddle["barrier_eV"] < best.barrier):
        out = {"barrier_eV": saddle["barrier_eV"], "what": "six-dimensional saddle"}
    return out


def cmd_barrier(args: argparse.Namespace) -> int:
    """Prints the barrier of one elbow, or the table over every required cut, and the saddle."""
    if args.all == (args.site is not None):
        raise CommandError("give either --site NAME (with --theta and --phi) or --all")
    if args.json:
        _check_output("--json", args.json, args.force)
    pes = _open(args, threads=1)
    if not hasattr(pes, "r_range"):
        raise CommandError("barrier needs a molecule-surface dataset; this is an atom-surface one")
    options = dict(images=args.images, max_iterations=args.iterations)
    results: List[_barrier.ElbowBarrier] = []
    try:
        if args.all:
            if any(value is not None for value in (args.r, args.z, args.theta, args.phi)):
                raise CommandError("--theta, --phi, --r and --z choose one elbow; --all takes every cut of the "
                                   "dataset over its default ranges")
            print(f"{pes.name} ({pes.symmetry}): the barriers of its {len(pes.cuts)} cuts "
                  "(eV, relative to the gas-phase minimum; r, Z in A)")
            print(f"{'cut':>4} {'site':<8} {'theta':>6} {'phi':>6} {'barrier':>9} {'r':>7} {'Z':>7} "
                  f"{'dissociated':>11}  maximum")

            def row(result: _barrier.ElbowBarrier) -> None:
                results.append(result)
                height = "none" if result.barrier is None else f"{result.barrier:.4f}"
                r, z = ("-", "-") if result.position is None else (f"{result.position[0]:.4f}",
                                                                    f"{result.position[1]:.4f}")
                print(f"{len(results):>4} {result.site:<8} {result.theta:>6g} {result.phi:>6g} {height:>9} {r:>7} "
                      f"{z:>7} {result.dissociated:>11.4f}  {result.maximum}", flush=True)

            _barrier.cut_barriers(pes, progress=row, **options)
            print(_header(pes, results[0].reference, results[0].gas_phase))
        else:
            theta = 90.0 if args.theta is None else args.theta
            phi = 0.0 if args.phi is None else args.phi
            result = _barrier.elbow_barrier(pes, args.site, theta, phi, r=_range(args.r, None, "--r"),
                                            z=_range(args.z, None, "--z"), **options)
            results.append(result)
            print(f"{pes.name} ({pes.symmetry}): elbow at site {result.site} (u {result.u:.6g}, v {result.v:.6g}), "
                  f"theta {result.theta:g}, phi {result.phi:g}")
            print(_header(pes, result.reference, result.gas_phase))
            print(f"barrier: {_describe(result)}")
            print(f"dissociated end: {result.dissociated:.4f} eV{_where(result.exit)}")
            state = "converged" if result.converged else "NOT converged (raise --iterations)"
            print(f"path: {len(result.path)} images from r = {result.entrance[0]:.4f} A, "
                  f"Z = {result.entrance[1]:.4f} A ({result.path_energies[0]:.4f} eV), {result.iterations} iterations, "
                  f"{state}")
    except (ValueError, _barrier.OutsideElbowError) as exc:
        raise CommandError(str(exc)) from None
    reference = results[0].reference
    saddle = None
    candidates = [r for r in results if r.activated and r.maximum in ("saddle", "path")]
    if args.saddle and candidates:
        best = min(candidates, key=lambda r: r.barrier if r.barrier is not None else math.inf)
        saddle = _saddle_record(pes, best, reference)
        for line in _saddle_lines(saddle):
            print(line)
    lowest = _lowest(results, saddle)
    shown = "none" if lowest["barrier_eV"] is None else f"{lowest['barrier_eV']:.4f} eV"
    print(f"lowest barrier found: {shown} ({lowest['what']})")
    if args.json:
        out = {"dataset": pes.path, "symmetry": pes.symmetry, "units": {"length": "angstrom", "energy": "eV"},
               "reference": {"what": "the gas-phase minimum far from the surface", "energy_eV": reference,
                             "r": results[0].gas_phase[0], "Z": results[0].gas_phase[1]},
               "cuts": [r.as_dict() for r in results], "saddle": saddle, "lowest": lowest}
        _write_text("--json", args.json, json.dumps(out, indent=1) + "\n")
        print(f"wrote {args.json}")
    return 0


def add_parser(subparsers: Any) -> None:
    """Registers ``barrier`` on the subcommands of the libvantor parser."""
    p = subparsers.add_parser("barrier", help="barrier heights on the minimum-energy paths of elbow cuts",
                              description=__doc__)
    _dataset_arguments(p, units=False)
    p.add_argument("--site", help="site name (top, bridge, hollow/hcp/fcc, t2h, ...) or lattice fractions u,v")
    p.add_argument("--theta", type=_float_type(), help="polar angle of the bond, degrees (default: 90)")
    p.add_argument("--phi", type=_float_type(), help="azimuth of the bond, degrees (default: 0)")
    p.add_argument("--all", action="store_true", help="the table over every required cut of the dataset")
    p.add_argument("--r", help="bond-length range MIN:MAX of the elbow, A (default: the data)")
    p.add_argument("--z", help="height range MIN:MAX of the elbow, A (default: the data up to the gas phase)")
    p.add_argument("--images", type=_integer_type(3, _barrier.IMAGES_LIMIT), default=41,
                   help=f"images of the string (3 to {_barrier.IMAGES_LIMIT})")
    p.add_argument("--iterations", type=_integer_type(1, _barrier.ITERATIONS_LIMIT), default=3000,
                   help="largest number of string iterations (work: images x iterations evaluations per elbow)")
    p.add_argument("--no-saddle", dest="saddle", action="store_false",
                   help=f"skip the six-dimensional saddle search (at most {SADDLE_STEPS} steps of 13 evaluations)")
    p.add_argument("--json", metavar="FILE", help="write the results (paths included) as JSON")
    p.add_argument("--force", action="store_true", help="overwrite the --json file if it exists")
    p.set_defaults(run=cmd_barrier)
