"""The ``libvantor`` command line.

Subcommands::

    libvantor example PATH     write a generated example dataset folder
    libvantor info PATH        symmetry, lattice, units, cut list and data ranges
    libvantor check PATH       read every file, report every problem, compare gradients
    libvantor eval PATH        evaluate geometries from a file or standard input
    libvantor plot PATH        elbow plot E(r, Z) at a site and orientation (PNG)
    libvantor bench PATH       evaluations per second, one thread and all threads
    libvantor build SOURCE     a dataset folder from computed single points
    libvantor export PATH      every tabulated point of a dataset as structures (extxyz, ASE db)
    libvantor qct DATASET      quasi-classical sticking probabilities S0(Ei) of a diatomic
    libvantor serve --ipi ADDRESS PATH   a client of an i-PI server
    libvantor ipi-input PATH -o DIR      a ready i-PI input of a molecule above the surface

``libvantor --version`` prints the release.  Every failure ends with a one-line message on standard error and a non-zero exit
status: 1 for bad data or a failed evaluation, 2 for bad usage.
"""

from __future__ import annotations

import argparse
import io
import json
import math
import os
import stat
import sys
import time
import warnings
from typing import Any, Iterable, List, Optional, Sequence, Tuple

import numpy as np

from ._facts import SYMMETRIES, UNIT_CODES, VERSION

PROG = "libvantor"


class CommandError(Exception):
    """A failure the command reports in one line (exit status 1)."""


# ---- small helpers ---------------------------------------------------------------------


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


def _open(args: argparse.Namespace, **options: Any):
    import libvantor

    kind = _kind_of(args.path, getattr(args, "kind", "auto"))
    cls = libvantor.MoleculeSurfacePES if kind == "molecule" else libvantor.AtomSurfacePES
    merged = {"length": getattr(args, "length", "angstrom"), "energy": getattr(args, "energy", "eV")}
    merged.update(options)
    try:
        return cls(args.path, **merged)
    except libvantor.error as exc:
        raise CommandError(f"{args.path}: {exc}") from None


def _random_geometries(pes, count: int, rng: np.random.Generator, margin: float = 0.05) -> np.ndarray:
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


# ---- example -----------------------------------------------------------------------------

def cmd_example(args: argparse.Namespace) -> int:
    from . import examples

    if os.path.exists(os.path.join(args.path, "VantorData")) and not args.force:
        raise CommandError(f"{args.path} holds a dataset already (use --force to overwrite it)")
    if args.reactive:
        if args.kind != "molecule":
            raise CommandError("--reactive writes a molecule-surface dataset (not --kind atom)")
        dataset = examples.write_reactive_dataset(
            args.path, args.symmetry, length_unit=UNIT_CODES["length"][args.data_length],
            energy_unit=UNIT_CODES["energy"][args.data_energy], issmooth=args.smooth,
        )
        print(f"wrote a reactive {dataset.symmetry} molecule-surface dataset to {dataset.path} "
              f"({len(dataset.files)} files)")
        return 0
    dataset = examples.write_dataset(
        args.path,
        args.symmetry,
        args.kind,
        length_unit=UNIT_CODES["length"][args.data_length],
        energy_unit=UNIT_CODES["energy"][args.data_energy],
        **({"issmooth": True} if args.smooth and args.kind == "molecule" else {}),
    )
    print(f"wrote a {dataset.symmetry} {dataset.kind}-surface dataset to {dataset.path} ({len(dataset.files)} files)")
    return 0


# ---- info --------------------------------------------------------------------------------


