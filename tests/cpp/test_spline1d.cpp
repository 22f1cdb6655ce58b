// One-dimensional cubic splines and the spline records.
#include "vantor/Vantor_Error.h"
#include "vantor/Vantor_Spline.h"

#include "test_support.h"
#include "thread_agreement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace vantor;

namespace {

// Allocation sets n and gives y2 its length; x and y are then replaced by copies, so both vectors
// must have the same size. The second derivatives mean nothing until one of the compute functions
// has run.
Spline1d make_spline(const std::vector<double>& x, const std::vector<double>& y)
{
    Spline1d s;
    allocate_spline1d(s, static_cast<int>(x.size()));
    s.x = x;
    s.y = y;
    return s;
}

// Samples t^3 at 0, 1, 2 and 3, in rising or falling knot order. Its second derivative 6t gives
// the table 0, 6, 12, 18, which a spline that reproduces the cubic must contain.
Spline1d cubic_t3(bool decreasing = false)
{
    if (decreasing) return make_spline({3, 2, 1, 0}, {27, 8, 1, 0});
    return make_spline({0, 1, 2, 3}, {0, 1, 8, 27});
}

}  // namespace

// ---- records --------------------------------------------------------------------

TEST(SplineRecords, AllocateReleaseAndReallocate)
{
    Spline1d s;
    allocate_spline1d(s, 0);
    EXPECT_EQ(s.isallocated, 1);
    EXPECT_TRUE(s.x.empty() && s.y.empty() && s.y2.empty());
    deallocate_spline1d(s);  // arrays with no elements are present: no error
    EXPECT_EQ(s.isallocated, 0);
    // A released record can be allocated again with another size.
    allocate_spline1d(s, 7);
    EXPECT_EQ(s.n, 7);
    EXPECT_EQ(s.x.size(), 7u);
    EXPECT_EQ(s.y2.size(), 7u);
    deallocate_spline1d(s);
    EXPECT_EQ(s.n, 0);
    EXPECT_TRUE(s.x.empty());

    Spline2d t;
    allocate_spline2d(t, 4, 5);
    EXPECT_EQ(t.x.size(), 4u);
    EXPECT_EQ(t.y.size(), 5u);
    // One value per pair of knots: 4 * 5 = 20.
    for (auto* v : {&t.f, &t.fxx, &t.fyy, &t.fxxyy}) EXPECT_EQ(v->size(), 20u);
    deallocate_spline2d(t);
    EXPECT_EQ(t.isallocated + t.nx + t.ny, 0);
    allocate_spline2d(t, 2, 3);
    EXPECT_EQ(t.f.size(), 6u);

    Spline3dperiodic p;
    allocate_spline3dperiodic(p, 4, 5, 6);
    EXPECT_EQ(p.z.size(), 6u);
    // The arrays for the two z ends hold one value per x-y knot pair, 4 * 5 = 20, whereas the full
    // tables below need 4 * 5 * 6 = 120.
    EXPECT_EQ(p.dfdzfirst.size(), 20u);
    EXPECT_EQ(p.dfdzlast.size(), 20u);
    for (auto* v : {&p.f, &p.fxx, &p.fyy, &p.fxxyy, &p.fzz, &p.fzzxx, &p.fzzyy, &p.fzzxxyy})
        EXPECT_EQ(v->size(), 120u);
    deallocate_spline3dperiodic(p);
    EXPECT_EQ(p.isallocated + p.nx + p.ny + p.nz, 0);
    EXPECT_TRUE(p.fzzxxyy.empty());
}

// Releasing needs a matching allocation. The test above releases a record of length 0 without an
// error, so empty arrays alone cannot be the sign of a missing allocation.
TEST(SplineRecords, ReleasingARecordWithoutArraysThrows)
{
    Spline1d a;
    EXPECT_THROW(deallocate_spline1d(a), Error);
    allocate_spline1d(a, 3);
    deallocate_spline1d(a);
    EXPECT_THROW(deallocate_spline1d(a), Error);  // released already
    Spline2d b;
    EXPECT_THROW(deallocate_spline2d(b), Error);
    Spline3dperiodic c;
    EXPECT_THROW(deallocate_spline3dperiodic(c), Error);
}

