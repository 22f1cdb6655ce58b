"""The spline kernels against SciPy's cubic splines on random smooth data."""

import numpy as np
import pytest

scipy_interpolate = pytest.importorskip("scipy.interpolate")
CubicSpline = scipy_interpolate.CubicSpline
RectBivariateSpline = scipy_interpolate.RectBivariateSpline

lv = pytest.importorskip("libvantor._libvantor")

RTOL = 1e-12


def close(actual, expected, rtol=RTOL):
    """Relative agreement, measured against the size of the compared quantity
    (at least 1: the test data are of order one, and a quantity that vanishes
    is compared against that size)."""
    actual = np.asarray(actual)
    expected = np.asarray(expected)
    scale = max(float(np.max(np.abs(expected))), 1.0)
    np.testing.assert_allclose(actual, expected, rtol=rtol, atol=rtol * scale)


def random_knots(rng, n, start=-0.7):
    return start + np.cumsum(np.concatenate([[0.0], rng.uniform(0.05, 0.4, n - 1)]))


def smooth(t):
    return np.sin(1.7 * t) + 0.3 * t * t - 0.1 * np.exp(0.5 * t)


# (our end codes and values) -> SciPy boundary condition
P, Q = 0.8, -1.3
END_CONDITIONS = {
    "clamped": ((2, P, 2, Q), ((1, P), (1, Q))),
    "second derivative": ((1, P, 1, Q), ((2, P), (2, Q))),
    "natural": ((3, 0.0, 3, 0.0), "natural"),
    "not-a-knot": ((0, 0.0, 0, 0.0), "not-a-knot"),
    "not-a-knot then clamped": ((0, 0.0, 2, Q), ("not-a-knot", (1, Q))),
    "natural then second derivative": ((3, 0.0, 1, Q), ((2, 0.0), (2, Q))),
}


@pytest.mark.parametrize("name", sorted(END_CONDITIONS))
@pytest.mark.parametrize("n", [4, 5, 11, 40, 200])
def test_one_dimension_matches_cubicspline(name, n):
    (code1, value1, coden, valuen), bc = END_CONDITIONS[name]
    rng = np.random.default_rng(n * 101 + len(name))
    x = random_knots(rng, n)
    y = smooth(x)
    reference = CubicSpline(x, y, bc_type=bc)
    y2 = lv._spline1d_compute(x, y, code1, value1, coden, valuen)
    close(y2, reference(x, 2))
    t = np.concatenate([rng.uniform(x[0], x[-1], 500), x])
    for use_splint in (False, True):
        value, derivative = lv._spline1d_evaluate(x, y, y2, t, splint=use_splint)
        close(value, reference(t))
        close(derivative, reference(t, 1))


@pytest.mark.parametrize(
    "n, codes, bc",
    [
        (3, (0, 0.0, 0, 0.0), "not-a-knot"),  # the parabola through three knots
        (3, (2, P, 2, Q), ((1, P), (1, Q))),
        (3, (1, P, 1, Q), ((2, P), (2, Q))),
        (3, (3, 0.0, 3, 0.0), "natural"),
        (3, (0, 0.0, 2, Q), ("not-a-knot", (1, Q))),
        (2, (2, P, 2, Q), ((1, P), (1, Q))),  # cubic Hermite
        (2, (3, 0.0, 3, 0.0), "natural"),  # straight line
        (2, (1, P, 1, Q), ((2, P), (2, Q))),
    ],
)
def test_few_knots_match_cubicspline(n, codes, bc):
    x = np.array([0.2, 0.9, 1.7])[:n]
    y = smooth(x)
    reference = CubicSpline(x, y, bc_type=bc)
    y2 = lv._spline1d_compute(x, y, *codes)
    close(y2, reference(x, 2))
    t = np.linspace(x[0], x[-1], 37)
    value, derivative = lv._spline1d_evaluate(x, y, y2, t)
    close(value, reference(t))
    close(derivative, reference(t, 1))