def cmd_info(args: argparse.Namespace) -> int:
    pes = _open(args)
    d = pes._describe()
    length = pes.length
    kind = "molecule" if hasattr(pes, "r_range") else "atom"
    summary = {
        "path": pes.path,
        "kind": kind,
        "symmetry": pes.symmetry,
        "lattice_constant": pes.lattice_constant,
        "cell": pes.cell.tolist(),
        "skewing_angle": pes.skewing_angle,
        "length": length,
        "data_units": list(pes.data_units),
        "info": list(pes.info),
        "ranges": {key: [_finite(x) for x in value] for key, value in pes.ranges.items()},  # no limit: null
        "cuts": list(pes.cuts),
    }
    if kind == "molecule":
        summary["smooth"] = bool(d["issmooth"])
    if args.json:
        print(json.dumps(summary, indent=2, default=_json_number))
        return 0
    print(f"dataset      {pes.path}")
    print(f"kind         {kind}-surface, symmetry {pes.symmetry}")
    print(f"lattice      a = {pes.lattice_constant:.10g} {length}, angle {pes.skewing_angle:g} degrees")
    print(f"cell         {_vector(pes.cell[0])}  {_vector(pes.cell[1])} {length}")
    print(f"data units   length {pes.data_units[0]}, energy {pes.data_units[1]}")
    for line in pes.info:
        print(f"info         {line}")
    for key, (lo, hi) in pes.ranges.items():
        print(f"{key + ' range':<12} {lo:.10g} .. {hi:.10g} {length}")
    if kind == "molecule":
        print(f"cuts         {len(pes.cuts)} ({'smooth remainder' if d['issmooth'] else 'total energies'})")
        print(f"  {'#':>3} {'u':>8} {'v':>8} {'theta':>6} {'phi':>6} {'nr':>4} {'nz':>4}  file")
        for k, cut in enumerate(pes.cuts, 1):
            print(
                f"  {k:3d} {cut['sitex']:8.4f} {cut['sitey']:8.4f} {cut['theta']:6.1f} {cut['phi']:6.1f} "
                f"{cut['nr']:4d} {cut['nz']:4d}  {cut['filename']}"
            )
    else:
        print(f"sites        {len(pes.cuts)}")
        print(f"  {'#':>3} {'X/a':>8} {'Y/a':>8} {'nz':>4}  file")
        for k, cut in enumerate(pes.cuts, 1):
            print(f"  {k:3d} {cut['sitex']:8.4f} {cut['sitey']:8.4f} {cut['nz']:4d}  {cut['filename']}")
    return 0


def _vector(v: Iterable[float]) -> str:
    return "(" + ", ".join(f"{x:.6g}" for x in v) + ")"


def _json_number(value: Any) -> Any:
    if isinstance(value, (np.floating, np.integer)):
        return value.item()
    raise TypeError(f"not serialisable: {value!r}")


# ---- check -------------------------------------------------------------------------------


def cmd_check(args: argparse.Namespace) -> int:
    import libvantor

    folder = args.path
    if not os.path.isdir(folder):
        raise CommandError(f"{folder}: not a folder")
    kind = _kind_of(folder, args.kind)
    # The library's own setup in its collecting mode: every file is read, and
    # every refusal is reported in the setup's words with its file and line.
    problems: List[str] = libvantor._libvantor._check_dataset(folder, kind == "molecule")
    pes = None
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

    tables = read_files(folder, kind)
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


# ---- eval --------------------------------------------------------------------------------


#: The longest input line eval reads (characters); a longer one is refused.
EVAL_LINE_LIMIT = 1 << 16
#: Geometries eval evaluates (and writes) at once.
EVAL_CHUNK = 1 << 14
#: Inputs of at least this many bytes show a progress bar.
EVAL_PROGRESS_BYTES = 1 << 20


def _geometry_lines(stream, width: int, shown: str):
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


def _input_size(stream) -> Optional[int]:
    """The size in bytes of a stream that is a regular file, else None."""
    try:
        info = os.fstat(stream.fileno())
    except (OSError, AttributeError, ValueError, io.UnsupportedOperation):
        return None
    return info.st_size if stat.S_ISREG(info.st_mode) else None


def cmd_eval(args: argparse.Namespace) -> int:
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


def _eval_stream(args, pes, molecule: bool, width: int, stream, shown: str, libvantor) -> int:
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


def _why_outside(pes, geometry) -> str:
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


def _finite(x: float) -> Optional[float]:
    return float(x) if math.isfinite(x) else None


# ---- plot --------------------------------------------------------------------------------

_SITES = {
    "C3v": {"top": (0.0, 0.0), "bridge": (0.5, 0.0), "hcp": (1 / 3, 1 / 3), "fcc": (2 / 3, 2 / 3)},
    "C4v": {"top": (0.0, 0.0), "bridge": (0.5, 0.0), "hollow": (0.5, 0.5)},
    "C6v": {"top": (0.0, 0.0), "bridge": (0.5, 0.0), "hollow": (1 / 3, 1 / 3)},
}


def _site(pes, text: str) -> Tuple[float, float]:
    names = _SITES[pes.symmetry]
    if text in names:
        return names[text]
    try:
        u, v = (float(x) for x in text.split(","))
    except ValueError:
        raise CommandError(
            f"unknown site {text!r} for {pes.symmetry}: use {', '.join(names)} or lattice fractions u,v"
        ) from None
    return u, v


