"""``libvantor export DATASET -o FILE [--format extxyz|db] [--force]``: every tabulated point as structures."""

from __future__ import annotations

import argparse
from typing import Any

from ._cli_common import _LateProgress, _refusal, _spelling


def cmd_export(args: argparse.Namespace) -> int:
    """Writes every tabulated point of the dataset as structures."""
    from . import dataset

    progress = _LateProgress("export", None if not args.quiet else False)
    try:
        try:
            count = dataset.export(args.path, args.output, format=args.format, kind=args.kind, overwrite=args.force,
                                   progress=progress)
        finally:
            progress.close()
    except (ValueError, FileExistsError, IsADirectoryError, ImportError) as exc:
        raise _refusal(exc, args) from None
    print(f"wrote {count} structures of {args.path} to {args.output}")
    return 0


def add_parser(subparsers: Any) -> None:
    """Registers ``export`` on the subcommands of the libvantor parser."""
    p = subparsers.add_parser("export", help="every tabulated point of a dataset as structures (extxyz or ASE db)")
    p.add_argument("path", metavar="DATASET", help="dataset folder")
    p.add_argument("--format", choices=("extxyz", "db"),
                   help="extended XYZ or an SQLite ASE database (default: from the name of FILE, .db a database, "
                        "anything else extxyz); a format the name contradicts is refused")
    p.add_argument("-o", "--output", required=True, metavar="FILE",
                   help="file to write (under a temporary name beside it, renamed at the end)")
    p.add_argument("--kind", choices=("auto", "molecule", "atom"), default="auto")
    p.add_argument("--force", action="store_true", help="replace an existing FILE")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    p.set_defaults(run=cmd_export, spelling=_spelling(p))
