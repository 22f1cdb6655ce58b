// Bicubic splines on rectangular grids and the auxiliary two-dimensional routines.
#include "vantor/Vantor_Error.h"
#include "vantor/Vantor_Spline.h"

#include "test_support.h"
#include "thread_agreement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace vantor;

namespace {

// The tests sample analytic functions on rectangular grids, turn the samples into spline tables
// and compare evaluated values and gradients with the analytic or a second numerical answer. Data
// enters through the builder here, which allocates a record, stores nodes and samples, and only
// then computes the derivative tables that evaluation reads. Once built, a record is passed around
// as const, which lets the thread test share one between concurrent readers. Other tests drive the
// lower-level routines directly: the interval searches, the table builder on raw arrays and the
// evaluation inside a given cell.
Spline2d make_spline2d(const std::vector<double>& x, const std::vector<double>& y,
                       const std::function<double(double, double)>& g)
{
    Spline2d s;
    const int nx = static_cast<int>(x.size()), ny = static_cast<int>(y.size());
    // Allocation has to come first because the loop below writes s.f by index. The tables are
    // computed last, since they depend on the nodes and on the complete set of samples.
    allocate_spline2d(s, nx, ny);
    s.x = x;
    s.y = y;
    // The x index runs fastest: node (i, j) is stored at i + j * nx, and the index arithmetic in
    // the tests relies on this layout.
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i) s.f[i + j * nx] = g(x[i], y[j]);
    compute_spline2d(s);
    return s;
}

double cube(double t) { return t * t * t; }

// Samples x^3 y^3 on 4 by 5 nodes with unit spacing, so flat indices are i + 4 * j. The curvature
// in x at the edge x = 3 is 18 y^3, not zero, so a spline with zero-curvature ends could not
// reproduce this function; the exact comparisons therefore also test the end conditions.
Spline2d x3y3()
{
    return make_spline2d({0, 1, 2, 3}, {0, 1, 2, 3, 4}, [](double x, double y) { return cube(x) * cube(y); });
}

}  // namespace

TEST(Spline2d, TablesAndValuesOfTheBicubicX3Y3)
{
    const Spline2d s = x3y3();
    // Index 1 + 2 * 4 = 9. The mixed fourth derivative of x^3 y^3 is 36 x y, which gives 36 * 1 *
    // 2 = 72 here.
    EXPECT_NEAR(s.fxxyy[1 + 2 * 4], 72.0, 1e-10);  // node (x = 1, y = 2)
    for (int j = 0; j < 5; ++j)
        for (int i = 0; i < 4; ++i) {
            const double x = i, y = j;
            // For node (1, 2) the expected entries are fxx = 6 * 1 * 8 = 48 and fyy = 6 * 2 * 1 =
            // 12.
            EXPECT_NEAR(s.fxx[i + 4 * j], 6 * x * cube(y), 1e-10);
            EXPECT_NEAR(s.fyy[i + 4 * j], 6 * y * cube(x), 1e-10);
            EXPECT_NEAR(s.fxxyy[i + 4 * j], 36 * x * y, 1e-10);
        }
    struct Case {
        double x0, y0;
    };
    // The two corners (3, 4) and (0, 0) are included because the grid boundary belongs to the
    // valid range; (2, 1) lies on an interior node, where neighbouring cells meet.
    for (const Case c : {Case{1.5, 2.5}, Case{3.0, 4.0}, Case{0.0, 0.0}, Case{0.2, 3.9}, Case{2.0, 1.0}}) {
        double out[3] = {0, 0, 0};
        // Starting from -1 makes the test notice an evaluator that succeeds without writing the
        // status.
        int ierr = -1;
        evaluate_spline2d_alt(s, c.x0, c.y0, out, ierr);
        EXPECT_EQ(ierr, 0);
        EXPECT_NEAR(out[0], cube(c.x0) * cube(c.y0), 1e-10);
        EXPECT_NEAR(out[1], 3 * cube(c.x0) * c.y0 * c.y0, 1e-10);  // along y
        EXPECT_NEAR(out[2], 3 * c.x0 * c.x0 * cube(c.y0), 1e-10);  // along x
        EXPECT_NEAR(evaluate_spline2d(s, c.x0, c.y0), cube(c.x0) * cube(c.y0), 1e-10);
    }
}

