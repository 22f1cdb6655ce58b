"""The schedule of a sticking ensemble: which trajectories each chunk of work runs, in
what order chunks are handed out, which finished chunks count, and when an energy is
done: after a fixed count, or once the error of its S0 reaches a target.

Every energy's trajectories are cut on one grid of cells of ``chunk`` trajectories
(trajectories ``c * chunk .. (c + 1) * chunk - 1``).  A chunk of work is one cell, or the
part of a cell that a checkpoint did not hold yet; a runner may return it in pieces.
With a target error an energy's results are taken in trajectory order, and the rule is
tested each time the taken trajectories reach the end of a cell: the trajectories an
energy ends with are then always the same, whatever ran them and in what order they
finished; results that arrive beyond that end are dropped.
"""

from __future__ import annotations

import bisect
import math
from typing import Any, Dict, List, Optional, Sequence, Tuple

#: Below this many dissociated (or not dissociated) trusted trajectories the error of S0
#: is the Wilson score interval's half-width, not the binomial standard error.
WILSON_BELOW = 10


def s0_error(dissociated: int, trusted: int) -> float:
    """The error of S0 = dissociated / trusted that a target is compared with.

    The binomial standard error sqrt(S0 (1 - S0) / N) when at least :data:`WILSON_BELOW`
    trusted trajectories dissociated and as many did not; nearer S0 = 0 or 1 (where the
    binomial error vanishes with a handful of trajectories) the half-width of the Wilson
    score interval at one standard deviation, sqrt(S0 (1 - S0) / N + 1 / (4 N^2)) /
    (1 + 1 / N).  Infinite without a trusted trajectory.

    Parameters
    ----------
    dissociated, trusted : int
        The dissociated and the trusted (not failed) trajectories.

    Returns
    -------
    float
        The error.

    Examples
    --------
    >>> from libvantor.dynamics import s0_error
    >>> round(s0_error(50, 100), 6), round(s0_error(0, 100), 6), s0_error(0, 0)
    (0.05, 0.00495, inf)
    """
    if trusted <= 0:
        return math.inf
    n = float(trusted)
    p = dissociated / n
    if min(dissociated, trusted - dissociated) >= WILSON_BELOW:
        return math.sqrt(p * (1.0 - p) / n)
    return math.sqrt(p * (1.0 - p) / n + 1.0 / (4.0 * n * n)) / (1.0 + 1.0 / n)