def test_two_knots_not_a_knot_is_the_straight_line():
    x = np.array([0.5, 2.0])
    y = np.array([1.0, 4.0])
    y2 = lv._spline1d_compute(x, y)
    np.testing.assert_array_equal(y2, [0.0, 0.0])
    value, derivative = lv._spline1d_evaluate(x, y, y2, np.array([0.5, 1.0, 2.0]))
    close(value, [1.0, 2.0, 4.0])
    close(derivative, [2.0, 2.0, 2.0])


def test_decreasing_knots_give_the_same_spline():
    rng = np.random.default_rng(4)
    x = random_knots(rng, 15)
    y = smooth(x)
    reference = CubicSpline(x, y, bc_type=((1, P), (1, Q)))
    # reversed order: the first end is now the last one
    y2 = lv._spline1d_compute(x[::-1].copy(), y[::-1].copy(), 2, Q, 2, P)
    close(y2, reference(x[::-1], 2))
    t = rng.uniform(x[0], x[-1], 300)
    value, derivative = lv._spline1d_evaluate(x[::-1].copy(), y[::-1].copy(), y2, t)
    close(value, reference(t))
    close(derivative, reference(t, 1))


def test_one_dimension_errors():
    with pytest.raises(lv._libvantor_error, match="not strictly monotonic at knot 2"):
        lv._spline1d_compute([0.0, 1.0, 1.0, 2.0], [0.0, 1.0, 2.0, 3.0])
    with pytest.raises(lv._libvantor_error, match="at least two knots"):
        lv._spline1d_compute([0.0], [1.0])
    with pytest.raises(ValueError):
        lv._spline1d_compute([0.0, 1.0, 2.0], [1.0, 2.0])


def tensor_reference(x, y, f, x0, y0):
    """Not-a-knot bicubic interpolant built from CubicSpline along each axis:
    value, d/dy, d/dx at each point."""
    along_x = CubicSpline(x, f, axis=0, bc_type="not-a-knot")
    out = np.empty((len(x0), 3))
    for k, (a, b) in enumerate(zip(x0, y0)):
        column = along_x(a)  # values at (a, y[j])
        slope = along_x(a, 1)
        along_y = CubicSpline(y, column, bc_type="not-a-knot")
        out[k, 0] = along_y(b)
        out[k, 1] = along_y(b, 1)
        out[k, 2] = CubicSpline(y, slope, bc_type="not-a-knot")(b)
    return out


def random_grid_2d(seed, nx=8, ny=11):
    rng = np.random.default_rng(seed)
    x = random_knots(rng, nx, start=0.6)
    y = random_knots(rng, ny, start=-1.0)
    X, Y = np.meshgrid(x, y, indexing="ij")
    f = np.exp(-0.4 * X) * np.cos(1.3 * Y) + 0.2 * X * Y + 0.05 * X**3
    return rng, x, y, f


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_two_dimensions_match_tensor_product_cubicspline(seed):
    rng, x, y, f = random_grid_2d(seed)
    fxx, fyy, fxxyy = lv._spline2d_compute(x, y, f)
    close(fxx, CubicSpline(x, f, axis=0)(x, 2))
    close(fyy, CubicSpline(y, f, axis=1)(y, 2))
    # The cross table is a fourth derivative: rounding in either computation is
    # amplified by about 1/h**4 (h down to 0.05 here), so it is compared more loosely;
    # the interpolated values and slopes below are held to the full tolerance.
    close(fxxyy, CubicSpline(x, CubicSpline(y, f, axis=1)(y, 2), axis=0)(x, 2), rtol=1e-9)
    x0 = np.concatenate([rng.uniform(x[0], x[-1], 200), [x[0], x[-1], x[3]]])
    y0 = np.concatenate([rng.uniform(y[0], y[-1], 200), [y[0], y[-1], y[5]]])
    out, ierr = lv._spline2d_evaluate(x, y, f, fxx, fyy, fxxyy, x0, y0)
    assert not ierr.any()
    reference = tensor_reference(x, y, f, x0, y0)
    for k in range(3):
        close(out[:, k], reference[:, k])
    close(lv._spline2d_value(x, y, f, fxx, fyy, fxxyy, x0, y0), reference[:, 0])


