"""The scattering channels on the ``qct`` command line: the options, the plain tables of
the state-to-state and diffraction probabilities, the heat maps of P(v', J' | v, J) and
the curve of S0 against the normal incidence energy in ``--plot`` (matplotlib comes from
the caller, imported only when a plot is asked for).
"""

from __future__ import annotations

import argparse
import math
from typing import Any, List

__all__ = ["HEAT_MAPS_LIMIT", "add_arguments", "print_tables", "add_heat_maps", "draw_normal_energy"]

#: The heat maps a plot holds at most: with more incidence energies, as many evenly spread
#: ones, the lowest and the highest among them.
HEAT_MAPS_LIMIT = 6


def add_arguments(parser: argparse.ArgumentParser) -> None:
    """The options of the scattering channels, as one group of ``parser``."""
    group = parser.add_argument_group(
        "scattering channels", "the JSON always holds the state-to-state and diffraction probabilities; "
                               "these options print them as tables")
    group.add_argument("--state-to-state", action="store_true",
                       help="print P(v', J' | v, J) of the scattered molecules with standard errors, the "
                            "vibrational and rotational (de-)excitation, and draw heat maps in --plot "
                            f"(at most {HEAT_MAPS_LIMIT} energies)")
    group.add_argument("--diffraction", action="store_true",
                       help="print the classical diffraction channels (m, n): P with standard errors and the "
                            "in-plane and out-of-plane angles")
    group.add_argument("--plain-binning", action="store_true",
                       help="bin the final J plainly (J' = floor(j + 1/2)) instead of keeping the parity of the "
                            "initial J (Delta J even, the default for a homonuclear molecule)")


def print_tables(result: Any, args: argparse.Namespace) -> None:
    """Prints the tables asked for by ``--state-to-state`` and ``--diffraction``."""
    channels = result.channels
    for k in range(len(result.energies)):
        if args.state_to_state:
            print("\n".join(channels.state_table(k)))
        if args.diffraction:
            print("\n".join(channels.diffraction_table(k)))


def _spread(count: int, limit: int) -> List[int]:
    """At most ``limit`` indices of ``count``, evenly spread, the first and the last among them."""
    if count <= limit:
        return list(range(count))
    return sorted({round(i * (count - 1) / (limit - 1)) for i in range(limit)})


def add_heat_maps(fig: Any, result: Any) -> None:
    """Puts heat maps of P(v', J' | v, J) beside the S0 curve (the figure's first axes),
    one per incidence energy (at most :data:`HEAT_MAPS_LIMIT`), with one colour bar."""
    chosen = _spread(len(result.energies), HEAT_MAPS_LIMIT)
    if not chosen:
        return
    columns = min(3, len(chosen))
    rows = math.ceil(len(chosen) / columns)
    width, height = fig.get_size_inches()
    fig.set_size_inches(width + 2.6 * columns, max(height, 2.4 * rows + 0.8))
    grid = fig.add_gridspec(rows, 1 + columns, width_ratios=[2.2] + [1.0] * columns)
    fig.axes[0].set_subplotspec(grid[:, 0])
    axes = [fig.add_subplot(grid[i // columns, 1 + i % columns]) for i in range(len(chosen))]
    image = result.channels.draw_state_to_state(axes, chosen)
    fig.tight_layout(rect=(0.0, 0.04, 0.9, 1.0))
    bar = fig.colorbar(image, cax=fig.add_axes((0.915, 0.15, 0.012, 0.7)))
    rule = "J' keeps the parity of J" if result.channels.parity else "plain J' bins"
    bar.set_label(f"P(v', J' | v={result.v}, J={result.J}); {rule}", fontsize=8)


def draw_normal_energy(ax: Any, result: Any) -> None:
    """For off-normal incidence, draws S0 against the normal incidence energy
    Ei cos^2(polar) beside the curve against Ei, so that normal-energy scaling can be judged."""
    if not result.polar:
        return
    normal = result.energies * math.cos(math.radians(result.polar)) ** 2
    ax.containers[0].set_label("against the total energy $E_i$")
    ax.errorbar(normal, result.sticking, yerr=result.stderr, marker="s", capsize=3, lw=1.2, ls="--",
                label=f"against the normal energy $E_i\\cos^2\\theta_i$ ($\\theta_i$ = {result.polar:g}$^\\circ$)")
    ax.set_xlabel("incidence energy (eV)")
    ax.legend(fontsize=7, loc="best")
