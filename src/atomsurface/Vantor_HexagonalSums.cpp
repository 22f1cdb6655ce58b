// The Fourier sums of the hexagonal atom-surface evaluation (hexagonal_sums,
// atomsurface/Vantor_AtomSurface_Common.h), four basis functions per step.
// On AVX2 (chosen at run time like the spline kernels, spline/Vantor_Simd.h)
// every lane performs the operations of the scalar sums in their order, and the
// four sums take their terms one by one in the order of the basis functions, so
// the results have the bits of the scalar loops that run elsewhere (in SSE2
// pairs these lanes cost more than they save).
#include "atomsurface/Vantor_AtomSurface_Common.h"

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

#ifdef VANTOR_HAVE_AVX2_PATH
VANTOR_TARGET_AVX2 bool sums_avx2(const double* table, int sites, const double* v, const double* slopes,
                                 const double* f, const double* d1, const double* d2, double w,
                                 double out[4])
{
    if (sites == 10)
        sums_kernel<10>(table, v, slopes, f, d1, d2, w, out);
    else if (sites == 7)
        sums_kernel<7>(table, v, slopes, f, d1, d2, w, out);
    else
        return false;
    return true;
}
#endif
#undef VANTOR_INLINE

}  // namespace

bool hexagonal_sums(const double* fouri3d, int numsites, const double* v, const double* slopes, const double* f,
                    const double* d1, const double* d2, double w, double out[4])
{
#ifdef VANTOR_HAVE_AVX2_PATH
    if (!simd::avx2_active()) return false;
    return sums_avx2(fouri3d, numsites, v, slopes, f, d1, d2, w, out);  // (a tail call)
#else
    return false;
#endif
}

}  // namespace vantor::atomsurface
