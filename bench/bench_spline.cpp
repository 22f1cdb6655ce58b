// Cost of the spline evaluators: ns per point for the one-dimensional value and
// derivative, the bicubic value and gradient on a 30 x 40 grid and the periodic
// tricubic value and gradient, each against a baseline measured in the same run
// (linear interpolation with std::upper_bound on the same knots), and the number
// of heap allocations made during the evaluations (counted by a replaced global
// operator new).
#include "allocation_counter.h"
#include "vantor/Vantor_Spline.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
// Receives one sum per repetition, which keeps the timed loops from being optimised away.
volatile double sink = 0.0;

// ns_per_point is the fastest repetition, while allocations is the total over all repetitions: one
// allocation per point would show as 700000 for 100000 points and 7 repetitions.
struct Timing {
    double ns_per_point;
    long long allocations;
};

// Best of several repetitions of body(points), in ns per point.
template <class Body>
Timing measure(const std::vector<double>& xs, const std::vector<double>& ys, Body body)
{
    // Larger than any real timing, so the first repetition replaces it.
    double best = 1e300;
    long long allocations = 0;
    for (int rep = 0; rep < 7; ++rep) {
        // The allocation counter is read before the clock starts and again after it stops, so
        // reading it is not timed.
        const long long before = vantor_bench::allocation_count();
        const auto t0 = clock_type::now();
        // Summing into a local keeps volatile accesses out of the timed loop; the sum reaches the
        // sink after the clock has stopped.
        double acc = 0.0;
        for (std::size_t k = 0; k < xs.size(); ++k) acc += body(xs[k], ys[k]);
        const auto t1 = clock_type::now();
        allocations += vantor_bench::allocation_count() - before;
        sink = sink + acc;
        // The minimum is kept because other load on the machine can only lengthen a repetition.
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / xs.size());
    }
    return {best, allocations};
}

// Linear interpolation on increasing knots, at least two of them. With knots 1, 2, 3 and t = 2.5,
// upper_bound gives k = 2 and w = 0.5, halfway between y[1] and y[2].
double linear_baseline(const std::vector<double>& x, const std::vector<double>& y, double t)
{
    auto it = std::upper_bound(x.begin(), x.end(), t);
    std::size_t k = static_cast<std::size_t>(it - x.begin());
    // Keeps k - 1 and k valid at the ends. For t on the last knot upper_bound returns end(), and
    // the clamp selects the last interval with w = 1; a t outside the knots is extrapolated from
    // the end interval.
    k = std::clamp<std::size_t>(k, 1, x.size() - 1);
    const double w = (t - x[k - 1]) / (x[k] - x[k - 1]);
    return y[k - 1] + w * (y[k] - y[k - 1]);
}

void report(const char* name, const Timing& t, const Timing& baseline)
{
    std::printf("  %-44s %8.2f ns/point   %6.2f x baseline   heap allocations: %lld\n", name, t.ns_per_point,
                t.ns_per_point / baseline.ns_per_point, t.allocations);
}

}  // namespace

