"""``libvantor ipi-input DATASET -o DIR``: a ready i-PI input of a molecule above the surface."""

from __future__ import annotations

import argparse
import os
from typing import Any

from ._cli_common import CommandError, _bounded_float, _integer_type, _positive_float
from ._ipi_input import MAX_BEADS, MAX_EI, MAX_SEED, MAX_STEPS, MAX_TEMPERATURE


def cmd_ipi_input(args: argparse.Namespace) -> int:
    """Writes the i-PI input and says how to run it with the client."""
    from .ipi import input_address, write_input

    if not os.path.isfile(os.path.join(args.path, "VantorData")):
        raise CommandError(f"{args.path}: no dataset here (the descriptor VantorData is missing)")
    try:
        xml, xyz = write_input(args.path, args.output, address=args.address, beads=args.beads,
                               ensemble=args.ensemble, temperature=args.temperature, ei=args.ei, steps=args.steps,
                               dt=args.dt, batch_size=args.batch_size, element=args.element, seed=args.seed,
                               force=args.force)
    except ImportError:
        raise CommandError("ipi-input needs i-PI: pip install 'libvantor[ipi]'") from None
    except (ValueError, OSError) as exc:
        raise CommandError(f"ipi-input: {exc}") from None
    address, prefix = input_address(xml)
    print(f"wrote {xml} and {xyz}")
    print(f"socket: {address} (the unix socket {prefix}{address[len('unix:'):]})")
    print(f"run: (cd {args.output} && i-pi input.xml) & libvantor serve --ipi {xml} {os.path.abspath(args.path)}")
    return 0


def add_parser(subparsers: Any) -> None:
    """Registers ``ipi-input`` on the subcommands of the libvantor parser."""
    p = subparsers.add_parser("ipi-input", help="write a ready i-PI input of a molecule above the surface",
                              description="Writes DIR/input.xml and DIR/init.xyz (the cell from the PES); then "
                                          "'i-pi input.xml' in DIR and 'libvantor serve --ipi unix:NAME DATASET' run "
                                          "together.  Needs i-PI (pip install 'libvantor[ipi]').")
    p.add_argument("path", metavar="DATASET", help="dataset folder")
    p.add_argument("-o", "--output", required=True, metavar="DIR", help="folder to write (created when missing)")
    p.add_argument("--address", metavar="NAME",
                   help="unix-socket name (default: one of its own, vantor-USER-FOLDER-RANDOM, printed)")
    p.add_argument("--beads", type=_integer_type(1, MAX_BEADS), default=1,
                   help=f"ring-polymer beads, 1 to {MAX_BEADS} (default: 1, classical)")
    p.add_argument("--ensemble", choices=("nve", "nvt"), default="nve", help="default: nve")
    p.add_argument("--temperature", type=_bounded_float(MAX_TEMPERATURE, "K"), default=300.0,
                   help=f"kelvin, 0 to {MAX_TEMPERATURE:g}: of the thermostat (nvt) and of the ring polymer "
                        f"(default: 300)")
    p.add_argument("--ei", type=_bounded_float(MAX_EI, "eV"), default=0.1,
                   help=f"incidence energy towards the surface, eV, 0 to {MAX_EI:g} (nve; default: 0.1)")
    p.add_argument("--steps", type=_integer_type(1, MAX_STEPS), default=1000,
                   help=f"time steps, 1 to {MAX_STEPS} (default: 1000)")
    p.add_argument("--dt", type=_positive_float, default=0.1, help="time step, fs (default: 0.1)")
    p.add_argument("--batch-size", type=_integer_type(1, MAX_BEADS), default=None,
                   help=f"structures per batched request, 1 to {MAX_BEADS} (default: the number of beads)")
    p.add_argument("--element", default="H",
                   help="chemical symbol of the atoms, for i-PI's mass of them (default: H)")
    p.add_argument("--seed", type=_integer_type(0, MAX_SEED), default=31415,
                   help=f"seed of the thermal velocities and of i-PI's random numbers, 0 to {MAX_SEED} "
                        f"(default: 31415)")
    p.add_argument("--force", action="store_true", help="overwrite DIR/input.xml and DIR/init.xyz")
    p.set_defaults(run=cmd_ipi_input)