TEST(Spline2d, OutsideTheGrid)
{
    const Spline2d s = x3y3();
    struct Case {
        double x0, y0;
        std::string message;
    };
    const Case cases[] = {
        {3.0 + 1e-4, 1.0, "x= 3.0001 outside interval in DPL2D"},
        {-0.5, 1.0, "x= -0.5 outside interval in DPL2D"},
        {1.0, 4.25, "y= 4.25 outside interval in DPL2D"},
        {1.0, -1.0, "y= -1.0 outside interval in DPL2D"},
        {5.0, 7.0, "x= 5.0 outside interval in DPL2D"},  // x is tested first
        {std::nan(""), 1.0, "x= NaN outside interval in DPL2D"},
    };
    for (const Case& c : cases) {
        // Distinct sentinels show that a rejected point leaves the output array as it was, so a
        // caller must look at ierr before using the numbers.
        double out[3] = {-7.0, -8.0, -9.0};
        int ierr = 0;
        evaluate_spline2d_alt(s, c.x0, c.y0, out, ierr);
        EXPECT_EQ(ierr, 1);
        EXPECT_EQ(out[0], -7.0);
        EXPECT_EQ(out[1], -8.0);
        EXPECT_EQ(out[2], -9.0);
        // The two evaluators report the same condition differently: the one above returns ierr =
        // 1, this one throws. The exact text is compared, including the trailing ".0" on whole
        // numbers and the spelling NaN.
        EXPECT_EQ(vantor_test::error_message([&] { evaluate_spline2d(s, c.x0, c.y0); }), c.message);
    }
}

TEST(Spline2d, GridSizeLimit)
{
    // The pair brackets the size limit: 999 nodes along x must still build, 1000 must be refused.
    for (int nx : {999, 1000}) {
        std::vector<double> x(nx);
        for (int i = 0; i < nx; ++i) x[i] = 0.01 * i;
        auto build = [&] {
            make_spline2d(x, {0, 1, 2, 3, 4}, [](double a, double b) { return std::sin(a) * b; });
        };
        if (nx == 999)
            EXPECT_NO_THROW(build());
        else
            EXPECT_EQ(vantor_test::error_message(build), "SPLIN2D: idn too small");
    }
    // The same limit holds along y. Here x has only 5 nodes, so the refusal can only come from the
    // 1000 nodes in y.
    std::vector<double> y(1000);
    for (int j = 0; j < 1000; ++j) y[j] = j;
    EXPECT_EQ(vantor_test::error_message([&] { make_spline2d({0, 1, 2, 3, 4}, y, [](double a, double b) { return a + b; }); }),
              "SPLIN2D: idn too small");
    // The repeated node x = 1 would give an interval of zero width. Only a fragment of the message
    // is compared, which leaves the rest of its wording free.
    EXPECT_NE(vantor_test::error_message([&] { make_spline2d({0, 1, 1, 3}, {0, 1, 2}, [](double a, double b) { return a + b; }); })
                  .find("not strictly monotonic"),
              std::string::npos);
}

TEST(Spline2d, Ubicar)
{
    const double xa[] = {0.0, 0.5, 1.5, 2.0, 4.0};
    struct Case {
        double x0;
        int ierr, klo;
    };
    // klo is the zero-based index of the left node of the interval. A point on an inner node
    // belongs to the interval on its right, so 0.5 gives 1, but the last node 4.0 gives 3 rather
    // than 4, because klo + 1 must still be a node.
    const Case cases[] = {
        {0.0, 0, 0}, {0.25, 0, 0}, {0.5, 0, 1}, {1.5, 0, 2}, {1.9, 0, 2}, {2.0, 0, 3}, {3.0, 0, 3}, {4.0, 0, 3},
        {-1e-12, 1, -5}, {4.0000001, 1, -5}, {std::numeric_limits<double>::quiet_NaN(), 1, -5},
    };
    for (const Case& c : cases) {
        int klo = -5, ierr = -1;
        ubicar(xa, c.x0, 5, klo, ierr);
        EXPECT_EQ(ierr, c.ierr) << c.x0;
        EXPECT_EQ(klo, c.klo) << c.x0;  // unchanged when outside
    }
    int klo = -5, ierr = -1;
    // With zero nodes there is no interval to find, so even a point that matches the first array
    // element is reported as outside.
    ubicar(xa, 0.0, 0, klo, ierr);
    EXPECT_EQ(ierr, 1);
}

