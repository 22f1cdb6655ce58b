"""``libvantor check PATH``: read every file, report every problem, compare gradients."""

from __future__ import annotations

import argparse
import os
from typing import Any, List

import numpy as np

from ._cli_common import (
    CommandError,
    Progress,
    _dataset_arguments,
    _float_type,
    _kind_of,
    _open,
    _positive,
    _random_geometries,
    _seed,
)


def cmd_check(args: argparse.Namespace) -> int:
    """Reads every file (reporting every problem) and compares the gradients with finite differences."""
    import libvantor

    folder = args.path
    if not os.path.isdir(folder):
        raise CommandError(f"{folder}: not a folder")
    kind = _kind_of(folder, args.kind)
    # The library's own setup in its collecting mode: every file is read, and
    # every refusal is reported in the setup's words with its file and line.
    problems: List[str] = libvantor._libvantor._check_dataset(folder, kind == "molecule")
    pes: Any = None
    if not problems:
        try:
            pes = _open(args, outside="nan")
        except CommandError as exc:
            problems.append(str(exc))
    if problems:
        print(f"{folder}: {len(problems)} problem(s)")
        for text in problems:
            print(f"  {text}")
        return 1
    print(f"{folder}: every file reads ({kind}-surface, {pes.symmetry})")
    from .dataset import c4v_top_warnings, read_files

    tables = read_files(folder, "molecule" if kind == "molecule" else "atom")  # the kind _kind_of resolved
    names = [f"{k + 1} (Atom/{site[2]})" for k, site in enumerate(tables["sites"])]
    for text in c4v_top_warnings(tables["symmetry"], [(n, c["x"], c["y"]) for n, c in zip(names, tables["atom_cuts"])],
                                 tables["energy_unit"]):
        print(f"  warning: {text}")
    rng = np.random.default_rng(args.seed)
    xyz = _random_geometries(pes, args.points, rng)
    energy, gradient = pes.evaluate(xyz)
    h = args.step
    numeric = np.zeros_like(gradient)
    flat = xyz.reshape(len(xyz), -1)
    progress = Progress(flat.shape[1], "finite differences", None if not args.quiet else False)
    for k in range(flat.shape[1]):
        shifted = flat.copy()
        shifted[:, k] += h
        up, _ = pes.evaluate(shifted.reshape(xyz.shape))
        shifted[:, k] -= 2 * h
        down, _ = pes.evaluate(shifted.reshape(xyz.shape))
        numeric.reshape(len(xyz), -1)[:, k] = (up - down) / (2 * h)
        progress.update()
    progress.close()
    valid = np.isfinite(energy) & np.all(np.isfinite(numeric.reshape(len(xyz), -1)), axis=1)
    if not valid.any():
        raise CommandError(f"{folder}: no random point gave a finite energy")
    diff = np.abs(numeric - gradient).reshape(len(xyz), -1)[valid]
    scale = np.maximum(np.abs(gradient).reshape(len(xyz), -1)[valid], 1.0)
    worst = int(np.argmax(diff.max(axis=1)))
    worst_abs = float(diff.max())
    worst_rel = float((diff / scale).max())
    unit = f"{pes.energy}/{pes.length}"
    print(
        f"gradient check at {int(valid.sum())} random points (step {h:g} {pes.length}): "
        f"worst difference {worst_abs:.3e} {unit} (relative {worst_rel:.3e})"
    )
    where = xyz[np.flatnonzero(valid)[worst]]
    print(f"  worst point: {np.array2string(np.asarray(where).ravel(), precision=6, separator=', ')}")
    if args.tolerance is not None and worst_rel > args.tolerance:
        print(f"  above the tolerance {args.tolerance:g}")
        return 1
    return 0


def add_parser(subparsers: Any) -> None:
    """Registers ``check`` on the subcommands of the libvantor parser."""
    p = subparsers.add_parser("check", help="read every file, report every problem, compare gradients")
    _dataset_arguments(p)
    p.add_argument("--points", type=_positive, default=200, help="random points of the gradient check")
    p.add_argument("--step", type=_float_type(0.0, strict=True), default=1e-5,
                   help="finite-difference step (length unit)")
    p.add_argument("--seed", type=_seed, default=0, help="seed of the random points")
    p.add_argument("--tolerance", type=_float_type(0.0), default=None,
                   help="fail when the worst relative gradient difference exceeds this (by default never fail)")
    p.set_defaults(run=cmd_check)
