"""Batch cost of the spline kernels from Python against SciPy, measured in one run.

One-dimensional value + first derivative on 1e5 points (20 and 200 knots)
against scipy.interpolate.CubicSpline; bicubic value + both first derivatives on
a 30 x 40 grid against RectBivariateSpline.ev.  Prints ns per point and the
ratio SciPy / libvantor (how many times faster the library is).
"""

import timeit

import numpy as np
from scipy.interpolate import CubicSpline, RectBivariateSpline

import libvantor._libvantor as lv

NPOINTS = 100_000
REPEATS = 7


def ns_per_point(function):
    function()  # warm up
    best = min(timeit.repeat(function, number=1, repeat=REPEATS))
    return best / NPOINTS * 1e9


def row(name, ours, theirs):
    print(f"  {name:40s} libvantor {ours:8.2f} ns/point   SciPy {theirs:8.2f} ns/point   ratio {theirs / ours:6.1f}x")


def main():
    rng = np.random.default_rng(2024)
    print(f"One-dimensional cubic spline, value + first derivative, {NPOINTS} points")
    for n in (20, 200):
        x = np.cumsum(np.concatenate([[1.0], rng.uniform(0.5, 1.5, n - 1)]))
        y = np.exp(-0.2 * x) * np.cos(x)
        y2 = lv._spline1d_compute(x, y, 2, -0.5, 2, 0.0)
        reference = CubicSpline(x, y, bc_type=((1, -0.5), (1, 0.0)))
        t = rng.uniform(x[0], x[-1], NPOINTS)
        assert np.allclose(lv._spline1d_evaluate(x, y, y2, t, splint=True)[0], reference(t), rtol=1e-12, atol=1e-12)
        # (each lambda is timed at once, in its own iteration)
        theirs = ns_per_point(lambda: (reference(t), reference(t, 1)))  # noqa: B023
        row(f"{n} knots, splint", ns_per_point(lambda: lv._spline1d_evaluate(x, y, y2, t, splint=True)),  # noqa: B023
            theirs)
        row(f"{n} knots, evaluate_spline1d + _derivative", ns_per_point(lambda: lv._spline1d_evaluate(x, y, y2, t)),  # noqa: B023
            theirs)

    print(f"Bicubic spline on a 30 x 40 grid, value + d/dx + d/dy, {NPOINTS} points")
    x = np.cumsum(np.concatenate([[0.8], rng.uniform(0.05, 0.15, 29)]))
    y = np.cumsum(np.concatenate([[0.5], rng.uniform(0.15, 0.35, 39)]))
    X, Y = np.meshgrid(x, y, indexing="ij")
    f = np.exp(-X) * np.cos(Y) + X * Y
    tables = lv._spline2d_compute(x, y, f)
    spline = RectBivariateSpline(x, y, f, kx=3, ky=3, s=0)
    x0 = rng.uniform(x[0], x[-1], NPOINTS)
    y0 = rng.uniform(y[0], y[-1], NPOINTS)
    out, _ = lv._spline2d_evaluate(x, y, f, *tables, x0, y0)
    assert np.allclose(out[:, 0], spline.ev(x0, y0), rtol=1e-9, atol=1e-9)
    ours = ns_per_point(lambda: lv._spline2d_evaluate(x, y, f, *tables, x0, y0))
    theirs = ns_per_point(lambda: (spline.ev(x0, y0), spline.ev(x0, y0, dx=1), spline.ev(x0, y0, dy=1)))
    row("evaluate_spline2d_alt vs RectBivariateSpline.ev", ours, theirs)


if __name__ == "__main__":
    main()
