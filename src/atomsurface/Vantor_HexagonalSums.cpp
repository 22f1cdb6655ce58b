// The Fourier sums of the hexagonal atom-surface evaluation (hexagonal_sums,
// atomsurface/Vantor_AtomSurface_Common.h), four basis functions per step.
// On AVX2 (chosen at run time like the spline kernels, spline/Vantor_Simd.h)
// every lane performs the operations of the scalar sums in their order, and the
// four sums take their terms one by one in the order of the basis functions, so
// the results have the bits of the scalar loops that run elsewhere (in SSE2
// pairs these lanes cost more than they save).
//
// And the phases, basis functions and sums of two points at once
// (hexagonal_pair_sums), on both code paths: the numbers of the two points side
// by side in the lanes of a pair, each lane with the operations of the
// one-point evaluation in its order.
#include "atomsurface/Vantor_AtomSurface_Common.h"

#include "spline/Vantor_FastTrig.h"
#include "spline/Vantor_Simd.h"

#include <cstring>

namespace vantor::atomsurface {

namespace {

using simd::load;
using simd::splat;
using simd::v4;

// Everything of the kernels is inlined into them, so no vector crosses a call.
#pragma GCC diagnostic ignored "-Wpsabi"

template <int Sites>
VANTOR_INLINE void sums_kernel(const double* table, const double* v, const double* slopes, const double* f,
                               const double* d1, const double* d2, double w, double out[4])
{
    constexpr int padded = (Sites + 3) / 4 * 4;
    constexpr double inv_sqrt3 = 0.5773502691896258;
    const v4 w1 = splat(w), w2 = splat(2 * w), r3 = splat(inv_sqrt3);
    constexpr int groups = padded / 4;
    // c_m and c'_m, four basis functions per vector: the rows of the sites in
    // order, each row read once and each weight broadcast once.
    v4 c[groups], cp[groups];
    for (int g = 0; g < groups; ++g) c[g] = cp[g] = splat(0.0);
    // (a loop over the rows: unrolled, its loads would be scheduled ahead and
    // spilled)
#pragma GCC unroll 1
    for (int k = 0; k < Sites; ++k) {
        const v4 a = splat(v[k]), b = splat(slopes[k]);
#pragma GCC unroll 4
        for (int g = 0; g < groups; ++g) {
            const v4 row = load(table + k * padded + 4 * g);
            c[g] += row * a;
            cp[g] += row * b;
        }
    }
    v4 acc = {0.0, 0.0, 0.0, 0.0};  // e, gx, gy, gz
#pragma GCC unroll 4
    for (int g = 0; g < groups; ++g) {
        const int m = 4 * g;
        // (lanes beyond the basis functions read the padding; their terms are
        // never added)
        const v4 fm = load(f + m), d1m = load(d1 + m);
        const v4 gxm = w1 * d1m;
        const v4 gym = (w2 * load(d2 + m) - w1 * d1m) * r3;
        const v4 te = fm * c[g], tx = gxm * c[g], ty = gym * c[g], tz = fm * cp[g];
        // Lane l of the four: (e, gx, gy, gz) of basis function m + l, added in order.
        const v4 a0 = __builtin_shufflevector(te, tx, 0, 4, 2, 6);
        const v4 a1 = __builtin_shufflevector(te, tx, 1, 5, 3, 7);
        const v4 b0 = __builtin_shufflevector(ty, tz, 0, 4, 2, 6);
        const v4 b1 = __builtin_shufflevector(ty, tz, 1, 5, 3, 7);
        acc += __builtin_shufflevector(a0, b0, 0, 1, 4, 5);
        if (m + 1 < Sites) acc += __builtin_shufflevector(a1, b1, 0, 1, 4, 5);
        if (m + 2 < Sites) acc += __builtin_shufflevector(a0, b0, 2, 3, 6, 7);
        if (m + 3 < Sites) acc += __builtin_shufflevector(a1, b1, 2, 3, 6, 7);
    }
    std::memcpy(out, &acc, sizeof acc);
}

// ---- two points ----
//
// A vector of four holds two pairs [p | q]: the numbers of phase (or term) p of
// both points, then those of q.  Complex products of such vectors, every lane
// the operations of hex_phases' product (p.c q.c - p.s q.s, p.s q.c + p.c q.s).
using simd::v2;
struct PairPhases {
    v4 c, s;
};
VANTOR_INLINE PairPhases mul(const PairPhases& p, const PairPhases& q)
{
    return {p.c * q.c - p.s * q.s, p.s * q.c + p.c * q.s};
}
// Pairs i and j of the four pairs of x and y (x first): [x.lo | y.hi] is (x, y, 0, 3).
#define VANTOR_PAIRS(x, y, i, j) __builtin_shufflevector(x, y, 2 * (i), 2 * (i) + 1, 2 * (j), 2 * (j) + 1)
VANTOR_INLINE void put(HexPhasePairs& ph, int k, const PairPhases& p)
{
    std::memcpy(ph.c + k, &p.c, sizeof p.c);
    std::memcpy(ph.s + k, &p.s, sizeof p.s);
}

// The 21 phase combinations of both points from e1 = (cos, sin) of theta1 and
// e2 of theta2 (e = [e1 | e2] of both points): the products of hex_phases, each
// of the same two factors (a bar is the conjugate, the sine negated as there).
VANTOR_INLINE void pair_phases(const PairPhases& e, HexPhasePairs& ph)
{
    const v4 ns = -e.s;
#define VANTOR_PICK(x, y, nx, ny, i, j) \
    PairPhases { VANTOR_PAIRS(x.c, y.c, i, j), VANTOR_PAIRS(nx, ny, i, j) }
    const PairPhases a1 = mul(e, e);                                                          // [e20 | e02]
    put(ph, p20, a1);
    const PairPhases a2 = mul(VANTOR_PICK(e, e, e.s, e.s, 0, 0), VANTOR_PICK(e, e, e.s, ns, 1, 3));  // [e11 | e1m1]
    put(ph, p11, a2);
    put(ph, p22, mul(VANTOR_PICK(a1, e, a1.s, ns, 0, 2), VANTOR_PICK(a1, a1, a1.s, a1.s, 1, 1)));  // [e22 | em12]
    put(ph, p2m1, mul(VANTOR_PICK(a1, a2, a1.s, a2.s, 0, 3), VANTOR_PICK(e, a2, ns, a2.s, 1, 3)));  // [e2m1 | e2m2]
    const PairPhases b1 = mul(a1, e);                                                         // [e30 | e03]
    put(ph, p30, b1);
    put(ph, p23, mul(VANTOR_PICK(b1, b1, b1.s, b1.s, 1, 0), a1));                              // [e23 | e32]
    put(ph, p31, mul(b1, VANTOR_PICK(e, e, e.s, e.s, 1, 0)));                                  // [e31 | e13]
    const PairPhases b2 = mul(VANTOR_PICK(a1, e, a1.s, e.s, 0, 2), VANTOR_PICK(e, a1, e.s, a1.s, 1, 3));  // [e21 | e12]
    put(ph, p21, b2);
    put(ph, p33, mul(VANTOR_PICK(b1, b2, b1.s, b2.s, 0, 2), VANTOR_PICK(b1, b2, b1.s, b2.s, 1, 2)));  // [e33 | e42]
    const PairPhases b3 = VANTOR_PICK(b2, b2, b2.s, b2.s, 1, 1);
    put(ph, p24, mul(b3, b3));  // [e24 | e24] (the second into p_unused)
    put(ph, p10, e);
#undef VANTOR_PICK
}
#undef VANTOR_PAIRS

// The same products one pair per vector (for SSE2, whose vectors are pairs).
struct PairPhase {
    v2 c, s;
};
VANTOR_INLINE PairPhase mul(const PairPhase& p, const PairPhase& q)
{
    return {p.c * q.c - p.s * q.s, p.s * q.c + p.c * q.s};
}
VANTOR_INLINE void put(HexPhasePairs& ph, int k, const PairPhase& p)
{
    ph.c[k] = p.c;
    ph.s[k] = p.s;
}
VANTOR_INLINE void pair_phases(const PairPhase& e1, const PairPhase& e2, HexPhasePairs& ph)
{
    const PairPhase e1bar = {e1.c, -e1.s}, e2bar = {e2.c, -e2.s};
    const PairPhase e20 = mul(e1, e1), e02 = mul(e2, e2), e1m1 = mul(e1, e2bar);
    const PairPhase e30 = mul(e20, e1), e03 = mul(e02, e2), e21 = mul(e20, e2), e12 = mul(e1, e02);
    put(ph, p20, e20);
    put(ph, p02, e02);
    put(ph, p11, mul(e1, e2));
    put(ph, p1m1, e1m1);
    put(ph, p30, e30);
    put(ph, p03, e03);
    put(ph, p21, e21);
    put(ph, p12, e12);
    put(ph, p22, mul(e20, e02));
    put(ph, pm12, mul(e1bar, e02));
    put(ph, p2m1, mul(e20, e2bar));
    put(ph, p2m2, mul(e1m1, e1m1));
    put(ph, p31, mul(e30, e2));
    put(ph, p13, mul(e03, e1));
    put(ph, p23, mul(e03, e20));
    put(ph, p32, mul(e30, e02));
    put(ph, p33, mul(e30, e03));
    put(ph, p42, mul(e21, e21));
    put(ph, p24, mul(e12, e12));
    put(ph, p10, e1);
    put(ph, p01, e2);
}

// On AVX2 vectors of four; on the baseline pairs (SSE2).  The basis functions
// are those of the path (basis.of(path)).
template <int Sites, class Path>
VANTOR_INLINE void pair_kernel(const double* weights, const PairBasis& basis, const HexagonalPoint& a,
                               const HexagonalPoint& b, double w, double out0[4], double out1[4])
{
    constexpr bool Wide = Path::avx2;
    constexpr double inv_sqrt3 = 0.5773502691896258;
    const double* v0 = a.vk;
    const double* w0 = a.wk;
    const double* v1 = b.vk;
    const double* w1 = b.wk;
    // (theta1 of both points, theta2 of both points): e = [e1 | e2]
    PairPhases e;
    simd::fast_sincos4(v4{a.pc, b.pc, a.qc, b.qc} * splat(w), e.s, e.c);
    HexPhasePairs ph;
    if constexpr (Wide) {
        pair_phases(e, ph);
    } else {
        const PairPhase e1 = {__builtin_shufflevector(e.c, e.c, 0, 1), __builtin_shufflevector(e.s, e.s, 0, 1)};
        const PairPhase e2 = {__builtin_shufflevector(e.c, e.c, 2, 3), __builtin_shufflevector(e.s, e.s, 2, 3)};
        pair_phases(e1, e2, ph);
    }
    v2 f[Sites], d1[Sites], d2[Sites];
    basis.of(Path{})(ph, f, d1, d2);

    // c_m and c'_m of both points: the sums over the sites in order, from 0, of
    // fouri3d[k][m] times the cut values (slopes) of site k.
    v2 c[Sites], cp[Sites];
    if constexpr (Wide) {
        // (c_m of both, c'_m of both) in one vector
        v4 cm[Sites];
        for (int m = 0; m < Sites; ++m) cm[m] = splat(0.0);
        // (v0, v1, w0, w1)[k]: four sites at a time by a transposition, then one by one
        v4 vk[Sites];
        int k = 0;
        for (; k + 4 <= Sites; k += 4) {
            const v4 a0 = load(v0 + k), a1 = load(v1 + k), b0 = load(w0 + k), b1 = load(w1 + k);
            const v4 lo_v = __builtin_shufflevector(a0, a1, 0, 4, 2, 6), hi_v = __builtin_shufflevector(a0, a1, 1, 5, 3, 7);
            const v4 lo_w = __builtin_shufflevector(b0, b1, 0, 4, 2, 6), hi_w = __builtin_shufflevector(b0, b1, 1, 5, 3, 7);
            vk[k] = __builtin_shufflevector(lo_v, lo_w, 0, 1, 4, 5);
            vk[k + 1] = __builtin_shufflevector(hi_v, hi_w, 0, 1, 4, 5);
            vk[k + 2] = __builtin_shufflevector(lo_v, lo_w, 2, 3, 6, 7);
            vk[k + 3] = __builtin_shufflevector(hi_v, hi_w, 2, 3, 6, 7);
        }
        for (; k < Sites; ++k) vk[k] = v4{v0[k], v1[k], w0[k], w1[k]};
#pragma GCC unroll 16
        for (k = 0; k < Sites; ++k) {
#pragma GCC unroll 16
            for (int m = 0; m < Sites; ++m) cm[m] += load(weights + (k * Sites + m) * 4) * vk[k];
        }
        for (int m = 0; m < Sites; ++m) {
            c[m] = __builtin_shufflevector(cm[m], cm[m], 0, 1);
            cp[m] = __builtin_shufflevector(cm[m], cm[m], 2, 3);
        }
    } else {
        const auto row_sums = [&](const double* x0, const double* x1, v2* out) __attribute__((always_inline)) {
            for (int m = 0; m < Sites; ++m) out[m] = v2{0.0, 0.0};
            for (int k = 0; k < Sites; ++k) {
                const v2 xk = {x0[k], x1[k]};
#pragma GCC unroll 16
                for (int m = 0; m < Sites; ++m) {
                    v2 wkm;
                    std::memcpy(&wkm, weights + (k * Sites + m) * 4, sizeof wkm);
                    out[m] += wkm * xk;
                }
            }
        };
        row_sums(v0, v1, c);
        row_sums(w0, w1, cp);
    }
    // V, dV/dx, dV/dy and dV/dz of both points: the terms of the basis
    // functions in order.
    const v2 w1v = {w, w}, w2v = {2 * w, 2 * w}, r3 = {inv_sqrt3, inv_sqrt3};
    v2 ev = {0.0, 0.0}, gx = ev, gy = ev, gz = ev;
#pragma GCC unroll 16
    for (int m = 0; m < Sites; ++m) {
        const v2 gxm = w1v * d1[m];
        const v2 gym = (w2v * d2[m] - gxm) * r3;
        ev += f[m] * c[m];
        gx += gxm * c[m];
        gy += gym * c[m];
        gz += f[m] * cp[m];
    }
    out0[0] = ev[0];
    out0[1] = gx[0];
    out0[2] = gy[0];
    out0[3] = gz[0];
    out1[0] = ev[1];
    out1[1] = gx[1];
    out1[2] = gy[1];
    out1[3] = gz[1];
}

// (the baseline out of line, the basis passed by reference, so that the
// dispatch only forwards its arguments)
template <int Sites>
using PairSums = simd::OutlinedForms<&pair_kernel<Sites, simd::Baseline>, &pair_kernel<Sites, simd::Avx2>>;

// The one-point sums: AVX2 only (false on the baseline path, whose scalar loops
// are cheaper than these lanes in SSE2 pairs).
template <class Path>
VANTOR_INLINE bool sums_form(const double* table, int sites, const double* v, const double* slopes, const double* f,
                             const double* d1, const double* d2, double w, double* out)
{
    if constexpr (!Path::avx2) {
        return false;
    } else if (sites == 10) {
        sums_kernel<10>(table, v, slopes, f, d1, d2, w, out);
    } else if (sites == 7) {
        sums_kernel<7>(table, v, slopes, f, d1, d2, w, out);
    } else {
        return false;
    }
    return true;
}
using Sums = simd::Forms<&sums_form<simd::Baseline>, &sums_form<simd::Avx2>>;
#undef VANTOR_INLINE

}  // namespace

bool hexagonal_sums(simd::Avx2 path, const double* fouri3d, int numsites, const double* v, const double* slopes,
                    const double* f, const double* d1, const double* d2, double w, double out[4])
{
    return Sums::on(path, fouri3d, numsites, v, slopes, f, d1, d2, w, out);  // (a tail call)
}

template <int NumSites>
void hexagonal_pair_sums(const double* weights, const PairBasis& basis, const HexagonalPoint& a,
                         const HexagonalPoint& b, double w, double out_a[4], double out_b[4])
{
    PairSums<NumSites>::run(weights, basis, a, b, w, out_a, out_b);
}
template void hexagonal_pair_sums<10>(const double*, const PairBasis&, const HexagonalPoint&, const HexagonalPoint&,
                                      double, double*, double*);
template void hexagonal_pair_sums<7>(const double*, const PairBasis&, const HexagonalPoint&, const HexagonalPoint&,
                                     double, double*, double*);

}  // namespace vantor::atomsurface
