// Module spline: one-dimensional cubic splines, bicubic splines on rectangular
// grids and a tricubic spline periodic in the two surface coordinates.
//
// Conventions of this module
//   * Records own their arrays as std::vector; arrays are 0-based here: knot k of
//     the physical description is element k-1.  Two- and three-dimensional tables
//     store the first index fastest: element (i, j) of an nx-by-ny table is
//     [i + j*nx], element (i, j, k) is [i + j*nx + k*nx*ny] (all 0-based).
//   * Every fatal condition throws vantor::Error.
//   * Evaluation is const, allocates nothing, costs O(log n) and may run from
//     many threads on one record at once.
#pragma once

#include <cmath>
#include <cstddef>
#include <memory>
#include <vector>

namespace vantor {

struct Spline1d {
    int isallocated = 0;
    std::vector<double> x;   // knots, strictly monotonic
    std::vector<double> y;   // values at the knots
    std::vector<double> y2;  // second derivatives at the knots
    int n = 0;
};

struct Spline2d {
    int isallocated = 0;
    std::vector<double> x;      // nx points of the first coordinate, increasing
    std::vector<double> y;      // ny points of the second coordinate, increasing
    std::vector<double> f;      // f[i + j*nx] = value at (x[i], y[j])
    std::vector<double> fxx;    // second derivative along x
    std::vector<double> fyy;    // second derivative along y
    std::vector<double> fxxyy;  // cross derivative
    int nx = 0;
    int ny = 0;
};

// The tables that compute_spline3d_periodic derives for the evaluation (private
// to the library) and their release.
struct Spline3dTables;
struct Spline3dTablesRelease {
    void operator()(const Spline3dTables* tables) const noexcept;
};

struct Spline3dperiodic {
    int isallocated = 0;
    std::vector<double> x, y, z;
    std::vector<double> f;
    std::vector<double> dfdzfirst, dfdzlast;  // nx*ny slopes at z[0] and z[nz-1]
    std::vector<double> fxx, fyy, fxxyy, fzz, fzzxx, fzzyy, fzzxxyy;
    // The evaluation's tables, private to the library (the tables node by node
    // and the bins of z), written by compute_spline3d_periodic.  They make the
    // record movable, not copyable.
    std::unique_ptr<const Spline3dTables, Spline3dTablesRelease> tables;
    int nx = 0;
    int ny = 0;
    int nz = 0;
};

// ---- records ------------------------------------------------------------------
void allocate_spline1d(Spline1d& s, int n);
void deallocate_spline1d(Spline1d& s);  // throws when the record holds no arrays
void allocate_spline2d(Spline2d& s, int nx, int ny);
void deallocate_spline2d(Spline2d& s);
void allocate_spline3dperiodic(Spline3dperiodic& s, int nx, int ny, int nz);
void deallocate_spline3dperiodic(Spline3dperiodic& s);

// ---- one dimension ------------------------------------------------------------
// dsplin: the second derivatives y2 of the cubic spline through (x, y) under
// the end conditions.  End-condition codes: 0 not-a-knot, 1 second derivative
// given, 2 first derivative given, any other natural.
void dsplin(int n, const double* x, const double* y, double* y2, double value1, int code1, double valuen,
            int coden);
// Knots x[0..j-1] ascend strictly and x[j] does not lie above x[j-1]: the knot
// (1-based) at which dsplin refuses them as "not strictly monotonic", or 0 when
// it need not (x[1] < x[0]: the knots may still descend strictly).
inline int dsplin_refused_knot(const double* x, int j) { return j >= 2 ? j : (x[1] == x[0] ? 2 : 0); }
// Tridiagonal solve without pivoting; diag and rhs are overwritten.
// sub[k] is the coefficient of variable k in row k+1; super[k] that of variable k+1 in row k.
void tridia(double* diag, const double* sub, const double* super, double* rhs, double* solution, int m);
void compute_spline1d_simple(Spline1d& s);
void compute_spline1d_advanced(Spline1d& s, int code1, double value1, int coden, double valuen);
double evaluate_spline1d(const Spline1d& s, double t);             // linear outside the knots
double evaluate_spline1d_derivative(const Spline1d& s, double t);
// Value and derivative of the spline given by plain arrays (knots increasing).
void splint(const double* xa, const double* ya, const double* y2a, int n, double x, double& y, double& dy);
double dpl(int n, const double* x, const double* y, const double* y2, double t);
// The interval search of evaluate_spline1d and its derivative with the
// quantities of the interval, computed once and applied to every spline on the
// same knots (the cuts of a dataset that share their grid).  evaluate_spline1d
// and evaluate_spline1d_derivative are built from these, so the results are
// identical.  j is 1-based: 1 before the first knot, n+1 beyond the last,
// otherwise t lies between knots j-1 and j.
struct Spline1dWeights {
    int j = 0;
    double t = 0.0;
    double a = 0.0, b = 0.0;  // distances to the two knots of the interval (end interval outside)
    double h = 0.0;           // length of that interval
    double rh = 0.0;          // 1/h, inside only
    double a3 = 0.0, b3 = 0.0, rh6 = 0.0, s6h = 0.0;  // inside: 3a^2-h^2, 3b^2-h^2, h^-1/6, (1/6)/h
    bool near_left = true;    // inside: t is nearer knot j-1 than knot j
};
namespace spline_detail {
// Number of leading elements of a[0..len-1] for which pred holds, for a
// predicate that holds on a leading run only (true ... true false ... false).
// Branch-free: bisection down to at most eight candidates, which are then
// counted directly (a short loop the compiler vectorises), so the dependent
// chain of loads stays short.
template <class Pred>
inline int count_leading(const double* a, int len, Pred pred)
{
    int base = 0;
    while (len > 8) {
        const int half = len >> 1;
        base = pred(a[base + half - 1]) ? base + half : base;
        len -= half;
    }
    int count = 0;
    for (int k = 0; k < len; ++k) count += pred(a[base + k]) ? 1 : 0;
    return base + count;
}

// Interval index (1-based) of t on knots x(1..n), increasing or decreasing:
// 1 before the first knot, n+1 beyond the last, otherwise t lies between
// x(j-1) and x(j).  Requires n >= 2.
inline int interval_index(int n, const double* x, double t)
{
    // t is past knot k when (t > x(k)) equals asc; on monotonic knots the knots
    // that t is past form a leading run, and jl is its length.
    const bool asc = x[1] > x[0];
    const int jl = count_leading(x, n, [t, asc](double knot) { return (t > knot) == asc; });
    return t == x[0] ? 2 : jl + 1;
}

[[noreturn]] void too_few_knots(const char* routine);
}  // namespace spline_detail

// The quantities of interval j (interval_index's number) of knots x[0..n-1].
// (Returned by value: the record is initialised once, where a caller's record
// would first be filled with its defaults.)
inline Spline1dWeights spline1d_weights_of_interval(int n, const double* x, int j, double t)
{
    if (j == 1)  // before the first knot: the first interval's quantities
        return Spline1dWeights{j, t, t - x[0], x[1] - t, x[1] - x[0]};
    if (j == n + 1)  // beyond the last knot: the last interval's
        return Spline1dWeights{j, t, t - x[n - 2], x[n - 1] - t, x[n - 1] - x[n - 2]};
    // knots j-1 and j (1-based) are elements j-2 and j-1
    const double a = t - x[j - 2];
    const double b = x[j - 1] - t;
    const double h = a + b;
    const double rh = 1.0 / h;
    return Spline1dWeights{j, t, a, b, h, rh, 3.0 * a * a - h * h, 3.0 * b * b - h * h, rh * (1.0 / 6.0),
                           (1.0 / 6.0) / h, std::abs(a) <= std::abs(b)};
}
inline void spline1d_weights_in_interval(int n, const double* x, int j, double t, Spline1dWeights& w)
{
    w = spline1d_weights_of_interval(n, x, j, t);
}

// Knots x[0..n-1], n >= 2 (throws otherwise).
inline void spline1d_weights(int n, const double* x, double t, Spline1dWeights& w)
{
    if (n < 2) spline_detail::too_few_knots("evaluate_spline1d");
    spline1d_weights_in_interval(n, x, spline_detail::interval_index(n, x, t), t, w);
}
inline void spline1d_weights(const Spline1d& s, double t, Spline1dWeights& w) { spline1d_weights(s.n, s.x.data(), t, w); }
inline double spline1d_weighted_value(int n, const double* y, const double* y2, const Spline1dWeights& w)
{
    const int j = w.j;
    if (j == 1) {
        const double s1 = (y[1] - y[0]) / w.h;
        return y[0] + w.a * (s1 - w.h * y2[1] / 6.0);
    }
    if (j == n + 1) {
        const double sl = (y[n - 1] - y[n - 2]) / w.h;
        return y[n - 1] - w.b * (sl + w.h * y2[n - 2] / 6.0);  // t - x(n) is -b exactly
    }
    // The cubic between the knots, written from the nearer knot so that a point
    // on a knot returns the knot's value exactly.
    const double curvature = w.a * w.b * ((w.b + w.h) * y2[j - 2] + (w.a + w.h) * y2[j - 1]) * w.rh6;
    const double slope = (y[j - 1] - y[j - 2]) * w.rh;
    return (w.near_left ? y[j - 2] + w.a * slope : y[j - 1] - w.b * slope) - curvature;
}
inline double spline1d_weighted_derivative(int n, const double* y, const double* y2, const Spline1dWeights& w)
{
    const int j = w.j;
    if (j == 1) {
        const double s1 = (y[1] - y[0]) / w.h;
        return ((2.0 * w.a - w.b) * y2[1] + (w.a - 2.0 * w.b) * y2[0]) / 6.0 + s1;
    }
    if (j == n + 1) {
        const double sl = (y[n - 1] - y[n - 2]) / w.h;
        return ((2.0 * w.a - w.b) * y2[n - 1] + (w.a - 2.0 * w.b) * y2[n - 2]) / 6.0 + sl;
    }
    return (w.a3 * y2[j - 1] - w.b3 * y2[j - 2] + 6.0 * (y[j - 1] - y[j - 2])) * w.s6h;
}
inline double spline1d_weighted_value(const Spline1d& s, const Spline1dWeights& w)
{
    return spline1d_weighted_value(s.n, s.y.data(), s.y2.data(), w);
}
inline double spline1d_weighted_derivative(const Spline1d& s, const Spline1dWeights& w)
{
    return spline1d_weighted_derivative(s.n, s.y.data(), s.y2.data(), w);
}
// The two halves of splint, for batch kernels that search all points first:
// the interval klo (0-based) that splint uses for x (n >= 2), and the value and
// derivative on the interval [xa[klo], xa[klo+1]].  splint is built from them.
int splint_interval(const double* xa, int n, double x);
void splint_in_interval(const double* xa, const double* ya, const double* y2a, int klo, double x, double& y,
                        double& dy);

// ---- two dimensions -----------------------------------------------------------
void compute_spline2d(Spline2d& s);
void splin2d(const double* x, int nx, const double* y, int ny, const double* f, double* fxx, double* fyy,
             double* fxxyy, int ldx, int ldy);
// ubicar, the interval search of the 2-D and 3-D splines: klo (0-based) with xa[klo] <= x0 <= xa[klo+1], ierr 0; or ierr 1 (klo unchanged)
// when x0 lies outside xa[0]..xa[n-1].
void ubicar(const double* xa, double x0, int n, int& klo, int& ierr);
// out[0] value, out[1] derivative along y, out[2] derivative along x; ierr 1 and
// out untouched when (x0, y0) is outside the grid.
void evaluate_spline2d_alt(const Spline2d& s, double x0, double y0, double out[3], int& ierr);
double evaluate_spline2d(const Spline2d& s, double x0, double y0);  // throws outside the grid

// Hunting search on increasing or decreasing knots xx[0..n-1].  j is the index of
// the upper knot of the interval: on exit x0 lies between xx[j-1] and xx[j];
// j = 0 means before the table, j = n beyond it.  On entry j is the start of the
// hunt (values outside 1..n-1 start a plain bisection).
void locate(double x0, int& j, const double* xx, int n);
// Bicubic value searching with locate from the start indices jx, jy (in/out, as
// in locate); tables with leading dimension ld.  Throws "x= ... outside interval
// in DPL2D" (or "y= ...") when the point lies outside the grid, x tested first.
double dpl2d(double x0, int& jx, double y0, int& jy, const double* x, int nx, const double* y, int ny,
             const double* f, const double* fxx, const double* fyy, const double* fxxyy, int ld);

// Interval search and cubic weights of one point on one grid, computed once and
// applied to every spline on that same grid (identical results to
// evaluate_spline2d_alt, which is built from these two functions).
struct Spline2dWeights {
    int i = 0, j = 0;  // 0-based cell
    double ax, bx, cx, dx, hx;
    double ay, by, cy, dy, hy;
    double rhx = 0.0, rhy = 0.0;  // 1/hx and 1/hy
};
namespace spline_detail {
// One axis of the weights of spline2d_weights_of_cell: interval i of knots x at t.
inline void cell_axis_weights(const double* x, int i, double t, double& h, double& rh, double& b, double& a,
                              double& c, double& d)
{
    constexpr double sixth = 1.0 / 6.0;
    h = x[i + 1] - x[i];
    rh = 1.0 / h;
    b = (t - x[i]) * rh;
    a = 1.0 - b;
    const double h26 = h * h * sixth;
    c = (a * a * a - a) * h26;
    d = (b * b * b - b) * h26;
}
}  // namespace spline_detail
// The weights of (x0, y0) in the cell (i, j) (0-based) of the knots x and y.
// B first, so that a point on the cell's first node gets the weights 1 and 0
// exactly.  Every set of weights of this module is this one.
inline void spline2d_weights_of_cell(const double* x, const double* y, int i, int j, double x0, double y0,
                                     Spline2dWeights& w)
{
    w.i = i;
    w.j = j;
    spline_detail::cell_axis_weights(x, i, x0, w.hx, w.rhx, w.bx, w.ax, w.cx, w.dx);
    spline_detail::cell_axis_weights(y, j, y0, w.hy, w.rhy, w.by, w.ay, w.cy, w.dy);
}
// Returns false when (x0, y0) is outside the grid.
bool spline2d_weights(const Spline2d& s, double x0, double y0, Spline2dWeights& w);
// The weights in a cell found beforehand (0-based i, j as ubicar gives them);
// spline2d_weights is built from it.
void spline2d_weights_in_cell(const Spline2d& s, int i, int j, double x0, double y0, Spline2dWeights& w);
void evaluate_spline2d_weighted(const Spline2d& s, const Spline2dWeights& w, double out[3]);

// ---- periodic three dimensions ------------------------------------------------
void trispl(int n, const double* x, const double* y, double* y2);
void splin2dper(const double* x, int nx, const double* y, int ny, const double* f, double* fxx, double* fyy,
                double* fxxyy);
// All derived tables of a spline periodic in x and y; along z, dsplin with the
// end values valuefirst/valuelast (nx*ny tables) and the codes codefirst/codelast.
void spline3d(const double* x, int nx, const double* y, int ny, const double* z, int nz, const double* f,
              const double* valuefirst, int codefirst, const double* valuelast, int codelast, double* fxx,
              double* fyy, double* fxxyy, double* fzz, double* fzzxx, double* fzzyy, double* fzzxxyy);
void compute_spline3d_periodic(Spline3dperiodic& s);
// Tricubic value and gradient; throws "ERROR: X0 out of range" (then Y0, Z0)
// when the point lies outside the grid.
void splint3d(const double* x, int nx, const double* y, int ny, const double* z, int nz, const double* f,
              const double* fxx, const double* fyy, const double* fxxyy, const double* fzz, const double* fzzxx,
              const double* fzzyy, const double* fzzxxyy, double x0, double y0, double z0, double& v, double& dvdx,
              double& dvdy, double& dvdz);
// splint3d on the record's tables; from its node-by-node tables when
// compute_spline3d_periodic wrote them (the same numbers, fewer instructions).
void evaluate_spline3d_periodic(const Spline3dperiodic& s, double x0, double y0, double z0, double& v,
                                double& dvdx, double& dvdy, double& dvdz);

// ---- auxiliary ------------------------------------------------------------------
void spline2dtables(const double* xa, const double* ya, int nx, int ny, const double* f, double* fxx, double* fyy,
                    double* fxxyy, int ldx, int ldy);
// i, j: 0-based cell; output order value, d/dx, d/dy.
void splint2d(const double* xa, const double* ya, const double* f, const double* fxx, const double* fyy,
              const double* fxxyy, double x0, double y0, int i, int j, double& value, double& dvdx, double& dvdy,
              int ld);
void tricyclic(double* diag, const double* sub, const double* super, double alpha, double beta, double* rhs,
               double* x, int n, double* work);

}  // namespace vantor
