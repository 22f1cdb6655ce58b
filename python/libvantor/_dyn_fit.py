"""Effective barriers of sticking curves: the erf fit S0(E) = (A/2) [1 + erf((E - E0)/W)]
by weighted least squares, and the vibrational and rotational efficacies from the
barriers E0(v, J) of several states.

The weights are binomial.  A point where no trajectory or every one dissociated has a
binomial standard error of 0, which would pin the fit to it; every point therefore
counts with at least the error of the estimate p~ = (k + 1/2) / (N + 1) (k of N
trajectories dissociated), ``sqrt(p~ (1 - p~) / N)``: about 0.7 / N at S0 = 0 or 1, and
the binomial error itself elsewhere.  The fit needs SciPy (``pip install
'libvantor[fit]'``), imported when a fit is made.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Dict, List, Mapping, Optional, Tuple

import numpy as np

from ._libvantor import _libvantor_error as error

__all__ = ["FitError", "StickingFit", "Efficacy", "fit_sticking", "efficacy", "binomial_floor"]

State = Tuple[int, int]


class FitError(error, ValueError):
    """An erf fit that the data do not determine: no rise, too few points, a fit that
    does not converge or whose parameters the data leave undetermined.

    Parameters
    ----------
    message : str
        What is wrong with the data or the fit.

    Examples
    --------
    >>> from libvantor import dynamics
    >>> try:
    ...     dynamics.fit_sticking([0.1, 0.2, 0.3, 0.4], [0.0, 0.0, 0.0, 0.0], [0.0] * 4, trajectories=100)
    ... except dynamics.FitError as exc:
    ...     print(str(exc)[:44])
    the sticking data show no rise: S0 runs from
    """


def _scipy_optimize() -> Any:
    import importlib

    try:
        return importlib.import_module("scipy.optimize")
    except ImportError as exc:
        raise ImportError("the erf fit needs SciPy: pip install 'libvantor[fit]' (or pip install scipy)") from exc


def binomial_floor(sticking: Any, trajectories: Any) -> np.ndarray:
    """The least standard error a point of S0 from N trajectories counts with in a fit.

    ``sqrt(p~ (1 - p~) / N)`` with ``p~ = (S0 N + 1/2) / (N + 1)``: the binomial error of
    the estimate that adds half a trajectory to each outcome.  It stays positive at
    S0 = 0 and S0 = 1 (about 0.7 / N), where the binomial error itself is 0.

    Parameters
    ----------
    sticking : array_like
        S0 at each point.
    trajectories : array_like
        The trusted trajectories N behind each point (positive).

    Returns
    -------
    numpy.ndarray
        The floor at each point.

    Examples
    --------
    >>> from libvantor import dynamics
    >>> [round(float(x), 6) for x in dynamics.binomial_floor([0.0, 0.5, 1.0], 100)]
    [0.007019, 0.05, 0.007019]
    """
    s = np.asarray(sticking, dtype=float)
    n = np.asarray(trajectories, dtype=float)
    p = (s * n + 0.5) / (n + 1.0)
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.asarray(np.sqrt(p * (1.0 - p) / n))


_ERF = np.vectorize(math.erf, otypes=[float])


def _model(e: np.ndarray, a: float, e0: float, w: float) -> np.ndarray:
    return np.asarray(0.5 * a * (1.0 + _ERF((e - e0) / w)))


@dataclass(frozen=True)
class StickingFit:
    """The erf fit S0(E) = (A/2) [1 + erf((E - E0)/W)] of a sticking curve.

    Made by :func:`fit_sticking`.  ``A`` is the saturation value, ``E0`` the effective
    barrier (eV), where S0 reaches A/2, ``W`` the width (eV); ``*_stderr`` their standard
    errors from the covariance of the weighted fit (the data's errors taken as they are,
    not rescaled by the chi-square; 0 for an amplitude held fixed).  ``reduced_chi2`` is
    the chi-square per degree of freedom (``dof``); near 1 when the model fits within
    the binomial errors.  Called with energies (eV), it gives the fitted S0.
    """

    A: float
    E0: float
    W: float
    A_stderr: float
    E0_stderr: float
    W_stderr: float
    reduced_chi2: float
    dof: int
    covariance: np.ndarray  # of (A, E0, W); row and column of A zero when A was held fixed
    amplitude_fixed: bool = False

    def __call__(self, energies: Any) -> np.ndarray:
        return _model(np.asarray(energies, dtype=float), self.A, self.E0, self.W)

    def describe(self) -> str:
        """The fit in one line, with its uncertainties.

        Returns
        -------
        str
            ``A = ... +- ..., E0 = ... +- ... eV, W = ... +- ... eV, reduced chi2 = ... (dof)``.
        """
        a = f"A = {self.A:.4f} (fixed)" if self.amplitude_fixed else f"A = {self.A:.4f} +- {self.A_stderr:.4f}"
        return (f"{a}, E0 = {self.E0:.4f} +- {self.E0_stderr:.4f} eV, W = {self.W:.4f} +- {self.W_stderr:.4f} eV, "
                f"reduced chi2 = {self.reduced_chi2:.3g} ({self.dof} dof)")

    def to_json(self) -> Dict[str, Any]:
        """The fit as plain JSON types.

        Returns
        -------
        dict
            The parameters, their errors, the reduced chi-square and its degrees of freedom.
        """
        return {"A": self.A, "E0": self.E0, "W": self.W, "A_stderr": self.A_stderr, "E0_stderr": self.E0_stderr,
                "W_stderr": self.W_stderr, "reduced_chi2": self.reduced_chi2, "dof": self.dof,
                "amplitude_fixed": self.amplitude_fixed}


def _crossing(e: np.ndarray, s: np.ndarray, level: float) -> float:
    """The first energy where the running maximum of s reaches level (linear in between)."""
    m = np.maximum.accumulate(s)
    k = int(np.argmax(m >= level))
    if k == 0 or m[k] < level:
        return float(e[k])
    lo, hi = m[k - 1], m[k]
    return float(e[k - 1] + (e[k] - e[k - 1]) * (level - lo) / (hi - lo)) if hi > lo else float(e[k])


def fit_sticking(
    energies: Any,
    sticking: Any,
    stderr: Any,
    *,
    trajectories: Any = None,
    amplitude: Optional[float] = None,
) -> StickingFit:
    """Fits S0(E) = (A/2) [1 + erf((E - E0)/W)] to a sticking curve by weighted least squares.

    Each point counts with the error ``max(stderr, binomial_floor(S0, N))`` when
    ``trajectories`` (N per point) is given (see :func:`binomial_floor`); without it every
    stderr must be positive.  The standard errors of A, E0 and W come from the covariance
    of the fit with the errors taken as absolute (binomial errors are known, not
    estimated from the scatter); the reduced chi-square says whether the model fits
    within them.

    Parameters
    ----------
    energies, sticking, stderr : array_like
        The curve: incidence energies (eV), S0 and its standard errors, of equal length.
    trajectories : int or array_like, optional
        The trusted trajectories behind each point (for the error floor).
    amplitude : float, optional
        Hold A at this value (e.g. 1 when the data do not reach the plateau); by default
        A is fitted.

    Returns
    -------
    StickingFit
        A, E0, W, their standard errors and the reduced chi-square.

    Raises
    ------
    FitError
        For data with no significant rise, too few points for the parameters, a fit that
        does not converge, or parameters the data do not determine.
    ValueError
        For arrays of different lengths, values that are not finite, negative errors, or a
        zero error without ``trajectories``.
    ImportError
        Without SciPy (``pip install 'libvantor[fit]'``).

    Examples
    --------
    >>> import numpy as np
    >>> from libvantor import dynamics
    >>> e = np.linspace(0.1, 1.5, 15)
    >>> s = 0.5 * 0.9 * (1 + np.vectorize(__import__("math").erf)((e - 0.7) / 0.25))
    >>> fit = dynamics.fit_sticking(e, s, np.full(15, 0.01))
    >>> round(fit.A, 6), round(fit.E0, 6), round(fit.W, 6), fit.dof
    (0.9, 0.7, 0.25, 12)
    """
    e = np.asarray(energies, dtype=float).ravel()
    s = np.asarray(sticking, dtype=float).ravel()
    sd = np.asarray(stderr, dtype=float).ravel()
    if not (len(e) == len(s) == len(sd)):
        raise ValueError(f"energies, sticking and stderr must have one length, not {len(e)}, {len(s)}, {len(sd)}")
    if not (np.all(np.isfinite(e)) and np.all(np.isfinite(s)) and np.all(np.isfinite(sd))):
        raise ValueError("energies, sticking and stderr must be finite (leave out points without trusted trajectories)")
    if np.any(sd < 0.0):
        raise ValueError("stderr must not be negative")
    if trajectories is not None:
        n = np.broadcast_to(np.asarray(trajectories, dtype=float), e.shape)
        if not np.all(n > 0):
            raise ValueError("trajectories must be positive at every point")
        sd = np.maximum(sd, binomial_floor(s, n))
    elif np.any(sd == 0.0):
        k = int(np.argmax(sd == 0.0))
        raise ValueError(f"stderr is 0 at E = {e[k]:g} eV: give trajectories= (the count behind each point) so that "
                         f"such points count with the binomial floor")
    fixed = amplitude is not None
    if fixed:
        a_fixed = float(amplitude)  # type: ignore[arg-type]
        if not (a_fixed > 0.0 and math.isfinite(a_fixed)):
            raise ValueError(f"amplitude must be positive and finite, not {amplitude}")
    params = 2 if fixed else 3
    if len(e) < params + 1:
        raise FitError(f"the erf fit of {params} parameters needs at least {params + 1} points, not {len(e)}")
    order = np.argsort(e, kind="stable")
    e, s, sd = e[order], s[order], sd[order]
    lo, hi = int(np.argmin(s)), int(np.argmax(s))
    rise = s[hi] - s[lo]
    if not (hi > lo and rise > 3.0 * math.hypot(sd[hi], sd[lo])):
        raise FitError(f"the sticking data show no rise: S0 runs from {s[lo]:.4g} (E = {e[lo]:g} eV) to "
                       f"{s[hi]:.4g} (E = {e[hi]:g} eV), within three standard errors of each other or falling; "
                       f"an erf fit needs a curve that rises with the energy")
    optimize = _scipy_optimize()
    span = float(e[-1] - e[0])
    a0 = a_fixed if fixed else float(s[hi])
    e_mid = _crossing(e, s, 0.5 * a0)
    w0 = (_crossing(e, s, 0.75 * a0) - _crossing(e, s, 0.25 * a0)) / 0.954
    w_min = 1e-6 * max(span, 1e-3)
    w0 = w0 if w0 > 10.0 * w_min else 0.25 * span

    def unpack(x: np.ndarray) -> Tuple[float, float, float]:
        return (a_fixed, float(x[0]), float(x[1])) if fixed else (float(x[0]), float(x[1]), float(x[2]))

    def residuals(x: np.ndarray) -> np.ndarray:
        return np.asarray((_model(e, *unpack(x)) - s) / sd)

    x0 = np.array([e_mid, w0] if fixed else [a0, e_mid, w0])
    lower = np.array([-np.inf, w_min] if fixed else [0.0, -np.inf, w_min])
    upper = np.full(params, np.inf)
    res = optimize.least_squares(residuals, x0, bounds=(lower, upper), method="trf", x_scale="jac",
                                 xtol=1e-12, ftol=1e-12, gtol=1e-12, max_nfev=2000)
    if not res.success:
        raise FitError(f"the erf fit did not converge: {res.message}")
    a, e0, w = unpack(res.x)
    jac = np.asarray(res.jac)
    jtj = jac.T @ jac
    if not np.all(np.isfinite(jtj)) or np.linalg.matrix_rank(jtj) < params:
        raise FitError(f"the data do not determine the erf fit's parameters (A = {a:.4g}, E0 = {e0:.4g} eV, "
                       f"W = {w:.4g} eV): the curve's rise is not sampled")
    cov_free = np.linalg.inv(jtj)
    errors = np.sqrt(np.diag(cov_free))
    if not np.all(np.isfinite(errors)) or w <= 1.01 * w_min or not (e[0] - span <= e0 <= e[-1] + span):
        raise FitError(f"the data do not determine the erf fit's parameters (A = {a:.4g}, E0 = {e0:.4g} eV, "
                       f"W = {w:.4g} eV): the rise lies outside the energies {e[0]:g} to {e[-1]:g} eV or is "
                       f"steeper than their spacing resolves")
    cov = np.zeros((3, 3))
    if fixed:
        cov[1:, 1:] = cov_free
    else:
        cov[:, :] = cov_free
    dof = len(e) - params
    return StickingFit(
        A=a, E0=e0, W=w, A_stderr=float(math.sqrt(cov[0, 0])), E0_stderr=float(math.sqrt(cov[1, 1])),
        W_stderr=float(math.sqrt(cov[2, 2])), reduced_chi2=float(np.sum(res.fun**2) / dof), dof=dof,
        covariance=cov, amplitude_fixed=fixed,
    )


@dataclass(frozen=True)
class Efficacy:
    """A vibrational or rotational efficacy of one state against a reference state.

    ``kind`` is "vibrational" (``reference`` = (0, J)) or "rotational" (``reference`` =
    (v, 0)); ``value`` = ``barrier_shift / internal_energy`` with ``barrier_shift`` =
    E0(reference) - E0(state) (eV) and ``internal_energy`` = E(state) - E(reference) (eV,
    of the levels); ``stderr`` propagates the independent errors of the two barriers.
    """

    kind: str
    state: State
    reference: State
    value: float
    stderr: float
    barrier_shift: float
    barrier_shift_stderr: float
    internal_energy: float

    def to_json(self) -> Dict[str, Any]:
        """The efficacy as plain JSON types.

        Returns
        -------
        dict
            Its fields, the states as [v, J].
        """
        return {"kind": self.kind, "state": list(self.state), "reference": list(self.reference), "value": self.value,
                "stderr": self.stderr, "barrier_shift": self.barrier_shift,
                "barrier_shift_stderr": self.barrier_shift_stderr, "internal_energy": self.internal_energy}


def efficacy(fits: Mapping[State, StickingFit], level_energies: Mapping[State, float]) -> List[Efficacy]:
    """Vibrational and rotational efficacies from the erf fits of several (v, J) curves.

    The vibrational efficacy of (v, J), v > 0, is
    ``eta_v = [E0(0, J) - E0(v, J)] / [E(v, J) - E(0, J)]`` and the rotational one of
    (v, J), J > 0, ``eta_J = [E0(v, 0) - E0(v, J)] / [E(v, J) - E(v, 0)]``, with E0 the
    fitted barriers and E the level energies; each needs its reference state among the
    fits.  The fits of different states are independent, so the error is
    ``sqrt(err0^2 + err^2) / [E(state) - E(reference)]``.

    Parameters
    ----------
    fits : mapping of (v, J) to StickingFit
        The fits of the states' curves (:func:`fit_sticking`).
    level_energies : mapping of (v, J) to float
        The levels' energies (eV), e.g. ``diatomic_level(pes, v, J).energy``.

    Returns
    -------
    list of Efficacy
        The vibrational efficacies, then the rotational ones, by state.

    Raises
    ------
    ValueError
        For a state of ``fits`` without its level energy, or two levels of one energy.

    Examples
    --------
    >>> import numpy as np
    >>> from libvantor import dynamics
    >>> cov = np.diag([0.0, 0.01**2, 0.0])
    >>> fits = {(0, 0): dynamics.StickingFit(1, 0.8, 0.2, 0, 0.01, 0, 1.0, 10, cov),
    ...         (1, 0): dynamics.StickingFit(1, 0.5, 0.2, 0, 0.01, 0, 1.0, 10, cov)}
    >>> [(e.kind, e.state, round(e.value, 6), round(e.stderr, 6))
    ...  for e in dynamics.efficacy(fits, {(0, 0): -4.5, (1, 0): -4.0})]
    [('vibrational', (1, 0), 0.6, 0.028284)]
    """
    out: List[Efficacy] = []
    for kind in ("vibrational", "rotational"):
        for state in sorted(fits):
            v, J = state
            ref = (0, J) if kind == "vibrational" else (v, 0)
            if state == ref or ref not in fits:
                continue
            for key in (state, ref):
                if key not in level_energies:
                    raise ValueError(f"no level energy for (v, J) = {key}")
            de = float(level_energies[state]) - float(level_energies[ref])
            if de == 0.0:
                raise ValueError(f"the levels {state} and {ref} have one energy: no efficacy")
            shift = fits[ref].E0 - fits[state].E0
            shift_err = math.hypot(fits[ref].E0_stderr, fits[state].E0_stderr)
            out.append(Efficacy(kind=kind, state=state, reference=ref, value=shift / de, stderr=shift_err / abs(de),
                                barrier_shift=shift, barrier_shift_stderr=shift_err, internal_energy=de))
    return out
