"""``libvantor eval PATH``: evaluate geometries from a file or standard input, streamed in chunks."""

from __future__ import annotations

import argparse
import io
import json
import os
import stat
import sys
from typing import IO, Any, Iterator, List, Optional, Tuple

import numpy as np

from ._cli_common import CommandError, Progress, _dataset_arguments, _finite, _open, _threads

#: The longest input line eval reads (characters); a longer one is refused.
EVAL_LINE_LIMIT = 1 << 16
#: Geometries eval evaluates (and writes) at once.
EVAL_CHUNK = 1 << 14
#: Inputs of at least this many bytes show a progress bar.
EVAL_PROGRESS_BYTES = 1 << 20


def _geometry_lines(stream: IO[str], width: int, shown: str) -> Iterator[Tuple[int, int, Optional[List[float]]]]:
    """(line number, values) of every geometry line of stream, read line by line, each
    line at most EVAL_LINE_LIMIT characters; blank lines and # comments are skipped."""
    lineno = 0
    while True:
        line = stream.readline(EVAL_LINE_LIMIT + 1)
        if not line:
            return
        lineno += 1
        if len(line) > EVAL_LINE_LIMIT and not line.endswith("\n"):
            raise CommandError(f"{shown}:{lineno}: line longer than {EVAL_LINE_LIMIT} characters")
        text = line.split("#", 1)[0].replace(",", " ").strip()
        if not text:
            yield lineno, len(line), None
            continue
        try:
            values = [float(word) for word in text.split()]
        except ValueError:
            raise CommandError(f"{shown}:{lineno}: expected {width} numbers, got {text!r}") from None
        if len(values) != width:
            raise CommandError(f"{shown}:{lineno}: expected {width} numbers, got {len(values)}")
        yield lineno, len(line), values


def _input_size(stream: IO[str]) -> Optional[int]:
    """The size in bytes of a stream that is a regular file, else None."""
    try:
        info = os.fstat(stream.fileno())
    except (OSError, AttributeError, ValueError, io.UnsupportedOperation):
        return None
    return info.st_size if stat.S_ISREG(info.st_mode) else None


def cmd_eval(args: argparse.Namespace) -> int:
    """Evaluates the geometries of --input (or standard input) and writes energy and gradient."""
    import libvantor

    pes = _open(args, outside=args.outside, threads=args.threads)
    molecule = hasattr(pes, "r_range")
    width = 6 if molecule else 3
    if args.input in (None, "-"):
        return _eval_stream(args, pes, molecule, width, sys.stdin, "<stdin>", libvantor)
    try:
        handle = open(args.input, encoding="utf-8")
    except OSError as exc:
        raise CommandError(f"{args.input}: {exc.strerror}") from None
    with handle:
        return _eval_stream(args, pes, molecule, width, handle, args.input, libvantor)


def _eval_stream(args: argparse.Namespace, pes: Any, molecule: bool, width: int, stream: IO[str], shown: str,
                 libvantor: Any) -> int:
    """Reads, evaluates and writes EVAL_CHUNK geometries at a time.  Geometries are
    counted from 0 (as everywhere in libvantor), input lines from 1."""
    names = ["dE/dxA", "dE/dyA", "dE/dzA", "dE/dxB", "dE/dyB", "dE/dzB"] if molecule else ["dE/dx", "dE/dy", "dE/dz"]
    size = _input_size(stream)
    large = size is not None and size >= EVAL_PROGRESS_BYTES
    progress = Progress(size or 1, "eval", False if args.quiet or not large else None)
    out = sys.stdout
    json_format = args.format == "json"
    done = 0  # geometries evaluated so far
    started = False  # the header is written with the first results: none before an input error

    def start() -> None:
        nonlocal started
        if started:
            return
        started = True
        if json_format:
            out.write(json.dumps({"length": pes.length, "energy": pes.energy})[:-1] + ', "results": [')
        else:
            out.write(f"# energy in {pes.energy}, gradient in {pes.energy}/{pes.length}\n")
            out.write("# " + " ".join(f"{name:>22}" for name in ["energy"] + names) + "\n")

    def flush(rows: List[List[float]], lines: List[int]) -> None:
        nonlocal done
        block = np.array(rows, dtype=float).reshape(-1, width)
        xyz = block.reshape(-1, 2, 3) if molecule else block
        try:
            energy, gradient = pes.evaluate(xyz)
        except libvantor.OutsideDataError as exc:
            raise CommandError(f"{shown}:{lines[exc.index]}: geometry {done + exc.index} "
                               f"{_why_outside(pes, xyz[exc.index])}") from None
        except libvantor.error as exc:
            raise CommandError(f"{shown}: {exc}") from None
        start()
        gradient = gradient.reshape(len(block), width)
        if json_format:
            items = (json.dumps({"energy": _finite(e), "gradient": [_finite(x) for x in g]})
                     for e, g in zip(energy.tolist(), gradient.tolist()))
            out.write(("," if done else "") + ",".join(items))
        else:
            out.write("".join("  " + " ".join(f"{x:22.15e}" for x in [e, *g]) + "\n"
                              for e, g in zip(energy.tolist(), gradient.tolist())))
        done += len(block)

    rows: List[List[float]] = []
    lines: List[int] = []
    for lineno, length, values in _geometry_lines(stream, width, shown):
        progress.update(length)
        if values is None:
            continue
        rows.append(values)
        lines.append(lineno)
        if len(rows) == EVAL_CHUNK:
            flush(rows, lines)
            rows, lines = [], []
    if rows:
        flush(rows, lines)
    progress.close()
    start()  # an input without geometries: the header alone
    if json_format:
        out.write("]}\n")
    return 0


def _why_outside(pes: Any, geometry: Any) -> str:
    """Why one geometry stopped an outside="raise" evaluation, in the words the ASE
    calculator uses: the coordinate that left the data and the range it left, or the
    coordinate that cannot be used."""
    from ._outside import outside_reason
    from .pes import STATUS_UNUSABLE, OutsideDataError

    if pes.evaluate(geometry, outside="zero", return_status=True)[2] == STATUS_UNUSABLE:
        try:
            pes.evaluate(geometry, outside="raise")
        except OutsideDataError as exc:  # "the geometry cannot be evaluated: <the coordinate>"
            return str(exc)[len("the geometry "):]
    return f"lies outside the data of the {pes._kind} PES {pes.name}: {outside_reason(pes, geometry)}"


def add_parser(subparsers: Any) -> None:
    """Registers ``eval`` on the subcommands of the libvantor parser."""
    from .pes import OUTSIDE_POLICIES

    p = subparsers.add_parser("eval", help="evaluate geometries from a file or standard input")
    _dataset_arguments(p)
    p.add_argument("-i", "--input", help="file of geometries, one per line: xA yA zA xB yB zB (molecule) "
                                          "or x y z (atom); default standard input")
    p.add_argument("--format", choices=("table", "json"), default="table", help="output format")
    p.add_argument("--outside", choices=list(OUTSIDE_POLICIES), default="zero",
                   help="what a geometry outside the data, or with a coordinate that cannot be used, gives")
    p.add_argument("--threads", type=_threads, default=1,
                   help="worker threads (0: one per processor; never more than the processors)")
    p.set_defaults(run=cmd_eval)