TEST(Spline2d, HuntingSearchAgreesWithBisectionFromEveryStart)
{
    std::vector<double> up;
    // The sine changes by less than 1 between successive k, so it alters a step of 0.3 by less
    // than 0.05 and the table stays strictly increasing while being uneven.
    for (int k = 0; k < 23; ++k) up.push_back(0.3 * k + 0.05 * std::sin(k));
    std::vector<double> down(up.rbegin(), up.rend());
    // Both orderings go through the same checks because locate has to work out the direction of
    // the table itself.
    for (const auto* table : {&up, &down}) {
        const int n = static_cast<int>(table->size());
        // The table runs from 0 to about 6.6, so this sweep also covers points beyond either end.
        for (double x0 = -1.0; x0 < 8.0; x0 += 0.0917) {
            int reference = -1;
            locate(x0, reference, table->data(), n);
            ASSERT_GE(reference, 0);
            ASSERT_LE(reference, n);
            // Results 1 to n - 1 mean that x0 lies between entries j - 1 and j. For 0 and n one of
            // these entries does not exist, so the bracket test must be skipped.
            if (reference >= 1 && reference <= n - 1) {
                const double lo = std::min((*table)[reference - 1], (*table)[reference]);
                const double hi = std::max((*table)[reference - 1], (*table)[reference]);
                EXPECT_TRUE(lo <= x0 && x0 <= hi) << x0;
            }
            // The incoming j is only a first guess. Guesses from -1 to n + 1 include values
            // outside the result range 0 to n, and the answer must not depend on them.
            for (int start = -1; start <= n + 1; ++start) {
                int j = start;
                locate(x0, j, table->data(), n);
                EXPECT_EQ(j, reference) << "x0=" << x0 << " start=" << start;
            }
        }
        for (int k = 0; k < n; ++k) {  // a point on a knot lies in an interval touching it
            int j = -1;
            locate((*table)[k], j, table->data(), n);
            EXPECT_TRUE(j == k || j == k + 1 || (k == 0 && j == 1)) << k;
        }
    }
}

