#!/usr/bin/env python3
"""Draws the surface cell of each symmetry with the sites a dataset must hold.

    python tools/draw_cells.py [OUTPUT_FOLDER]      (default: docs/figures)
    python tools/draw_cells.py --tables             the tables of docs/dataset-format.md

writes cell-C3v.png, cell-C4v.png and cell-C6v.png: the cell spanned by the two
lattice vectors, the surface atoms (and for C3v the atoms of the second and third
layers that make the two hollows differ), the atom-surface sites numbered in the
order of VantorData.3D, and the molecule-surface sites with the bond
orientations of their cuts (flat cuts as a bar along phi, tilted cuts as a
shorter bar, upright cuts as a ring).  The positions come from the library's own
tables (libvantor.examples.ATOM_SITES and MOLECULE_CUTS), so the figures show
exactly what the reader and the builder expect.  Needs matplotlib.
"""

from __future__ import annotations

import importlib.util
import math
import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]


def _tables():
    """The site tables of the installed package, or of the source tree."""
    try:
        from libvantor import examples  # noqa: WPS433

        return examples
    except ImportError:
        found = importlib.util.spec_from_file_location("vantor_examples", ROOT / "python/libvantor/examples.py")
        module = importlib.util.module_from_spec(found)
        sys.modules[found.name] = module
        found.loader.exec_module(module)
        return module


def lattice(symmetry):
    """The two lattice vectors in units of a."""
    if symmetry == "C4v":
        return (1.0, 0.0), (0.0, 1.0)
    return (1.0, 0.0), (0.5, math.sqrt(3.0) / 2.0)


def to_xy(symmetry, u, v):
    a1, a2 = lattice(symmetry)
    return u * a1[0] + v * a2[0], u * a1[1] + v * a2[1]


def draw(symmetry, path, tables):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.patches import Circle, Polygon

    fig, ax = plt.subplots(figsize=(9.0, 6.0) if symmetry == "C4v" else (10.5, 5.6))
    corners = [to_xy(symmetry, u, v) for u, v in ((0, 0), (1, 0), (1, 1), (0, 1))]
    ax.add_patch(Polygon(corners, closed=True, fill=True, facecolor="#f4f4f4", edgecolor="k", lw=1.2, zorder=0))

    # surface atoms around the cell
    layers = [(0.0, "#9a9a9a", "first layer")]
    if symmetry == "C3v":
        layers += [(1 / 3, "#c9dcef", "second layer (hcp)"), (2 / 3, "#f2d3b3", "third layer (fcc)")]
    elif symmetry == "C4v":
        layers += [(0.5, "#c9dcef", "second layer")]
    drawn = set()
    for shift, colour, label in reversed(layers):
        for i in range(-1, 3):
            for j in range(-1, 3):
                x, y = to_xy(symmetry, i + shift, j + shift)
                if -0.35 <= x <= 1.85 and -0.35 <= y <= 1.25:
                    radius = 0.11 if shift == 0.0 else 0.07
                    ax.add_patch(Circle((x, y), radius, facecolor=colour, edgecolor="#555555", lw=0.6, zorder=1,
                                        label=label if label not in drawn else None))
                    drawn.add(label)

    # molecule sites and their cut orientations
    cuts = tables.MOLECULE_CUTS[symmetry]
    sites = {}
    for name, u, v, theta, phi in cuts:
        sites.setdefault((name, u, v), []).append((theta, phi))
    first = 1
    for (name, u, v), angles in sites.items():
        x, y = to_xy(symmetry, u, v)
        ax.plot([x], [y], marker="s", ms=5, color="#1f5fa8", zorder=4)
        for theta, phi in angles:
            if theta == 0:
                ax.add_patch(Circle((x, y), 0.045, fill=False, edgecolor="#1f5fa8", lw=1.0, zorder=4))
                continue
            dx, dy = 0.085 * math.cos(math.radians(phi)), 0.085 * math.sin(math.radians(phi))
            if theta == 90:
                ax.plot([x - dx, x + dx], [y - dy, y + dy], "-", color="#1f5fa8", lw=1.6, zorder=4)
            else:  # tilted: an arrow from the centre towards the upper atom
                ax.annotate("", xy=(x + dx, y + dy), xytext=(x, y), zorder=4,
                            arrowprops=dict(arrowstyle="-|>", color="#2a9d3a", lw=1.2, mutation_scale=7))
        last = first + len(angles) - 1
        ax.annotate(f"{name}\ncuts {first}-{last}", (x, y), xytext=(6, -22), textcoords="offset points",
                    fontsize=7, color="#1f5fa8", zorder=5)
        first = last + 1

    # atom-surface sites, numbered
    for k, (_name, sx, sy) in enumerate(tables.ATOM_SITES[symmetry], 1):
        ax.plot([sx], [sy], marker="o", ms=7, color="#b22222", zorder=6)
        ax.annotate(str(k), (sx, sy), xytext=(4, 4), textcoords="offset points", fontsize=9, color="#b22222",
                    weight="bold", zorder=7)

    a1, a2 = lattice(symmetry)
    ax.annotate("", xy=a1, xytext=(0, 0), arrowprops=dict(arrowstyle="->", lw=1.4), zorder=3)
    ax.annotate("", xy=a2, xytext=(0, 0), arrowprops=dict(arrowstyle="->", lw=1.4), zorder=3)
    ax.text(a1[0] * 0.72, a1[1] - 0.08, "a1 (X)", fontsize=9)
    ax.text(a2[0] * 0.5 - 0.12, a2[1] * 0.5, "a2", fontsize=9)
    ax.plot([], [], "o", color="#b22222", label="atom-surface site k (VantorData.3D)")
    ax.plot([], [], "s", color="#1f5fa8", label="molecule site (VantorData.6D)")
    ax.plot([], [], "-", color="#1f5fa8", label="bond of a cut, theta = 90 (along phi)")
    ax.plot([], [], "-", color="#2a9d3a", label="bond of a cut, theta = 45: arrow to the upper atom")
    ax.plot([], [], "o", mfc="none", color="#1f5fa8", label="upright cut, theta = 0")
    ax.set_aspect("equal")
    ax.set_xlim(-0.3, 1.8 if symmetry != "C4v" else 1.3)
    ax.set_ylim(-0.3, 1.15 if symmetry == "C4v" else 1.0)
    ax.set_xlabel("X / a")
    ax.set_ylabel("Y / a")
    ax.set_title(f"{symmetry} surface cell: required sites and cuts")
    ax.legend(loc="upper left", fontsize=7, framealpha=0.9, bbox_to_anchor=(1.01, 1.0))
    fig.tight_layout()
    fig.savefig(path, dpi=110, bbox_inches="tight")
    plt.close(fig)


