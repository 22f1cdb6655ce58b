"""What the subcommands of the ``libvantor`` command line share.

The one-line failure ``CommandError``, the progress bar, the parser class whose help
shows every default, the option types (argparse names the option in front of their
messages), the options that name a dataset and its units, and opening a dataset as
its PES object.  Each subcommand is a module ``_cli_<name>.py`` with
``add_parser(subparsers)``; ``cli.py`` registers them.  No module here imports ``cli``.
"""

from __future__ import annotations

import argparse
import math
import os
import re
import sys
import time
from typing import Any, Callable, Dict, NoReturn, Optional, Tuple, cast

import numpy as np

from ._facts import FRIENDLY_UNITS, UNIT_CODES, find_unit, unit_name

PROG = "libvantor"
#: The units of the Python layer, the default of --length and --energy (angstrom, eV).
DEFAULT_LENGTH = unit_name(FRIENDLY_UNITS[0])
DEFAULT_ENERGY = unit_name(FRIENDLY_UNITS[1])


class CommandError(Exception):
    """A failure the command reports in one line (exit status 1)."""


class Progress:
    """A progress bar on standard error, shown only when it is a terminal (or forced).

    With ``unit`` the bar shows the count done, the rate and the time left instead of a
    percentage.  ``update(count)`` advances it; called as ``bar(done, total)`` it serves
    as a progress callback of the library's long operations.
    """

    def __init__(self, total: int, label: str, enabled: Optional[bool] = None, unit: Optional[str] = None) -> None:
        self.total = max(1, int(total))
        self.label = label
        self.unit = unit
        self.done = 0
        self.enabled = sys.stderr.isatty() if enabled is None else enabled
        self._start = time.monotonic()
        self._last = -1.0

    def __call__(self, done: int, total: int) -> None:
        self.total = max(1, int(total))
        self.update(done - self.done)

    def update(self, count: int = 1) -> None:
        self.done += count
        if not self.enabled:
            return
        now = time.monotonic()
        if now - self._last < 0.1 and self.done < self.total:
            return
        self._last = now
        fraction = min(1.0, self.done / self.total)
        bar = "#" * int(30 * fraction)
        if self.unit is None:
            sys.stderr.write(f"\r{self.label} [{bar:<30}] {100 * fraction:5.1f}%")
        else:
            rate = self.done / max(now - self._start, 1e-9)
            left = (self.total - self.done) / rate if rate > 0 else math.inf
            eta = f"{left:6.0f} s left" if math.isfinite(left) else "     ? s left"
            sys.stderr.write(f"\r{self.label} [{bar:<30}] {self.done}/{self.total} {self.unit}  {rate:8.1f}/s  {eta}")
        sys.stderr.flush()

    def close(self) -> None:
        if self.enabled:
            sys.stderr.write("\n")
            sys.stderr.flush()



def _kind_of(path: str, kind: str) -> str:
    """The kind of the dataset that the PES objects open for path (which they look
    for as given, then in the search path)."""
    if kind != "auto":
        return kind
    import libvantor

    from ._datasetio import has_molecule_data

    try:
        folder = libvantor._libvantor._locate_dataset(path)
    except libvantor.error as exc:
        raise CommandError(f"{path}: no dataset here; {exc}") from None
    return "molecule" if has_molecule_data(folder) else "atom"


def _open(args: argparse.Namespace, **options: Any) -> Any:
    """The PES object of the dataset args.path, in the units of --length and --energy."""
    import libvantor

    kind = _kind_of(args.path, getattr(args, "kind", "auto"))
    cls = libvantor.MoleculeSurfacePES if kind == "molecule" else libvantor.AtomSurfacePES
    merged: Dict[str, Any] = {"length": getattr(args, "length", DEFAULT_LENGTH),
                              "energy": getattr(args, "energy", DEFAULT_ENERGY)}
    merged.update(options)
    try:
        return cls(args.path, **merged)
    except libvantor.error as exc:
        raise CommandError(f"{args.path}: {exc}") from None


def _random_geometries(pes: Any, count: int, rng: np.random.Generator, margin: float = 0.05) -> np.ndarray:
    """Random geometries well inside the data of pes, in its length unit."""
    cell = pes.cell
    uv = rng.random((count, 2))
    # Element-wise, not a matrix product: BLAS threads would spin beside the
    # worker threads of the evaluation (and of the bench command).
    centre = uv[:, :1] * cell[0] + uv[:, 1:] * cell[1]
    if hasattr(pes, "r_range"):
        d = pes._describe()
        rlo, rhi = pes.r_range
        span = rhi - rlo
        rlo, rhi = rlo + margin * span, rhi - margin * span
        r = rlo + (rhi - rlo) * rng.random(count)
        zlo, zhi = pes.z_range
        alo, ahi = d["atom_z_range"]
        top = min(zhi, pes.switch_range[1] + 0.5 * (pes.switch_range[1] - pes.switch_range[0]))
        low = max(zlo + margin * (top - zlo), alo + 0.5 * rhi + 1e-6)
        high = min(top, ahi - 0.5 * rhi - 1e-6) if math.isfinite(ahi) else top
        if high <= low:
            high = low
        z = low + (high - low) * rng.random(count)
        from .examples import molecules_at

        return molecules_at(centre, z, r, rng)
    zlo, zhi = pes.z_range
    if not math.isfinite(zhi):
        zhi = zlo + 10.0 * pes.lattice_constant
    span = zhi - zlo
    z = zlo + margin * span + (1.0 - 2.0 * margin) * span * rng.random(count)
    return np.column_stack([centre, z])


