// Module spline: cubic splines in one, two and three (periodic) dimensions.
//
// Internally the one-dimensional searches are written with 1-based knot numbers
// (knot k is element k-1) because their bracket logic uses the sentinels 0 and
// n+1; every public interface is 0-based as documented in the header.
#include "Vantor_Spline.h"

#include "../foundations/Vantor_Error.h"

#include <cmath>
#include <cstddef>
#include <new>
#include <string>
#include <utility>

namespace vantor {

namespace {

std::size_t count_of(int n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }

// Product of grid sizes as an element count, refusing sizes whose product
// cannot be represented.
std::size_t count_of(int a, int b, int c = 1)
{
    const std::size_t na = count_of(a), nb = count_of(b), nc = count_of(c);
    if (na == 0 || nb == 0 || nc == 0) return 0;
    const std::size_t limit = static_cast<std::size_t>(-1) / sizeof(double);
    if (na > limit / nb || na * nb > limit / nc) fail("Allocation would exceed memory limit");
    return na * nb * nc;
}

void make_array(std::vector<double>& v, std::size_t count)
{
    try {
        std::vector<double>(count, 0.0).swap(v);
    } catch (const std::bad_alloc&) {
        fail("Allocation would exceed memory limit");
    } catch (const std::length_error&) {
        fail("Allocation would exceed memory limit");
    }
}

void release_array(std::vector<double>& v) { std::vector<double>().swap(v); }

[[noreturn]] void fail_not_monotonic(const char* routine, int knot)
{
    fail(std::string(routine) + ": knots are not strictly monotonic at knot " + std::to_string(knot));
}

// ---- one-dimensional solver -------------------------------------------------

// Dense solve of a system of at most three unknowns with partial pivoting
// (used only for splines of two or three knots).
void solve_small(int m, double a[3][3], double r[3], double* solution)
{
    for (int col = 0; col < m; ++col) {
        int pivot = col;
        for (int row = col + 1; row < m; ++row)
            if (std::abs(a[row][col]) > std::abs(a[pivot][col])) pivot = row;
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
    double a[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    double r[3] = {0, 0, 0};
    const int last = n - 1;
    const double h1 = x[1] - x[0];
    const double s1 = (y[1] - y[0]) / h1;
    const double hl = x[last] - x[last - 1];
    const double sl = (y[last] - y[last - 1]) / hl;
    int row = 0;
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
        a[row][0] = h1 / 3.0;
        a[row][1] = h1 / 6.0;
        r[row] = s1 - p;
        break;
    default:
        a[row][0] = 1.0;
        break;
    }
    ++row;
    // last end
    if (code1 == 0 && coden == 0) {
        if (n == 3) {  // parabola: M constant
            a[row][1] = 1.0;
            a[row][2] = -1.0;
        } else {  // straight line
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
    if (n < 4) {
        for (int i = 1; i < n - 1; ++i)
            if (!((x[i] - x[i - 1]) * (x[i + 1] - x[i]) > 0.0)) fail_not_monotonic("DSPLIN", i + 1);
        if (!(x[1] - x[0] != 0.0)) fail_not_monotonic("DSPLIN", 2);
        dsplin_small(n, x, y, y2, p, code1, q, coden);
        return;
    }
    double* diag = work;
    double* sub = work + n;
    double* sup = work + 2 * n;
    double* rhs = work + 3 * n;
    auto h = [x](int k) { return x[k] - x[k - 1]; };                        // h(k), 1-based
    auto s = [x, y](int k) { return (y[k] - y[k - 1]) / (x[k] - x[k - 1]); };  // s(k), 1-based
    for (int i = 2; i <= n - 1; ++i) {
        const int r = i - 1;  // 1-based row
        const double hm = h(i - 1), hi = h(i);
        if (!(hm * hi > 0.0)) fail_not_monotonic("DSPLIN", i);
        diag[r - 1] = (hm + hi) / 3.0;
        sup[r - 1] = hi / 6.0;
        if (r > 1) sub[r - 2] = hm / 6.0;
        rhs[r - 1] = s(i) - s(i - 1);
    }
    const int m = n - 2;
    const double h1 = h(1), h2 = h(2), hl = h(n - 1), hl2 = h(n - 2);
    switch (code1) {
    case 0:
        diag[0] += (h1 / h2 + 1.0) * h1 / 6.0;
        sup[0] += -h1 * h1 / (6.0 * h2);
        break;
    case 1: rhs[0] += -p * h1 / 6.0; break;
    case 2:
        diag[0] += -h1 / 12.0;
        rhs[0] += (p - s(1)) / 2.0;
        break;
    default: break;
    }
    switch (coden) {
    case 0:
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
    tridia(diag, sub, sup, rhs, y2 + 1, m);
    switch (code1) {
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
    make_array(work, 4 * count_of(n < 4 ? 4 : n));
    return work;
}

// ---- one-dimensional search -------------------------------------------------

// Interval index (1-based) of t on knots x(1..n), increasing or decreasing:
// 1 before the first knot, n+1 beyond the last, otherwise t lies between
// x(j-1) and x(j).  Requires n >= 2.
int interval_index(int n, const double* x, double t)
{
    const bool asc = x[1] > x[0];
    auto past = [&](int k) { return (t > x[k - 1]) == asc; };
    int jl, ju;
    if (!past(1)) {
        jl = 0;
        ju = 1;
    } else if (!past(2)) {
        jl = 1;
        ju = 2;
    } else if (n <= 3) {
        jl = 2;
        ju = n + 1;
    } else {
        jl = 2;
        ju = n + 1;
        for (int probe = 4;; probe *= 2) {
            if (!past(probe)) {
                ju = probe;
                break;
            }
            jl = probe;
            if (probe > n / 2) {  // the next probe, 2*probe, exceeds n
                ju = n + 1;
                break;
            }
        }
    }
    while (ju - jl > 1) {
        const int jm = (ju + jl) / 2;
        if (past(jm))
            jl = jm;
        else
            ju = jm;
    }
    return t == x[0] ? 2 : jl + 1;
}

void require_knots(int n, const char* routine)
{
    if (n < 2) fail(std::string(routine) + ": the spline has fewer than two knots");
}

}  // namespace

// ---- records ----------------------------------------------------------------

void initialize_spline_module() {}

void allocate_spline1d(Spline1d& s, int n)
{
    s.isallocated = 1;
    s.n = n;
    const std::size_t k = count_of(n);
    make_array(s.x, k);
    make_array(s.y, k);
    make_array(s.y2, k);
}

void deallocate_spline1d(Spline1d& s)
{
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
}

// ---- one dimension ----------------------------------------------------------

void tridia(double* diag, const double* sub, const double* super, double* rhs, double* solution, int m)
{
    if (m < 1) return;
    if (m < 2) {
        solution[0] = rhs[0] / diag[0];
        return;
    }
    for (int i = 1; i < m; ++i) {
        const double w = sub[i - 1] / diag[i - 1];
        diag[i] -= w * super[i - 1];
        rhs[i] -= w * rhs[i - 1];
    }
    solution[m - 1] = rhs[m - 1] / diag[m - 1];
    for (int k = m - 2; k >= 0; --k) solution[k] = (rhs[k] - super[k] * solution[k + 1]) / diag[k];
}

void dsplin(int n, const double* x, const double* y, double* y2, double value1, int code1, double valuen, int coden)
{
    if (n < 2) fail("DSPLIN: a cubic spline needs at least two knots, got " + std::to_string(n));
    std::vector<double> work = work_for(n);
    dsplin_work(n, x, y, y2, value1, code1, valuen, coden, work.data());
}

void compute_spline1d_simple(Spline1d& s) { compute_spline1d_advanced(s, 0, 0.0, 0, 0.0); }

void compute_spline1d_advanced(Spline1d& s, int code1, double value1, int coden, double valuen)
{
    if (s.n < 2 || s.x.size() < count_of(s.n) || s.y.size() < count_of(s.n) || s.y2.size() < count_of(s.n))
        fail("compute_spline1d: the spline record needs at least two knots with their arrays allocated");
    dsplin(s.n, s.x.data(), s.y.data(), s.y2.data(), value1, code1, valuen, coden);
}

double dpl(int n, const double* x, const double* y, const double* y2, double t)
{
    require_knots(n, "DPL");
    const int j = interval_index(n, x, t);
    if (j == 1) {
        const double h1 = x[1] - x[0];
        const double s1 = (y[1] - y[0]) / h1;
        return y[0] + (t - x[0]) * (s1 - h1 * y2[1] / 6.0);
    }
    if (j == n + 1) {
        const double hl = x[n - 1] - x[n - 2];
        const double sl = (y[n - 1] - y[n - 2]) / hl;
        return y[n - 1] + (t - x[n - 1]) * (sl + hl * y2[n - 2] / 6.0);
    }
    // knots j-1 and j (1-based) are elements j-2 and j-1
    const double a = t - x[j - 2];
    const double b = x[j - 1] - t;
    const double h = a + b;
    // The cubic between the knots, (6 (y(j) a + y(j-1) b) - a b ((b+h) M(j-1) + (a+h) M(j))) / (6 h),
    // written from the nearer knot so that a point on a knot returns its value exactly.
    const double curvature = a * b * ((b + h) * y2[j - 2] + (a + h) * y2[j - 1]) / (6.0 * h);
    const double slope = (y[j - 1] - y[j - 2]) / h;
    return (std::abs(a) <= std::abs(b) ? y[j - 2] + a * slope : y[j - 1] - b * slope) - curvature;
}

double evaluate_spline1d(const Spline1d& s, double t)
{
    return dpl(s.n, s.x.data(), s.y.data(), s.y2.data(), t);
}

double evaluate_spline1d_derivative(const Spline1d& s, double t)
{
    const int n = s.n;
    require_knots(n, "evaluate_spline1d_derivative");
    const double* x = s.x.data();
    const double* y = s.y.data();
    const double* y2 = s.y2.data();
    const int j = interval_index(n, x, t);
    if (j == 1) {
        const double a = t - x[0], b = x[1] - t;
        const double s1 = (y[1] - y[0]) / (x[1] - x[0]);
        return ((2.0 * a - b) * y2[1] + (a - 2.0 * b) * y2[0]) / 6.0 + s1;
    }
    if (j == n + 1) {
        const double a = t - x[n - 2], b = x[n - 1] - t;
        const double sl = (y[n - 1] - y[n - 2]) / (x[n - 1] - x[n - 2]);
        return ((2.0 * a - b) * y2[n - 1] + (a - 2.0 * b) * y2[n - 2]) / 6.0 + sl;
    }
    const double a = t - x[j - 2];
    const double b = x[j - 1] - t;
    const double h = a + b;
    return ((3.0 * a * a - h * h) * y2[j - 1] - (3.0 * b * b - h * h) * y2[j - 2] + 6.0 * (y[j - 1] - y[j - 2])) /
           (6.0 * h);
}

void splint(const double* xa, const double* ya, const double* y2a, int n, double x, double& y, double& dy)
{
    require_knots(n, "SPLINT");
    int klo = 0, khi = n - 1;  // 0-based
    while (khi - klo > 1) {
        const int k = (khi + klo) >> 1;
        if (xa[k] > x)
            khi = k;
        else
            klo = k;
    }
    const double h = xa[khi] - xa[klo];
    const double A = (xa[khi] - x) / h;
    const double B = (x - xa[klo]) / h;
    y = A * ya[klo] + B * ya[khi] + ((A * A * A - A) * y2a[klo] + (B * B * B - B) * y2a[khi]) * (h * h) / 6.0;
    dy = ((3.0 * B * B - 1.0) * y2a[khi] - (3.0 * A * A - 1.0) * y2a[klo]) * h / 6.0 + (ya[khi] - ya[klo]) / h;
}

// ---- not yet built ------------------------------------------------------------

void compute_spline2d(Spline2d&) { fail("two-dimensional splines are not yet available"); }
void splin2d(const double*, int, const double*, int, const double*, double*, double*, double*, int, int)
{
    fail("two-dimensional splines are not yet available");
}
void ubicar(const double*, double, int, int&, int& ierr) { ierr = 1; }
void evaluate_spline2d_alt(const Spline2d&, double, double, double*, int& ierr) { ierr = 1; }
double evaluate_spline2d(const Spline2d&, double, double) { fail("two-dimensional splines are not yet available"); }
bool spline2d_weights(const Spline2d&, double, double, Spline2dWeights&) { return false; }
void evaluate_spline2d_weighted(const Spline2d&, const Spline2dWeights&, double*) {}
void trispl(int, const double*, const double*, double*) { fail("periodic splines are not yet available"); }
void splin2dper(const double*, int, const double*, int, const double*, double*, double*, double*)
{
    fail("periodic splines are not yet available");
}
void compute_spline3d_periodic(Spline3dperiodic&) { fail("periodic splines are not yet available"); }
void evaluate_spline3d_periodic(const Spline3dperiodic&, double, double, double, double&, double&, double&, double&)
{
    fail("periodic splines are not yet available");
}
void spline2dtables(const double*, const double*, int, int, const double*, double*, double*, double*, int, int)
{
    fail("auxiliary splines are not yet available");
}
void splint2d(const double*, const double*, const double*, const double*, const double*, const double*, double,
              double, int, int, double&, double&, double&, int)
{
    fail("auxiliary splines are not yet available");
}
void tricyclic(double*, const double*, const double*, double, double, double*, double*, int, double*)
{
    fail("auxiliary splines are not yet available");
}

}  // namespace vantor
