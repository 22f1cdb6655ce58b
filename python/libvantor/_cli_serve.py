"""``libvantor serve --ipi ADDRESS DATASET``: a client of an i-PI server (its socket protocol)."""

from __future__ import annotations

import argparse
import sys
from typing import Any

from ._cli_common import CommandError, _bounded_float, _nonnegative_float, _threads
from ._ipi_client import MAX_BATCH, MAX_READ_TIMEOUT, READ_TIMEOUT


def cmd_serve(args: argparse.Namespace) -> int:
    """Serves the requests of i-PI until it says EXIT."""
    from .ipi import CellMismatchError, ServeError, serve
    from .pes import OutsideDataError

    def waiting(where: str, wait: float) -> None:
        sys.stderr.write(f"libvantor serve: waiting up to {wait:g} s for i-PI at {where}\n")
        sys.stderr.flush()

    try:
        count, requests = serve(args.ipi, args.path, args.threads, sockets_prefix=args.sockets_prefix,
                                wait=args.wait, read_timeout=args.read_timeout, on_wait=waiting)
    except (ServeError, OutsideDataError, CellMismatchError) as exc:
        raise CommandError(f"serve: {exc}") from None
    sys.stderr.write(f"libvantor serve: i-PI ended the run after {count} structures in {requests} requests\n")
    return 0


def add_parser(subparsers: Any) -> None:
    """Registers ``serve`` on the subcommands of the libvantor parser."""
    p = subparsers.add_parser("serve", help="evaluate the requests of an i-PI server (its socket protocol)",
                              description="A client of i-PI's socket protocol, batched messages included.  It connects "
                                          "only to the address given and evaluates every request of the server until "
                                          "it says EXIT.  A geometry outside the data ends it with a one-line message "
                                          "and closes the socket (with exit_on_disconnect i-PI then stops too).")
    p.add_argument("--ipi", required=True, metavar="ADDRESS",
                   help="unix:NAME (i-PI's unix socket PREFIX+NAME; a NAME starting with / is a full path), "
                        "HOST:PORT, or i-PI's input file (the address of its <ffsocket>)")
    p.add_argument("path", metavar="DATASET", help="dataset folder")
    p.add_argument("--threads", type=_threads, default=1,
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