def _fraction(value, root3=False):
    """value (or value/sqrt(3) when root3) as an exact short fraction: 0, 1/2, 5/12, sqrt3/6 ..."""
    from fractions import Fraction

    q = Fraction(value / math.sqrt(3.0) if root3 else value).limit_denominator(24)
    if abs(float(q) * (math.sqrt(3.0) if root3 else 1.0) - value) > 1e-12:
        raise ValueError(f"{value} is no short fraction")
    if q == 0:
        return "0"
    head = "√3" if root3 else ""
    if root3:
        number = "" if q.numerator == 1 else str(q.numerator)
        head = number + "√3"
    else:
        head = str(q.numerator)
    return head if q.denominator == 1 else f"{head}/{q.denominator}"


_DESCRIPTIONS = {
    "top": "on top of a surface atom",
    "bridge": "bridge between two surface atoms",
    "hcp": "hcp hollow, above an atom of the second layer",
    "fcc": "fcc hollow, above an atom of the third layer",
    "hollow": "hollow (the two hollows of the cell are equivalent)",
    ("C4v", "hollow"): "hollow, above an atom of the second layer",
    "top-hcp": "halfway between top and hcp",
    "top-fcc": "halfway between the top site (1, 0) and fcc",
    "top-hollow": "halfway between top and hollow",
    "hcp-bridge": "between hcp and bridge",
    "fcc-bridge": "between fcc and bridge",
    "hollow-bridge": "between hollow and bridge",
    "bridge-hollow": "halfway between bridge and hollow",
    "top-bridge": "halfway between top and bridge",
    "top-bridge-1": "top to bridge, one third of the way",
    "top-bridge-2": "top to bridge, two thirds of the way",
}


def markdown_tables(tables):
    """{(kind, symmetry): markdown table} of the required atom sites and molecule cuts.

    docs/dataset-format.md holds exactly these tables; a test compares them."""
    out = {}
    for symmetry in ("C3v", "C4v", "C6v"):
        rows = ["| k | site | X/a | Y/a | position |", "|---|---|---|---|---|"]
        for k, (name, x, y) in enumerate(tables.ATOM_SITES[symmetry], 1):
            rows.append(f"| {k} | {name} | {_fraction(x)} | {_fraction(y, symmetry != 'C4v')} | {_DESCRIPTIONS.get((symmetry, name), _DESCRIPTIONS.get(name, ''))} |")
        out[("sites", symmetry)] = "\n".join(rows)
        rows = ["| k | site | u | v | θ (deg) | φ (deg) |", "|---|---|---|---|---|---|"]
        for k, (name, u, v, theta, phi) in enumerate(tables.MOLECULE_CUTS[symmetry], 1):
            rows.append(f"| {k} | {name} | {_fraction(u)} | {_fraction(v)} | {theta:g} | {phi:g} |")
        out[("cuts", symmetry)] = "\n".join(rows)
    return out


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv and argv[0] == "--tables":
        for (kind, symmetry), table in markdown_tables(_tables()).items():
            print(f"{kind} {symmetry}\n{table}\n")
        return 0
    out = pathlib.Path(argv[0]) if argv else ROOT / "docs" / "figures"
    os.makedirs(out, exist_ok=True)
    tables = _tables()
    for symmetry in ("C3v", "C4v", "C6v"):
        target = out / f"cell-{symmetry}.png"
        draw(symmetry, target, tables)
        print(f"wrote {target}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
