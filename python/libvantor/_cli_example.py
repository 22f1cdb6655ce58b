"""``libvantor example``: write a generated example dataset folder.

    libvantor example PATH [--symmetry C3v] [--kind molecule|atom] [--data-length UNIT]
                      [--data-energy UNIT] [--smooth] [--reactive] [--friction] [--force]

``python -m libvantor.examples`` is the same command: its ``main`` builds its parser
with ``add_arguments`` and runs ``run``.
"""

from __future__ import annotations

import argparse
import os
from typing import Any

from ._cli_common import DEFAULT_ENERGY, DEFAULT_LENGTH, CommandError, _unit_option
from ._facts import SYMMETRIES, UNIT_CODES

HELP = "write a generated example dataset folder"


def add_arguments(p: argparse.ArgumentParser) -> None:
    """The arguments of the example writer, on the parser of either front end."""
    p.add_argument("path", metavar="PATH", help="folder to write (created when missing)")
    p.add_argument("--symmetry", choices=SYMMETRIES, default="C3v", help="surface symmetry")
    p.add_argument("--kind", choices=("molecule", "atom"), default="molecule", help="kind of PES")
    _unit_option(p, "--data-length", "length", "length unit of the files written (a name in any case, or its "
                 "unit code)", codes=True, default=DEFAULT_LENGTH, aliases=("--length-unit",))
    _unit_option(p, "--data-energy", "energy", "energy unit of the files written (a name in any case, or its "
                 "unit code)", codes=True, default=DEFAULT_ENERGY, aliases=("--energy-unit",))
    p.add_argument("--smooth", action="store_true", help="molecule cuts hold the smooth remainder")
    p.add_argument("--force", action="store_true", help="overwrite a dataset already there")
    p.add_argument("--reactive", action="store_true",
                   help="a molecule that dissociates over a barrier (for libvantor qct)")
    p.add_argument("--friction", action="store_true",
                   help="add a model electron density and eta(r_s) table (Friction/, for qct --friction)")


def run(args: argparse.Namespace) -> int:
    """Writes the dataset the arguments describe; CommandError when they ask for what cannot be."""
    from . import examples  # the analytic models: loaded when a dataset is written, not to parse

    if os.path.exists(os.path.join(args.path, "VantorData")) and not args.force:
        raise CommandError(f"{args.path} holds a dataset already (use --force to overwrite it)")
    units: Any = {"length_unit": UNIT_CODES["length"][args.data_length],
                  "energy_unit": UNIT_CODES["energy"][args.data_energy]}
    if args.reactive:
        if args.kind != "molecule":
            raise CommandError("--reactive writes a molecule-surface dataset (not --kind atom)")
        dataset = examples.write_reactive_dataset(args.path, args.symmetry, issmooth=args.smooth, **units)
        print(f"wrote a reactive {dataset.symmetry} molecule-surface dataset to {dataset.path} "
              f"({len(dataset.files)} files)")
        _add_model_friction(args)
        return 0
    dataset = examples.write_dataset(args.path, args.symmetry, args.kind, **units,
                                     **({"issmooth": True} if args.smooth and args.kind == "molecule" else {}))
    print(f"wrote a {dataset.symmetry} {dataset.kind}-surface dataset to {dataset.path} ({len(dataset.files)} files)")
    _add_model_friction(args)
    return 0


def _add_model_friction(args: argparse.Namespace) -> None:
    """With --friction: the model density and eta(r_s) table of the example (Friction/)."""
    if not getattr(args, "friction", False):
        return
    if args.kind != "molecule":
        raise CommandError("--friction adds electronic friction to a molecule-surface dataset (not --kind atom)")
    from . import _dyn_bath

    _dyn_bath.write_friction(args.path, _dyn_bath.model_friction(), force=True, note="the example's model")
    print(f"wrote the model electron density and eta(r_s) table to {os.path.join(args.path, 'Friction')}")


def add_parser(subparsers: Any) -> None:
    """Registers ``example`` on the subcommands of the libvantor parser."""
    p = subparsers.add_parser("example", help=HELP)
    add_arguments(p)
    p.set_defaults(run=run)
