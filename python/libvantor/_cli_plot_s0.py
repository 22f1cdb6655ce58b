"""``libvantor plot-s0``: several sticking curves on one plot.

    libvantor plot-s0 A.json B.json ... [--label TEXT ...] [--fit] -o FILE.png [--force]

Each file is the JSON summary of ``libvantor qct`` (S0 against Ei) or of ``libvantor
beam`` (S0 against <Ei>).  The title names what the curves share (dataset, mass), the
legend what tells them apart ((v, J), angles; or the label given), and the caption what
the error bars are.  The figure is written under a temporary name and renamed; an
existing file is replaced only with --force.
"""

from __future__ import annotations

import argparse
import json
import os
from typing import Any, Dict

import numpy as np

from ._cli_beam import check_outputs, draw_fit, need_scipy, save_figure
from ._cli_common import CommandError
from ._cli_qct import _pyplot
from .dynamics import MASSES

__all__ = ["add_parser", "read_curve"]

_NEEDED = ("energies", "sticking", "stderr", "mass")


def read_curve(path: str) -> Dict[str, Any]:
    """The summary in a JSON file of ``qct`` or ``beam``, checked for what the plot needs.

    Raises CommandError naming the file (and the line, for JSON that does not parse) and
    what was expected."""
    try:
        with open(path, encoding="utf-8") as fh:
            data = json.load(fh)
    except OSError as exc:
        raise CommandError(f"{path}: cannot read: {exc.strerror}") from None
    except UnicodeDecodeError:
        raise CommandError(f"{path}: not a text file; expected the JSON summary of libvantor qct or beam") from None
    except json.JSONDecodeError as exc:
        raise CommandError(f"{path}, line {exc.lineno}: not JSON ({exc.msg}); expected the JSON summary of "
                           f"libvantor qct or beam") from None
    if not isinstance(data, dict) or any(key not in data for key in _NEEDED):
        missing = [key for key in _NEEDED if not isinstance(data, dict) or key not in data]
        raise CommandError(f"{path}: expected the JSON summary of libvantor qct or beam, with "
                           f"{', '.join(_NEEDED)}; {', '.join(missing)} missing")
    beam = data.get("kind") == "beam"
    x_key = "mean_energies" if beam else "energies"
    try:
        x = np.array(data[x_key], dtype=float)
        y = np.array([np.nan if s is None else s for s in data["sticking"]], dtype=float)
        e = np.array([np.nan if s is None else s for s in data["stderr"]], dtype=float)
    except (KeyError, TypeError, ValueError):
        raise CommandError(f"{path}: {x_key}, sticking and stderr must be lists of numbers") from None
    if not (x.ndim == 1 and x.shape == y.shape == e.shape and len(x) > 0):
        raise CommandError(f"{path}: {x_key}, sticking and stderr must be lists of one length, at least one number")
    data["_x"], data["_y"], data["_e"], data["_beam"] = x, y, e, beam
    return data


def _mass_text(curve: Dict[str, Any]) -> str:
    name = curve.get("mass_name")
    for element in MASSES:
        if isinstance(name, str) and name.strip().lower() == element.lower():
            return f"{element} ({float(curve['mass']):.6g} u)"
    return f"{float(curve['mass']):.6g} u"


def _describe(curve: Dict[str, Any]) -> Dict[str, str]:
    """What a curve is, by aspect: the dataset, the mass, the state and the angles."""
    if curve["_beam"]:
        b = (curve.get("beams") or [{}])[0]
        state = (f"beam T_n = {b.get('nozzle_temperature', float('nan')):g} K, "
                 f"width {b.get('energy_width', float('nan')):.3g} eV")
    else:
        state = f"v = {curve.get('v', '?')}, J = {curve.get('J', '?')}" + (
            f", mJ = {curve['mJ']}" if curve.get("mJ") is not None else "")
    return {
        "dataset": os.path.basename(str(curve.get("dataset", "")).rstrip("/")) or "?",
        "mass": _mass_text(curve),
        "state": state,
        "angles": f"polar {float(curve.get('polar', 0.0)):g} deg, azimuth {float(curve.get('azimuth', 0.0)):g} deg",
    }


