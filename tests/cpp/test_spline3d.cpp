// Periodic cubic splines, the periodic tricubic spline and the cyclic solver.
#include "vantor/Vantor_Error.h"
#include "vantor/Vantor_Spline.h"

#include "spline_fixtures.h"
#include "test_support.h"
#include "thread_agreement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace vantor;
using vantor_test::make_spline3d;

namespace {

// The tests work upwards from one-dimensional periodic curvature tables to a tricubic spline that
// is periodic in x and y and takes prescribed slopes at both ends of z, and then check the cyclic
// tridiagonal solver by itself. Records come from make_spline3d, which receives the function to
// sample and its z derivative, and are only read afterwards. Expected numbers come from
// hand-solvable cases, central differences or a solution chosen in advance. The two grids here
// have whole-number nodes, so exact results are easy to state.
const std::vector<double> grid5 = {0, 1, 2, 3, 4};
const std::vector<double> grid4 = {0, 1, 2, 3};

// Data that varies along x only, as 0, 1, 0, -1, 0 over one period of length 4, with equal end
// values as periodicity requires. The lookup truncates x to an index, which works because the
// function is sampled at the whole-number nodes of grid5. Zero z slopes match data that is
// constant along z.
Spline3dperiodic sine_along_x()
{
    return make_spline3d(
        grid5, grid5, grid4,
        [](double x, double, double) {
            const double values[] = {0, 1, 0, -1, 0};
            return values[static_cast<int>(x)];
        },
        [](double, double, double) { return 0.0; });
}

}  // namespace

TEST(PeriodicSpline, TrisplTables)
{
    std::vector<double> y2(5);
    const double x[] = {0, 1, 2, 3, 4}, y[] = {0, 1, 0, -1, 0};
    trispl(5, x, y, y2.data());
    // With unit spacing the curvatures satisfy M(k-1) + 4 M(k) + M(k+1) = 6 times the second
    // difference. At knot 1 that is 0 + 4 * (-3) + 0 = 6 * (0 - 2 + 0) = -12.
    const double expected[] = {0, -3, 0, 3, 0};
    for (int k = 0; k < 5; ++k) EXPECT_NEAR(y2[k], expected[k], 1e-13);

    // Decreasing knots give the same spline.
    const double xd[] = {4, 3, 2, 1, 0}, yd[] = {0, -1, 0, 1, 0};
    trispl(5, xd, yd, y2.data());
    // Reversing the knots reverses the order of the table but not the signs, because a second
    // derivative is unchanged when the direction of x flips.
    for (int k = 0; k < 5; ++k) EXPECT_NEAR(y2[k], expected[4 - k], 1e-13);

    // Three knots: M(1) = -6 d / P, M(2) = 6 d / P with d = s(2) - s(1).
    const double x3[] = {0.0, 0.4, 1.5}, y3[] = {0.2, 1.0, 0.2};
    double m3[3];
    trispl(3, x3, y3, m3);
    // d = -0.8 / 1.1 - 0.8 / 0.4, about -2.727. With P = 1.5 the first curvature is about 10.91
    // and the second is its negative; the third repeats the first because it is the same point of
    // the period.
    const double d = (0.2 - 1.0) / 1.1 - (1.0 - 0.2) / 0.4;
    EXPECT_NEAR(m3[0], -6 * d / 1.5, 1e-13);
    EXPECT_NEAR(m3[1], 6 * d / 1.5, 1e-13);
    EXPECT_EQ(m3[2], m3[0]);

    // Two knots: the constant.
    const double x2[] = {0.0, 2.0}, y22[] = {1.5, 1.5};
    // The entries start at 7 so that the zeros below must have been written by the call.
    double m2[2] = {7, 7};
    trispl(2, x2, y22, m2);
    EXPECT_EQ(m2[0], 0.0);
    EXPECT_EQ(m2[1], 0.0);

    double one = 0;
    EXPECT_THROW(trispl(1, x, y, &one), Error);
    // The repeated knot gives an interval of zero width, which would otherwise end in a division
    // by zero.
    const double bad[] = {0, 1, 1, 2};
    double m4[4];
    EXPECT_NE(vantor_test::error_message([&] { trispl(4, bad, y, m4); }).find("not strictly monotonic at knot 2"), std::string::npos);
}