class _HelpFormatter(argparse.ArgumentDefaultsHelpFormatter):
    """Appends "(default: ...)" to the help of every option that is not required,
    unless the help says the default in words."""

    def _get_help_string(self, action: argparse.Action) -> str:
        text = action.help or ""
        if "default" in text or action.required:
            return text
        return super()._get_help_string(action) or ""


class _Parser(argparse.ArgumentParser):
    """One-line errors (exit status 2); every option's help shows its default."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        kwargs.setdefault("formatter_class", _HelpFormatter)
        super().__init__(*args, **kwargs)

    def add_argument(self, *args: Any, **kwargs: Any) -> argparse.Action:
        # An option without help text would show no default: give it one to append to.
        if args and str(args[0]).startswith("-") and not kwargs.get("help") and kwargs.get("action") != "help":
            kwargs["help"] = "(default: %(default)s)"
        return super().add_argument(*args, **kwargs)

    def error(self, message: str) -> NoReturn:  # one line, exit status 2
        self.exit(2, f"{self.prog}: error: {message}\n")


# Option types: argparse names the option in front of each message
# ("argument --step: must be a positive number, not 0").


def _integer_type(low: int, high: Optional[int] = None, what: str = "") -> Callable[[str], int]:
    """An integer not below low (nor above high); what replaces the message of one below low."""
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not an integer") from None
        if value < low:
            raise argparse.ArgumentTypeError(what or (f"{value} is not positive" if low == 1 else f"{value} is below {low}"))
        if high is not None and value > high:
            raise argparse.ArgumentTypeError(f"{value} is above the largest allowed value {high}")
        return value

    return parse


def _float_type(low: Optional[float] = None, *, strict: bool = False, infinite: bool = False,
                high: Optional[float] = None) -> Callable[[str], float]:
    """A finite number (or +inf when infinite) not below low (above low when strict)."""
    def parse(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
        if math.isnan(value) or (math.isinf(value) and not (infinite and value > 0)):
            raise argparse.ArgumentTypeError(f"must be a finite number, not {text}")
        if low is not None and (value < low or (strict and value == low)):
            relation = "above" if strict else "at least"
            raise argparse.ArgumentTypeError(f"must be {relation} {low:g}, not {text}")
        if high is not None and value > high:
            raise argparse.ArgumentTypeError(f"must be at most {high:g}, not {text}")
        return value

    return parse


_positive = _integer_type(1)
_threads = _integer_type(0, what="threads must be 0 (one per processor) or a positive count")
_seed = _integer_type(0, what="the seed must be 0 or a positive integer")


def _unit_type(quantity: str, codes: bool = False) -> Callable[[str], str]:
    """A unit of ``quantity`` ("length", "energy") by its name in any case, given back in the
    unit table's spelling ("ev" -> "eV"); with ``codes`` also by its code in the table ("3").
    Anything else comes back unchanged, for argparse's ``choices`` to refuse in its words."""
    def parse(text: str) -> str:
        code = find_unit(quantity, text)
        if code is None and codes and text.strip().isdigit() and int(text) in UNIT_CODES[quantity].values():
            code = int(text)
        return text if code is None else unit_name(code)

    return parse


def _unit_option(parser: argparse.ArgumentParser, option: str, quantity: str, help: str, codes: bool = False,
                 **kwargs: Any) -> None:
    """An option naming a unit of ``quantity``: the names of the unit table in any case."""
    parser.add_argument(option, *kwargs.pop("aliases", ()), type=_unit_type(quantity, codes),
                        choices=list(UNIT_CODES[quantity]), help=help, **kwargs)


def _dataset_arguments(p: argparse.ArgumentParser, units: bool = True) -> None:
    """PATH, --kind, --length and --energy (with units) and --quiet of the commands that read a dataset."""
    p.add_argument("path", metavar="PATH", help="dataset folder")
    p.add_argument("--kind", choices=("auto", "molecule", "atom"), default="auto",
                   help="molecule- or atom-surface PES (default: molecule when VantorData.6D exists)")
    if units:
        _unit_option(p, "--length", "length", "length unit", default=DEFAULT_LENGTH)
        _unit_option(p, "--energy", "energy", "energy unit", default=DEFAULT_ENERGY)
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bars")


