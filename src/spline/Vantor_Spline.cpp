// Module spline: cubic splines in one, two and three (periodic) dimensions.
//
// Internally the one-dimensional searches are written with 1-based knot numbers
// (knot k is element k-1) because their bracket logic uses the sentinels 0 and
// n+1; every public interface is 0-based as documented in the header.
#include "vantor/Vantor_Spline.h"

#include "vantor/Vantor_Error.h"
#include "spline/Vantor_SplineInline.h"

#include <cmath>
#include <cstddef>
#include <new>
#include <string>
#include <utility>

namespace vantor {

using spline_detail::count_leading;
using spline_detail::interval_index;

namespace {

// Multiplying by this constant replaces the divisions by 6 on the evaluation paths.
constexpr double sixth = 1.0 / 6.0;

// Negative and zero sizes become 0 before the cast; a direct cast of -1 to size_t would give the
// largest possible count instead.
std::size_t count_of(int n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }

// Product of grid sizes as an element count, refusing sizes whose product
// cannot be represented.
std::size_t count_of(int a, int b, int c = 1)
{
    const std::size_t na = count_of(a), nb = count_of(b), nc = count_of(c);
    // An empty dimension makes the whole grid empty. Returning here also keeps nb and nc away from
    // zero before they are used as divisors below.
    if (na == 0 || nb == 0 || nc == 0) return 0;
    const std::size_t limit = static_cast<std::size_t>(-1) / sizeof(double);
    // Each product is tested by division before it is formed, so the test itself cannot wrap
    // around. The left half must come first: only once na * nb is known to fit may it be computed
    // in the right half. The limit counts doubles, so the size in bytes fits as well.
    if (na > limit / nb || na * nb > limit / nc) fail("Allocation would exceed memory limit");
    return na * nb * nc;
}

void make_array(std::vector<double>& v, std::size_t count)
{
    try {
        // The old contents are dropped, not resized: v ends with exactly count zeros. The new
        // storage is complete before the swap, so v keeps its former contents if the allocation
        // throws, but old and new storage exist side by side for a moment.
        std::vector<double>(count, 0.0).swap(v);
    } catch (const std::bad_alloc&) {
        fail("Allocation would exceed memory limit");
    } catch (const std::length_error&) {
        // A vector reports a count above its max_size() with length_error and not with bad_alloc,
        // so both must be caught to give callers the same message.
        fail("Allocation would exceed memory limit");
    }
}

// Swapping with an empty temporary hands the storage back; clear() alone would keep the capacity.
void release_array(std::vector<double>& v) { std::vector<double>().swap(v); }

[[noreturn]] void fail_not_monotonic(const char* routine, int knot)
{
    // The knot number in the message is 1-based, so callers pass k for the element x[k-1].
    fail(std::string(routine) + ": knots are not strictly monotonic at knot " + std::to_string(knot));
}

// ---- one-dimensional solver -------------------------------------------------

// Dense solve of a system of at most three unknowns with partial pivoting
// (used only for splines of two or three knots).
void solve_small(int m, double a[3][3], double r[3], double* solution)
{
    // Forward elimination works in place, so both a and r are destroyed. After step col, the
    // entries below the diagonal in that column are zero.
    for (int col = 0; col < m; ++col) {
        int pivot = col;
        for (int row = col + 1; row < m; ++row)
            if (std::abs(a[row][col]) > std::abs(a[pivot][col])) pivot = row;
        // Pivoting is needed because dsplin_small puts the interior equation in row 0 and the end
        // conditions below it, in an order that does not promise a large or even non-zero
        // diagonal.
        if (pivot != col) {
            for (int c = 0; c < m; ++c) std::swap(a[col][c], a[pivot][c]);
            std::swap(r[col], r[pivot]);
        }
        for (int row = col + 1; row < m; ++row) {
            const double w = a[row][col] / a[col][col];
            for (int c = col; c < m; ++c) a[row][c] -= w * a[col][c];
            r[row] -= w * r[col];
        }
    }
    // Back substitution runs upward because row needs the solution elements to its right, which
    // the earlier passes have already stored.
    for (int row = m - 1; row >= 0; --row) {
        double sum = r[row];
        for (int c = row + 1; c < m; ++c) sum -= a[row][c] * solution[c];
        solution[row] = sum / a[row][row];
    }
}

// Splines of two or three knots.  The equations are those of the general case
// written out in full:
//   interior knot (n = 3):  h1/6 M1 + (h1+h2)/3 M2 + h2/6 M3 = s2 - s1
//   code 1: M = value;  code 2: end slope = value;  natural: M = 0;
//   code 0 with three knots: M linear over the two intervals (one cubic);
//   code 0 with two knots: the third derivative vanishes (M1 = M2).
// When both ends have code 0 the two end equations coincide; the lowest-degree
// interpolant is taken: the parabola through three knots, the straight line
// through two.
void dsplin_small(int n, const double* x, const double* y, double* y2, double p, int code1, double q, int coden)
{
    // Entries not set below must be zero: the end conditions fill in only the coefficients they
    // use, and the codes 0 and natural rely on r staying 0.
    double a[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    double r[3] = {0, 0, 0};
    const int last = n - 1;
    const double h1 = x[1] - x[0];
    const double s1 = (y[1] - y[0]) / h1;
    // With two knots there is a single interval, so hl equals h1 and sl equals s1; with three
    // knots they belong to the second interval.
    const double hl = x[last] - x[last - 1];
    const double sl = (y[last] - y[last - 1]) / hl;
    int row = 0;
    // Three knots give one interior equation, which takes row 0 and pushes the end conditions to
    // rows 1 and 2. With two knots the end conditions are the whole system and start at row 0.
    if (n == 3) {
        const double h2 = hl, s2 = sl;
        a[0][0] = h1 / 6.0;
        a[0][1] = (h1 + h2) / 3.0;
        a[0][2] = h2 / 6.0;
        r[0] = s2 - s1;
        row = 1;
    }
    // first end
    switch (code1) {
    case 0:
        if (n == 3) {
            // M linear across the middle knot means (M2-M1)/h1 = (M3-M2)/h2, which rearranges to
            // M1 - (1+ratio) M2 + ratio M3 = 0. For h1 = 1 and h2 = 2 the row is 1, -1.5, 0.5.
            const double ratio = h1 / hl;
            a[row][0] = 1.0;
            a[row][1] = -(1.0 + ratio);
            a[row][2] = ratio;
        } else {
            a[row][0] = 1.0;
            a[row][1] = -1.0;
        }
        break;
    case 1:
        a[row][0] = 1.0;
        r[row] = p;
        break;
    case 2:
        // The slope of the cubic at the first knot is s1 - h1/3 M1 - h1/6 M2; setting it equal to
        // p gives this row.
        a[row][0] = h1 / 3.0;
        a[row][1] = h1 / 6.0;
        r[row] = s1 - p;
        break;
    // Any code other than 0, 1 and 2 selects the natural end; p is then ignored.
    default:
        a[row][0] = 1.0;
        break;
    }
    ++row;
    // last end
    if (code1 == 0 && coden == 0) {
        if (n == 3) {  // parabola: M constant
            // M2 = M3 together with the linearity from the first row forces all three second
            // derivatives to be equal.
            a[row][1] = 1.0;
            a[row][2] = -1.0;
        } else {  // straight line
            // M1 = 0 joins M1 = M2 from the first row, so both second derivatives vanish.
            a[row][0] = 1.0;
        }
    } else {
        switch (coden) {
        case 0:
            if (n == 3) {
                const double ratio = hl / h1;
                a[row][2] = 1.0;
                a[row][1] = -(1.0 + ratio);
                a[row][0] = ratio;
            } else {
                a[row][1] = 1.0;
                a[row][0] = -1.0;
            }
            break;
        case 1:
            a[row][last] = 1.0;
            r[row] = q;
            break;
        case 2:
            // This mirrors the first end: the slope at the last knot is sl + hl/6 M(n-1) + hl/3
            // M(n), set equal to q. The index last - 1 is 0 when there are two knots.
            a[row][last - 1] = hl / 6.0;
            a[row][last] = hl / 3.0;
            r[row] = q - sl;
            break;
        default:
            a[row][last] = 1.0;
            break;
        }
    }
    solve_small(n, a, r, y2);
}

// The general solver with caller-supplied work storage of 4*n numbers.
void dsplin_work(int n, const double* x, const double* y, double* y2, double p, int code1, double q, int coden,
                 double* work)
{
    if (n < 2) fail("DSPLIN: a cubic spline needs at least two knots, got " + std::to_string(n));
    // The general path changes sup[0] and sub[m - 2] and reads y2[n - 3], which needs at least two
    // interior unknowns, that is n of 4 or more. Smaller splines go to the dense solver and leave
    // work untouched.
    if (n < 4) {
        // The body runs only for three knots. A positive product means both steps have the same
        // sign, so descending knots are accepted as well as ascending ones. The negated comparison
        // also rejects a NaN product.
        for (int i = 1; i < n - 1; ++i)
            if (!((x[i] - x[i - 1]) * (x[i + 1] - x[i]) > 0.0)) fail_not_monotonic("DSPLIN", i + 1);
        if (!(x[1] - x[0] != 0.0)) fail_not_monotonic("DSPLIN", 2);
        dsplin_small(n, x, y, y2, p, code1, q, coden);
        return;
    }
    // The work storage is split into four bands of n numbers. Their old contents do not matter,
    // since the entries that are read are set first, which lets callers reuse one buffer for many
    // splines.
    double* diag = work;
    double* sub = work + n;
    double* sup = work + 2 * n;
    double* rhs = work + 3 * n;
    auto h = [x](int k) { return x[k] - x[k - 1]; };                        // h(k), 1-based
    auto s = [x, y](int k) { return (y[k] - y[k - 1]) / (x[k] - x[k - 1]); };  // s(k), 1-based
    // Each interior knot i gives one equation demanding a continuous first derivative there; its
    // unknown is M(i), stored in row i - 1. The end values M(1) and M(n) are not unknowns of this
    // system: they are eliminated through the end conditions below.
    for (int i = 2; i <= n - 1; ++i) {
        const int r = i - 1;  // 1-based row
        const double hm = h(i - 1), hi = h(i);
        if (!(hm * hi > 0.0)) fail_not_monotonic("DSPLIN", i);
        diag[r - 1] = (hm + hi) / 3.0;
        sup[r - 1] = hi / 6.0;
        // Row 1 has no left neighbour in the reduced system. Its coefficient h(1)/6 belongs to
        // M(1) and is accounted for in the switch on code1.
        if (r > 1) sub[r - 2] = hm / 6.0;
        rhs[r - 1] = s(i) - s(i - 1);
    }
    const int m = n - 2;
    // These widths are kept because they are needed twice: to fold the end conditions into the
    // matrix, and after the solve to recover the end values.
    const double h1 = h(1), h2 = h(2), hl = h(n - 1), hl2 = h(n - 2);
    switch (code1) {
    case 0:
        // M1 = (1 + h1/h2) M2 - (h1/h2) M3 is inserted into the term h1/6 M1 of the first row.
        // With unit spacing diag[0] grows from 2/3 to 1 and sup[0] falls from 1/6 to 0, so M2 is
        // simply s(2) - s(1).
        diag[0] += (h1 / h2 + 1.0) * h1 / 6.0;
        sup[0] += -h1 * h1 / (6.0 * h2);
        break;
    // M1 is known to be p, so its term h1/6 p moves to the right-hand side.
    case 1: rhs[0] += -p * h1 / 6.0; break;
    case 2:
        // The slope condition gives M1 = 3 (s(1) - p)/h1 - M2/2. Multiplied by h1/6 this is (s(1)
        // - p)/2 - h1/12 M2: the M2 part changes the diagonal and the constant moves to the
        // right-hand side with its sign reversed.
        diag[0] += -h1 / 12.0;
        rhs[0] += (p - s(1)) / 2.0;
        break;
    default: break;
    }
    switch (coden) {
    case 0:
        // The last end is folded in as the mirror image of the first, acting on the last row and
        // on its left neighbour sub[m - 2].
        diag[m - 1] += (hl / hl2 + 1.0) * hl / 6.0;
        sub[m - 2] += -hl * hl / (6.0 * hl2);
        break;
    case 1: rhs[m - 1] += -q * hl / 6.0; break;
    case 2:
        diag[m - 1] += -hl / 12.0;
        rhs[m - 1] += -(q - s(n - 1)) / 2.0;
        break;
    default: break;
    }
    // The m interior values go to y2[1] to y2[n-2]. tridia overwrites diag and rhs, so nothing
    // after this line may read them.
    tridia(diag, sub, sup, rhs, y2 + 1, m);
    switch (code1) {
    // The end values come from the same relations that were used to eliminate them, so they must
    // be computed after the solve, when y2[1] and y2[2] are known.
    case 0: y2[0] = (1.0 + h1 / h2) * y2[1] - h1 * y2[2] / h2; break;
    case 1: y2[0] = p; break;
    case 2: y2[0] = 3.0 * (s(1) - p) / h1 - y2[1] / 2.0; break;
    default: y2[0] = 0.0; break;
    }
    switch (coden) {
    case 0: y2[n - 1] = (1.0 + hl / hl2) * y2[n - 2] - hl * y2[n - 3] / hl2; break;
    case 1: y2[n - 1] = q; break;
    case 2: y2[n - 1] = 3.0 * (q - s(n - 1)) / hl - y2[n - 2] / 2.0; break;
    default: y2[n - 1] = 0.0; break;
    }
}

std::vector<double> work_for(int n)
{
    std::vector<double> work;
    // Room is reserved for at least four knots, or 16 numbers. A buffer sized for the longer of
    // two directions also serves the shorter one, because dsplin_work lays out its bands from the
    // n of each call.
    make_array(work, 4 * count_of(n < 4 ? 4 : n));
    return work;
}

// ---- one-dimensional search -------------------------------------------------

void require_knots(int n, const char* routine)
{
    if (n < 2) spline_detail::too_few_knots(routine);
}

}  // namespace

void spline_detail::too_few_knots(const char* routine)
{
    fail(std::string(routine) + ": the spline has fewer than two knots");
}

// ---- records ----------------------------------------------------------------

void allocate_spline1d(Spline1d& s, int n)
{
    // The flag is set before the arrays are made, so a record whose allocation fails part-way can
    // still be passed to deallocate_spline1d. Existing arrays are replaced by zeros.
    s.isallocated = 1;
    s.n = n;
    const std::size_t k = count_of(n);
    make_array(s.x, k);
    make_array(s.y, k);
    make_array(s.y2, k);
}

void deallocate_spline1d(Spline1d& s)
{
    // The flag decides, not the array sizes: releasing a record twice, or one marked as holding
    // nothing, is an error and not a silent no-op.
    if (s.isallocated == 0) fail("deallocate_spline1d: the spline record holds no arrays");
    s.isallocated = 0;
    s.n = 0;
    release_array(s.x);
    release_array(s.y);
    release_array(s.y2);
}

void allocate_spline2d(Spline2d& s, int nx, int ny)
{
    s.isallocated = 1;
    s.nx = nx;
    s.ny = ny;
    // The four tables share one layout: node (i, j) is element i + j * nx, so x runs fastest.
    // compute_spline2d relies on this by passing nx as the leading dimension.
    const std::size_t grid = count_of(nx, ny);
    make_array(s.x, count_of(nx));
    make_array(s.y, count_of(ny));
    make_array(s.f, grid);
    make_array(s.fxx, grid);
    make_array(s.fyy, grid);
    make_array(s.fxxyy, grid);
}

void deallocate_spline2d(Spline2d& s)
{
    if (s.isallocated == 0) fail("deallocate_spline2d: the spline record holds no arrays");
    s.isallocated = 0;
    s.nx = 0;
    s.ny = 0;
    for (auto* v : {&s.x, &s.y, &s.f, &s.fxx, &s.fyy, &s.fxxyy}) release_array(*v);
}

void allocate_spline3dperiodic(Spline3dperiodic& s, int nx, int ny, int nz)
{
    s.isallocated = 1;
    s.nx = nx;
    s.ny = ny;
    s.nz = nz;
    const std::size_t layer = count_of(nx, ny);
    const std::size_t grid = count_of(nx, ny, nz);
    make_array(s.x, count_of(nx));
    make_array(s.y, count_of(ny));
    make_array(s.z, count_of(nz));
    make_array(s.f, grid);
    // The end slopes along z have one entry per (x, y) node, so they need a single layer and not a
    // whole grid.
    make_array(s.dfdzfirst, layer);
    make_array(s.dfdzlast, layer);
    for (auto* v : {&s.fxx, &s.fyy, &s.fxxyy, &s.fzz, &s.fzzxx, &s.fzzyy, &s.fzzxxyy}) make_array(*v, grid);
}

void deallocate_spline3dperiodic(Spline3dperiodic& s)
{
    if (s.isallocated == 0) fail("deallocate_spline3dperiodic: the spline record holds no arrays");
    s.isallocated = 0;
    s.nx = 0;
    s.ny = 0;
    s.nz = 0;
    for (auto* v : {&s.x, &s.y, &s.z, &s.f, &s.dfdzfirst, &s.dfdzlast, &s.fxx, &s.fyy, &s.fxxyy, &s.fzz, &s.fzzxx,
                    &s.fzzyy, &s.fzzxxyy})
        release_array(*v);
    // The packed tables are derived from the arrays released above and must go with them.
    s.tables.reset();
}

// The delete expression needs the complete type so that the destructor of Spline3dTables runs. A
// null pointer is harmless here.
void Spline3dTablesRelease::operator()(const Spline3dTables* tables) const noexcept { delete tables; }

// ---- one dimension ----------------------------------------------------------

void tridia(double* diag, const double* sub, const double* super, double* rhs, double* solution, int m)
{
    // An empty system leaves solution untouched.
    if (m < 1) return;
    if (m < 2) {
        solution[0] = rhs[0] / diag[0];
        return;
    }
    // Elimination without pivoting, so every diagonal element must stay non-zero on the way.
    // sub[i-1] is the element left of diag[i] and super[i-1] the one right of diag[i-1]. Both diag
    // and rhs are overwritten; a caller that needs them again must keep a copy, as tricyclic_impl
    // does.
    for (int i = 1; i < m; ++i) {
        const double w = sub[i - 1] / diag[i - 1];
        diag[i] -= w * super[i - 1];
        rhs[i] -= w * rhs[i - 1];
    }
    solution[m - 1] = rhs[m - 1] / diag[m - 1];
    // With diag {2, 2}, sub {1}, super {1} and rhs {3, 3}, the loop above leaves diag[1] = 1.5 and
    // rhs[1] = 1.5. The last unknown is then 1, and this line gives (3 - 1) / 2 = 1 for the first.
    for (int k = m - 2; k >= 0; --k) solution[k] = (rhs[k] - super[k] * solution[k + 1]) / diag[k];
}

void dsplin(int n, const double* x, const double* y, double* y2, double value1, int code1, double valuen, int coden)
{
    // The count is checked before any work storage is requested; dsplin_work repeats the check for
    // the callers that bring their own buffer.
    if (n < 2) fail("DSPLIN: a cubic spline needs at least two knots, got " + std::to_string(n));
    std::vector<double> work = work_for(n);
    dsplin_work(n, x, y, y2, value1, code1, valuen, coden, work.data());
}

// Code 0 at both ends needs no end values, so the two zeros passed for them are ignored.
void compute_spline1d_simple(Spline1d& s) { compute_spline1d_advanced(s, 0, 0.0, 0, 0.0); }

void compute_spline1d_advanced(Spline1d& s, int code1, double value1, int coden, double valuen)
{
    // The arrays may be longer than n but not shorter. The test of n comes first, so a record
    // without arrays is refused before its data pointers are used.
    if (s.n < 2 || s.x.size() < count_of(s.n) || s.y.size() < count_of(s.n) || s.y2.size() < count_of(s.n))
        fail("compute_spline1d: the spline record needs at least two knots with their arrays allocated");
    dsplin(s.n, s.x.data(), s.y.data(), s.y2.data(), value1, code1, valuen, coden);
}

double dpl(int n, const double* x, const double* y, const double* y2, double t)
{
    Spline1dWeights w;
    // Finding the weights needs only the knots and t; y and y2 enter in the second step. One set
    // of weights can therefore serve several splines that share their knots.
    spline1d_weights(n, x, t, w);
    return spline1d_weighted_value(n, y, y2, w);
}

double evaluate_spline1d(const Spline1d& s, double t)
{
    return dpl(s.n, s.x.data(), s.y.data(), s.y2.data(), t);
}

double evaluate_spline1d_derivative(const Spline1d& s, double t)
{
    Spline1dWeights w;
    spline1d_weights(s, t, w);
    return spline1d_weighted_derivative(s, w);
}

int splint_interval(const double* xa, int n, double x) { return spline_inline::splint_interval(xa, n, x); }

namespace {

// The bins of a lookup table over ascending knots k[0..m-1]: their span cut
// into `bins` equal bins, start[b] the number of knots below the edge one bin
// lower (a lower bound of the count for every point that the rounded bin
// formula (t - origin) * scale puts into bin b).  The edges ascend, so the count
// carries on from bin to bin: one pass over the knots.  False, and nothing
// written, when the span gives no usable bin width.
bool fill_knot_bins(const double* k, int m, int bins, double& origin, double& scale, std::vector<int>& start)
{
    // Both ends are read without a check, so m must be at least 1. The knots must already ascend;
    // the callers test this with knots_ascend.
    const double first = k[0], last = k[m - 1];
    const double width = (last - first) / bins;
    // The negated comparison rejects a NaN width along with zero and negative ones. Returning
    // before the first assignment keeps the caller's lookup in its default state.
    if (!(width > 0.0) || !std::isfinite(width)) return false;
    origin = first;
    scale = bins / (last - first);
    start.resize(static_cast<std::size_t>(bins));
    int count = 0;
    for (int b = 0; b < bins; ++b) {
        // For knots 0, 1, 2, 3, 4 and four bins the width is 1, the edges are -1, 0, 1, 2 and
        // start becomes 0, 0, 1, 2. The point 2.5 falls into bin 2, whose start of 1 lies below
        // the true count of 3, so a search can only need to move upward from it.
        const double edge = first + (b - 1) * width;
        while (count < m && k[count] < edge) ++count;
        start[static_cast<std::size_t>(b)] = count;
    }
    return true;
}

bool knots_ascend(const double* x, int n)
{
    for (int k = 1; k < n; ++k)
        if (!(x[k] > x[k - 1])) return false;
    return true;
}

}  // namespace

void prepare_splint_lookup(const double* xa, int n, SplintLookup& lookup)
{
    // Clearing first means that each early return leaves an empty lookup and not one belonging to
    // earlier knots.
    lookup = SplintLookup{};
    // The two end knots are left out of the bins. With n = 11 there are 9 interior knots and 36
    // bins, and top becomes xa[9], the last interior knot.
    const int interior = n - 2;
    if (interior <= 8) return;        // the bisection is as quick
    if (!knots_ascend(xa, n)) return;  // knots that do not ascend: the bisection alone
    // Bins over the interior knots, four per knot.
    if (fill_knot_bins(xa + 1, interior, 4 * interior, lookup.origin, lookup.scale, lookup.start))
        lookup.top = xa[n - 2];
}

void prepare_interval_lookup(const double* x, int n, IntervalLookup& lookup)
{
    lookup = IntervalLookup{};
    // At the upper limit of 2^24 knots the table has 4 * (2^24 - 1) = 67108860 bins, which still
    // fits an int.
    if (n <= 8 || n > (1 << 24)) return;  // the direct count is as quick; a table beyond reason (and int range)
    if (!knots_ascend(x, n)) return;      // knots that do not ascend: the search alone
    // Bins over all knots, four per interval.
    if (fill_knot_bins(x, n, 4 * (n - 1), lookup.origin, lookup.scale, lookup.start)) lookup.last = x[n - 1];
}

int splint_interval_lookup(const double* xa, int n, const SplintLookup& lookup, double x)
{
    return spline_inline::splint_interval_lookup(xa, n, lookup, x);
}

void splint_in_interval(const double* xa, const double* ya, const double* y2a, int klo, double x, double& y,
                        double& dy)
{
    // No search and no range check happen here: klo is passed on as given and has to be the
    // interval of x in these same knots, as splint obtains it from splint_interval.
    spline_inline::splint_in_interval(xa, ya, y2a, klo, x, y, dy);
}

void splint(const double* xa, const double* ya, const double* y2a, int n, double x, double& y, double& dy)
{
    // The check has to precede the search, since fewer than two knots offer no interval to return.
    require_knots(n, "SPLINT");
    splint_in_interval(xa, ya, y2a, splint_interval(xa, n, x), x, y, dy);
}

void pack_spline1d(const Spline1d* const* splines, int count, Spline1dPack& pack)
{
    // The pack is reset before anything can fail, so an empty list or a rejected spline leaves an
    // empty pack and no stale tables.
    pack = Spline1dPack{};
    if (count < 1) return;
    const Spline1d& first = *splines[0];
    const std::size_t n = count_of(first.n);
    for (int m = 0; m < count; ++m) {
        const Spline1d& sm = *splines[m];
        // The knots are compared exactly, element by element; knots that agree only to rounding
        // are refused, because one set of knots and one interval will stand for all the splines.
        if (sm.n != first.n || sm.x != first.x) fail("pack_spline1d: the splines do not share their knots");
        if (sm.y.size() < n || sm.y2.size() < n) fail("pack_spline1d: the spline record's arrays do not match its knots");
    }
    pack.count = count;
    // The stride is the count rounded up to a multiple of four: 4 splines give 4, and 5 splines
    // give (5 + 3) / 4 * 4 = 8.
    pack.stride = (count + 3) / 4 * 4;
    pack.n = first.n;
    pack.x = first.x;
    prepare_interval_lookup(pack.x.data(), pack.n, pack.lookup);
    const double* knots = pack.x.data();
    if (pack.n >= 2) prepare_lane_knots(&knots, &pack.n, 1, pack.bins);
    const std::size_t stride = static_cast<std::size_t>(pack.stride);
    // Each knot k owns two rows of stride numbers, the values in row 2k and the second derivatives
    // in row 2k + 1. With a stride of 4, spline 1 at knot 3 has its value at element 25 and its
    // second derivative at 29. Lanes beyond count keep the zeros written here.
    pack.table.assign(2 * n * stride, 0.0);
    for (std::size_t k = 0; k < n; ++k)
        for (int m = 0; m < count; ++m) {
            pack.table[2 * k * stride + static_cast<std::size_t>(m)] = splines[m]->y[k];
            pack.table[(2 * k + 1) * stride + static_cast<std::size_t>(m)] = splines[m]->y2[k];
        }
}

// ---- two dimensions -----------------------------------------------------------

namespace {

using spline_inline::find_cell;

// Hunting search, 1-based: returns j with x0 between xx(j-1) and xx(j); 1 before
// the table, n+1 beyond it.  g is the start index.
int locate_1based(double x0, int g, const double* xx, int n)
{
    if (n < 1) return 1;
    // A single knot has no direction and is treated as ascending.
    const bool asc = n >= 2 ? xx[1] > xx[0] : true;
    // Knot numbers are long long so that the doubling steps of the hunt can run past n without
    // overflowing an int.
    auto X = [xx](long long k) { return xx[k - 1]; };
    // True when x0 lies beyond knot k in the direction of the table. On ascending knots x0 equal
    // to the knot does not count as past it; on descending knots it does.
    auto past = [&](long long k) { return (x0 > X(k)) == asc; };
    long long jl, ju;
    // An unusable start index brackets the whole table between the sentinels 0 and n+1, which
    // leaves plain bisection. The sentinels are never passed to X, since the midpoint lies
    // strictly between them.
    if (g < 2 || g > n) {
        jl = 0;
        ju = n + 1;
    } else if (past(g - 1)) {  // hunt upward
        // The start interval still contains x0, the cheap case when successive points lie close
        // together.
        if (!past(g)) {
            jl = g - 1;
            ju = g;
        } else {
            jl = g;
            // The step doubles until a knot beyond x0 is found. Starting from g = 10 with x0
            // between knots 30 and 31 of 100, the probes are 12, 16, 24 and 40, and bisection then
            // has only 24 to 40 left.
            for (long long step = 2;; step *= 2) {
                const long long probe = jl + step;
                if (probe > n) {
                    ju = n + 1;
                    break;
                }
                if (!past(probe)) {
                    ju = probe;
                    break;
                }
                jl = probe;
            }
        }
    } else {  // hunt downward
        // x0 is not past knot 1 and there is no lower knot to probe, so the bracket closes on the
        // sentinel 0.
        if (g == 2) {
            jl = 0;
            // This test treats equality the opposite way from past. A point exactly on an interior
            // knot may therefore be assigned to either neighbouring interval, depending on the
            // start index; the spline has the same value from both sides.
            ju = 1;
        } else if ((X(g - 2) > x0) != asc) {
            jl = g - 2;
            ju = g - 1;
        } else {
            ju = g - 2;
            for (long long step = 2;; step *= 2) {
                const long long probe = ju - step;
                if (probe < 1) {
                    jl = 0;
                    break;
                }
                if ((X(probe) > x0) != asc) {
                    jl = probe;
                    break;
                }
                ju = probe;
            }
        }
    }
    // Knot jl is at or before x0 or is the sentinel 0, and ju is the other side or the sentinel
    // n+1. Each pass keeps this true and halves the gap, until the two are neighbours.
    while (ju - jl > 1) {
        const long long jm = (ju + jl) / 2;
        if (past(jm))
            jl = jm;
        else
            ju = jm;
    }
    // On ascending knots x0 equal to the first knot ends with jl = 0, which would mean "before the
    // table"; it is moved into the first interval instead.
    return x0 == X(1) ? 2 : static_cast<int>(jl + 1);
}

void check_grid_tables(std::size_t have, std::size_t need, const char* routine)
{
    // Longer arrays are accepted; only a shortage is an error.
    if (have < need) fail(std::string(routine) + ": the spline record's arrays do not match its grid sizes");
}

}  // namespace

void splin2d(const double* x, int nx, const double* y, int ny, const double* f, double* fxx, double* fyy,
             double* fxxyy, int ldx, int ldy)
{
    // Leading dimensions above 999 are refused. compute_spline2d passes nx and ny here, so its
    // grids have the same limit in each direction.
    if (ldy > 999 || ldx > 999) fail("SPLIN2D: idn too small");
    if (nx > ldx || ny > ldy) fail("SPLIN2D: grid larger than the leading dimensions of its tables");
    if (nx < 2 || ny < 2) fail("SPLIN2D: a bicubic spline needs at least two points along each direction");
    // One buffer sized for the longer direction serves all three passes.
    std::vector<double> work = work_for(std::max(nx, ny));
    std::vector<double> row, rowy2;
    make_array(row, count_of(ny));
    make_array(rowy2, count_of(ny));
    const std::size_t ld = static_cast<std::size_t>(ldx);
    // Points along x are contiguous, so each line of the grid can be splined in place, without
    // copying.
    for (int j = 0; j < ny; ++j) dsplin_work(nx, x, f + j * ld, fxx + j * ld, 0.0, 0, 0.0, 0, work.data());
    for (int i = 0; i < nx; ++i) {
        // Points along y lie ld elements apart, so they are gathered into row and the result is
        // scattered back into fyy.
        for (int j = 0; j < ny; ++j) row[j] = f[i + j * ld];
        dsplin_work(ny, y, row.data(), rowy2.data(), 0.0, 0, 0.0, 0, work.data());
        for (int j = 0; j < ny; ++j) fyy[i + j * ld] = rowy2[j];
    }
    // The mixed table is the x-spline of fyy, so this pass must follow the loop that fills fyy.
    for (int j = 0; j < ny; ++j) dsplin_work(nx, x, fyy + j * ld, fxxyy + j * ld, 0.0, 0, 0.0, 0, work.data());
}

void compute_spline2d(Spline2d& s)
{
    const std::size_t grid = count_of(s.nx, s.ny);
    check_grid_tables(s.x.size(), count_of(s.nx), "compute_spline2d");
    check_grid_tables(s.y.size(), count_of(s.ny), "compute_spline2d");
    for (auto* v : {&s.f, &s.fxx, &s.fyy, &s.fxxyy}) check_grid_tables(v->size(), grid, "compute_spline2d");
    splin2d(s.x.data(), s.nx, s.y.data(), s.ny, s.f.data(), s.fxx.data(), s.fyy.data(), s.fxxyy.data(), s.nx,
            s.ny);
}

void ubicar(const double* xa, double x0, int n, int& klo, int& ierr)
{
    ierr = 0;
    // A point that find_cell does not place, or an empty table, is reported through ierr and does
    // not throw.
    if (n < 1 || !find_cell(xa, n, x0, klo)) ierr = 1;
}

bool spline2d_weights(const Spline2d& s, double x0, double y0, Spline2dWeights& w)
{
    // An axis with fewer than two points has no cell. On a false return w has not been filled, so
    // the caller must test the result before using the weights.
    if (s.nx < 2 || s.ny < 2) return false;
    const double* x = s.x.data();
    const double* y = s.y.data();
    int i = 0, j = 0;
    if (!find_cell(x, s.nx, x0, i)) return false;
    if (!find_cell(y, s.ny, y0, j)) return false;
    spline2d_weights_in_cell(s, i, j, x0, y0, w);
    return true;
}

void spline2d_weights_in_cell(const Spline2d& s, int i, int j, double x0, double y0, Spline2dWeights& w)
{
    spline2d_weights_of_cell(s.x.data(), s.y.data(), i, j, x0, y0, w);
}

bool spline2d_pack_weights(const Spline2dPack& pack, double x0, double y0, Spline2dWeights& w)
{
    return spline_inline::pack_cell_weights(pack, x0, y0, w);
}

void pack_spline2d(const Spline2d* const* splines, int count, Spline2dPack& pack)
{
    pack = Spline2dPack{};
    if (count < 1) return;
    const Spline2d& first = *splines[0];
    const std::size_t nodes = count_of(first.nx, first.ny);
    for (int m = 0; m < count; ++m) {
        const Spline2d& sm = *splines[m];
        // Sizes and grid coordinates must match exactly, since a single cell search and one set of
        // weights will serve all the packed splines.
        if (sm.nx != first.nx || sm.ny != first.ny || sm.x != first.x || sm.y != first.y)
            fail("pack_spline2d: the splines do not share one grid");
        for (const std::vector<double>* v : {&sm.f, &sm.fxx, &sm.fyy, &sm.fxxyy})
            check_grid_tables(v->size(), nodes, "pack_spline2d");
    }
    pack.count = count;
    pack.stride = (count + 3) / 4 * 4;
    pack.nx = first.nx;
    pack.ny = first.ny;
    pack.x = first.x;
    pack.y = first.y;
    const double* xknots = pack.x.data();
    const double* yknots = pack.y.data();
    // The lane tables are kept as a pair. If either axis cannot be prepared, both are reset, so
    // the pack never holds the bins of one axis alone.
    if (pack.nx >= 2 && pack.ny >= 2 &&
        !(prepare_lane_knots(&xknots, &pack.nx, 1, pack.xbins) && prepare_lane_knots(&yknots, &pack.ny, 1, pack.ybins)))
        pack.xbins = pack.ybins = LaneKnots{};
    const std::size_t stride = static_cast<std::size_t>(pack.stride);
    // Each node owns four rows of stride numbers, in the order f, fxx, fyy, fxxyy. With a stride
    // of 4, fyy of spline 1 at node 2 is element (4 * 2 + 2) * 4 + 1 = 41. Unused lanes stay zero.
    pack.table.assign(4 * nodes * stride, 0.0);
    for (std::size_t k = 0; k < nodes; ++k)
        for (int m = 0; m < count; ++m) {
            const Spline2d& sm = *splines[m];
            const std::vector<double>* tables[4] = {&sm.f, &sm.fxx, &sm.fyy, &sm.fxxyy};
            for (std::size_t q = 0; q < 4; ++q)
                pack.table[(4 * k + q) * stride + static_cast<std::size_t>(m)] = (*tables[q])[k];
        }
}

void evaluate_spline2d_weighted(const Spline2d& s, const Spline2dWeights& w, double out[3])
{
    spline_inline::spline2d_weighted_sums(static_cast<std::size_t>(s.nx), s.f.data(), s.fxx.data(), s.fyy.data(),
                                          s.fxxyy.data(), w, out);
}

void evaluate_spline2d_alt(const Spline2d& s, double x0, double y0, double out[3], int& ierr)
{
    Spline2dWeights w;
    if (!spline2d_weights(s, x0, y0, w)) {
        // out is left as it was for a point outside the grid, so ierr has to be checked first.
        ierr = 1;
        return;
    }
    ierr = 0;
    evaluate_spline2d_weighted(s, w, out);
}

// The shift by one turns the 1-based result into the 0-based index of the knot above x0: 0 means
// before the table and n beyond it. On entry j is the start index, and a value outside 1 to n-1
// asks for plain bisection.
void locate(double x0, int& j, const double* xx, int n) { j = locate_1based(x0, j + 1, xx, n) - 1; }

double dpl2d(double x0, int& jx, double y0, int& jy, const double* x, int nx, const double* y, int ny,
             const double* f, const double* fxx, const double* fyy, const double* fxxyy, int ld)
{
    // jx and jy are both start and result, so a caller that keeps them between calls gets a short
    // hunt for nearby points. After an out-of-range point they hold 0 or the table size, which the
    // next call takes as "no start index".
    locate(x0, jx, x, nx);
    locate(y0, jy, y, ny);
    if (jx < 1 || jx > nx - 1) fail("x= " + format_number(x0) + " outside interval in DPL2D");
    if (jy < 1 || jy > ny - 1) fail("y= " + format_number(y0) + " outside interval in DPL2D");
    const std::size_t lds = static_cast<std::size_t>(ld);
    const int lo = jx - 1, hi = jx;
    // a and b are the distances to the lower and upper knot, so the lower knot is weighted by b/h
    // and the upper one by a/h.
    const double a = x0 - x[lo], b = x[hi] - x0, h = a + b;
    const double cl = b / h, ch = a / h;
    // These are the curvature weights (B^3 - B) h^2/6 with B = b/h, and likewise for a/h, in
    // factored form. For h = 2 and a = b = 1 both are -1 * 3 / 12 = -0.25.
    const double dl = -a * b * (b + h) / (6.0 * h), dh = -a * b * (a + h) / (6.0 * h);
    // Interpolates f along x on grid line r; row_fyy does the same for the y-curvature. Together
    // they provide the values and second derivatives of a one-dimensional spline in y at the fixed
    // x0.
    auto row_f = [&](int r) {
        const std::size_t k = static_cast<std::size_t>(r) * lds;
        return cl * f[lo + k] + ch * f[hi + k] + dl * fxx[lo + k] + dh * fxx[hi + k];
    };
    auto row_fyy = [&](int r) {
        const std::size_t k = static_cast<std::size_t>(r) * lds;
        return cl * fyy[lo + k] + ch * fyy[hi + k] + dl * fxxyy[lo + k] + dh * fxxyy[hi + k];
    };
    const int rlo = jy - 1, rhi = jy;
    const double flo = row_f(rlo), fhi = row_f(rhi), glo = row_fyy(rlo), ghi = row_fyy(rhi);
    const double c = y0 - y[rlo], d = y[rhi] - y0, k = c + d;
    // The last step is the cubic in y through flo and fhi with second derivatives glo and ghi,
    // using the same factored weights with the common divisor k taken outside.
    return (flo * d + fhi * c - c * d / 6.0 * (ghi * (c + k) + glo * (d + k))) / k;
}

double evaluate_spline2d(const Spline2d& s, double x0, double y0)
{
    int jx = -1, jy = -1;  // no start index: plain bisection
    return dpl2d(x0, jx, y0, jy, s.x.data(), s.nx, s.y.data(), s.ny, s.f.data(), s.fxx.data(), s.fyy.data(),
                 s.fxxyy.data(), s.nx);
}

// ---- periodic three dimensions -----------------------------------------------------

namespace {

// Cyclic tridiagonal solve by the Sherman-Morrison correction; work holds n numbers.
void tricyclic_impl(double* diag, const double* sub, const double* super, double alpha, double beta, double* rhs,
                    double* x, int n, double* work)
{
    if (n < 2) fail("TRICYCLIC: a cyclic system needs at least two unknowns, got " + std::to_string(n));
    // The two corner elements are split off as a product of two vectors, (gamma, 0, ..., alpha)
    // and (1, 0, ..., beta/gamma). alpha is the lower left corner and beta the upper right one.
    // Choosing gamma = -diag[0] doubles the first diagonal element instead of cancelling it.
    const double gamma = -diag[0];
    if (gamma == 0.0) fail("TRICYCLIC: the first diagonal element is zero");
    diag[0] -= gamma;
    diag[n - 1] -= alpha * beta / gamma;
    // tridia destroys the diagonal, and two solves with the same matrix are needed, so the
    // modified diagonal is saved in work first.
    for (int k = 0; k < n; ++k) work[k] = diag[k];
    tridia(diag, sub, super, rhs, x, n);
    for (int k = 0; k < n; ++k) diag[k] = work[k];
    // The first solve has used up rhs, so it is refilled with the column vector of the corner
    // correction. The second solution goes to work, whose saved diagonal has already been copied
    // back.
    rhs[0] = gamma;
    for (int k = 1; k < n - 1; ++k) rhs[k] = 0.0;
    rhs[n - 1] = alpha;
    tridia(diag, sub, super, rhs, work, n);
    // The factor removes from the first solution the share caused by the missing corners. With two
    // unknowns the corners fall on the places of sub and super and add to them.
    const double factor = (x[0] + beta * x[n - 1] / gamma) / (1.0 + work[0] + beta * work[n - 1] / gamma);
    for (int k = 0; k < n; ++k) x[k] -= factor * work[k];
}

// Periodic spline with caller-supplied work storage of 5*n numbers.
void trispl_work(int n, const double* x, const double* y, double* y2, double* work)
{
    if (n < 2) fail("TRISPL: a periodic spline needs at least two knots, got " + std::to_string(n));
    if (n == 2) {
        // One interval spans the whole period: the periodic cubic through it is
        // the constant, whose second derivatives vanish.
        if (!(x[1] - x[0] != 0.0)) fail_not_monotonic("TRISPL", 2);
        y2[0] = y2[1] = 0.0;
        return;
    }
    // The first and last knot are the same point of the period, so there are n - 1 unknowns: the
    // second derivatives at knots 2 to n, stored from y2 + 1.
    const int m = n - 1;
    double* diag = work;
    double* sub = work + n;
    double* sup = work + 2 * n;
    double* rhs = work + 3 * n;
    double* scratch = work + 4 * n;
    auto h = [x](int k) { return x[k] - x[k - 1]; };
    auto s = [x, y](int k) { return (y[k] - y[k - 1]) / (x[k] - x[k - 1]); };
    for (int i = 2; i <= n - 1; ++i) {
        const int r = i - 1;
        const double hm = h(i - 1), hi = h(i);
        if (!(hm * hi > 0.0)) fail_not_monotonic("TRISPL", i);
        diag[r - 1] = (hm + hi) / 3.0;
        // The matrix is symmetric: h(i)/6 couples row r with row r + 1 in both directions.
        sub[r - 1] = sup[r - 1] = hi / 6.0;
        rhs[r - 1] = s(i) - s(i - 1);
    }
    const double h1 = h(1);
    // The closing row belongs to the last knot, whose left interval is h(n-1) and whose right
    // interval is, by periodicity, the first one. The slope jump is taken across the same seam.
    diag[m - 1] = (h(n - 1) + h1) / 3.0;
    sub[m - 1] = sup[m - 1] = h1 / 6.0;
    rhs[m - 1] = s(1) - s(n - 1);
    // The first interval links the last unknown with the first, so h1/6 appears in both corners of
    // the matrix.
    tricyclic_impl(diag, sub, sup, h1 / 6.0, h1 / 6.0, rhs, y2 + 1, m, scratch);
    y2[0] = y2[n - 1];
}

// Periodic bicubic tables of one layer (leading dimension nx); work holds
// 5*max(nx, ny) + 2*ny numbers.
void splin2dper_work(const double* x, int nx, const double* y, int ny, const double* f, double* fxx, double* fyy,
                     double* fxxyy, double* work)
{
    const std::size_t ld = static_cast<std::size_t>(nx);
    // The first 5 * max(nx, ny) numbers are scratch for trispl_work and are overwritten on each
    // call; row and rowy2 must lie behind them.
    double* row = work + 5 * std::max(nx, ny);
    double* rowy2 = row + ny;
    for (int i = 0; i < nx; ++i) {
        for (int j = 0; j < ny; ++j) row[j] = f[i + j * ld];
        trispl_work(ny, y, row, rowy2, work);
        for (int j = 0; j < ny; ++j) fyy[i + j * ld] = rowy2[j];
    }
    for (int j = 0; j < ny; ++j) trispl_work(nx, x, f + j * ld, fxx + j * ld, work);
    // This reads the finished fyy, so it cannot move ahead of the first loop.
    for (int j = 0; j < ny; ++j) trispl_work(nx, x, fyy + j * ld, fxxyy + j * ld, work);
}

std::vector<double> periodic_work_for(int nx, int ny)
{
    std::vector<double> work;
    make_array(work, 5 * count_of(std::max(std::max(nx, ny), 2)) + 2 * count_of(ny));
    return work;
}

void require_periodic_grid(int nx, int ny, const char* routine)
{
    if (nx < 2 || ny < 2)
        fail(std::string(routine) + ": a periodic spline needs at least two points along each direction");
}

// Cubic weights along one direction: value weights w[0..3] = A, B, C, D and
// their derivatives d[0..3] with respect to the coordinate.
inline void cubic_weights(const double* g, int k, double t, double w[4], double d[4])
{
    const double h = g[k + 1] - g[k];
    const double rh = 1.0 / h;
    // B is the relative position in the cell and A its complement. For a cell of width 2 with t at
    // 0.5 from its lower end, B = 0.25 and A = 0.75, giving curvature weights of -0.21875 and
    // -0.15625. At a knot both vanish and the tabulated value is returned.
    const double B = (t - g[k]) * rh;
    const double A = 1.0 - B;
    const double h26 = h * h * sixth, h6 = h * sixth;
    w[0] = A;
    w[1] = B;
    w[2] = (A * A * A - A) * h26;
    w[3] = (B * B * B - B) * h26;
    // The derivatives follow from dA/dt = -1/h and dB/dt = 1/h, which also turns the factor h^2/6
    // of the curvature weights into h/6.
    d[0] = -rh;
    d[1] = rh;
    d[2] = -(3.0 * A * A - 1.0) * h6;
    d[3] = (3.0 * B * B - 1.0) * h6;
}

// There is no z member: the z derivative arises only when splint3d combines two layers with the
// derivative weights of z.
struct LayerValues {
    double v, dx, dy;  // layer value and its derivatives along x and y
};

// Bicubic value of one family of tables (T, Txx, Tyy, Txxyy) in the cell whose
// lower corner is element base; the derivative forms replace the x or y weights.
inline LayerValues layer_values(const double* T, const double* Txx, const double* Tyy, const double* Txxyy,
                                std::size_t base, std::size_t nx, const double wx[4], const double dwx[4],
                                const double wy[4], const double dwy[4])
{
    // b0 is the lower corner and b1 the same x position on the next y line, nx elements further.
    const std::size_t b0 = base, b1 = base + nx;
    // The sums along x come first: fx and gx interpolate T and Tyy on the two y lines, while ex
    // and hx are the same sums with derivative weights.
    const double fx0 = wx[0] * T[b0] + wx[1] * T[b0 + 1] + wx[2] * Txx[b0] + wx[3] * Txx[b0 + 1];
    const double fx1 = wx[0] * T[b1] + wx[1] * T[b1 + 1] + wx[2] * Txx[b1] + wx[3] * Txx[b1 + 1];
    const double gx0 = wx[0] * Tyy[b0] + wx[1] * Tyy[b0 + 1] + wx[2] * Txxyy[b0] + wx[3] * Txxyy[b0 + 1];
    const double gx1 = wx[0] * Tyy[b1] + wx[1] * Tyy[b1 + 1] + wx[2] * Txxyy[b1] + wx[3] * Txxyy[b1 + 1];
    const double ex0 = dwx[0] * T[b0] + dwx[1] * T[b0 + 1] + dwx[2] * Txx[b0] + dwx[3] * Txx[b0 + 1];
    const double ex1 = dwx[0] * T[b1] + dwx[1] * T[b1 + 1] + dwx[2] * Txx[b1] + dwx[3] * Txx[b1 + 1];
    const double hx0 = dwx[0] * Tyy[b0] + dwx[1] * Tyy[b0 + 1] + dwx[2] * Txxyy[b0] + dwx[3] * Txxyy[b0 + 1];
    const double hx1 = dwx[0] * Tyy[b1] + dwx[1] * Tyy[b1 + 1] + dwx[2] * Txxyy[b1] + dwx[3] * Txxyy[b1 + 1];
    LayerValues out;
    out.v = wy[0] * fx0 + wy[1] * fx1 + wy[2] * gx0 + wy[3] * gx1;
    out.dx = wy[0] * ex0 + wy[1] * ex1 + wy[2] * hx0 + wy[3] * hx1;
    // The y derivative reuses the x sums of the value and changes only the y weights.
    out.dy = dwy[0] * fx0 + dwy[1] * fx1 + dwy[2] * gx0 + dwy[3] * gx1;
    return out;
}

}  // namespace

void trispl(int n, const double* x, const double* y, double* y2)
{
    if (n < 2) fail("TRISPL: a periodic spline needs at least two knots, got " + std::to_string(n));
    std::vector<double> work;
    make_array(work, 5 * count_of(n));
    trispl_work(n, x, y, y2, work.data());
}

void splin2dper(const double* x, int nx, const double* y, int ny, const double* f, double* fxx, double* fyy,
                double* fxxyy)
{
    require_periodic_grid(nx, ny, "SPLIN2DPER");
    std::vector<double> work = periodic_work_for(nx, ny);
    splin2dper_work(x, nx, y, ny, f, fxx, fyy, fxxyy, work.data());
}

void spline3d(const double* x, int nx, const double* y, int ny, const double* z, int nz, const double* f,
              const double* valuefirst, int codefirst, const double* valuelast, int codelast, double* fxx,
              double* fyy, double* fxxyy, double* fzz, double* fzzxx, double* fzzyy, double* fzzxxyy)
{
    require_periodic_grid(nx, ny, "SPLINE3D");
    if (nz < 2) fail("SPLINE3D: the spline needs at least two points along z");
    const std::size_t layer = count_of(nx, ny);
    std::vector<double> work = periodic_work_for(nx, ny);
    std::vector<double> zwork = work_for(nz);
    std::vector<double> column, columnz2;
    make_array(column, count_of(nz));
    make_array(columnz2, count_of(nz));
    // The z-splines come first, one column per (x, y) node, each with its own end values.
    // valuefirst and valuelast are read whatever the codes are, so both arrays must hold a full
    // layer.
    for (int i = 0; i < nx; ++i) {
        for (int j = 0; j < ny; ++j) {
            // The index is formed in size_t so that large grids do not overflow an int product.
            const std::size_t node = static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * nx;
            for (int k = 0; k < nz; ++k) column[k] = f[node + k * layer];
            dsplin_work(nz, z, column.data(), columnz2.data(), valuefirst[node], codefirst, valuelast[node],
                        codelast, zwork.data());
            for (int k = 0; k < nz; ++k) fzz[node + k * layer] = columnz2[k];
        }
    }
    for (int k = 0; k < nz; ++k) {
        const std::size_t o = k * layer;
        // Each layer is splined twice, once for f and once for fzz. The second call needs the
        // completed fzz, which is why the column loop runs before this one.
        splin2dper_work(x, nx, y, ny, f + o, fxx + o, fyy + o, fxxyy + o, work.data());
        splin2dper_work(x, nx, y, ny, fzz + o, fzzxx + o, fzzyy + o, fzzxxyy + o, work.data());
    }
}

void compute_spline3d_periodic(Spline3dperiodic& s)
{
    const std::size_t layer = count_of(s.nx, s.ny), grid = count_of(s.nx, s.ny, s.nz);
    const char* routine = "compute_spline3d_periodic";
    check_grid_tables(s.x.size(), count_of(s.nx), routine);
    check_grid_tables(s.y.size(), count_of(s.ny), routine);
    check_grid_tables(s.z.size(), count_of(s.nz), routine);
    check_grid_tables(s.dfdzfirst.size(), layer, routine);
    check_grid_tables(s.dfdzlast.size(), layer, routine);
    for (auto* v : {&s.f, &s.fxx, &s.fyy, &s.fxxyy, &s.fzz, &s.fzzxx, &s.fzzyy, &s.fzzxxyy})
        check_grid_tables(v->size(), grid, routine);
    // Code 2 at both ends makes dfdzfirst and dfdzlast the prescribed z slopes, so they must be
    // filled together with f before this call. x and y are periodic, z is not.
    spline3d(s.x.data(), s.nx, s.y.data(), s.ny, s.z.data(), s.nz, s.f.data(), s.dfdzfirst.data(), 2,
             s.dfdzlast.data(), 2, s.fxx.data(), s.fyy.data(), s.fxxyy.data(), s.fzz.data(), s.fzzxx.data(),
             s.fzzyy.data(), s.fzzxxyy.data());
    // Node by node, each table beside its z-curvature partner: the layer sums of
    // the two z-levels of a cell (lanes p0, q0, p1, q1) load pairs.
    Spline3dTables& tables = install_tables(s.tables, Spline3dTables{});
    // The packed table is a copy of the eight arrays, so after a change to f, the slopes or the
    // grid this function has to run again before the packed data agree with them.
    make_array(tables.packed, 8 * grid);
    // This order fixes the position t within a node's group of eight: fyy of node 5, with t = 4,
    // is element 8 * 5 + 4 = 44.
    const std::vector<double>* order[8] = {&s.f, &s.fzz, &s.fxx, &s.fzzxx, &s.fyy, &s.fzzyy, &s.fxxyy, &s.fzzxxyy};
    for (std::size_t n = 0; n < grid; ++n)
        for (std::size_t t = 0; t < 8; ++t) tables.packed[8 * n + t] = (*order[t])[n];
    prepare_splint_lookup(s.z.data(), s.nz, tables.zlookup);
}

namespace {

// The cell of a tricubic evaluation: its lower corner (node base) and the six
// weight sets; throws "ERROR: X0 out of range" (then Y0, Z0) outside the grid.
inline std::size_t tricubic_cell(const double* x, int nx, const double* y, int ny, const double* z, int nz,
                                 double x0, double y0, double z0, double w[6][4])
{
    int i = 0, j = 0, k = 0;
    // The axes are tested in the order x, y, z, so a point outside in several directions is
    // reported for the first of them. The size test comes first, because an axis with fewer than
    // two points has no cell.
    if (nx < 2 || !find_cell(x, nx, x0, i)) fail("ERROR: X0 out of range");
    if (ny < 2 || !find_cell(y, ny, y0, j)) fail("ERROR: Y0 out of range");
    if (nz < 2 || !find_cell(z, nz, z0, k)) fail("ERROR: Z0 out of range");
    // Even rows of w hold value weights and odd rows derivative weights, in the order x, y, z.
    cubic_weights(x, i, x0, w[0], w[1]);
    cubic_weights(y, j, y0, w[2], w[3]);
    cubic_weights(z, k, z0, w[4], w[5]);
    const std::size_t snx = static_cast<std::size_t>(nx);
    return static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * snx +
           static_cast<std::size_t>(k) * snx * static_cast<std::size_t>(ny);
}

}  // namespace

void splint3d(const double* x, int nx, const double* y, int ny, const double* z, int nz, const double* f,
              const double* fxx, const double* fyy, const double* fxxyy, const double* fzz, const double* fzzxx,
              const double* fzzyy, const double* fzzxxyy, double x0, double y0, double z0, double& v, double& dvdx,
              double& dvdy, double& dvdz)
{
    double w[6][4];
    const std::size_t base = tricubic_cell(x, nx, y, ny, z, nz, x0, y0, z0, w);
    const double *wx = w[0], *dwx = w[1], *wy = w[2], *dwy = w[3], *wz = w[4], *dwz = w[5];
    const std::size_t snx = static_cast<std::size_t>(nx);
    const std::size_t layer = snx * static_cast<std::size_t>(ny);
    // The p sums interpolate f and the q sums its z-curvature fzz, each on the lower and upper
    // z-level of the cell.
    const LayerValues p0 = layer_values(f, fxx, fyy, fxxyy, base, snx, wx, dwx, wy, dwy);
    const LayerValues p1 = layer_values(f, fxx, fyy, fxxyy, base + layer, snx, wx, dwx, wy, dwy);
    const LayerValues q0 = layer_values(fzz, fzzxx, fzzyy, fzzxxyy, base, snx, wx, dwx, wy, dwy);
    const LayerValues q1 = layer_values(fzz, fzzxx, fzzyy, fzzxxyy, base + layer, snx, wx, dwx, wy, dwy);
    // The z cubic takes the layer values with A and B and the z-curvatures with C and D. The x and
    // y derivatives use the same z weights, whereas dvdz applies the derivative weights to the
    // plain layer values.
    v = wz[0] * p0.v + wz[1] * p1.v + wz[2] * q0.v + wz[3] * q1.v;
    dvdx = wz[0] * p0.dx + wz[1] * p1.dx + wz[2] * q0.dx + wz[3] * q1.dx;
    dvdy = wz[0] * p0.dy + wz[1] * p1.dy + wz[2] * q0.dy + wz[3] * q1.dy;
    dvdz = dwz[0] * p0.v + dwz[1] * p1.v + dwz[2] * q0.v + dwz[3] * q1.v;
}

// ---- auxiliary ----------------------------------------------------------------------

void spline2dtables(const double* xa, const double* ya, int nx, int ny, const double* f, double* fxx, double* fyy,
                    double* fxxyy, int ldx, int ldy)
{
    if (nx > ldx || ny > ldy) fail("SPLINE2DTABLES: grid larger than the leading dimensions of its tables");
    if (nx < 2 || ny < 2) fail("SPLINE2DTABLES: a bicubic spline needs at least two points along each direction");
    std::vector<double> work = work_for(std::max(nx, ny));
    std::vector<double> column, columny2, row, rowy2;
    // Unlike splin2d, this routine copies the x lines too and sets no upper limit on the leading
    // dimensions.
    make_array(column, count_of(ldx));
    make_array(columny2, count_of(ldx));
    make_array(row, count_of(ldy));
    make_array(rowy2, count_of(ldy));
    const std::size_t ld = static_cast<std::size_t>(ldx);
    for (int j = 0; j < ny; ++j) {
        for (int i = 0; i < nx; ++i) column[i] = f[i + j * ld];
        dsplin_work(nx, xa, column.data(), columny2.data(), 0.0, 0, 0.0, 0, work.data());
        for (int i = 0; i < nx; ++i) fxx[i + j * ld] = columny2[i];
    }
    for (int i = 0; i < nx; ++i) {
        for (int j = 0; j < ny; ++j) row[j] = f[i + j * ld];
        dsplin_work(ny, ya, row.data(), rowy2.data(), 0.0, 0, 0.0, 0, work.data());
        for (int j = 0; j < ny; ++j) fyy[i + j * ld] = rowy2[j];
        // The mixed table is built as the y-spline of fxx, so the x pass must be complete.
        // Splining along x and along y are linear operations on different indices, so this equals
        // the x-spline of fyy used in splin2d, apart from rounding.
        for (int j = 0; j < ny; ++j) row[j] = fxx[i + j * ld];
        dsplin_work(ny, ya, row.data(), rowy2.data(), 0.0, 0, 0.0, 0, work.data());
        for (int j = 0; j < ny; ++j) fxxyy[i + j * ld] = rowy2[j];
    }
}

void splint2d(const double* xa, const double* ya, const double* f, const double* fxx, const double* fyy,
              const double* fxxyy, double x0, double y0, int i, int j, double& value, double& dvdx, double& dvdy,
              int ld)
{
    const std::size_t lds = static_cast<std::size_t>(ld);
    // The caller supplies the cell: i and j are the 0-based lower corner and are not checked, so i
    // + 1 and j + 1 must still lie on the grid. The first digit of k10 and k01 steps along x, the
    // second along y.
    const std::size_t k00 = static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * lds;
    const std::size_t k10 = k00 + 1, k01 = k00 + lds, k11 = k01 + 1;
    const double hx = xa[i + 1] - xa[i];
    // A is 1 at the lower knot and 0 at the upper one; C and D vanish at both, so the spline
    // passes through the tabulated values.
    const double A = (xa[i + 1] - x0) / hx, B = 1.0 - A;
    const double C = (A * A * A - A) * (hx * hx) / 6.0, D = (B * B * B - B) * (hx * hx) / 6.0;
    const double hy = ya[j + 1] - ya[j];
    const double Ay = (ya[j + 1] - y0) / hy, By = 1.0 - Ay;
    const double Cy = (Ay * Ay * Ay - Ay) * (hy * hy) / 6.0, Dy = (By * By * By - By) * (hy * hy) / 6.0;
    // Interpolating along y first yields f and fxx on the two x lines of the cell, which is what
    // value and dvdx need.
    const double fy0 = Ay * f[k00] + By * f[k01] + Cy * fyy[k00] + Dy * fyy[k01];
    const double fy1 = Ay * f[k10] + By * f[k11] + Cy * fyy[k10] + Dy * fyy[k11];
    const double gy0 = Ay * fxx[k00] + By * fxx[k01] + Cy * fxxyy[k00] + Dy * fxxyy[k01];
    const double gy1 = Ay * fxx[k10] + By * fxx[k11] + Cy * fxxyy[k10] + Dy * fxxyy[k11];
    value = A * fy0 + B * fy1 + C * gy0 + D * gy1;
    dvdx = (fy1 - fy0) / hx - (3.0 * A * A - 1.0) * hx * gy0 / 6.0 + (3.0 * B * B - 1.0) * hx * gy1 / 6.0;
    // For dvdy the order is reversed: x first, so that the remaining cubic in y can be
    // differentiated directly.
    const double fx0 = A * f[k00] + B * f[k10] + C * fxx[k00] + D * fxx[k10];
    const double fx1 = A * f[k01] + B * f[k11] + C * fxx[k01] + D * fxx[k11];
    const double gx0 = A * fyy[k00] + B * fyy[k10] + C * fxxyy[k00] + D * fxxyy[k10];
    const double gx1 = A * fyy[k01] + B * fyy[k11] + C * fxxyy[k01] + D * fxxyy[k11];
    dvdy = (fx1 - fx0) / hy - (3.0 * Ay * Ay - 1.0) * hy * gx0 / 6.0 + (3.0 * By * By - 1.0) * hy * gx1 / 6.0;
}

void tricyclic(double* diag, const double* sub, const double* super, double alpha, double beta, double* rhs,
               double* x, int n, double* work)
{
    // diag and rhs are overwritten, and work must provide n numbers apart from the other arrays,
    // because it holds the saved diagonal and then the second solution.
    tricyclic_impl(diag, sub, super, alpha, beta, rhs, x, n, work);
}

}  // namespace vantor