// On random periodic data the spline is periodic to second order: value, slope
// and curvature agree at both ends of the period.
TEST(PeriodicSpline, TrisplIsPeriodicAndInterpolates)
{
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> step(0.2, 0.9), value(-1.0, 1.0);
    // Three knots are the fewest for which the periodic curvatures are not simply zero.
    for (int n : {3, 4, 6, 11}) {
        std::vector<double> x(n), y(n), y2(n);
        for (int k = 1; k < n; ++k) x[k] = x[k - 1] + step(rng);
        for (int k = 0; k < n - 1; ++k) y[k] = value(rng);
        // The last knot is the first one a period later, so its value must be copied, not drawn.
        y[n - 1] = y[0];
        trispl(n, x.data(), y.data(), y2.data());
        // The record is filled by hand with the periodic curvatures, so that the ordinary
        // one-dimensional evaluator can be used on them.
        Spline1d s;
        allocate_spline1d(s, n);
        s.x = x;
        s.y = y;
        s.y2 = y2;
        EXPECT_EQ(y2[0], y2[n - 1]);
        EXPECT_NEAR(evaluate_spline1d_derivative(s, x[0]), evaluate_spline1d_derivative(s, x[n - 1]), 1e-12);
        // C2 at every interior knot: the two one-sided slopes agree
        for (int k = 1; k < n - 1; ++k) {
            double yl, dl, yr, dr;
            // Passing only the first k + 1 knots makes x[k] the right end and forces the interval
            // on its left. The next call shifts the arrays by k, so x[k] becomes the first knot
            // and the interval on its right is used. Evaluating with the whole table would see
            // just one of the two sides.
            splint(x.data(), y.data(), y2.data(), k + 1, x[k], yl, dl);  // interval ending at x[k]
            splint(x.data() + k, y.data() + k, y2.data() + k, n - k, x[k], yr, dr);
            EXPECT_NEAR(dl, dr, 1e-12);
            EXPECT_NEAR(yl, y[k], 1e-14);
        }
    }
}

TEST(PeriodicSpline, CubicAlongZ)
{
    const Spline3dperiodic s = make_spline3d(
        grid5, grid5, grid4, [](double, double, double z) { return z * z * z; },
        [](double, double, double z) { return 3 * z * z; });
    // The z slope at the last plane is 3 * 3 * 3 = 27 for every (i, j). It is asserted first
    // because wrong end slopes would spoil the tables checked below.
    ASSERT_EQ(s.dfdzlast[7], 27.0);
    for (int j = 0; j < 5; ++j)
        for (int i = 0; i < 5; ++i)
            for (int k = 0; k < 4; ++k) {
                // x runs fastest, then y, then z; a plane of constant z holds 5 * 5 = 25 nodes.
                const int e = i + 5 * j + 25 * k;
                EXPECT_NEAR(s.fzz[e], 6.0 * k, 1e-12);
                EXPECT_NEAR(s.fxx[e], 0.0, 1e-12);
                EXPECT_NEAR(s.fyy[e], 0.0, 1e-12);
            }
    double v, dx, dy, dz;
    // z = 1.5 lies between nodes and gives 1.5^3 = 3.375 with slope 3 * 2.25 = 6.75. The x and y
    // coordinates must not matter.
    evaluate_spline3d_periodic(s, 1.3, 2.7, 1.5, v, dx, dy, dz);
    EXPECT_NEAR(v, 3.375, 1e-12);
    EXPECT_NEAR(dx, 0.0, 1e-12);
    EXPECT_NEAR(dy, 0.0, 1e-12);
    EXPECT_NEAR(dz, 6.75, 1e-12);
}