class Schedule:
    """The chunks of an ensemble, handed out as runners ask for them.

    Parameters
    ----------
    energies : int
        The number of incidence energies.
    limit : int
        The trajectories of each energy (with a target: the most it may take).
    chunk : int
        The trajectories of one cell of the grid.
    target : float or None
        The target error of S0 (:func:`s0_error`), or None for a fixed count.
    failed, dissociated : int
        The indices of the outcomes "failed" and "dissociated" in a result's counts.
    """

    def __init__(self, energies: int, limit: int, chunk: int, target: Optional[float], *, failed: int,
                 dissociated: int) -> None:
        self.limit = limit
        self.chunk = chunk
        self.target = target
        self._failed = failed
        self._dissociated = dissociated
        self._cells = -(-limit // chunk)
        self._next_cell = [0] * energies
        self._segments: List[List[Tuple[int, int]]] = [[] for _ in range(energies)]  # of the cell handed out
        self._covered: List[List[Tuple[int, int]]] = [[] for _ in range(energies)]  # (first, end), sorted
        # with a target: results waiting for the ones before them, the trajectories taken,
        # the counts over them, and whether the energy is closed (target reached or limit)
        self._pending: List[Dict[int, Dict[str, Any]]] = [{} for _ in range(energies)]
        self.taken = [0] * energies
        self._trusted = [0] * energies
        self._stuck = [0] * energies
        self.closed = [False] * energies
        self.reached = [False] * energies
        self.window = 1

    # ---- resuming ---------------------------------------------------------------------

    def cover(self, k: int, first: int, count: int) -> None:
        """Marks trajectories ``first .. first + count - 1`` of energy k as run already
        (a checkpoint's chunk): they are never handed out.  Overlaps are refused."""
        if not (0 <= k < len(self._covered) and count > 0 and 0 <= first and first + count <= self.limit):
            raise ValueError(f"a chunk of energy {k}, trajectories {first} .. {first + count - 1}, lies outside "
                             f"this ensemble")
        spans = self._covered[k]
        i = bisect.bisect_left(spans, (first, first + count))
        if (i > 0 and spans[i - 1][1] > first) or (i < len(spans) and spans[i][0] < first + count):
            raise ValueError(f"two chunks of energy {k} hold trajectory {first} .. {first + count - 1}")
        spans.insert(i, (first, first + count))

    # ---- handing out ------------------------------------------------------------------

    def _missing(self, k: int, cell: int) -> List[Tuple[int, int]]:
        """The parts of a cell that are not covered, as (first, count)."""
        lo, hi = cell * self.chunk, min((cell + 1) * self.chunk, self.limit)
        out = []
        spans = self._covered[k]
        i = max(0, bisect.bisect_right(spans, (lo, lo)) - 1)
        at = lo
        while i < len(spans) and spans[i][0] < hi:
            first, end = spans[i]
            if end > at:
                if first > at:
                    out.append((at, first - at))
                at = max(at, end)
            i += 1
        if at < hi:
            out.append((at, hi - at))
        return out

    def _open(self, k: int) -> bool:
        """Whether energy k may have another chunk handed out now."""
        if self.closed[k]:
            return False
        if self._segments[k]:
            return True
        if self.target is not None:  # no further than the window beyond what is taken
            ahead = max(1, -(-self.window // max(1, self.closed.count(False))))
            if self._next_cell[k] * self.chunk >= self.taken[k] + ahead * self.chunk:
                return False
        while self._next_cell[k] < self._cells:
            self._segments[k] = self._missing(k, self._next_cell[k])
            self._next_cell[k] += 1
            if self._segments[k]:
                return True
        return False

    def next(self) -> Optional[Tuple[int, int, int]]:
        """The next chunk to run, (energy index, first trajectory, count); None when
        nothing is to be run now (with a target: until results come in)."""
        n_e = len(self._next_cell)
        if self.target is None:
            order: Sequence[int] = range(n_e)
        else:  # round the open energies, those with the fewest trajectories handed out first
            order = sorted(range(n_e), key=lambda k: (self._next_cell[k], k))
        for k in order:
            if self._open(k):
                first, count = self._segments[k].pop(0)
                return k, first, count
        return None

    # ---- results ----------------------------------------------------------------------

    def accept(self, out: Dict[str, Any]) -> List[Dict[str, Any]]:
        """The results to merge now for a finished chunk: with a fixed count the chunk
        itself; with a target those that now follow the trajectories taken, in order,
        up to where the energy closes (later ones are dropped)."""
        if self.target is None:
            return [out]
        k = int(out["energy_index"])
        if self.closed[k]:
            return []
        self._pending[k][int(out["first"])] = out
        merged = []
        while not self.closed[k] and self.taken[k] in self._pending[k]:
            part = self._pending[k].pop(self.taken[k])
            merged.append(part)
            self.taken[k] += int(part["count"])
            self._trusted[k] += int(part["count"]) - int(part["counts"][self._failed])
            self._stuck[k] += int(part["counts"][self._dissociated])
            if self.taken[k] % self.chunk == 0 or self.taken[k] == self.limit:
                if s0_error(self._stuck[k], self._trusted[k]) <= self.target:
                    self.closed[k] = self.reached[k] = True
                elif self.taken[k] == self.limit:
                    self.closed[k] = True
        if self.closed[k]:
            self._pending[k].clear()
            self._segments[k] = []
        return merged

    def trajectories(self, done: Sequence[int]) -> List[int]:
        """The trajectories each energy's result holds (``done``: those merged)."""
        return list(self.taken) if self.target is not None else [int(d) for d in done]

    def finished(self, done: Sequence[int]) -> List[bool]:
        """Which energies are complete: every trajectory run (a fixed count), or closed."""
        if self.target is not None:
            return list(self.closed)
        return [int(d) == self.limit for d in done]
