"""The i-PI subcommands of the ``libvantor`` command line: ``serve --ipi`` and ``ipi-input``."""

from __future__ import annotations

import argparse
import math
import os
import sys
from typing import Callable

# The bounds of libvantor.ipi (it imports them from here, the help states them).
# The client: structures per batched request (a message of 24 numbers per structure and
# atom, about 13 MB at the bound for a molecule), bytes of the INIT string (i-PI's
# forcefield parameters, a short text), seconds a message may take from its first byte
# to its last (i-PI writes a message in one piece; between messages the client waits as
# long as the server needs).
MAX_BATCH = 65536
MAX_INIT_TEXT = 1 << 20
READ_TIMEOUT = 60.0
MAX_READ_TIMEOUT = 86400.0
# The input writer: the largest ring polymer and run (a larger one is a typing slip), an
# incidence energy far above any dataset's energies, a temperature far above any
# surface's, a 32-bit seed.
MAX_BEADS = 4096
MAX_STEPS = 10**9
MAX_EI = 100.0
MAX_TEMPERATURE = 100000.0
MAX_SEED = 2**32 - 1

# The command line's one-line failure (its CommandError), set by register().
_CommandError: type = Exception


def _nonnegative_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
    if not math.isfinite(value) or value < 0:
        raise argparse.ArgumentTypeError(f"expected a finite number of at least 0, got {text!r}")
    return value


def _positive_float(text: str) -> float:
    value = _nonnegative_float(text)
    if value == 0:
        raise argparse.ArgumentTypeError(f"expected a positive number, got {text!r}")
    return value


def cmd_serve(args: argparse.Namespace) -> int:
    from .ipi import CellMismatchError, ServeError, serve
    from .pes import OutsideDataError

    def waiting(where: str, wait: float) -> None:
        sys.stderr.write(f"libvantor serve: waiting up to {wait:g} s for i-PI at {where}\n")
        sys.stderr.flush()

    try:
        count, requests = serve(args.ipi, args.path, args.threads, sockets_prefix=args.sockets_prefix,
                                wait=args.wait, read_timeout=args.read_timeout, on_wait=waiting)
    except (ServeError, OutsideDataError, CellMismatchError) as exc:
        raise _CommandError(f"serve: {exc}") from None
    sys.stderr.write(f"libvantor serve: i-PI ended the run after {count} structures in {requests} requests\n")
    return 0


def cmd_ipi_input(args: argparse.Namespace) -> int:
    from .ipi import input_address, write_input

    if not os.path.isfile(os.path.join(args.path, "VantorData")):
        raise _CommandError(f"{args.path}: no dataset here (the descriptor VantorData is missing)")
    try:
        xml, xyz = write_input(args.path, args.output, address=args.address, beads=args.beads,
                               ensemble=args.ensemble, temperature=args.temperature, ei=args.ei, steps=args.steps,
                               dt=args.dt, batch_size=args.batch_size, element=args.element, seed=args.seed,
                               force=args.force)
    except ImportError:
        raise _CommandError("ipi-input needs i-PI: pip install 'libvantor[ipi]'") from None
    except (ValueError, OSError) as exc:
        raise _CommandError(f"ipi-input: {exc}") from None
    address, prefix = input_address(xml)
    print(f"wrote {xml} and {xyz}")
    print(f"socket: {address} (the unix socket {prefix}{address[len('unix:'):]})")
    print(f"run: (cd {args.output} && i-pi input.xml) & libvantor serve --ipi {xml} {os.path.abspath(args.path)}")
    return 0


def _bounded_float(high: float, unit: str, positive: bool = False) -> Callable[[str], float]:
    def parse(text: str) -> float:
        value = (_positive_float if positive else _nonnegative_float)(text)
        if value > high:
            raise argparse.ArgumentTypeError(f"{text} is above the largest allowed value {high:g} {unit}")
        return value

    return parse