def _range(text: Optional[str], default: Tuple[float, float], what: str) -> Tuple[float, float]:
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


def cmd_plot(args: argparse.Namespace) -> int:
    if os.path.isdir(args.output):
        raise CommandError(f"-o/--output: {args.output} is a folder; give the name of the PNG file to write, "
                           f"for example {os.path.join(args.output, 'elbow.png')}")
    pes = _open(args, outside="nan", threads=args.threads)
    if not hasattr(pes, "r_range"):
        raise CommandError("plot draws the elbow plot of a molecule-surface dataset; this is an atom-surface one")
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        raise CommandError("plot needs matplotlib: pip install 'libvantor[plot]'") from None
    u, v = _site(pes, args.site)
    centre = np.array([u, v]) @ pes.cell
    rlo, rhi = _range(args.r, pes.r_range, "--r")
    zdef = (max(pes.z_range[0], pes._describe()["atom_z_range"][0] + 0.5 * rhi), pes.switch_range[1])
    zlo, zhi = _range(args.z, zdef, "--z")
    r = np.linspace(rlo, rhi, args.points)
    z = np.linspace(zlo, zhi, args.points)
    rr, zz = np.meshgrid(r, z)
    theta, phi = math.radians(args.theta), math.radians(args.phi)
    axis = np.array([math.sin(theta) * math.cos(phi), math.sin(theta) * math.sin(phi), math.cos(theta)])
    mid = np.stack([np.full_like(rr, centre[0]), np.full_like(rr, centre[1]), zz], axis=-1)
    half = 0.5 * rr[..., None] * axis
    xyz = np.stack([mid - half, mid + half], axis=-2)
    progress = Progress(len(z), "elbow plot", None if not args.quiet else False)
    energy = np.empty(rr.shape)
    import libvantor

    for j in range(len(z)):
        try:
            energy[j], _ = pes.evaluate(xyz[j])
        except libvantor.error as exc:
            raise CommandError(f"evaluation failed at Z = {z[j]:.6g} {pes.length}: {exc}") from None
        progress.update()
    progress.close()
    figure, axes = plt.subplots(figsize=(6, 5))
    finite = energy[np.isfinite(energy)]
    if finite.size == 0:
        raise CommandError("no point of the plot lies inside the data")
    levels = np.linspace(finite.min(), min(finite.max(), finite.min() + args.span), 40)
    shown = axes.contourf(rr, zz, np.clip(energy, None, levels[-1]), levels=levels, cmap="viridis")
    axes.contour(rr, zz, energy, levels=levels[::4], colors="k", linewidths=0.4)
    figure.colorbar(shown, ax=axes, label=f"energy ({pes.energy})")
    axes.set_xlabel(f"r ({pes.length})")
    axes.set_ylabel(f"Z ({pes.length})")
    axes.set_title(f"{pes.name}: {pes.symmetry} site ({u:.3g}, {v:.3g}), theta {args.theta:g}, phi {args.phi:g}")
    figure.tight_layout()
    try:
        # The file is written under exactly the name given (PNG unless its suffix names another format).
        suffix = os.path.splitext(args.output)[1][1:].lower()
        kind = suffix if suffix in figure.canvas.get_supported_filetypes() else "png"
        figure.savefig(args.output, dpi=args.dpi, format=kind)
    except OSError as exc:
        raise CommandError(f"{args.output}: {exc.strerror}") from None
    print(f"wrote {args.output}")
    return 0


# ---- bench -------------------------------------------------------------------------------