def cmd_plot_s0(args: argparse.Namespace) -> int:
    if args.label and len(args.label) != len(args.files):
        raise CommandError(f"--label: {len(args.label)} labels for {len(args.files)} files; give one per file")
    check_outputs(args.force, plot=args.output)
    plt = _pyplot()
    if args.fit:
        need_scipy("--fit")
    curves = [read_curve(path) for path in args.files]
    aspects = [_describe(c) for c in curves]
    shared = [k for k in ("dataset", "mass", "state", "angles") if len({a[k] for a in aspects}) == 1]
    own = [k for k in ("dataset", "mass", "state", "angles") if k not in shared]
    fig, ax = plt.subplots(figsize=(6.0, 4.6), dpi=120)
    for i, (curve, aspect) in enumerate(zip(curves, aspects)):
        label = args.label[i] if args.label else ("; ".join(aspect[k] for k in own) or os.path.basename(args.files[i]))
        line = ax.errorbar(curve["_x"], curve["_y"], yerr=curve["_e"], marker="o", ms=4, capsize=3, lw=1.2,
                           label=label)
        if args.fit:
            from . import dynamics
            from ._cli_beam import report_fit

            ok = np.isfinite(curve["_y"])
            trusted = curve.get("trusted")
            n = np.array(trusted, dtype=float)[ok] if isinstance(trusted, list) and len(trusted) == len(ok) else None
            result = argparse.Namespace(energies=curve["_x"][ok], sticking=curve["_y"][ok], stderr=curve["_e"][ok],
                                        trusted=n)
            print(f"# {args.files[i]}:")
            fit = report_fit(result)
            if isinstance(fit, dynamics.StickingFit):
                draw_fit(ax, fit, curve["_x"], label=f"fit of {label}", color=line[0].get_color())
    beams = any(c["_beam"] for c in curves)
    ax.set_xlabel(r"mean incidence energy $\langle E_i \rangle$ (eV)" if beams else "incidence energy $E_i$ (eV)")
    ax.set_ylabel("sticking probability $S_0$")
    ax.set_ylim(-0.02, 1.02)
    ax.grid(alpha=0.3)
    ax.set_title("; ".join(aspects[0][k] for k in shared) or "sticking probabilities", fontsize=8)
    ax.legend(fontsize=7)
    counts = sorted({int(c.get("trajectories", 0)) for c in curves})
    fig.text(0.5, 0.01, "error bars: one standard error (qct: binomial, sqrt(S0 (1 - S0) / N); beam: propagated\n"
                        f"from its (v, J) curves); N = {', '.join(str(n) for n in counts)} trajectories per energy",
             ha="center", va="bottom", fontsize=7)
    fig.tight_layout(rect=(0.0, 0.06, 1.0, 1.0))
    try:
        save_figure(args.output, fig)
    finally:
        plt.close(fig)
    print(f"wrote {args.output}: {len(curves)} curves")
    return 0


def add_parser(subparsers: Any) -> None:
    """Registers ``plot-s0`` on the subcommand set of the libvantor parser."""
    p = subparsers.add_parser("plot-s0", help="several S0 curves (qct or beam --json outputs) on one plot")
    p.add_argument("files", metavar="FILE.json", nargs="+", help="JSON summaries of libvantor qct or beam")
    p.add_argument("--label", action="append", default=[], metavar="TEXT",
                   help="legend entry of each file, in order (one --label per file; default: what tells them apart)")
    p.add_argument("--fit", action="store_true", help="fit and draw each curve's erf (needs SciPy)")
    p.add_argument("-o", "--output", metavar="FILE.png", required=True, help="the figure to write")
    p.add_argument("--force", action="store_true", help="overwrite the figure if it exists")
    p.set_defaults(run=cmd_plot_s0)