def test_two_dimensions_match_rectbivariatespline():
    rng, x, y, f = random_grid_2d(9, nx=30, ny=40)
    fxx, fyy, fxxyy = lv._spline2d_compute(x, y, f)
    spline = RectBivariateSpline(x, y, f, kx=3, ky=3, s=0)
    x0 = rng.uniform(x[0], x[-1], 1000)
    y0 = rng.uniform(y[0], y[-1], 1000)
    out, ierr = lv._spline2d_evaluate(x, y, f, fxx, fyy, fxxyy, x0, y0)
    assert not ierr.any()
    # FITPACK's interpolating spline has the not-a-knot knots; it is computed
    # by a different (least-squares) route, hence the looser tolerance.
    close(out[:, 0], spline.ev(x0, y0), rtol=1e-10)
    close(out[:, 1], spline.ev(x0, y0, dy=1), rtol=1e-10)
    close(out[:, 2], spline.ev(x0, y0, dx=1), rtol=1e-10)


def test_two_dimensions_outside_the_grid():
    x = np.arange(4.0)
    y = np.arange(5.0)
    f = np.outer(x**3, y**3)
    tables = lv._spline2d_compute(x, y, f)
    x0 = np.array([1.5, 3.0 + 1e-4, 3.0, -0.1])
    y0 = np.array([2.5, 1.0, 4.0, 2.0])
    out, ierr = lv._spline2d_evaluate(x, y, f, *tables, x0, y0)
    np.testing.assert_array_equal(ierr, [0, 1, 0, 1])
    close(out[0], [1.5**3 * 2.5**3, 3 * 1.5**3 * 2.5**2, 3 * 1.5**2 * 2.5**3])
    close(out[2], [27.0 * 64.0, 3 * 27.0 * 16.0, 3 * 9.0 * 64.0])
    with pytest.raises(lv._libvantor_error, match=r"^x= 3\.0001 outside interval in DPL2D$"):
        lv._spline2d_value(x, y, f, *tables, x0[1:2], y0[1:2])
    with pytest.raises(lv._libvantor_error, match="SPLIN2D: idn too small"):
        lv._spline2d_compute(np.arange(1000.0), y, np.zeros((1000, 5)))


def test_periodic_tricubic_matches_cubicspline():
    rng = np.random.default_rng(21)
    period = 2.0
    x = np.array([0.0, 0.3, 0.7, 1.0, 1.4, 1.7, 2.0])
    y = np.array([0.0, 0.5, 0.8, 1.3, 2.0])
    z = np.array([0.5, 0.9, 1.2, 2.0, 2.6])
    X, Y, Z = np.meshgrid(x, y, z, indexing="ij")
    w = 2 * np.pi / period
    f = np.cos(w * X) * np.sin(w * Y + 0.4) * np.exp(-Z) + 0.3 * np.sin(w * X) * Z**2
    dfdz = -np.cos(w * X) * np.sin(w * Y + 0.4) * np.exp(-Z) + 0.6 * np.sin(w * X) * Z
    first, last = dfdz[:, :, 0].copy(), dfdz[:, :, -1].copy()
    x0 = rng.uniform(0, period, 25)
    y0 = rng.uniform(0, period, 25)
    z0 = rng.uniform(z[0], z[-1], 25)
    out = lv._spline3d_periodic(x, y, z, f, first, last, x0, y0, z0)
    for k in range(len(x0)):
        values = np.empty((len(x), len(y)))
        slopes = np.empty((len(x), len(y)))
        for i in range(len(x)):
            for j in range(len(y)):
                column = CubicSpline(z, f[i, j], bc_type=((1, first[i, j]), (1, last[i, j])))
                values[i, j] = column(z0[k])
                slopes[i, j] = column(z0[k], 1)

        def periodic_xy(table, nux, nuy, k=k):
            rows = CubicSpline(y, table, axis=1, bc_type="periodic")(y0[k], nuy)
            return CubicSpline(x, rows, bc_type="periodic")(x0[k], nux)

        expected = [periodic_xy(values, 0, 0), periodic_xy(values, 1, 0), periodic_xy(values, 0, 1),
                    periodic_xy(slopes, 0, 0)]
        close(out[k], expected, rtol=1e-11)
    with pytest.raises(lv._libvantor_error, match="^ERROR: Y0 out of range$"):
        lv._spline3d_periodic(x, y, z, f, first, last, [1.0], [2.5], [1.0])