def cmd_bench(args: argparse.Namespace) -> int:
    from .pes import _thread_count

    pes = _open(args)
    rng = np.random.default_rng(0)
    xyz = _random_geometries(pes, args.count, rng)
    threads = _thread_count(args.threads)  # what the evaluations will run on
    pes.evaluate(xyz[: min(len(xyz), 100)])  # warm up
    rates = {}
    progress = Progress(2 * args.repeat, "bench", None if not args.quiet else False)
    for count in sorted({1, threads}):
        best = math.inf
        for _ in range(args.repeat):
            start = time.perf_counter()
            pes.evaluate(xyz, threads=count)
            best = min(best, time.perf_counter() - start)
            progress.update(2 * args.repeat // len({1, threads}))
        rates[count] = len(xyz) / best
    progress.close()
    print(f"{pes.name}: {pes.symmetry} {'molecule' if hasattr(pes, 'r_range') else 'atom'}-surface, "
          f"{len(xyz)} geometries, best of {args.repeat}")
    for count, rate in rates.items():
        speedup = rate / rates[1]
        print(f"  {count:3d} thread(s): {rate:14.0f} evaluations/s  {1e9 / rate:9.1f} ns/evaluation  "
              f"x{speedup:.2f}")
    return 0


# ---- the parser --------------------------------------------------------------------------


class _HelpFormatter(argparse.ArgumentDefaultsHelpFormatter):
    """Appends "(default: ...)" to the help of every option that is not required,
    unless the help says the default in words."""

    def _get_help_string(self, action: argparse.Action) -> str:
        text = action.help or ""
        if "default" in text or action.required:
            return text
        return super()._get_help_string(action)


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

    def error(self, message: str) -> None:  # one line, exit status 2
        self.exit(2, f"{self.prog}: error: {message}\n")


# Option types: argparse names the option in front of each message
# ("argument --step: must be a positive number, not 0").


def _integer_type(low: int, high: Optional[int] = None, what: str = ""):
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
                high: Optional[float] = None):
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
#: Largest grid of the elbow plot along each axis, largest resolution, largest batch of bench.
PLOT_POINTS_LIMIT = 4000
PLOT_DPI_LIMIT = 2400
BENCH_COUNT_LIMIT = 10**7


def build_parser() -> argparse.ArgumentParser:
    from .pes import ENERGY_UNITS, LENGTH_UNITS, OUTSIDE_POLICIES

    parser = _Parser(prog=PROG, description="Potential energy surfaces of atoms and molecules above surfaces.")
    parser.add_argument("--version", action="version", version=f"{PROG} {VERSION}",
                        help="print the library's version and exit")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    sub.required = True

    def dataset(p: argparse.ArgumentParser, units: bool = True) -> None:
        p.add_argument("path", metavar="PATH", help="dataset folder")
        p.add_argument("--kind", choices=("auto", "molecule", "atom"), default="auto",
                       help="molecule- or atom-surface PES (default: molecule when VantorData.6D exists)")
        if units:
            p.add_argument("--length", choices=list(LENGTH_UNITS), default="angstrom", help="length unit")
            p.add_argument("--energy", choices=list(ENERGY_UNITS), default="eV", help="energy unit")
        p.add_argument("-q", "--quiet", action="store_true", help="no progress bars")

    p = sub.add_parser("example", help="write a generated example dataset folder")
    p.add_argument("path", metavar="PATH", help="folder to write (created when missing)")
    p.add_argument("--symmetry", choices=SYMMETRIES, default="C3v", help="surface symmetry")
    p.add_argument("--kind", choices=("molecule", "atom"), default="molecule", help="kind of PES")
    p.add_argument("--data-length", choices=list(UNIT_CODES["length"]), default="angstrom",
                   help="length unit of the files written")
    p.add_argument("--data-energy", choices=list(UNIT_CODES["energy"]), default="eV",
                   help="energy unit of the files written")
    p.add_argument("--smooth", action="store_true", help="molecule cuts hold the smooth remainder")
    p.add_argument("--force", action="store_true", help="overwrite a dataset already there")
    p.add_argument("--reactive", action="store_true",
                   help="a molecule that dissociates over a barrier (for libvantor qct)")
    p.set_defaults(run=cmd_example)

    p = sub.add_parser("info", help="symmetry, lattice, units, cut list and data ranges")
    dataset(p)
    p.add_argument("--json", action="store_true", help="print JSON")
    p.set_defaults(run=cmd_info)

    p = sub.add_parser("check", help="read every file, report every problem, compare gradients")
    dataset(p)
    p.add_argument("--points", type=_positive, default=200, help="random points of the gradient check")
    p.add_argument("--step", type=_float_type(0.0, strict=True), default=1e-5,
                   help="finite-difference step (length unit)")
    p.add_argument("--seed", type=_seed, default=0, help="seed of the random points")
    p.add_argument("--tolerance", type=_float_type(0.0), default=None,
                   help="fail when the worst relative gradient difference exceeds this (by default never fail)")
    p.set_defaults(run=cmd_check)

    p = sub.add_parser("eval", help="evaluate geometries from a file or standard input")
    dataset(p)
    p.add_argument("-i", "--input", help="file of geometries, one per line: xA yA zA xB yB zB (molecule) "
                                          "or x y z (atom); default standard input")
    p.add_argument("--format", choices=("table", "json"), default="table", help="output format")
    p.add_argument("--outside", choices=list(OUTSIDE_POLICIES), default="zero",
                   help="what a geometry outside the data, or with a coordinate that cannot be used, gives")
    p.add_argument("--threads", type=_threads, default=1,
                   help="worker threads (0: one per processor; never more than the processors)")
    p.set_defaults(run=cmd_eval)

    p = sub.add_parser("plot", help="elbow plot E(r, Z) at a site and orientation, as PNG")
    dataset(p)
    p.add_argument("-o", "--output", default="elbow.png", help="PNG file to write (not a folder)")
    p.add_argument("--site", default="top", help="site name (top, bridge, hollow/hcp/fcc) or lattice fractions u,v")
    p.add_argument("--theta", type=_float_type(), default=90.0, help="polar angle of the bond, degrees")
    p.add_argument("--phi", type=_float_type(), default=0.0, help="azimuth of the bond, degrees")
    p.add_argument("--r", help="bond-length range MIN:MAX (default: the data)")
    p.add_argument("--z", help="height range MIN:MAX (default: the data up to the gas phase)")
    p.add_argument("--points", type=_integer_type(2, PLOT_POINTS_LIMIT), default=80,
                   help="grid points along each axis")
    p.add_argument("--span", type=_float_type(0.0, strict=True, infinite=True), default=math.inf,
                   help="energy span of the colour scale above the lowest energy (inf: all)")
    p.add_argument("--dpi", type=_integer_type(1, PLOT_DPI_LIMIT), default=120, help="resolution of the PNG")
    p.add_argument("--threads", type=_threads, default=1,
                   help="worker threads (0: one per processor; never more than the processors)")
    p.set_defaults(run=cmd_plot)

    from ._cli_dataset import add_parsers as add_dataset_parsers

    add_dataset_parsers(sub)  # build, export

    p = sub.add_parser("bench", help="evaluations per second, one thread and all threads")
    dataset(p, units=False)
    p.add_argument("--count", type=_integer_type(1, BENCH_COUNT_LIMIT), default=100000, help="geometries per batch")
    p.add_argument("--threads", type=_threads, default=0,
                   help="threads of the second run (0: one per processor; never more than the processors)")
    p.add_argument("--repeat", type=_integer_type(1, 1000), default=3, help="runs of each batch; the best counts")
    p.set_defaults(run=cmd_bench)

    from . import _cli_qct

    _cli_qct.add_parser(sub)

    from . import _cli_ipi

    _cli_ipi.register(sub, integer_type=_integer_type, threads=_threads, command_error=CommandError)
    return parser