def register(sub, integer_type: Callable[..., Callable[[str], int]], threads: Callable[[str], int],
             command_error: type) -> None:
    """Adds the subcommands to the subparsers of the command line.

    integer_type(low, high) makes the command line's integer parsers; command_error is
    its one-line failure.
    """
    global _CommandError
    _CommandError = command_error
    p = sub.add_parser("serve", help="evaluate the requests of an i-PI server (its socket protocol)",
                       description="A client of i-PI's socket protocol, batched messages included.  It connects "
                                   "only to the address given and evaluates every request of the server until "
                                   "it says EXIT.  A geometry outside the data ends it with a one-line message "
                                   "and closes the socket (with exit_on_disconnect i-PI then stops too).")
    p.add_argument("--ipi", required=True, metavar="ADDRESS",
                   help="unix:NAME (i-PI's unix socket PREFIX+NAME; a NAME starting with / is a full path), "
                        "HOST:PORT, or i-PI's input file (the address of its <ffsocket>)")
    p.add_argument("path", metavar="DATASET", help="dataset folder")
    p.add_argument("--threads", type=threads, default=1,
                   help="worker threads of a batched request (0: all processors; default: 1)")
    p.add_argument("--sockets-prefix", default="/tmp/ipi_",
                   help="prefix of i-PI's unix sockets (default: /tmp/ipi_)")
    p.add_argument("--wait", type=_nonnegative_float, default=30.0,
                   help="seconds to keep trying to connect while i-PI starts; it says so once (default: 30)")
    p.add_argument("--read-timeout", type=_bounded_float(MAX_READ_TIMEOUT, "s", positive=True),
                   default=READ_TIMEOUT, metavar="SECONDS",
                   help="seconds a message of the server may take from its first byte to its last, up to "
                        f"{MAX_READ_TIMEOUT:g}; a server that stalls inside a message ends the client "
                        f"(default: {READ_TIMEOUT:g}).  Between "
                        f"messages it waits as long as the server needs.  It takes batches of at most "
                        f"{MAX_BATCH} structures and the atoms of the PES only")
    p.set_defaults(run=cmd_serve)

    p = sub.add_parser("ipi-input", help="write a ready i-PI input of a molecule above the surface",
                       description="Writes DIR/input.xml and DIR/init.xyz (the cell from the PES); then "
                                   "'i-pi input.xml' in DIR and 'libvantor serve --ipi unix:NAME DATASET' run "
                                   "together.  Needs i-PI (pip install 'libvantor[ipi]').")
    p.add_argument("path", metavar="DATASET", help="dataset folder")
    p.add_argument("-o", "--output", required=True, metavar="DIR", help="folder to write (created when missing)")
    p.add_argument("--address", metavar="NAME",
                   help="unix-socket name (default: one of its own, vantor-USER-FOLDER-RANDOM, printed)")
    p.add_argument("--beads", type=integer_type(1, MAX_BEADS), default=1,
                   help=f"ring-polymer beads, 1 to {MAX_BEADS} (default: 1, classical)")
    p.add_argument("--ensemble", choices=("nve", "nvt"), default="nve", help="default: nve")
    p.add_argument("--temperature", type=_bounded_float(MAX_TEMPERATURE, "K"), default=300.0,
                   help=f"kelvin, 0 to {MAX_TEMPERATURE:g}: of the thermostat (nvt) and of the ring polymer "
                        f"(default: 300)")
    p.add_argument("--ei", type=_bounded_float(MAX_EI, "eV"), default=0.1,
                   help=f"incidence energy towards the surface, eV, 0 to {MAX_EI:g} (nve; default: 0.1)")
    p.add_argument("--steps", type=integer_type(1, MAX_STEPS), default=1000,
                   help=f"time steps, 1 to {MAX_STEPS} (default: 1000)")
    p.add_argument("--dt", type=_positive_float, default=0.1, help="time step, fs (default: 0.1)")
    p.add_argument("--batch-size", type=integer_type(1, MAX_BEADS), default=None,
                   help=f"structures per batched request, 1 to {MAX_BEADS} (default: the number of beads)")
    p.add_argument("--element", default="H",
                   help="chemical symbol of the atoms, for i-PI's mass of them (default: H)")
    p.add_argument("--seed", type=integer_type(0, MAX_SEED), default=31415,
                   help=f"seed of the thermal velocities and of i-PI's random numbers, 0 to {MAX_SEED} "
                        f"(default: 31415)")
    p.add_argument("--force", action="store_true", help="overwrite DIR/input.xml and DIR/init.xyz")
    p.set_defaults(run=cmd_ipi_input)