// ---- compute ------------------------------------------------------------------------

TEST(Spline1dCompute, SecondDerivativeTablesOfTheCubic)
{
    struct Case {
        const char* name;
        bool decreasing;
        bool simple;
        int code1;
        double value1;
        int coden;
        double valuen;
        std::vector<double> y2;
    };
    // Code 0 is not-a-knot, 1 prescribes the second derivative, 2 the slope, and other codes (3, 7
    // and -1 here) give a natural end whose value is ignored. For the natural table, with unit
    // spacing and zero ends a and b at the inner knots obey 4a + b = 6 * 6 = 36 and a + 4b = 6 *
    // 12 = 72, hence a = 4.8 and b = 16.8.
    const std::vector<Case> cases = {
        {"simple (not-a-knot)", false, true, 0, 0.0, 0, 0.0, {0, 6, 12, 18}},
        {"slopes 0 and 27", false, false, 2, 0.0, 2, 27.0, {0, 6, 12, 18}},
        {"second derivatives 0 and 18", false, false, 1, 0.0, 1, 18.0, {0, 6, 12, 18}},
        {"natural (code 3)", false, false, 3, 0.0, 3, 0.0, {0, 4.8, 16.8, 0}},
        {"natural ignores the values", false, false, 7, 5.0, -1, 9.0, {0, 4.8, 16.8, 0}},
        {"decreasing knots", true, true, 0, 0.0, 0, 0.0, {18, 12, 6, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Spline1d s = cubic_t3(c.decreasing);
        if (c.simple)
            compute_spline1d_simple(s);
        else
            compute_spline1d_advanced(s, c.code1, c.value1, c.coden, c.valuen);
        ASSERT_EQ(s.y2.size(), 4u);
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(s.y2[k], c.y2[k], 1e-12) << "knot " << k;
    }
}

TEST(Spline1dCompute, KnotsNotStrictlyMonotonicAreRefused)
{
    struct Case {
        std::vector<double> x;
        std::string knot;
    };
    // Knots are counted from 1, and the error names the inner knot where two neighbouring steps
    // are not of one strict sign. In the second case the steps are 1, 1, -0.5, 1.5, so the turn is
    // at knot 3. Two knots have no inner one, and the second is named.
    const std::vector<Case> cases = {
        {{0, 1, 1, 2}, "knot 2"},          // h(2) = 0 at interior knot 2 (1-based)
        {{0, 1, 2, 1.5, 3}, "knot 3"},     // change of direction
        {{0, 0, 1}, "knot 2"},             // three knots
        {{1, 1}, "knot 2"},                // two equal knots
    };
    for (const Case& c : cases) {
        // Constant ordinates are harmless, so only the knots can cause the error.
        Spline1d s = make_spline(c.x, std::vector<double>(c.x.size(), 1.0));
        const std::string text = vantor_test::error_message([&] { compute_spline1d_simple(s); });
        EXPECT_NE(text.find("not strictly monotonic"), std::string::npos) << text;
        EXPECT_NE(text.find(c.knot), std::string::npos) << text;
    }
}

TEST(Spline1dCompute, FewerThanTwoKnotsAreRefused)
{
    // Allocating so few knots is allowed; the refusal comes from the compute and evaluation
    // functions, each of which has to check the count itself.
    for (int n : {0, 1}) {
        Spline1d s;
        allocate_spline1d(s, n);
        EXPECT_THROW(compute_spline1d_simple(s), Error);
        double x = 0, y = 0, y2 = 0;
        EXPECT_THROW(dsplin(n, &x, &y, &y2, 0.0, 0, 0.0, 0), Error);
        EXPECT_THROW(evaluate_spline1d(s, 0.0), Error);
        EXPECT_THROW(evaluate_spline1d_derivative(s, 0.0), Error);
    }
}

// Two and three knots: every end condition gives the spline that the
// conditions define; where they leave a freedom (not-a-knot at both ends) the
// lowest-degree interpolant.
TEST(Spline1dCompute, TwoAndThreeKnotsEveryEndCondition)
{
    // A polynomial with its exact derivatives in Horner form, so the ordinates, the end values and
    // the expected results come from the same coefficients.
    struct Poly {
        double c0, c1, c2, c3;
        double v(double t) const { return ((c3 * t + c2) * t + c1) * t + c0; }
        double d1(double t) const { return (3 * c3 * t + 2 * c2) * t + c1; }
        double d2(double t) const { return 6 * c3 * t + 2 * c2; }
    };
    const Poly cubic{0.5, -1.0, 0.75, 0.4};
    const Poly parabola{0.5, -1.0, 0.75, 0.0};
    const Poly line{0.5, -1.0, 0.0, 0.0};
    struct Case {
        std::vector<double> x;
        int code1, coden;
        Poly data;      // function whose values (and end conditions) are given
        Poly expected;  // spline that must result
    };
    // With three knots, not-a-knot at both ends states the same condition twice at the single
    // inner knot, which leaves one freedom and selects the parabola; one prescribed end removes it
    // and fixes the cubic. With two knots there is one cubic with four coefficients: two ordinates
    // and two end values determine it, one code 0 lowers it to a parabola and two lower it to the
    // line. Natural ends are paired with straight-line data, because that line already has zero
    // second derivatives.
    const std::vector<Case> cases = {
        // three knots
        {{0.0, 0.7, 2.0}, 0, 0, parabola, parabola},
        {{2.0, 0.7, 0.0}, 0, 0, parabola, parabola},
        {{0.0, 0.7, 2.0}, 0, 2, cubic, cubic},
        {{0.0, 0.7, 2.0}, 2, 0, cubic, cubic},
        {{0.0, 0.7, 2.0}, 0, 1, cubic, cubic},
        {{0.0, 0.7, 2.0}, 1, 0, cubic, cubic},
        {{0.0, 0.7, 2.0}, 2, 2, cubic, cubic},
        {{0.0, 0.7, 2.0}, 1, 1, cubic, cubic},
        {{0.0, 0.7, 2.0}, 1, 2, cubic, cubic},
        {{0.0, 0.7, 2.0}, 3, 3, line, line},
        {{0.0, 0.7, 2.0}, 0, 3, line, line},
        // two knots
        {{0.3, 1.9}, 0, 0, line, line},
        {{0.3, 1.9}, 0, 3, line, line},
        {{0.3, 1.9}, 3, 0, line, line},
        {{0.3, 1.9}, 3, 3, line, line},
        {{0.3, 1.9}, 2, 2, cubic, cubic},  // cubic Hermite
        {{1.9, 0.3}, 2, 2, cubic, cubic},
        {{0.3, 1.9}, 1, 1, cubic, cubic},
        {{0.3, 1.9}, 1, 2, cubic, cubic},
        {{0.3, 1.9}, 2, 1, cubic, cubic},
        {{0.3, 1.9}, 0, 2, parabola, parabola},
        {{0.3, 1.9}, 1, 0, parabola, parabola},
    };
    for (const Case& c : cases) {
        const int n = static_cast<int>(c.x.size());
        SCOPED_TRACE("n=" + std::to_string(n) + " codes " + std::to_string(c.code1) + "," + std::to_string(c.coden) +
                     " x0=" + std::to_string(c.x[0]));
        std::vector<double> y(n);
        for (int k = 0; k < n; ++k) y[k] = c.data.v(c.x[k]);
        // Code 1 wants a second derivative and code 2 a slope. Codes 0 and 3 use no value, so the
        // slope passed for them is only a filler.
        auto end_value = [&](int code, double t) { return code == 1 ? c.data.d2(t) : c.data.d1(t); };
        Spline1d s = make_spline(c.x, y);
        compute_spline1d_advanced(s, c.code1, end_value(c.code1, c.x[0]), c.coden, end_value(c.coden, c.x[n - 1]));
        for (int k = 0; k < n; ++k) EXPECT_NEAR(s.y2[k], c.expected.d2(c.x[k]), 1e-12);
        // Some cases list the knots in falling order, so the range has to be sorted before it can
        // be walked upwards.
        const double lo = std::min(c.x[0], c.x[n - 1]), hi = std::max(c.x[0], c.x[n - 1]);
        for (double t = lo; t <= hi; t += (hi - lo) / 13) {
            EXPECT_NEAR(evaluate_spline1d(s, t), c.expected.v(t), 1e-12) << t;
            EXPECT_NEAR(evaluate_spline1d_derivative(s, t), c.expected.d1(t), 1e-12) << t;
        }
    }
}

// ---- evaluation -----------------------------------------------------------------------

TEST(Spline1dEvaluate, FixedValuesInsideAndOutsideTheKnots)
{
    Spline1d s = cubic_t3();
    compute_spline1d_simple(s);
    Spline1d d = cubic_t3(true);
    compute_spline1d_simple(d);
    struct Case {
        const Spline1d* spline;
        double t;
        double value;       // evaluate_spline1d
        double derivative;  // evaluate_spline1d_derivative
    };
    // Inside the knots the results follow t^3, for example 1.5^3 = 3.375 with slope 6.75. Outside,
    // evaluate_spline1d does not continue the end cubic: it gives 0 at -1 and 48 at 4, and the
    // falling record must give the same numbers.
    const Case cases[] = {
        {&s, 1.5, 3.375, 6.75}, {&s, -1.0, 0.0, -3.0}, {&s, 4.0, 48.0, 42.0},
        {&s, 0.0, 0.0, 0.0},    {&s, 3.0, 27.0, 27.0}, {&s, 2.0, 8.0, 12.0},
        {&d, 1.5, 3.375, 6.75}, {&d, 4.0, 48.0, 42.0}, {&d, -1.0, 0.0, -3.0},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(evaluate_spline1d(*c.spline, c.t), c.value, 1e-12) << c.t;
        EXPECT_NEAR(evaluate_spline1d_derivative(*c.spline, c.t), c.derivative, 1e-12) << c.t;
        // dpl works on the raw arrays and must agree bit for bit with the record version, outside
        // the knots too.
        EXPECT_EQ(dpl(c.spline->n, c.spline->x.data(), c.spline->y.data(), c.spline->y2.data(), c.t),
                  evaluate_spline1d(*c.spline, c.t));
    }
    struct SplintCase {
        double t, y, dy;
    };
    // splint does extend the end cubic, so -1 and 4 give the true -1 and 64 with slopes 3 and 48.
    // The two evaluators can therefore replace each other only between the first and last knot.
    for (const SplintCase c : {SplintCase{1.5, 3.375, 6.75}, SplintCase{-1.0, -1.0, 3.0}, SplintCase{4.0, 64.0, 48.0},
                               SplintCase{0.0, 0.0, 0.0}, SplintCase{3.0, 27.0, 27.0}}) {
        double y = 0, dy = 0;
        splint(s.x.data(), s.y.data(), s.y2.data(), s.n, c.t, y, dy);
        EXPECT_NEAR(y, c.y, 1e-12) << c.t;
        EXPECT_NEAR(dy, c.dy, 1e-12) << c.t;
    }
}

TEST(Spline1dEvaluate, FirstKnotReturnsItsValueExactly)
{
    Spline1d s = make_spline({0.1, 0.45, 0.7, 1.3, 2.0}, {0.3, -1.7, 2.9, 0.123456789, 5.0});
    compute_spline1d_advanced(s, 2, 0.4, 1, -3.0);
    // An exact comparison: at x[0] the stored ordinate must come back without rounding. In the
    // falling record below, x[0] is the largest knot.
    EXPECT_EQ(evaluate_spline1d(s, 0.1), 0.3);
    Spline1d d = make_spline({2.0, 1.3, 0.7, 0.45, 0.1}, {5.0, 0.123456789, 2.9, -1.7, 0.3});
    compute_spline1d_simple(d);
    EXPECT_EQ(evaluate_spline1d(d, 2.0), 5.0);
}

// Random smooth data on many knots: knot values reproduced, the derivatives agree
// with central differences of the values, and all evaluators agree inside.
TEST(Spline1dEvaluate, PropertiesOnRandomSmoothData)
{
    std::mt19937 rng(12345);
    std::uniform_real_distribution<double> step(0.05, 0.3);
    for (int n : {4, 5, 9, 17, 40}) {
        std::vector<double> x(n), y(n);
        x[0] = -0.4;
        // Steps of at least 0.05 keep the random knots strictly increasing, as the compute
        // functions require.
        for (int k = 1; k < n; ++k) x[k] = x[k - 1] + step(rng);
        for (int k = 0; k < n; ++k) y[k] = std::sin(2.0 * x[k]) + 0.3 * x[k] * x[k];
        for (int codes : {0, 1, 2, 3}) {
            Spline1d s = make_spline(x, y);
            // The same code is used at both ends, so 0.7 and -0.2 serve as second derivatives for
            // code 1 and as slopes for code 2, and must have no effect for codes 0 and 3.
            compute_spline1d_advanced(s, codes, 0.7, codes, -0.2);
            for (int k = 0; k < n; ++k) {
                double v = 0, dv = 0;
                splint(x.data(), y.data(), s.y2.data(), n, x[k], v, dv);
                EXPECT_NEAR(evaluate_spline1d(s, x[k]), y[k], 1e-13);
                EXPECT_NEAR(v, y[k], 1e-13);
            }
            const double eps = 1e-5;
            for (int m = 0; m < 50; ++m) {
                // The offset 0.37 keeps t away from both ends. Even the shortest range, three
                // steps of 0.05, leaves a margin of about 0.001, far more than eps, so t - eps and
                // t + eps stay between the end knots, where the evaluators agree.
                const double t = x[0] + (x[n - 1] - x[0]) * (m + 0.37) / 50.0;
                double v = 0, dv = 0, vp = 0, vm = 0, tmp = 0;
                splint(x.data(), y.data(), s.y2.data(), n, t, v, dv);
                splint(x.data(), y.data(), s.y2.data(), n, t + eps, vp, tmp);
                splint(x.data(), y.data(), s.y2.data(), n, t - eps, vm, tmp);
                EXPECT_NEAR(dv, (vp - vm) / (2 * eps), 1e-7);
                EXPECT_NEAR(evaluate_spline1d(s, t), v, 1e-13);
                EXPECT_NEAR(evaluate_spline1d_derivative(s, t), dv, 1e-12);
                // Checks the derivative against evaluate_spline1d's own values, so the two
                // functions must belong to the same curve and not merely each match splint.
                const double fd = (evaluate_spline1d(s, t + eps) - evaluate_spline1d(s, t - eps)) / (2 * eps);
                EXPECT_NEAR(evaluate_spline1d_derivative(s, t), fd, 1e-7);
            }
            // The given end conditions hold.
            if (codes == 1) {
                // A prescribed second derivative is itself the end entry of y2, so it can be read
                // directly; a prescribed slope has to be checked through the evaluator.
                EXPECT_NEAR(s.y2[0], 0.7, 1e-14);
                EXPECT_NEAR(s.y2[n - 1], -0.2, 1e-14);
            } else if (codes == 2) {
                EXPECT_NEAR(evaluate_spline1d_derivative(s, x[0]), 0.7, 1e-12);
                EXPECT_NEAR(evaluate_spline1d_derivative(s, x[n - 1]), -0.2, 1e-12);
            } else if (codes == 3) {
                EXPECT_EQ(s.y2[0], 0.0);
                EXPECT_EQ(s.y2[n - 1], 0.0);
            } else if (n >= 4) {  // not-a-knot: third derivative continuous at knots 2 and n-1
                // Between two knots the second derivative is linear, so its difference quotient is
                // the constant third derivative of that interval. Not-a-knot requires the first
                // two intervals to share it, and likewise the last two.
                EXPECT_NEAR((s.y2[1] - s.y2[0]) / (x[1] - x[0]), (s.y2[2] - s.y2[1]) / (x[2] - x[1]), 1e-9);
                EXPECT_NEAR((s.y2[n - 1] - s.y2[n - 2]) / (x[n - 1] - x[n - 2]),
                            (s.y2[n - 2] - s.y2[n - 3]) / (x[n - 2] - x[n - 3]), 1e-9);
            }
        }
    }
}

TEST(Spline1dEvaluate, ExactOnCubicsWithNotAKnotAndClampedEnds)
{
    auto f = [](double t) { return 0.2 * t * t * t - t * t + 0.5 * t - 3.0; };
    auto df = [](double t) { return 0.6 * t * t - 2.0 * t + 0.5; };
    std::vector<double> x = {-1.0, -0.3, 0.2, 1.1, 1.5, 2.6, 3.0, 4.4, 5.0};
    for (bool decreasing : {false, true}) {
        std::vector<double> xs = x;
        if (decreasing) std::reverse(xs.begin(), xs.end());
        std::vector<double> y;
        for (double t : xs) y.push_back(f(t));
        Spline1d a = make_spline(xs, y), b = make_spline(xs, y);
        compute_spline1d_simple(a);
        // The end slopes follow the order of the knots: in the falling case the first one belongs
        // to x = 5. They remain derivatives with respect to x, so their sign does not flip.
        compute_spline1d_advanced(b, 2, df(xs.front()), 2, df(xs.back()));
        // The step is a power of two, so t is exact and the 96th step lands on 5.0 without passing
        // it. Beyond the last knot evaluate_spline1d would leave the cubic.
        for (double t = -1.0; t <= 5.0; t += 0.0625) {
            EXPECT_NEAR(evaluate_spline1d(a, t), f(t), 1e-11) << t;
            EXPECT_NEAR(evaluate_spline1d(b, t), f(t), 1e-11) << t;
            EXPECT_NEAR(evaluate_spline1d_derivative(a, t), df(t), 1e-11) << t;
            EXPECT_NEAR(evaluate_spline1d_derivative(b, t), df(t), 1e-11) << t;
        }
    }
}

TEST(Spline1dEvaluate, ManyThreadsOnOneRecordGiveIdenticalResults)
{
    std::vector<double> x, y;
    for (int k = 0; k < 60; ++k) {
        // The sine term makes the spacing uneven but changes by at most 0.02 per step, so the
        // knots still rise by at least 0.08.
        x.push_back(0.1 * k + 0.01 * std::sin(k));
        y.push_back(std::cos(x.back()));
    }
    Spline1d s = make_spline(x, y);
    compute_spline1d_advanced(s, 2, 0.0, 0, 0.0);
    const Spline1d& shared = s;
    auto run = [&](std::vector<double>& out) {
        // Clearing first lets the same vector be passed in again without older results piling up.
        out.clear();
        for (int m = 0; m < 20000; ++m) {
            // Runs from -0.5 to just below 6.5 while the knots end near 5.9, so the threads also
            // take the paths outside the knots on both sides.
            const double t = -0.5 + 7.0 * m / 20000.0;
            double v = 0, dv = 0;
            splint(shared.x.data(), shared.y.data(), shared.y2.data(), shared.n, t, v, dv);
            // Different weights fold the four results into one number, so a deviation in one of
            // them shows up and a swap between them does not cancel.
            out.push_back(evaluate_spline1d(shared, t) + 3.0 * evaluate_spline1d_derivative(shared, t) + 5.0 * v +
                          7.0 * dv);
        }
    };
    vantor_test::expect_threads_agree(run);
}

TEST(Spline1dSolver, TridiagonalSystem)
{
    // 4x4 system with known solution 1, -2, 3, 0.5
    std::vector<double> diag = {4, 5, 6, 7}, sub = {1, 2, 1, 0}, sup = {2, 1, 3, 0};
    const std::vector<double> sol = {1, -2, 3, 0.5};
    std::vector<double> rhs(4);
    // Row r takes sub[r - 1] to the left of the diagonal and sup[r] to the right, which is the
    // layout tridia expects; the fourth entries of both lie outside the matrix. Row 1, for
    // example, gives 5 * (-2) + 1 * 1 + 1 * 3 = -6.
    for (int r = 0; r < 4; ++r) {
        rhs[r] = diag[r] * sol[r];
        if (r > 0) rhs[r] += sub[r - 1] * sol[r - 1];
        if (r < 3) rhs[r] += sup[r] * sol[r + 1];
    }
    std::vector<double> out(4);
    tridia(diag.data(), sub.data(), sup.data(), rhs.data(), out.data(), 4);
    for (int r = 0; r < 4; ++r) EXPECT_NEAR(out[r], sol[r], 1e-14);
    // A single unknown has no neighbours, so one zero can stand for both off-diagonals, and 4x = 2
    // must give exactly 0.5.
    double d1 = 4, r1 = 2, s1 = 0, o1 = 0;
    tridia(&d1, &s1, &s1, &r1, &o1, 1);
    EXPECT_EQ(o1, 0.5);
}
