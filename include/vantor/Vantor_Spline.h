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
#include <new>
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

// A table that finds splint's interval in a few steps instead of a bisection:
// the knots' span cut into equal bins, each with a lower bound of the interval
// of its points.  splint_interval_lookup returns exactly what splint_interval
// returns (a walk from that bound, never more than a few knots, with the
// bisection behind it); an empty table (few knots) leaves it to splint_interval.
struct SplintLookup {
    double origin = 0.0, scale = 0.0;  // bin of x: (x - origin) * scale
    double top = 0.0;                  // the last interior knot
    std::vector<int> start;
};

struct Spline3dperiodic {
    int isallocated = 0;
    std::vector<double> x, y, z;
    std::vector<double> f;
    std::vector<double> dfdzfirst, dfdzlast;  // nx*ny slopes at z[0] and z[nz-1]
    std::vector<double> fxx, fyy, fxxyy, fzz, fzzxx, fzzyy, fzzxxyy;
    // The eight tables node by node (f, fzz, fxx, fzzxx, fyy, fzzyy, fxxyy,
    // fzzxxyy of node 0, then of node 1, ...), written by
    // compute_spline3d_periodic: a cell's four layer sums are then read side by side.
    std::vector<double> packed;
    SplintLookup zlookup;  // the z-cell bins of the evaluation, written with packed
    int nx = 0;
    int ny = 0;
    int nz = 0;
};

// The allocator of the tables that the vector kernels read four numbers at a
// time: each begins on a cache line (64 bytes), so that no load of four
// numbers at a multiple of four from the start straddles two lines (malloc
// gives 16 bytes: a table above its mmap threshold begins 16 bytes past a page,
// and every other such load would straddle two).
template <class T>
struct CacheLineAllocator {
    using value_type = T;
    static constexpr std::size_t alignment = 64;
    CacheLineAllocator() = default;
    template <class U>
    CacheLineAllocator(const CacheLineAllocator<U>&) noexcept
    {
    }
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{alignment})); }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, std::align_val_t{alignment}); }
    template <class U>
    bool operator==(const CacheLineAllocator<U>&) const noexcept
    {
        return true;
    }
};
// An array of doubles that begins on a cache line.
using AlignedDoubles = std::vector<double, CacheLineAllocator<double>>;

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