def _nonnegative_float(text: str) -> float:
    """A finite number of at least 0 (the i-PI commands' wording)."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
    if not math.isfinite(value) or value < 0:
        raise argparse.ArgumentTypeError(f"expected a finite number of at least 0, got {text!r}")
    return value


def _positive_float(text: str) -> float:
    """A finite number above 0 (the i-PI commands' wording)."""
    value = _nonnegative_float(text)
    if value == 0:
        raise argparse.ArgumentTypeError(f"expected a positive number, got {text!r}")
    return value


def _bounded_float(high: float, unit: str, positive: bool = False) -> Callable[[str], float]:
    """_nonnegative_float (_positive_float when positive) at most high, in unit."""
    def parse(text: str) -> float:
        value = (_positive_float if positive else _nonnegative_float)(text)
        if value > high:
            raise argparse.ArgumentTypeError(f"{text} is above the largest allowed value {high:g} {unit}")
        return value

    return parse


def _range(text: Optional[str], default: Any, what: str) -> Any:
    """(MIN, MAX) of "MIN:MAX", or default when not given."""
    if text is None:
        return default
    try:
        lo, hi = (float(x) for x in text.split(":"))
    except ValueError:
        raise CommandError(f"{what} must be given as MIN:MAX, not {text!r}") from None
    if not (math.isfinite(lo) and math.isfinite(hi)):
        raise CommandError(f"{what}: MIN and MAX must be finite numbers, not {text!r}")
    if not hi > lo:
        raise CommandError(f"{what}: MAX must lie above MIN")
    return lo, hi


def _finite(x: float) -> Optional[float]:
    """x, or None (JSON null) when it is not finite."""
    return float(x) if math.isfinite(x) else None


# ---- the library's messages in the command line's terms ------------------------------

#: The library's keyword -> the option of the command line that sets it, where the names differ.
_RENAMED = {"overwrite": "force"}

#: A keyword of the library as its messages write it: "pair_potential=FILE", "overwrite=True", "format= takes".
_KEYWORD = re.compile(r"\b([a-z][a-z0-9_]*)=([^\s)\],;]*)")


def _spelling(parser: argparse.ArgumentParser) -> Dict[str, Tuple[str, str, bool]]:
    """keyword -> (option, metavar, whether it is a switch) of every option of ``parser``."""
    out: Dict[str, Tuple[str, str, bool]] = {}
    for action in parser._actions:
        if action.option_strings and action.dest != "help":
            metavar = cast(str, action.metavar or ("|".join(action.choices) if action.choices else action.dest.upper()))
            out[action.dest] = (action.option_strings[-1], metavar, action.nargs == 0)
    for keyword, dest in _RENAMED.items():
        out[keyword] = out[dest]
    return out


def _in_cli_terms(text: str, spelling: Dict[str, Tuple[str, str, bool]]) -> str:
    """A message of the library with its keywords written as the options of the command line:
    "(pair_potential=FILE of R, V)" -> "(--pair-potential FILE of R, V)", "overwrite=True" -> "--force"."""
    def option(match: "re.Match[str]") -> str:
        if match.group(1) not in spelling:
            return match.group(0)
        name, metavar, switch = spelling[match.group(1)]
        value = match.group(2)
        if switch or not value:
            return name
        return f"{name} {metavar if value == '...' else value}"

    return _KEYWORD.sub(option, text)


def _refusal(exc: BaseException, args: argparse.Namespace) -> CommandError:
    """A refusal of the library as the one-line failure of the command, in its options' terms."""
    return CommandError(_in_cli_terms(str(exc), args.spelling))


class _LateProgress:
    """A progress callback of the library whose bar starts at the first call, when the
    total is known; ``close()`` ends the bar, if one started."""

    def __init__(self, label: str, enabled: Optional[bool]) -> None:
        self.label = label
        self.enabled = enabled
        self.bar: Optional[Progress] = None

    def __call__(self, done: int, total: int) -> None:
        if self.bar is None:
            self.bar = Progress(total, self.label, self.enabled)
        self.bar.update(done - self.bar.done)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


# ---- output files of the analysis commands -------------------------------------------------


def _check_output(option: str, path: str, force: bool) -> None:
    """Refuses an output file before any work: a folder, a symbolic link, a missing folder, or a
    file that exists unless --force."""
    from ._files import check_output_file

    try:
        check_output_file(path, True)
    except (OSError, ValueError) as exc:
        raise CommandError(f"{option}: {exc}") from None
    if os.path.lexists(path) and not force:
        raise CommandError(f"{option}: {path} exists (use --force to overwrite it)")


def _write_text(option: str, path: str, text: str) -> None:
    """Writes text under a temporary name beside path and renames it into place: an interrupted
    or failed write leaves no half file and the old file as it was."""
    from ._files import replace_file

    def write(name: str) -> None:
        with open(name, "w", encoding="utf-8", newline="") as fh:
            fh.write(text)

    try:
        replace_file(path, write)
    except OSError as exc:
        raise CommandError(f"{option}: {path}: {exc.strerror or exc}") from None
