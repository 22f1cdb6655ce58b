// The vector kernels of the spline module (see spline/Vantor_Simd.h) and the
// choice of their code path.
#include "spline/Vantor_Simd.h"
#include "spline/Vantor_SplineBicubic.h"
#include "spline/Vantor_SplineInline.h"
#include "vantor/Vantor_Error.h"
#include "vantor/Vantor_Spline.h"

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace vantor::simd {

// The kernels here are inlined into their two forms, so their vectors never
// cross a call either.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

bool processor_has_avx2()
{
#ifdef VANTOR_HAVE_AVX2_PATH
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

bool enabled_from_environment()
{
    const char* choice = std::getenv("VANTOR_SIMD");
    return choice == nullptr || std::strcmp(choice, "baseline") != 0;
}

}  // namespace

std::atomic<int> avx2_state{-1};

bool avx2_available()
{
    static const bool available = processor_has_avx2();
    return available;
}

int decide_avx2()
{
    static const bool from_environment = enabled_from_environment();
    int expected = -1;
    const int state = avx2_available() && from_environment ? 1 : 0;
    avx2_state.compare_exchange_strong(expected, state, std::memory_order_relaxed);
    return avx2_state.load(std::memory_order_relaxed);
}

void set_avx2_enabled(bool on)
{
    decide_avx2();
    avx2_state.store(on && avx2_available() ? 1 : 0, std::memory_order_relaxed);
}

}  // namespace vantor::simd