// A table that finds interval_index's interval in a few steps instead of a
// bisection: the span of the knots cut into equal bins, each with a lower bound
// of the number of knots below its points.  interval_index_lookup returns
// exactly what interval_index returns (a walk from that bound, never more than a
// few knots, with the bisection behind it); an empty table (few knots, or knots
// that do not ascend) leaves it to interval_index.
struct IntervalLookup {
    double origin = 0.0, scale = 0.0;  // bin of t: (t - origin) * scale
    double last = 0.0;                 // the last knot
    std::vector<int> start;
};
void prepare_interval_lookup(const double* x, int n, IntervalLookup& lookup);
namespace spline_detail {
inline int interval_index_lookup(int n, const double* x, const IntervalLookup& lookup, double t)
{
    // Strictly between the first and the last knot (not a NaN): the knots below
    // t are at least one and at most n - 1, and at least start[bin] of them.
    if (lookup.start.empty() || !(t > x[0] && t < lookup.last)) return interval_index(n, x, t);
    const int bins = static_cast<int>(lookup.start.size());
    int b = static_cast<int>((t - lookup.origin) * lookup.scale);
    b = b < 0 ? 0 : (b >= bins ? bins - 1 : b);
    int k = lookup.start[static_cast<std::size_t>(b)];
    // The walk stops below the last knot, which lies above t.  Its first two
    // steps are taken without a branch (one step or none is the common case, in
    // no pattern a predictor could learn): on ascending knots t > x[k + 1]
    // implies t > x[k], and x[n - 1] stands in for a knot k + 1 beyond the last.
    const int next = k + 1 < n ? k + 1 : n - 1;
    const bool past_next = t > x[next];
    k += static_cast<int>(t > x[k]) + static_cast<int>(past_next);
    if (past_next)
        for (int steps = 2; t > x[k]; ++k)
            if (++steps > 8) return k + count_leading(x + k, n - k, [t](double knot) { return t > knot; }) + 1;
    return k + 1;
}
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
// The same weights, the interval found with a lookup table of the knots.
inline Spline1dWeights spline1d_weights_at(int n, const double* x, const IntervalLookup& lookup, double t)
{
    if (n < 2) spline_detail::too_few_knots("evaluate_spline1d");
    return spline1d_weights_of_interval(n, x, spline_detail::interval_index_lookup(n, x, lookup, t), t);
}
inline void spline1d_weights(int n, const double* x, const IntervalLookup& lookup, double t, Spline1dWeights& w)
{
    w = spline1d_weights_at(n, x, lookup, t);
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

// Several one-dimensional splines on the same knots, packed knot by knot:
// table[(2 k + q) * stride + m] is y (q = 0) or y2 (q = 1) of spline m at knot k;
// stride is count rounded up to a multiple of 4 (the padding is zero).
struct Spline1dPack {
    int count = 0;
    int stride = 0;
    int n = 0;
    std::vector<double> x;  // the shared knots
    IntervalLookup lookup;  // of x
    AlignedDoubles table;
};
// Packs splines[0..count-1], which must all have the knots of splines[0].
void pack_spline1d(const Spline1d* const* splines, int count, Spline1dPack& pack);
// Values v[m] and slopes d[m] of every spline of the pack at the point of w
// (weights on the pack's knots), bit-identical to spline1d_weighted_value and
// spline1d_weighted_derivative of each spline; the arrays hold stride numbers.
// Returns false (writing nothing) for a point outside the knots.
bool evaluate_spline1d_pack(const Spline1dPack& pack, const Spline1dWeights& w, double* v, double* d);
// The same at the point t: the weights of spline1d_weights (with the pack's
// lookup) and then the pack, in one call (the weights never reach memory).
bool evaluate_spline1d_pack_at(const Spline1dPack& pack, double t, double* v, double* d);
// The same at two points ta and tb, each with the very operations of
// evaluate_spline1d_pack_at: bit 0 of the result is set when ta lies inside the
// knots (va, da written), bit 1 when tb does (vb, db written).
int evaluate_spline1d_pack_at2(const Spline1dPack& pack, double ta, double tb, double* va, double* da, double* vb,
                               double* db);

// The lookup table of splint's interval (SplintLookup: with the records above).
void prepare_splint_lookup(const double* xa, int n, SplintLookup& lookup);
int splint_interval_lookup(const double* xa, int n, const SplintLookup& lookup, double x);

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

// Several bicubic splines on one (x, y) grid, packed node by node so that one
// set of weights evaluates them all together, several splines per instruction
// where the processor has vector units.  table[(4 k + q) * stride + m] is table
// q (0 f, 1 fxx, 2 fyy, 3 fxxyy) of spline m at node k = i + j*nx; stride is
// count rounded up to a multiple of 4 (the padding is zero).
struct Spline2dPack {
    int count = 0;
    int stride = 0;
    int nx = 0, ny = 0;
    std::vector<double> x, y;  // the shared grid
    AlignedDoubles table;
};
// Packs splines[0..count-1], which must all lie on the grid of splines[0].
void pack_spline2d(const Spline2d* const* splines, int count, Spline2dPack& pack);
// Value, derivative along y and derivative along x of every spline of the pack
// at the point of w (weights of the pack's grid): e[m], ey[m], ex[m] for m < count
// (the arrays hold stride numbers; the padding entries get 0).  Identical to
// evaluate_spline2d_weighted of each spline, bit for bit, on either code path.
void evaluate_spline2d_pack(const Spline2dPack& pack, const Spline2dWeights& w, double* e, double* ey, double* ex);
// The same numbers for the first count splines of the pack (at most its stride),
// written as triples: triples[3k], [3k+1], [3k+2] = e[k], ey[k], ex[k].
void evaluate_spline2d_pack_triples(const Spline2dPack& pack, const Spline2dWeights& w, int count, double* triples);
// The weights of a point on the pack's grid; false when it lies outside.
bool spline2d_pack_weights(const Spline2dPack& pack, double x0, double y0, Spline2dWeights& w);
// spline2d_pack_weights of (x0, y0) and then evaluate_spline2d_pack_triples, in
// one call (the weights never reach memory): the same numbers; false (nothing
// written) when the point lies outside the grid.
bool evaluate_spline2d_pack_triples_at(const Spline2dPack& pack, double x0, double y0, int count, double* triples);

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
// splint3d on the record's tables; from its node-by-node table when
// compute_spline3d_periodic wrote one (the same numbers, fewer instructions).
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