def _show_warning(message, category, filename, lineno, file=None, line=None) -> None:
    from .dataset import DatasetWarning

    if issubclass(category, DatasetWarning):
        sys.stderr.write(f"{PROG}: warning: {message}\n")
    else:
        sys.stderr.write(warnings.formatwarning(message, category, filename, lineno, line))


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the command line; returns the exit status."""
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        import libvantor

        errors: Tuple[type, ...] = (libvantor.error,)
    except ImportError as exc:
        sys.stderr.write(f"{PROG}: error: the compiled module cannot be loaded: {exc}\n")
        return 1
    try:
        with warnings.catch_warnings():
            # a warning of the dataset code is one line on standard error, as the errors are
            from .dataset import DatasetWarning

            warnings.simplefilter("always", DatasetWarning)
            warnings.showwarning = _show_warning
            return int(args.run(args) or 0)
    except BrokenPipeError:  # the reader of standard output went away (e.g. "| head")
        try:
            sys.stdout = open(os.devnull, "w")
        except OSError:
            pass
        return 1
    except CommandError as exc:
        sys.stderr.write(f"{PROG}: error: {exc}\n")
    except errors as exc:
        sys.stderr.write(f"{PROG}: error: {exc}\n")
    except OSError as exc:
        where = f"{exc.filename}: " if getattr(exc, "filename", None) else ""
        sys.stderr.write(f"{PROG}: error: {where}{exc.strerror or exc}\n")
    except (ValueError, TypeError) as exc:
        sys.stderr.write(f"{PROG}: error: {exc}\n")
    except KeyboardInterrupt:
        sys.stderr.write(f"{PROG}: interrupted\n")
        return 130
    except Exception as exc:  # a fault of libvantor itself: still one line, no traceback
        sys.stderr.write(f"{PROG}: internal error: {type(exc).__name__}: {exc}\n")
    return 1


if __name__ == "__main__":
    # ``python -m libvantor.cli``: run the package's module, whose CommandError the
    # subcommand modules raise (this file's copy as __main__ would not catch it)
    from libvantor.cli import main as _main

    sys.exit(_main())