int main()
{
    const std::size_t npoints = 100000;
    // The fixed seed repeats the same points in every run, and the splines below rescale the same
    // draws to their own ranges.
    std::mt19937 rng(2024);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> us(npoints), vs(npoints), ws(npoints);
    for (std::size_t k = 0; k < npoints; ++k) {
        us[k] = u(rng);
        vs[k] = u(rng);
        ws[k] = u(rng);
    }

    std::printf("One-dimensional spline, value + first derivative (%zu random points)\n", npoints);
    // Two knot counts show how the cost grows with the length of the interval search.
    for (int n : {20, 200}) {
        vantor::Spline1d s;
        vantor::allocate_spline1d(s, n);
        for (int k = 0; k < n; ++k) {
            // The sine term makes the spacing uneven but is too small to reorder the knots: for n
            // = 20 the step is about 0.47 and the shift at most 0.01.
            s.x[k] = 1.0 + 9.0 * k / (n - 1) + 0.2 * std::sin(k) / n;
            s.y[k] = std::exp(-s.x[k]) * std::cos(s.x[k]);
        }
        // Must come before the timings, since splint is handed s.y2 and nothing else here fills
        // it.
        vantor::compute_spline1d_advanced(s, 2, -1.0, 2, 0.0);
        std::vector<double> ts(npoints);
        for (std::size_t k = 0; k < npoints; ++k) ts[k] = 1.0 + 9.0 * us[k];
        // The one-dimensional cases pass ts twice and ignore the second argument of the body.
        const Timing base = measure(ts, ts, [&](double t, double) { return linear_baseline(s.x, s.y, t); });
        const Timing t_splint = measure(ts, ts, [&](double t, double) {
            double y, dy;
            vantor::splint(s.x.data(), s.y.data(), s.y2.data(), s.n, t, y, dy);
            return y + dy;
        });
        // Two separate calls for what splint returns in one, so the two lines compare the same
        // work.
        const Timing t_eval = measure(ts, ts, [&](double t, double) {
            return vantor::evaluate_spline1d(s, t) + vantor::evaluate_spline1d_derivative(s, t);
        });
        std::printf(" %d knots (baseline: linear interpolation, %.2f ns/point)\n", n, base.ns_per_point);
        report("splint (value and derivative)", t_splint, base);
        report("evaluate_spline1d + _derivative", t_eval, base);
    }

    std::printf("Bicubic spline on a 30 x 40 grid, value + both first derivatives\n");
    {
        const int nx = 30, ny = 40;
        vantor::Spline2d s;
        vantor::allocate_spline2d(s, nx, ny);
        // Uneven in x, with shifts of at most 0.01 against a step of 0.1; y is evenly spaced.
        for (int i = 0; i < nx; ++i) s.x[i] = 0.8 + 0.1 * i + 0.01 * std::sin(i);
        for (int j = 0; j < ny; ++j) s.y[j] = 0.5 + 0.25 * j;
        // x runs fastest in f: i = 2, j = 3 is element 2 + 3 * 30 = 92.
        for (int j = 0; j < ny; ++j)
            for (int i = 0; i < nx; ++i) s.f[i + j * nx] = std::exp(-s.x[i]) * std::cos(s.y[j]) + s.x[i] * s.y[j];
        vantor::compute_spline2d(s);
        // Taken from the knots themselves because the sine term moves the last x knot; the random
        // points then stay within the grid.
        const double x0 = s.x.front(), x1 = s.x.back(), y0 = s.y.front(), y1 = s.y.back();
        std::vector<double> px(npoints), py(npoints);
        for (std::size_t k = 0; k < npoints; ++k) {
            px[k] = x0 + (x1 - x0) * us[k];
            py[k] = y0 + (y1 - y0) * vs[k];
        }
        // The knots serve as their own ordinates, so the result is just the coordinate; only the
        // cost of one search per axis matters.
        const Timing base = measure(px, py, [&](double a, double b) {
            return linear_baseline(s.x, s.x, a) + linear_baseline(s.y, s.y, b);
        });
        const Timing t_alt = measure(px, py, [&](double a, double b) {
            double out[3];
            int ierr;
            vantor::evaluate_spline2d_alt(s, a, b, out, ierr);
            return out[0] + out[1] + out[2];
        });
        const Timing t_value = measure(px, py, [&](double a, double b) { return vantor::evaluate_spline2d(s, a, b); });
        // One set of weights is applied four times at the same point, as for several splines
        // sharing a grid. The time per point covers all four: 40 ns means 10 ns per evaluation,
        // weights included.
        const Timing t_weighted = measure(px, py, [&](double a, double b) {
            vantor::Spline2dWeights w;
            vantor::spline2d_weights(s, a, b, w);
            double total = 0.0;
            for (int c = 0; c < 4; ++c) {
                double out[3];
                vantor::evaluate_spline2d_weighted(s, w, out);
                total += out[0] + out[1] + out[2];
            }
            return total;
        });
        std::printf(" (baseline: two linear-interpolation searches, %.2f ns/point)\n", base.ns_per_point);
        report("evaluate_spline2d_alt", t_alt, base);
        report("evaluate_spline2d (value only, hunting)", t_value, base);
        report("weights once + 4 weighted evaluations", t_weighted, base);
    }

    std::printf("Periodic tricubic spline on a 5 x 5 x 20 grid, value + gradient\n");
    {
        const int nx = 5, ny = 5, nz = 20;
        vantor::Spline3dperiodic s;
        vantor::allocate_spline3dperiodic(s, nx, ny, nz);
        const double pi = std::acos(-1.0);
        // x and y run from 0 to 1, so the fifth knot repeats the first: cos(2 * pi * x) is 1 at
        // both ends and the data close the period.
        for (int i = 0; i < nx; ++i) s.x[i] = 0.25 * i;
        for (int j = 0; j < ny; ++j) s.y[j] = 0.25 * j;
        for (int k = 0; k < nz; ++k) s.z[k] = 1.0 + 0.3 * k;
        // x runs fastest, then y, then z: i = 1, j = 2, k = 3 is element 1 + 5 * (2 + 5 * 3) = 86.
        for (int k = 0; k < nz; ++k)
            for (int j = 0; j < ny; ++j)
                for (int i = 0; i < nx; ++i)
                    s.f[i + nx * (j + ny * k)] =
                        std::cos(2 * pi * s.x[i]) * std::cos(2 * pi * s.y[j]) * std::exp(-s.z[k]);
        vantor::compute_spline3d_periodic(s);
        std::vector<double> px(npoints), py(npoints);
        for (std::size_t k = 0; k < npoints; ++k) {
            px[k] = us[k];
            py[k] = vs[k];
        }
        const double zlo = s.z.front(), zhi = s.z.back();
        // measure passes two coordinates, so z is derived from their product and stays between zlo
        // and zhi: a = b = 0.5 gives 1.0 + 5.7 * 0.25 = 2.425.
        const Timing base = measure(px, py, [&](double a, double b) {
            return linear_baseline(s.x, s.x, a) + linear_baseline(s.y, s.y, b) +
                   linear_baseline(s.z, s.z, zlo + (zhi - zlo) * a * b);
        });
        // Uses the same z expression as the baseline, so both pay for computing it.
        const Timing t3 = measure(px, py, [&](double a, double b) {
            double v, dx, dy, dz;
            vantor::evaluate_spline3d_periodic(s, a, b, zlo + (zhi - zlo) * a * b, v, dx, dy, dz);
            return v + dx + dy + dz;
        });
        std::printf(" (baseline: three linear-interpolation searches, %.2f ns/point)\n", base.ns_per_point);
        report("evaluate_spline3d_periodic", t3, base);
    }
    return 0;
}