// Random smooth data on an uneven grid: node values reproduced, gradient equal to
// central differences, both evaluators agree, and the shared-grid weights give
// bit-identical results.
TEST(Spline2d, PropertiesOnRandomSmoothData)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> step(0.1, 0.4), unit(0.0, 1.0);
    std::vector<double> x(7), y(9);
    x[0] = 0.5;
    y[0] = -1.0;
    for (std::size_t i = 1; i < x.size(); ++i) x[i] = x[i - 1] + step(rng);
    for (std::size_t j = 1; j < y.size(); ++j) y[j] = y[j - 1] + step(rng);
    auto g = [](double a, double b) { return std::exp(-0.3 * a) * std::cos(1.3 * b) + 0.2 * a * b; };
    const Spline2d s = make_spline2d(x, y, g);
    // A second function on the same nodes, needed below to show that one set of weights serves
    // several records with a common grid.
    const Spline2d t = make_spline2d(x, y, [](double a, double b) { return std::sin(a + 2 * b); });
    for (std::size_t j = 0; j < y.size(); ++j)
        for (std::size_t i = 0; i < x.size(); ++i) {
            double out[3];
            int ierr = 1;
            evaluate_spline2d_alt(s, x[i], y[j], out, ierr);
            ASSERT_EQ(ierr, 0);
            EXPECT_NEAR(out[0], g(x[i], y[j]), 1e-14);
            EXPECT_NEAR(evaluate_spline2d(s, x[i], y[j]), g(x[i], y[j]), 1e-14);
        }
    const double eps = 1e-5;
    for (int m = 0; m < 300; ++m) {
        // Staying 0.1 percent away from the edges leaves a margin of at least 0.001 * 6 * 0.1 =
        // 6e-4 in x, well above eps, so the shifted points below remain inside the grid.
        const double x0 = x.front() + (x.back() - x.front()) * (0.001 + 0.998 * unit(rng));
        const double y0 = y.front() + (y.back() - y.front()) * (0.001 + 0.998 * unit(rng));
        double out[3], px[3], mx[3], py[3], my[3];
        int ierr = 1;
        evaluate_spline2d_alt(s, x0, y0, out, ierr);
        ASSERT_EQ(ierr, 0);
        evaluate_spline2d_alt(s, x0 + eps, y0, px, ierr);
        evaluate_spline2d_alt(s, x0 - eps, y0, mx, ierr);
        evaluate_spline2d_alt(s, x0, y0 + eps, py, ierr);
        evaluate_spline2d_alt(s, x0, y0 - eps, my, ierr);
        // out holds the value, then the y slope, then the x slope, so the x difference is compared
        // with out[2] and the y difference with out[1].
        EXPECT_NEAR(out[2], (px[0] - mx[0]) / (2 * eps), 1e-7);
        EXPECT_NEAR(out[1], (py[0] - my[0]) / (2 * eps), 1e-7);
        EXPECT_NEAR(evaluate_spline2d(s, x0, y0), out[0], 1e-13);
        // the interpolant stays close to the smooth function it samples
        EXPECT_NEAR(out[0], g(x0, y0), 2e-3);

        Spline2dWeights w;
        // The weights depend on the position and the grid, not on the sampled values; they are
        // computed once from s and then applied to t as well.
        ASSERT_TRUE(spline2d_weights(s, x0, y0, w));
        double ws[3], wt[3], at[3];
        evaluate_spline2d_weighted(s, w, ws);
        evaluate_spline2d_weighted(t, w, wt);
        evaluate_spline2d_alt(t, x0, y0, at, ierr);
        for (int k = 0; k < 3; ++k) {
            // Exact equality is intended: the weighted path has to round like
            // evaluate_spline2d_alt, so regrouping the arithmetic in just one of them can break
            // this check.
            EXPECT_EQ(ws[k], out[k]);
            EXPECT_EQ(wt[k], at[k]);
        }
    }
    Spline2dWeights w;
    EXPECT_FALSE(spline2d_weights(s, x.front() - 1e-9, y[3], w));
    EXPECT_FALSE(spline2d_weights(s, x[2], y.back() + 1e-9, w));
}

TEST(Spline2d, ExactOnBicubicPolynomials)
{
    auto p = [](double t) { return 0.3 * cube(t) - t * t + 2.0; };
    auto dp = [](double t) { return 0.9 * t * t - 2.0 * t; };
    auto q = [](double t) { return -cube(t) + 0.5 * t - 1.0; };
    auto dq = [](double t) { return -3.0 * t * t + 0.5; };
    const std::vector<double> x = {-1.0, -0.2, 0.4, 1.5, 2.0, 3.1};
    const std::vector<double> y = {0.0, 0.3, 1.1, 1.2, 2.5};
    // Every term has degree three or less in each variable, so the bicubic spline must reproduce
    // the function on this uneven grid up to rounding. The single-variable terms make it more than
    // a plain product.
    const Spline2d s = make_spline2d(x, y, [&](double a, double b) { return p(a) * q(b) + q(a) + p(b); });
    for (double x0 = -1.0; x0 <= 3.1; x0 += 0.13)
        for (double y0 = 0.0; y0 <= 2.5; y0 += 0.11) {
            double out[3];
            int ierr = 1;
            evaluate_spline2d_alt(s, x0, y0, out, ierr);
            ASSERT_EQ(ierr, 0);
            EXPECT_NEAR(out[0], p(x0) * q(y0) + q(x0) + p(y0), 1e-11);
            // Differentiating along y removes q(x) and leaves p(x) q'(y) + p'(y); the x slope in
            // the next check follows by the same argument.
            EXPECT_NEAR(out[1], p(x0) * dq(y0) + dp(y0), 1e-11);
            EXPECT_NEAR(out[2], dp(x0) * q(y0) + dq(x0), 1e-11);
        }
}