namespace vantor {

namespace {

using simd::load;
using simd::splat;
using simd::store;
using simd::Avx2;
using simd::Baseline;
using simd::v4;

constexpr double sixth = 1.0 / 6.0;

// evaluate_spline2d_weighted, four splines per step, with the very operations
// (and their order) of the scalar formula (spline/Vantor_SplineBicubic.h).
// Triples: lanes k < count go to triples[3k], [3k+1], [3k+2] (e, ey, ex)
// instead of to the three arrays; with Quads (the AVX2 form) a lane's three
// numbers are one vector store, where the baseline's shuffles would cost more
// than its single stores.
template <bool Triples, bool Quads = false>
VANTOR_INLINE void pack_kernel(const Spline2dPack& p, const Spline2dWeights& w, double* e, double* ey, double* ex,
                               double* triples = nullptr, std::size_t count = 0)
{
    const std::size_t s = static_cast<std::size_t>(p.stride);
    const std::size_t nx = static_cast<std::size_t>(p.nx);
    const std::size_t k00 = static_cast<std::size_t>(w.i) + static_cast<std::size_t>(w.j) * nx;
    const double* t = p.table.data();
    const double* n00 = t + 4 * k00 * s;
    const double* n10 = n00 + 4 * s;
    const double* n01 = t + 4 * (k00 + nx) * s;
    const double* n11 = n01 + 4 * s;
    const spline_kernels::BicubicWeights weights{
        splat(w.ax), splat(w.bx), splat(w.cx), splat(w.dx), splat(w.rhx), splat(3.0 * w.ax * w.ax - 1.0),
        splat(3.0 * w.bx * w.bx - 1.0), splat(w.hx * sixth),
        splat(w.ay), splat(w.by), splat(w.cy), splat(w.dy), splat(w.rhy), splat(3.0 * w.ay * w.ay - 1.0),
        splat(3.0 * w.by * w.by - 1.0), splat(w.hy * sixth)};
    for (std::size_t m = 0; m < s; m += 4) {
        const spline_kernels::BicubicNodes nodes{
            load(n00 + m), load(n00 + s + m), load(n00 + 2 * s + m), load(n00 + 3 * s + m),
            load(n10 + m), load(n10 + s + m), load(n10 + 2 * s + m), load(n10 + 3 * s + m),
            load(n01 + m), load(n01 + s + m), load(n01 + 2 * s + m), load(n01 + 3 * s + m),
            load(n11 + m), load(n11 + s + m), load(n11 + 2 * s + m), load(n11 + 3 * s + m)};
        v4 ve, vey, vex;
        spline_kernels::bicubic_sums(weights, nodes, ve, vey, vex);
        if constexpr (Triples && !Quads) {
            if (m + 4 <= count) {
                for (std::size_t l = 0; l < 4; ++l) {
                    triples[3 * (m + l)] = ve[l];
                    triples[3 * (m + l) + 1] = vey[l];
                    triples[3 * (m + l) + 2] = vex[l];
                }
            } else {
                for (std::size_t l = 0; m + l < count; ++l) {
                    triples[3 * (m + l)] = ve[l];
                    triples[3 * (m + l) + 1] = vey[l];
                    triples[3 * (m + l) + 2] = vex[l];
                }
            }
        } else if constexpr (Triples) {
            spline_kernels::store_triples(ve, vey, vex, triples, m, count);
        } else {
            store(e + m, ve);
            store(ey + m, vey);
            store(ex + m, vex);
        }
    }
}

// spline1d_weighted_value and spline1d_weighted_derivative inside the knots,
// four splines per step, with the very operations of the scalar formulas.
// Blend: the value from the nearer knot is chosen without a branch (which knot
// is nearer follows the point): y + a slope from the left knot, or
// y + (-b) slope from the right one, the same number as y - b slope.  (On the
// baseline the blend costs more instructions than the branch: the blend is the
// AVX2 path's.)
template <class Path>
VANTOR_INLINE void pack1d_kernel(const Spline1dPack& p, const Spline1dWeights& w, double* v, double* d)
{
    const std::size_t s = static_cast<std::size_t>(p.stride);
    const std::size_t lo = static_cast<std::size_t>(w.j - 2);  // knots j-1 and j (1-based)
    const double* ylo = p.table.data() + 2 * lo * s;
    const double* y2lo = ylo + s;
    const double* yhi = ylo + 2 * s;
    const double* y2hi = ylo + 3 * s;
    const v4 ab = splat(w.a * w.b), bh = splat(w.b + w.h), ah = splat(w.a + w.h), rh6 = splat(w.rh6),
             rh = splat(w.rh), a3 = splat(w.a3), b3 = splat(w.b3), six = splat(6.0), s6h = splat(w.s6h);
    if constexpr (Path::avx2) {
        const double* ynear = w.near_left ? ylo : yhi;
        // (a blend by a mask: GCC turns a plain conditional of the two into a branch)
        typedef long long v4l __attribute__((vector_size(32)));
        const long long left = -static_cast<long long>(w.near_left);  // all bits set for the left knot
        const v4l pick = {left, left, left, left};
        const v4 offset = pick ? splat(w.a) : -splat(w.b);
        for (std::size_t m = 0; m < s; m += 4) {
            const v4 yl = load(ylo + m), yh = load(yhi + m), ql = load(y2lo + m), qh = load(y2hi + m);
            const v4 curvature = ab * (bh * ql + ah * qh) * rh6;
            const v4 slope = (yh - yl) * rh;
            store(v + m, (load(ynear + m) + offset * slope) - curvature);
            store(d + m, (a3 * qh - b3 * ql + six * (yh - yl)) * s6h);
        }
    } else {
        const v4 a = splat(w.a), b = splat(w.b);
        for (std::size_t m = 0; m < s; m += 4) {
            const v4 yl = load(ylo + m), yh = load(yhi + m), ql = load(y2lo + m), qh = load(y2hi + m);
            const v4 curvature = ab * (bh * ql + ah * qh) * rh6;
            const v4 slope = (yh - yl) * rh;
            store(v + m, (w.near_left ? yl + a * slope : yh - b * slope) - curvature);
            store(d + m, (a3 * qh - b3 * ql + six * (yh - yl)) * s6h);
        }
    }
}

using Pack1d = simd::Forms<&pack1d_kernel<Baseline>, &pack1d_kernel<Avx2>>;

// The interval search, the weights and the pack in one kernel (the weights stay
// in registers): evaluate_spline1d_pack_at.
// interval_index's number of the interval of t on the pack's knots: from the
// bins (one look-up) where the pack has them, else from the lookup's walk.
VANTOR_INLINE int pack_interval(const Spline1dPack& p, double t)
{
    if (p.bins.count != 1) return spline_detail::interval_index_lookup(p.n, p.x.data(), p.lookup, t);
    return spline_detail::within(p.bins, t) ? spline_detail::lane_cell<true>(p.bins, 0, t) + 2 : 1;
}

template <class Path>
VANTOR_INLINE bool pack1d_at_kernel(const Spline1dPack& p, double t, double* v, double* d)
{
    const int j = pack_interval(p, t);
    if (j <= 1 || j > p.n) return false;
    pack1d_kernel<Path>(p, spline1d_weights_of_interval(p.n, p.x.data(), j, t), v, d);
    return true;
}

// Two points ta and tb in one kernel: for each, the search, the weights and the
// pack of pack1d_at_kernel, one point after the other (independent chains,
// which the processor overlaps; one loop of both packs would hold twice the
// weights, more than there are vector registers).  Bit 0 of the result: ta inside
// the knots (va, da written); bit 1: tb inside (vb, db written).
template <class Path>
VANTOR_INLINE int pack1d_at2_kernel(const Spline1dPack& p, double ta, double tb, double* va, double* da, double* vb,
                                    double* db)
{
    const int ja = pack_interval(p, ta);
    const int jb = pack_interval(p, tb);
    const bool ina = ja > 1 && ja <= p.n, inb = jb > 1 && jb <= p.n;
    if constexpr (Path::avx2) {
        if (ina && inb) {
            // Both inside: the weights of spline1d_weights_of_interval for both
            // points side by side (lane 0 ta, lane 1 tb), each lane with its
            // operations, and the four divisions (1/h and (1/6)/h of each) as one.
            const double* x = p.x.data();
            const simd::v2 t = {ta, tb};
            const simd::v2 a = t - simd::v2{x[ja - 2], x[jb - 2]};
            const simd::v2 b = simd::v2{x[ja - 1], x[jb - 1]} - t;
            const simd::v2 h = a + b;
            const v4 q = v4{1.0, 1.0, 1.0 / 6.0, 1.0 / 6.0} / __builtin_shufflevector(h, h, 0, 1, 0, 1);
            const simd::v2 rh = {q[0], q[1]}, s6h = {q[2], q[3]};
            const simd::v2 a3 = 3.0 * a * a - h * h, b3 = 3.0 * b * b - h * h, rh6 = rh * (1.0 / 6.0);
            auto weights = [&](int l, int j, double tl) __attribute__((always_inline)) {
                return Spline1dWeights{j, tl, a[l], b[l], h[l], rh[l], a3[l], b3[l], rh6[l], s6h[l],
                                       std::abs(a[l]) <= std::abs(b[l])};
            };
            pack1d_kernel<Path>(p, weights(0, ja, ta), va, da);
            pack1d_kernel<Path>(p, weights(1, jb, tb), vb, db);
            return 3;
        }
    }
    if (ina) pack1d_kernel<Path>(p, spline1d_weights_of_interval(p.n, p.x.data(), ja, ta), va, da);
    if (inb) pack1d_kernel<Path>(p, spline1d_weights_of_interval(p.n, p.x.data(), jb, tb), vb, db);
    return static_cast<int>(ina) | (static_cast<int>(inb) << 1);
}

using Pack1dAt2 = simd::Forms<&pack1d_at2_kernel<Baseline>, &pack1d_at2_kernel<Avx2>>;
using Pack1dAt = simd::Forms<&pack1d_at_kernel<Baseline>, &pack1d_at_kernel<Avx2>>;

// weighted_row_sums for sizes known at compile time (fully unrolled), or for any
// sizes (Rows = 0).
template <int Rows, int Cols, int Ld>
VANTOR_INLINE void row_sums_kernel(const double* table, int rows, int ld, int cols, const double* weights,
                                   double* out)
{
    if constexpr (Rows > 0) {
        rows = Rows;
        cols = Cols;
        ld = Ld;
    }
    int c = 0;
    for (; c + 4 <= cols; c += 4) {
        v4 sum = splat(0.0);
        for (int k = 0; k < rows; ++k) sum += load(table + k * ld + c) * splat(weights[k]);
        store(out + c, sum);
    }
    for (; c < cols; ++c) {
        double sum = 0.0;
        for (int k = 0; k < rows; ++k) sum += table[k * ld + c] * weights[k];
        out[c] = sum;
    }
}

// Two sets of weights on one table, a padded one (Cols a multiple of 4): each
// row is loaded once and each weight broadcast once.
template <int Rows, int Cols, int Ld>
VANTOR_INLINE void row_sums2_kernel(const double* table, const double* w1, const double* w2, double* out1,
                                    double* out2)
{
    static_assert(Cols % 4 == 0, "padded rows");
    constexpr int groups = Cols / 4;
    v4 sum1[groups], sum2[groups];
    for (int g = 0; g < groups; ++g) sum1[g] = sum2[g] = splat(0.0);
    for (int k = 0; k < Rows; ++k) {
        const v4 a = splat(w1[k]), b = splat(w2[k]);
        for (int g = 0; g < groups; ++g) {
            const v4 row = load(table + k * Ld + 4 * g);
            sum1[g] += row * a;
            sum2[g] += row * b;
        }
    }
    for (int g = 0; g < groups; ++g) {
        store(out1 + 4 * g, sum1[g]);
        store(out2 + 4 * g, sum2[g]);
    }
}

// The shapes of the atoms' Fourier expansions (C3v and C6v sites), then any
// shape.  (The molecule's twelve-point sums have a kernel of their own.)
VANTOR_INLINE void row_sums_of_shape(const double* t, int rows, int ld, int cols, const double* w, double* out)
{
    if (rows == 10 && cols == 10 && ld == 10)
        row_sums_kernel<10, 10, 10>(t, rows, ld, cols, w, out);
    else if (rows == 7 && cols == 7 && ld == 7)
        row_sums_kernel<7, 7, 7>(t, rows, ld, cols, w, out);
    else
        row_sums_kernel<0, 0, 0>(t, rows, ld, cols, w, out);
}
using RowSums = simd::Forms<&row_sums_of_shape>;

// Both sums of the padded shapes of the atoms' expansions in one kernel, any
// other shape as two of RowSums.
VANTOR_INLINE bool row_sums2_of_shape(const double* t, int rows, int ld, int cols, const double* w1, const double* w2,
                                      double* o1, double* o2)
{
    if (rows == 10 && cols == 12 && ld == 12)
        row_sums2_kernel<10, 12, 12>(t, w1, w2, o1, o2);
    else if (rows == 7 && cols == 8 && ld == 8)
        row_sums2_kernel<7, 8, 8>(t, w1, w2, o1, o2);
    else
        return false;
    return true;
}
using RowSums2 = simd::Forms<&row_sums2_of_shape>;

typedef double v2u __attribute__((vector_size(16), aligned(8)));

// Four doubles as two pairs, for the baseline form of a kernel: GCC keeps each
// pair in one SSE2 register, where its lowering of a four-double vector would
// go through memory.  The operations are those of the four-double vector, lane
// by lane.
using simd::v2;
struct Pair4 {
    v2 lo, hi;
};
VANTOR_INLINE Pair4 operator+(Pair4 a, Pair4 b) { return {a.lo + b.lo, a.hi + b.hi}; }
VANTOR_INLINE Pair4 operator-(Pair4 a, Pair4 b) { return {a.lo - b.lo, a.hi - b.hi}; }
VANTOR_INLINE Pair4 operator*(Pair4 a, Pair4 b) { return {a.lo * b.lo, a.hi * b.hi}; }
VANTOR_INLINE Pair4 operator*(Pair4 a, double b) { return {a.lo * b, a.hi * b}; }
VANTOR_INLINE Pair4 operator*(double a, Pair4 b) { return {a * b.lo, a * b.hi}; }
VANTOR_INLINE Pair4 operator/(double a, Pair4 b) { return {a / b.lo, a / b.hi}; }
VANTOR_INLINE Pair4 operator-(double a, Pair4 b) { return {a - b.lo, a - b.hi}; }
VANTOR_INLINE Pair4 operator-(Pair4 a, double b) { return {a.lo - b, a.hi - b}; }
VANTOR_INLINE Pair4 operator-(Pair4 a) { return {-a.lo, -a.hi}; }

// Lane access and construction for both kinds of four doubles.
VANTOR_INLINE double lane_of(v4 w, int l) { return w[l]; }
VANTOR_INLINE double lane_of(Pair4 w, int l) { return l < 2 ? w.lo[l] : w.hi[l - 2]; }
template <class V>
VANTOR_INLINE V four(double a, double b, double c, double d)
{
    if constexpr (std::is_same_v<V, v4>) {
        return v4{a, b, c, d};
    } else {
        return Pair4{v2{a, b}, v2{c, d}};
    }
}
// Two numbers at l, two at u.
template <class V>
VANTOR_INLINE V two_and_two(const double* l, const double* u)
{
    if constexpr (std::is_same_v<V, v4>) {
        return __builtin_shufflevector(*reinterpret_cast<const v2u*>(l), *reinterpret_cast<const v2u*>(u), 0, 1, 2,
                                       3);
    } else {
        return Pair4{*reinterpret_cast<const v2u*>(l), *reinterpret_cast<const v2u*>(u)};
    }
}

// splint3d from the node-by-node tables: the cell search and its refusals, the
// cubic weights of x, y and z side by side (lanes x, y, z, each with the
// operations of the scalar weights), and the cell sums with the four layer sums
// side by side: lanes p0, q0, p1, q1 (tables f, fxx, fyy, fxxyy for p, their
// z-curvatures fzz, ... for q; the cell's lower z-level for 0, the one above
// for 1).  Every lane performs the operations of the scalar layer sum in its
// order, and the z-weights are applied as splint3d applies them (p0, p1, q0,
// q1), so the numbers are the same.
// V: v4 (AVX2) or Pair4 (the baseline).
template <class Path, class V = std::conditional_t<Path::avx2, v4, Pair4>>
VANTOR_INLINE void pack3d_kernel(const Spline3dperiodic& s, double x0, double y0, double z0, double& v,
                                 double& dvdx, double& dvdy, double& dvdz)
{
    const Spline3dTables& tables = *s.tables;  // (called only for a record that has them)
    using spline_inline::find_cell;
    const double *x = s.x.data(), *y = s.y.data(), *z = s.z.data();
    // find_cell's cell; on five knots (the C4v atom's grid in x and y) its
    // direct count of the three interior knots not above t, written out.
    auto cell = [](const double* g, int n, double t, int& c) __attribute__((always_inline)) {
        if (n != 5) return n >= 2 && find_cell(g, n, t, c);
        if (!(t >= g[0] && t <= g[4])) return false;
        c = static_cast<int>(g[1] <= t) + static_cast<int>(g[2] <= t) + static_cast<int>(g[3] <= t);
        return true;
    };
    int i = 0, j = 0, k = 0;
    if (!cell(x, s.nx, x0, i)) fail("ERROR: X0 out of range");
    if (!cell(y, s.ny, y0, j)) fail("ERROR: Y0 out of range");
    // find_cell's cell along z, from the bins of its knots (the same count).
    if (!(z0 >= z[0] && z0 <= z[s.nz - 1])) fail("ERROR: Z0 out of range");
    k = spline_inline::splint_interval_lookup(z, s.nz, tables.zlookup, z0);
    const std::size_t nx = static_cast<std::size_t>(s.nx), layer = nx * static_cast<std::size_t>(s.ny);

    // Lanes x, y, z; the fourth is a unit interval, unused (no zero in it: a
    // zero lane beside a loaded number would cost a register move).
    const V lo = four<V>(x[i], y[j], z[k], 1.0), hi = four<V>(x[i + 1], y[j + 1], z[k + 1], 2.0),
            at = four<V>(x0, y0, z0, 1.5);
    const V h = hi - lo;
    const V rh = 1.0 / h;
    const V B = (at - lo) * rh;
    const V A = 1.0 - B;
    const V h26 = h * h * sixth, h6 = h * sixth;
    const V C = (A * A * A - A) * h26;
    const V D = (B * B * B - B) * h26;
    const V dA = -rh;
    const V dC = -(3.0 * A * A - 1.0) * h6;
    const V dD = (3.0 * B * B - 1.0) * h6;
    auto lane = [](V w, int l) __attribute__((always_inline)) {
        const double a = lane_of(w, l);
        return four<V>(a, a, a, a);
    };

    // The four lanes of one table role (0..3) at node n or n + 1 (o = 0, 1), for
    // n the row's first node: (T, Tzz) of n and of n + layer.
    const double* row0 = tables.packed.data() + 8 * (static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * nx +
                                                 static_cast<std::size_t>(k) * layer);
    const double* row1 = row0 + 8 * nx;
    const std::size_t up = 8 * layer;
    auto node = [up](const double* row, int o, int role) __attribute__((always_inline)) {
        const double* l = row + 8 * o + 2 * role;
        return two_and_two<V>(l, l + up);
    };
    const V wx0 = lane(A, 0), wx1 = lane(B, 0), wx2 = lane(C, 0), wx3 = lane(D, 0);
    const V dx0 = lane(dA, 0), dx1 = lane(rh, 0), dx2 = lane(dC, 0), dx3 = lane(dD, 0);
    // The x sums of one row of the cell over the table roles r and r + 1 (T and
    // Txx, or Tyy and Txxyy) at its nodes n and n + 1 (t0, t1 of role r; t2, t3
    // of r + 1): with the value weights (w) and with their derivatives (d).
    auto sums_of = [&](V t0, V t1, V t2, V t3, V& w, V& d) __attribute__((always_inline)) {
        w = wx0 * t0 + wx1 * t1 + wx2 * t2 + wx3 * t3;
        d = dx0 * t0 + dx1 * t1 + dx2 * t2 + dx3 * t3;
    };
    auto x_sums = [&](const double* row, int r, V& w, V& d) __attribute__((always_inline)) {
        sums_of(node(row, 0, r), node(row, 1, r), node(row, 0, r + 1), node(row, 1, r + 1), w, d);
    };
    V fx0, ex0, fx1, ex1, gx0, hx0, gx1, hx1, lv, ldx, ldy;
    if constexpr (std::is_same_v<V, v4>) {
        // The y sums term by term, in their order (fx0, fx1: rows 0 and 1, roles
        // 0 and 1; then gx0, gx1: roles 2 and 3), each row's sums used at once:
        // fewer numbers alive at a time, for the sixteen AVX2 registers.
        x_sums(row0, 0, fx0, ex0);
        x_sums(row1, 0, fx1, ex1);
        lv = lane(A, 1) * fx0 + lane(B, 1) * fx1;
        ldx = lane(A, 1) * ex0 + lane(B, 1) * ex1;
        ldy = lane(dA, 1) * fx0 + lane(rh, 1) * fx1;
        x_sums(row0, 2, gx0, hx0);
        lv = lv + lane(C, 1) * gx0;
        ldx = ldx + lane(C, 1) * hx0;
        ldy = ldy + lane(dC, 1) * gx0;
        x_sums(row1, 2, gx1, hx1);
        lv = lv + lane(D, 1) * gx1;
        ldx = ldx + lane(D, 1) * hx1;
        ldy = ldy + lane(dD, 1) * gx1;
    } else {  // all nodes first: the order the baseline form is shortest in
        const V f00 = node(row0, 0, 0), f01 = node(row0, 1, 0), xx00 = node(row0, 0, 1), xx01 = node(row0, 1, 1);
        const V f10 = node(row1, 0, 0), f11 = node(row1, 1, 0), xx10 = node(row1, 0, 1), xx11 = node(row1, 1, 1);
        const V yy00 = node(row0, 0, 2), yy01 = node(row0, 1, 2), xy00 = node(row0, 0, 3), xy01 = node(row0, 1, 3);
        const V yy10 = node(row1, 0, 2), yy11 = node(row1, 1, 2), xy10 = node(row1, 0, 3), xy11 = node(row1, 1, 3);
        sums_of(f00, f01, xx00, xx01, fx0, ex0);
        sums_of(f10, f11, xx10, xx11, fx1, ex1);
        sums_of(yy00, yy01, xy00, xy01, gx0, hx0);
        sums_of(yy10, yy11, xy10, xy11, gx1, hx1);
        const V wy0 = lane(A, 1), wy1 = lane(B, 1), wy2 = lane(C, 1), wy3 = lane(D, 1);
        const V dy0 = lane(dA, 1), dy1 = lane(rh, 1), dy2 = lane(dC, 1), dy3 = lane(dD, 1);
        lv = wy0 * fx0 + wy1 * fx1 + wy2 * gx0 + wy3 * gx1;
        ldx = wy0 * ex0 + wy1 * ex1 + wy2 * hx0 + wy3 * hx1;
        ldy = dy0 * fx0 + dy1 * fx1 + dy2 * gx0 + dy3 * gx1;
    }
    if constexpr (std::is_same_v<V, v4>) {
        // The four z sums side by side, lanes (v, dv/dx, dv/dy, dv/dz): the layer
        // sums of the lanes of lv, ldx, ldy, lv, in splint3d's order of layers.
        const v4 u0 = __builtin_shufflevector(lv, ldx, 0, 4, 2, 6), u1 = __builtin_shufflevector(lv, ldx, 1, 5, 3, 7);
        const v4 w0 = __builtin_shufflevector(ldy, lv, 0, 4, 2, 6), w1 = __builtin_shufflevector(ldy, lv, 1, 5, 3, 7);
        const v4 t0 = __builtin_shufflevector(u0, w0, 0, 1, 4, 5), t2 = __builtin_shufflevector(u0, w0, 2, 3, 6, 7);
        const v4 t1 = __builtin_shufflevector(u1, w1, 0, 1, 4, 5), t3 = __builtin_shufflevector(u1, w1, 2, 3, 6, 7);
        auto weight = [](v4 w, v4 dw) __attribute__((always_inline)) {
            return __builtin_shufflevector(w, dw, 2, 2, 2, 6);
        };
        const v4 out = weight(A, dA) * t0 + weight(B, rh) * t2 + weight(C, dC) * t1 + weight(D, dD) * t3;
        v = out[0];
        dvdx = out[1];
        dvdy = out[2];
        dvdz = out[3];
    } else {
        const double wz[4] = {lane_of(A, 2), lane_of(B, 2), lane_of(C, 2), lane_of(D, 2)};
        const double dwz[4] = {lane_of(dA, 2), lane_of(rh, 2), lane_of(dC, 2), lane_of(dD, 2)};
        auto z_sum = [](const double (&w)[4], V t) __attribute__((always_inline)) {
            return w[0] * lane_of(t, 0) + w[1] * lane_of(t, 2) + w[2] * lane_of(t, 1) + w[3] * lane_of(t, 3);
        };
        v = z_sum(wz, lv);
        dvdx = z_sum(wz, ldx);
        dvdy = z_sum(wz, ldy);
        dvdz = z_sum(dwz, lv);
    }
}

using Pack3d = simd::OutlinedForms<&pack3d_kernel<Baseline>, &pack3d_kernel<Avx2>>;

VANTOR_INLINE void pack2d_kernel(const Spline2dPack& p, const Spline2dWeights& w, double* e, double* ey, double* ex)
{
    pack_kernel<false>(p, w, e, ey, ex);
}
using Pack2d = simd::Forms<&pack2d_kernel>;
template <class Path>
VANTOR_INLINE void pack_triples_kernel(const Spline2dPack& p, const Spline2dWeights& w, std::size_t count,
                                       double* triples)
{
    pack_kernel<true, Path::avx2>(p, w, nullptr, nullptr, nullptr, triples, count);
}
using PackTriples = simd::Forms<&pack_triples_kernel<Baseline>, &pack_triples_kernel<Avx2>>;

// The cell search, the weights and the pack of triples in one kernel (the
// weights stay in registers): evaluate_spline2d_pack_triples_at.
template <class Path>
VANTOR_INLINE bool pack_triples_at_kernel(const Spline2dPack& p, double x0, double y0, std::size_t count,
                                          double* triples)
{
    Spline2dWeights w;
    if (!spline_inline::pack_cell_weights(p, x0, y0, w)) return false;
    pack_triples_kernel<Path>(p, w, count, triples);
    return true;
}

using PackTriplesAt = simd::Forms<&pack_triples_at_kernel<Baseline>, &pack_triples_at_kernel<Avx2>>;

// The number of triples that a call asking for count of them writes: count,
// within the pack's lanes.
inline std::size_t triples_count(const Spline2dPack& pack, int count)
{
    return static_cast<std::size_t>(count < 0 ? 0 : (count > pack.stride ? pack.stride : count));
}

}  // namespace

void evaluate_spline2d_pack(const Spline2dPack& pack, const Spline2dWeights& w, double* e, double* ey, double* ex)
{
    Pack2d::run(pack, w, e, ey, ex);
}

void evaluate_spline2d_pack_triples(const Spline2dPack& pack, const Spline2dWeights& w, int count, double* triples)
{
    PackTriples::run(pack, w, triples_count(pack, count), triples);
}

bool evaluate_spline2d_pack_triples_at(const Spline2dPack& pack, double x0, double y0, int count, double* triples)
{
    return PackTriplesAt::run(pack, x0, y0, triples_count(pack, count), triples);
}

void evaluate_spline3d_periodic(const Spline3dperiodic& s, double x0, double y0, double z0, double& v,
                                double& dvdx, double& dvdy, double& dvdz)
{
    const std::size_t layer = static_cast<std::size_t>(s.nx) * static_cast<std::size_t>(s.ny);
    const Spline3dTables* tables = s.tables.get();
    if (tables != nullptr && s.nz >= 2 && tables->packed.size() == 8 * layer * static_cast<std::size_t>(s.nz)) {
        Pack3d::run(s, x0, y0, z0, v, dvdx, dvdy, dvdz);
        return;
    }
    splint3d(s.x.data(), s.nx, s.y.data(), s.ny, s.z.data(), s.nz, s.f.data(), s.fxx.data(), s.fyy.data(),
             s.fxxyy.data(), s.fzz.data(), s.fzzxx.data(), s.fzzyy.data(), s.fzzxxyy.data(), x0, y0, z0, v, dvdx,
             dvdy, dvdz);
}

bool evaluate_spline1d_pack(const Spline1dPack& pack, const Spline1dWeights& w, double* v, double* d)
{
    if (w.j <= 1 || w.j > pack.n) return false;
    Pack1d::run(pack, w, v, d);
    return true;
}

int evaluate_spline1d_pack_at2(const Spline1dPack& pack, double ta, double tb, double* va, double* da, double* vb,
                               double* db)
{
    if (pack.n < 2) spline_detail::too_few_knots("evaluate_spline1d");
    return Pack1dAt2::run(pack, ta, tb, va, da, vb, db);
}

namespace {
// (out of line, so that the pack's path takes no frame of its own)
__attribute__((noinline)) int lanes_or_refusal_at2(const Spline1dLanes& lanes, double ta, double tb, double* va,
                                                   double* da, double* vb, double* db)
{
    if (lanes.z.count < 1) spline_detail::too_few_knots("evaluate_spline1d");
    return evaluate_spline1d_lanes_at2(lanes, ta, tb, va, da, vb, db);
}
}  // namespace

int evaluate_spline1d_pack_or_lanes_at2(const Spline1dPack& pack, double ta, double tb, double* va, double* da,
                                        double* vb, double* db, const Spline1dLanes& lanes)
{
    if (pack.n < 2) return lanes_or_refusal_at2(lanes, ta, tb, va, da, vb, db);
    return Pack1dAt2::run(pack, ta, tb, va, da, vb, db);
}

bool evaluate_spline1d_pack_at(const Spline1dPack& pack, double t, double* v, double* d)
{
    if (pack.n < 2) spline_detail::too_few_knots("evaluate_spline1d");
    return Pack1dAt::run(pack, t, v, d);
}

}  // namespace vantor

void vantor::simd::weighted_row_sums(const double* table, int rows, int ld, int cols, const double* weights,
                                     double* out)
{
    RowSums::run(table, rows, ld, cols, weights, out);
}

void vantor::simd::weighted_row_sums2(const double* table, int rows, int ld, int cols, const double* w1,
                                      const double* w2, double* out1, double* out2)
{
    on_path([&](auto path) VANTOR_LAMBDA_INLINE {
        if (!RowSums2::on(path, table, rows, ld, cols, w1, w2, out1, out2)) {
            RowSums::on(path, table, rows, ld, cols, w1, out1);
            RowSums::on(path, table, rows, ld, cols, w2, out2);
        }
    });
}