TEST(PeriodicSpline, SineAlongXAndRangeChecks)
{
    const Spline3dperiodic s = sine_along_x();
    const double expected[] = {0, -3, 0, 3, 0};
    for (int k = 0; k < 4; ++k)
        for (int j = 0; j < 5; ++j)
            for (int i = 0; i < 5; ++i) EXPECT_NEAR(s.fxx[i + 5 * j + 25 * k], expected[i], 1e-12);
    double v, dx, dy, dz;
    evaluate_spline3d_periodic(s, 0.5, 1.0, 1.0, v, dx, dy, dz);
    // Halfway through the first cell, with end curvatures 0 and -3, the value is 1/2 + 3/16 =
    // 11/16 and the slope is 1 + 3/24 = 9/8.
    EXPECT_NEAR(v, 11.0 / 16.0, 1e-13);
    EXPECT_NEAR(dx, 9.0 / 8.0, 1e-13);
    EXPECT_NEAR(dy, 0.0, 1e-13);
    EXPECT_NEAR(dz, 0.0, 1e-13);

    struct Case {
        double x0, y0, z0;
        std::string message;
    };
    // Coordinates are not wrapped despite the periodicity: x = 4.5 is an error, while the end
    // nodes 4.0 and 3.0 themselves are accepted. A NaN has to be rejected too.
    const Case cases[] = {
        {4.5, 1.0, 1.0, "ERROR: X0 out of range"},
        {1.0, -0.1, 1.0, "ERROR: Y0 out of range"},
        {1.0, 1.0, 3.5, "ERROR: Z0 out of range"},
        {-1.0, -1.0, -1.0, "ERROR: X0 out of range"},  // x first, then y, then z
        {1.0, 9.0, -1.0, "ERROR: Y0 out of range"},
        {1.0, 1.0, std::nan(""), "ERROR: Z0 out of range"},
        {4.0, 1.0, 1.0, "(no error)"},
        {4.0, 4.0, 3.0, "(no error)"},
        {0.0, 0.0, 0.0, "(no error)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vantor_test::error_message([&] { evaluate_spline3d_periodic(s, c.x0, c.y0, c.z0, v, dx, dy, dz); }), c.message);
    // x = 4 is the image of x = 0, where the sampled value is 0.
    evaluate_spline3d_periodic(s, 4.0, 1.0, 1.0, v, dx, dy, dz);
    EXPECT_NEAR(v, 0.0, 1e-14);
}

// A smooth function periodic in x and y on an uneven grid: node values
// reproduced, gradient equal to central differences, and value and slope
// continuous across the period.
TEST(PeriodicSpline, PropertiesOnASmoothPeriodicFunction)
{
    // The period must equal the length of the x and y grids below, both of which run from 0.0 to
    // 2.5.
    const double P = 2.5;
    const double pi = std::acos(-1.0);
    auto g = [&](double x, double y, double z) {
        return std::cos(2 * pi * x / P) * std::sin(2 * pi * y / P + 0.3) * std::exp(-z) + std::sin(2 * pi * x / P) +
               0.1 * z * z;
    };
    // g is not periodic in z, so the spline needs its true z slopes at the first and last planes.
    // The term that depends on x alone drops out.
    auto dgdz = [&](double x, double y, double z) {
        return -std::cos(2 * pi * x / P) * std::sin(2 * pi * y / P + 0.3) * std::exp(-z) + 0.2 * z;
    };
    const std::vector<double> x = {0.0, 0.3, 0.55, 0.9, 1.2, 1.6, 1.8, 2.2, 2.5};
    const std::vector<double> y = {0.0, 0.25, 0.6, 0.8, 1.25, 1.5, 1.9, 2.5};
    const std::vector<double> z = {0.5, 0.8, 1.0, 1.5, 2.2, 3.0};
    const Spline3dperiodic s = make_spline3d(x, y, z, g, dgdz);
    double v, dx, dy, dz;
    for (std::size_t k = 0; k < z.size(); ++k)
        for (std::size_t j = 0; j < y.size(); ++j)
            for (std::size_t i = 0; i < x.size(); ++i) {
                evaluate_spline3d_periodic(s, x[i], y[j], z[k], v, dx, dy, dz);
                EXPECT_NEAR(v, g(x[i], y[j], z[k]), 1e-13);
            }
    std::mt19937 rng(11);
    // The same distribution serves x and y, as both have period P. The margin of about 1e-3 at
    // each end exceeds eps, so the shifted points stay in range and do not throw.
    std::uniform_real_distribution<double> ux(1e-3, P - 1e-3), uz(0.501, 2.999);
    const double eps = 1e-5;
    for (int m = 0; m < 200; ++m) {
        const double x0 = ux(rng), y0 = ux(rng), z0 = uz(rng);
        evaluate_spline3d_periodic(s, x0, y0, z0, v, dx, dy, dz);
        double vp, vm, t1, t2, t3;
        evaluate_spline3d_periodic(s, x0 + eps, y0, z0, vp, t1, t2, t3);
        evaluate_spline3d_periodic(s, x0 - eps, y0, z0, vm, t1, t2, t3);
        EXPECT_NEAR(dx, (vp - vm) / (2 * eps), 1e-7);
        evaluate_spline3d_periodic(s, x0, y0 + eps, z0, vp, t1, t2, t3);
        evaluate_spline3d_periodic(s, x0, y0 - eps, z0, vm, t1, t2, t3);
        EXPECT_NEAR(dy, (vp - vm) / (2 * eps), 1e-7);
        evaluate_spline3d_periodic(s, x0, y0, z0 + eps, vp, t1, t2, t3);
        evaluate_spline3d_periodic(s, x0, y0, z0 - eps, vm, t1, t2, t3);
        EXPECT_NEAR(dz, (vp - vm) / (2 * eps), 1e-7);
        // A deliberately loose bound: between the nodes of such a coarse grid the spline only
        // approximates g.
        EXPECT_NEAR(v, g(x0, y0, z0), 0.05);

        // Each array holds the value and the three slopes, so the comparison at 0 and P covers
        // smoothness across the seam as well as continuity.
        double a[4], b[4];
        evaluate_spline3d_periodic(s, 0.0, y0, z0, a[0], a[1], a[2], a[3]);
        evaluate_spline3d_periodic(s, P, y0, z0, b[0], b[1], b[2], b[3]);
        for (int q = 0; q < 4; ++q) EXPECT_NEAR(a[q], b[q], 1e-12) << q;
        evaluate_spline3d_periodic(s, x0, 0.0, z0, a[0], a[1], a[2], a[3]);
        evaluate_spline3d_periodic(s, x0, P, z0, b[0], b[1], b[2], b[3]);
        for (int q = 0; q < 4; ++q) EXPECT_NEAR(a[q], b[q], 1e-12) << q;
    }
    // the slopes given at the z ends are honoured
    evaluate_spline3d_periodic(s, x[3], y[2], z.front(), v, dx, dy, dz);
    EXPECT_NEAR(dz, dgdz(x[3], y[2], z.front()), 1e-12);
    evaluate_spline3d_periodic(s, x[5], y[6], z.back(), v, dx, dy, dz);
    EXPECT_NEAR(dz, dgdz(x[5], y[6], z.back()), 1e-12);
}

TEST(PeriodicSpline, ManyThreadsOnOneRecordGiveIdenticalResults)
{
    const Spline3dperiodic s = make_spline3d(
        grid5, grid5, grid4, [](double x, double y, double z) { return std::sin(x) * std::cos(y) + z; },
        [](double, double, double) { return 1.0; });
    auto run = [&s](std::vector<double>& out) {
        out.clear();
        for (int m = 0; m < 5000; ++m) {
            double v, a, b, c;
            // The factors 37 and 101 share no divisor with 5000, so y and z run through their
            // values in scattered order. Fractions stay below 1, which keeps every point inside
            // the grid and the loop free of range errors.
            evaluate_spline3d_periodic(s, 4.0 * m / 5000.0, 4.0 * ((m * 37) % 5000) / 5000.0,
                                       3.0 * ((m * 101) % 5000) / 5000.0, v, a, b, c);
            out.insert(out.end(), {v, a, b, c});
        }
    };
    vantor_test::expect_threads_agree(run);
}

TEST(CyclicSolver, Tricyclic)
{
    {
        std::vector<double> diag(4, 4.0), sub(4, 1.0), sup(4, 1.0), rhs(4, 6.0), x(4), work(4);
        // Each row sums to 4 + 1 + 1 = 6 once the two corner elements are counted, so the solution
        // is all ones.
        tricyclic(diag.data(), sub.data(), sup.data(), 1.0, 1.0, rhs.data(), x.data(), 4, work.data());
        for (double v : x) EXPECT_NEAR(v, 1.0, 1e-14);
    }
    // Random diagonally dominant systems against a dense solve of the full
    // matrix (for n = 2 the corners add to the off-diagonal elements).
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int n : {2, 3, 5, 9}) {
        std::vector<double> diag(n), sub(n), sup(n), sol(n), rhs(n, 0.0), x(n), work(n);
        for (int k = 0; k < n; ++k) {
            // The diagonal is at least 4 while the other elements of a row add up to at most 2 in
            // size, which keeps the systems well conditioned.
            diag[k] = 5.0 + u(rng);
            sub[k] = u(rng);
            sup[k] = u(rng);
            sol[k] = u(rng);
        }
        const double alpha = u(rng), beta = u(rng);
        std::vector<std::vector<double>> a(n, std::vector<double>(n, 0.0));
        for (int r = 0; r < n; ++r) {
            a[r][r] += diag[r];
            // sub[r - 1] belongs to row r and sup[r] to row r, so the last element of both arrays
            // is not part of the matrix.
            if (r > 0) a[r][r - 1] += sub[r - 1];
            if (r < n - 1) a[r][r + 1] += sup[r];
        }
        // beta is the upper right corner and alpha the lower left one. They are added rather than
        // assigned because for n = 2 these places already hold sup[0] and sub[0].
        a[0][n - 1] += beta;
        a[n - 1][0] += alpha;
        // Multiplying the full matrix by a solution chosen beforehand gives the right-hand side,
        // so the solver has to return sol.
        for (int r = 0; r < n; ++r)
            for (int c = 0; c < n; ++c) rhs[r] += a[r][c] * sol[c];
        tricyclic(diag.data(), sub.data(), sup.data(), alpha, beta, rhs.data(), x.data(), n, work.data());
        for (int k = 0; k < n; ++k) EXPECT_NEAR(x[k], sol[k], 1e-13) << "n=" << n;
    }
    // The single equation is solvable by itself, so the refusal is due to the size n = 1.
    double d = 1, s = 0, r = 1, x = 0, w = 0;
    EXPECT_THROW(tricyclic(&d, &s, &s, 0.0, 0.0, &r, &x, 1, &w), Error);
}
