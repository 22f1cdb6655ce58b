"""Where new ab-initio points would reduce the largest errors of a PES."""

from __future__ import annotations

from typing import Any, Dict, List, Mapping, Optional, Sequence

import numpy as np

from ._halfgrid import HalfGridReport
from ._validate import ValidationReport
from ._validate_common import ATOM_REGIONS, REGIONS

__all__ = ["suggest", "SUGGEST_LIMIT"]

#: Most suggestions listed.
SUGGEST_LIMIT = 1000


def suggest(report: Optional[ValidationReport] = None, half: Optional[HalfGridReport] = None, count: int = 5
            ) -> List[Dict[str, Any]]:
    """The places where new ab-initio points would reduce the largest errors.

    The rule: the held-out points (of ``report``) are grouped by their nearest cut and their region,
    and each group is scored by its share of the mean squared error (the sum of its squared errors over
    the number of points).  The random geometries of ``half`` are grouped the same way and scored by
    the estimated grid error of the full grid (1/16 of each half-grid difference), so that both lie on
    one scale.  The ``count`` groups of the highest scores are listed, each with the site and
    orientation of its cut, the region, and the ranges of r and Z of its points whose error is at
    least the group's rms (the part worth computing).  A held-out group asks for new cuts or
    orientations near that one (the error between cuts); a half-grid group asks for denser r and Z
    knots of that cut.

    Parameters
    ----------
    report : ValidationReport, optional
    half : HalfGridReport, optional
    count : int, optional
        How many places (at most :data:`SUGGEST_LIMIT`).

    Returns
    -------
    list of dict
        ``rank``, ``source`` ("held-out" or "half-grid"), ``cut``, ``region``, ``r_range``, ``z_range``,
        ``points``, ``rms`` (the group's error, or the half-grid estimate of the full grid's), ``score``
        and ``advice``.
    """
    count = int(count)
    if not 1 <= count <= SUGGEST_LIMIT:
        raise ValueError(f"count must lie in [1, {SUGGEST_LIMIT}], not {count}")
    if report is None and half is None:
        raise ValueError("suggest needs a validation report, a half-grid report or both")
    groups: List[Dict[str, Any]] = []
    if report is not None and report.table.get("error") is not None and len(report.table["error"]):
        names = REGIONS if "barrier" in report.regions else ATOM_REGIONS
        groups += _groups(report.table["error"], report.table, names, report.conventions["cut_names"], "held-out",
                          1.0)
    if half is not None and len(half.table.get("difference", [])):
        names = REGIONS if "barrier" in half.random_regions else ATOM_REGIONS
        groups += _groups(half.table["difference"], half.table, names, half.conventions["cut_names"], "half-grid",
                          1.0 / 16.0)
    groups.sort(key=lambda g: -g["score"])
    for rank, g in enumerate(groups[:count], 1):
        g["rank"] = rank
    return groups[:count]


def _groups(err: np.ndarray, table: Mapping[str, np.ndarray], region_names: Sequence[str], cut_names: Sequence[str],
            source: str, scale: float) -> List[Dict[str, Any]]:
    """The groups of points by nearest cut and region, scored by their share of the mean squared error
    (the errors ``err`` times ``scale``)."""
    e = np.asarray(err, float) * scale
    total = len(e)
    out = []
    for cut in np.unique(table["cut"]):
        for reg in np.unique(table["region"]):
            sel = (table["cut"] == cut) & (table["region"] == reg)
            if not np.any(sel):
                continue
            ge = e[sel]
            rms = float(np.sqrt(np.mean(ge * ge)))
            bad = sel & (np.abs(e) >= rms)
            z = table["z"][bad]
            r = table["r"][bad]
            advice = (f"new cuts or orientations near {cut_names[int(cut)]}" if source == "held-out"
                      else f"denser r and Z knots of the cut {cut_names[int(cut)]}")
            out.append({
                "source": source, "cut": cut_names[int(cut)], "region": region_names[int(reg)],
                "r_range": None if not np.any(np.isfinite(r)) else [float(np.nanmin(r)), float(np.nanmax(r))],
                "z_range": [float(z.min()), float(z.max())], "points": int(np.count_nonzero(sel)), "rms": rms,
                "score": float(np.sum(ge * ge) / total), "advice": advice,
            })
    return out