TEST(Spline2d, ManyThreadsOnOneRecordGiveIdenticalResults)
{
    std::vector<double> x, y;
    for (int i = 0; i < 30; ++i) x.push_back(1.0 + 0.1 * i);
    // Quadratic spacing makes the cells grow from 0.05 to 3.85, with the last node at 0.05 * 39 *
    // 39 = 76.05.
    for (int j = 0; j < 40; ++j) y.push_back(0.05 * j * j);
    const Spline2d s = make_spline2d(x, y, [](double a, double b) { return std::exp(-a) * std::sin(b); });
    auto run = [&s](std::vector<double>& out) {
        out.clear();
        for (int m = 0; m < 20000; ++m) {
            double v[3] = {0, 0, 0};
            int ierr = 0;
            // x sweeps 0.9 to 4.0 over a grid from 1.0 to 3.9 and y reaches almost 80, so rejected
            // points occur too. The factor 7919 has no common divisor with 20000, so y visits its
            // 20000 values in scattered order and successive calls land in distant cells.
            evaluate_spline2d_alt(s, 0.9 + 3.1 * m / 20000.0, 80.0 * ((m * 7919) % 20000) / 20000.0, v, ierr);
            // Storing ierr compares the status between threads as well. For rejected points v
            // keeps the zeros set above, so the recorded numbers are defined.
            out.insert(out.end(), {v[0], v[1], v[2], static_cast<double>(ierr)});
        }
    };
    vantor_test::expect_threads_agree(run);
}

TEST(Spline2dAuxiliary, TablesAndCellEvaluation)
{
    const Spline2d s = x3y3();
    std::vector<double> fxx(20), fyy(20), fxxyy(20);
    spline2dtables(s.x.data(), s.y.data(), 4, 5, s.f.data(), fxx.data(), fyy.data(), fxxyy.data(), 4, 5);
    for (int k = 0; k < 20; ++k) {
        EXPECT_NEAR(fxx[k], s.fxx[k], 1e-11);
        EXPECT_NEAR(fyy[k], s.fyy[k], 1e-11);
        EXPECT_NEAR(fxxyy[k], s.fxxyy[k], 1e-11);
    }
    double value = 0, dvdx = 0, dvdy = 0;
    // The arguments 1, 2 name the cell by its lower node, counted from zero: x in [1, 2] and y in
    // [2, 3], which contains (1.5, 2.5). The x slope comes before the y slope here, the reverse of
    // evaluate_spline2d_alt.
    splint2d(s.x.data(), s.y.data(), s.f.data(), s.fxx.data(), s.fyy.data(), s.fxxyy.data(), 1.5, 2.5, 1, 2, value,
             dvdx, dvdy, 4);
    EXPECT_NEAR(value, cube(1.5) * cube(2.5), 1e-11);
    EXPECT_NEAR(dvdx, 3 * 1.5 * 1.5 * cube(2.5), 1e-11);
    EXPECT_NEAR(dvdy, 3 * cube(1.5) * 2.5 * 2.5, 1e-11);

    // Tables with a leading dimension larger than the grid.
    const int ld = 6;
    // With a leading dimension of 6, entries 4 and 5 of each column are padding. Node (1, 2) moves
    // from index 9 to 1 + 2 * 6 = 13, and the value 99 reveals a routine that steps through the
    // arrays with the grid size instead.
    std::vector<double> f(ld * 5, 99.0), gxx(ld * 5, 99.0), gyy(ld * 5, 99.0), gxxyy(ld * 5, 99.0);
    for (int j = 0; j < 5; ++j)
        for (int i = 0; i < 4; ++i) f[i + j * ld] = s.f[i + j * 4];
    spline2dtables(s.x.data(), s.y.data(), 4, 5, f.data(), gxx.data(), gyy.data(), gxxyy.data(), ld, 7);
    for (int j = 0; j < 5; ++j)
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(gxxyy[i + j * ld], s.fxxyy[i + j * 4], 1e-11);
    EXPECT_EQ(gxx[4], 99.0);  // padding untouched
    double v2 = 0, dx2 = 0, dy2 = 0;
    splint2d(s.x.data(), s.y.data(), f.data(), gxx.data(), gyy.data(), gxxyy.data(), 1.5, 2.5, 1, 2, v2, dx2, dy2,
             ld);
    EXPECT_NEAR(v2, value, 1e-11);
    // A leading dimension of 3 cannot hold the 4 nodes along x, as successive columns would
    // overlap, so the call must be refused.
    EXPECT_THROW(spline2dtables(s.x.data(), s.y.data(), 4, 5, f.data(), gxx.data(), gyy.data(), gxxyy.data(), 3, 5),
                 Error);
}
