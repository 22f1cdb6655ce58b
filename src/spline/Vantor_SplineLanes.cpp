// Splines whose knots differ, evaluated side by side (the lanes of
// spline/Vantor_SplinePacks.h): the set-up of their tables, and the kernels,
// which run where the processor has AVX2 (chosen at run time like the other
// kernels, spline/Vantor_Simd.h).  Every lane finds its own interval, in one
// look-up of its bins, and performs the IEEE operations of the scalar weights
// and sums in their order; the loads of a gather are plain loads.  So each lane
// has the bits of its spline's own evaluation.  On the baseline the kernels
// report "not done" and the callers evaluate spline by spline: there SSE2 pairs
// with gathers made of single loads would cost more than the scalar loop.
#include "spline/Vantor_SplinePacks.h"

#include "spline/Vantor_Simd.h"
#include "spline/Vantor_SplineBicubic.h"
#include "spline/Vantor_SplineInline.h"
#include "vantor/Vantor_Spline.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#ifdef VANTOR_HAVE_AVX2_PATH
#include <immintrin.h>
#endif

namespace vantor {

using spline_detail::lane_bin;
using spline_detail::lane_cell;
using spline_detail::within;

namespace {

// The largest table the lanes index with 32-bit numbers.
constexpr std::size_t lane_index_limit = std::size_t{1} << 30;

// Lanes from count to stride repeat lane 0.
template <class Vector>
void repeat_first_lane(Vector& v, int count, int stride)
{
    v.resize(static_cast<std::size_t>(stride));
    for (int l = count; l < stride; ++l) v[static_cast<std::size_t>(l)] = v[0];
}

}  // namespace

bool prepare_lane_knots(const double* const* knots, const int* n, int count, LaneKnots& lanes)
{
    lanes = LaneKnots{};
    if (count < 1) return false;
    LaneKnots out;
    out.count = count;
    out.stride = (count + 3) / 4 * 4;
    for (int l = 0; l < count; ++l) {
        const double* x = knots[l];
        const int nl = n[l];
        if (nl < 2 || out.knots.size() + static_cast<std::size_t>(nl) >= lane_index_limit) return false;
        for (int k = 1; k < nl; ++k)
            if (!(x[k] > x[k - 1])) return false;
        const double span = x[nl - 1] - x[0];
        if (!std::isfinite(span)) return false;
        // Bins twice as many as intervals, doubled until no bin holds two interior knots.
        int bins = 2 * (nl - 1);
        double scale = 0.0;
        for (;; bins *= 2) {
            if (bins > 64 * nl + 256 || out.bincell.size() + static_cast<std::size_t>(bins) >= lane_index_limit)
                return false;
            scale = bins / span;
            if (!std::isfinite(scale)) return false;
            bool apart = true;
            for (int k = 2; k < nl - 1 && apart; ++k)
                apart = lane_bin(x[k], x[0], scale, bins - 1) > lane_bin(x[k - 1], x[0], scale, bins - 1);
            if (apart) break;
        }
        const int base = static_cast<int>(out.knots.size());
        out.inner_first = l == 0 ? x[0] : std::max(out.inner_first, x[0]);
        out.inner_last = l == 0 ? x[nl - 1] : std::min(out.inner_last, x[nl - 1]);
        out.origin.push_back(x[0]);
        out.scale.push_back(scale);
        out.top.push_back(bins - 1);
        out.binbase.push_back(static_cast<int>(out.bincell.size()));
        out.knotbase.push_back(base);
        out.knotcount.push_back(nl);
        // Bin b: the interior knots of lower bins are below its points, those of
        // higher bins above them (the bin of t never decreases as t grows).
        int below = 0;  // interior knots x[1 .. below] lie in lower bins
        for (int b = 0; b < bins; ++b) {
            while (below + 1 < nl - 1 && lane_bin(x[below + 1], x[0], scale, bins - 1) < b) ++below;
            out.bincell.push_back(base + below);
            const bool inside = below + 1 < nl - 1 && lane_bin(x[below + 1], x[0], scale, bins - 1) == b;
            out.binknot.push_back(inside ? x[below + 1] : std::numeric_limits<double>::infinity());
        }
        out.knots.insert(out.knots.end(), x, x + nl);
    }
    repeat_first_lane(out.origin, count, out.stride);
    repeat_first_lane(out.scale, count, out.stride);
    repeat_first_lane(out.top, count, out.stride);
    repeat_first_lane(out.binbase, count, out.stride);
    repeat_first_lane(out.knotbase, count, out.stride);
    repeat_first_lane(out.knotcount, count, out.stride);
    lanes = std::move(out);
    return true;
}

bool pack_spline1d_lanes(const Spline1d* const* splines, int count, Spline1dLanes& lanes)
{
    lanes = Spline1dLanes{};
    std::vector<const double*> knots;
    std::vector<int> n;
    for (int l = 0; l < count; ++l) {
        const Spline1d& s = *splines[l];
        const std::size_t nl = s.n > 0 ? static_cast<std::size_t>(s.n) : 0;
        if (s.x.size() < nl || s.y.size() < nl || s.y2.size() < nl) return false;
        knots.push_back(s.x.data());
        n.push_back(s.n);
    }
    Spline1dLanes out;
    if (!prepare_lane_knots(knots.data(), n.data(), count, out.z)) return false;
    for (int l = 0; l < count; ++l) {
        const Spline1d& s = *splines[l];
        out.y.insert(out.y.end(), s.y.begin(), s.y.begin() + s.n);
        out.y2.insert(out.y2.end(), s.y2.begin(), s.y2.begin() + s.n);
    }
    lanes = std::move(out);
    return true;
}

bool pack_spline2d_lanes(const Spline2d* const* splines, int count, Spline2dLanes& lanes)
{
    lanes = Spline2dLanes{};
    std::vector<const double*> xs, ys;
    std::vector<int> nx, ny;
    std::size_t nodes = 0;
    for (int l = 0; l < count; ++l) {
        const Spline2d& s = *splines[l];
        if (!s.isallocated || s.nx < 2 || s.ny < 2) return false;
        const std::size_t size = static_cast<std::size_t>(s.nx) * static_cast<std::size_t>(s.ny);
        if (s.x.size() < static_cast<std::size_t>(s.nx) || s.y.size() < static_cast<std::size_t>(s.ny) ||
            s.f.size() < size || s.fxx.size() < size || s.fyy.size() < size || s.fxxyy.size() < size)
            return false;
        xs.push_back(s.x.data());
        ys.push_back(s.y.data());
        nx.push_back(s.nx);
        ny.push_back(s.ny);
        nodes += size;
    }
    if (nodes >= lane_index_limit) return false;
    Spline2dLanes out;
    if (!prepare_lane_knots(xs.data(), nx.data(), count, out.x) ||
        !prepare_lane_knots(ys.data(), ny.data(), count, out.y))
        return false;
    // (every number of the node index, i + rowstep j with the knots' indices, in 32 bits)
    const std::size_t widest = static_cast<std::size_t>(*std::max_element(nx.begin(), nx.end()));
    if (widest * (out.x.knots.size() + out.y.knots.size()) >= lane_index_limit) return false;
    for (int l = 0; l < count; ++l) {
        const Spline2d& s = *splines[l];
        const std::size_t ll = static_cast<std::size_t>(l);
        const int start = static_cast<int>(out.f.size());
        out.nodebase.push_back(start);
        out.rowstep.push_back(s.nx);
        out.nodebias.push_back(start - out.x.knotbase[ll] - s.nx * out.y.knotbase[ll]);
        const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(s.nx) * s.ny;
        out.f.insert(out.f.end(), s.f.begin(), s.f.begin() + size);
        out.fxx.insert(out.fxx.end(), s.fxx.begin(), s.fxx.begin() + size);
        out.fyy.insert(out.fyy.end(), s.fyy.begin(), s.fyy.begin() + size);
        out.fxxyy.insert(out.fxxyy.end(), s.fxxyy.begin(), s.fxxyy.begin() + size);
    }
    repeat_first_lane(out.nodebase, count, out.x.stride);
    repeat_first_lane(out.rowstep, count, out.x.stride);
    repeat_first_lane(out.nodebias, count, out.x.stride);
    lanes = std::move(out);
    return true;
}

namespace {

#ifdef VANTOR_HAVE_AVX2_PATH

using simd::v4;

// Everything of the kernels is inlined into them, so no vector crosses a call.
#pragma GCC diagnostic ignored "-Wpsabi"
#pragma GCC push_options
#pragma GCC target("avx2")

VANTOR_INLINE __m256d md(v4 a) { return reinterpret_cast<__m256d>(a); }
VANTOR_INLINE v4 vd(__m256d a) { return reinterpret_cast<v4>(a); }
VANTOR_INLINE v4 load4(const double* p) { return vd(_mm256_load_pd(p)); }
VANTOR_INLINE __m128i load4i(const int* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// base[k[l]] on lane l (the masked gathers with every lane set: the plain ones
// leave GCC 12 warning about their undefined source operand).
VANTOR_INLINE v4 gather(const double* base, __m128i k)
{
    return vd(_mm256_mask_i32gather_pd(_mm256_setzero_pd(), base, k, _mm256_castsi256_pd(_mm256_set1_epi64x(-1)), 8));
}

// The interval of lanes m .. m + 3 at t, which lies within their knots: the
// index in knots of its first knot.  Strict: the interval whose first knot lies
// below t (interval_index's), else the one whose first knot does not lie above
// t (find_cell's).
template <bool Strict>
VANTOR_INLINE __m128i lane_interval(const LaneKnots& k, std::size_t m, v4 t)
{
    const v4 f = vd(_mm256_min_pd(md((t - load4(k.origin.data() + m)) * load4(k.scale.data() + m)),
                                  md(load4(k.top.data() + m))));
    const __m128i bin = _mm_add_epi32(_mm256_cvttpd_epi32(md(f)), load4i(k.binbase.data() + m));
    const v4 knot = gather(k.binknot.data(), bin);
    const v4 past = vd(_mm256_cmp_pd(md(t), md(knot), Strict ? _CMP_GT_OQ : _CMP_GE_OQ));
    const v4 cell = gather(k.bincell.data(), bin) + vd(_mm256_and_pd(md(past), _mm256_set1_pd(1.0)));
    return _mm256_cvttpd_epi32(md(cell));
}

VANTOR_INLINE v4 splat(double a) { return v4{a, a, a, a}; }

// The first n numbers of x (all four for n >= 4) at p.
VANTOR_INLINE void store_lanes(double* p, v4 x, std::size_t n)
{
    if (n >= 4) {
        simd::store(p, x);
        return;
    }
    const __m256i first =
        _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(n)), _mm256_set_epi64x(3, 2, 1, 0));
    _mm256_maskstore_pd(p, first, md(x));
}

// spline1d_weights_of_interval and then spline1d_weighted_value and
// spline1d_weighted_derivative inside the knots, lane by lane.
// Exact: count numbers written, else stride (the last group's four in full).
template <bool Exact>
VANTOR_INLINE bool lanes1d_kernel(const Spline1dLanes& p, double at, double* out_v, double* out_d)
{
    if (!within(p.z, at)) return false;
    const std::size_t count = static_cast<std::size_t>(p.z.count);
    const v4 t = splat(at);
    const v4 sign = splat(-0.0);
    for (std::size_t g = 0; g < static_cast<std::size_t>(p.z.stride); g += 4) {
        const __m128i k = lane_interval<true>(p.z, g, t);
        const v4 a = t - gather(p.z.knots.data(), k);
        const v4 b = gather(p.z.knots.data() + 1, k) - t;
        const v4 h = a + b;
        const v4 rh = 1.0 / h;
        const v4 a3 = 3.0 * a * a - h * h, b3 = 3.0 * b * b - h * h, rh6 = rh * (1.0 / 6.0), s6h = (1.0 / 6.0) / h;
        // near the left knot: |a| <= |b|
        const __m256d left =
            _mm256_cmp_pd(_mm256_andnot_pd(md(sign), md(a)), _mm256_andnot_pd(md(sign), md(b)), _CMP_LE_OQ);
        const v4 yl = gather(p.y.data(), k), yh = gather(p.y.data() + 1, k);
        const v4 ql = gather(p.y2.data(), k), qh = gather(p.y2.data() + 1, k);
        const v4 curvature = a * b * ((b + h) * ql + (a + h) * qh) * rh6;
        const v4 slope = (yh - yl) * rh;
        // y + a slope from the left knot, y + (-b) slope (the number y - b slope) from the right
        const v4 ynear = vd(_mm256_blendv_pd(md(yh), md(yl), left));
        const v4 offset = vd(_mm256_blendv_pd(md(-b), md(a), left));
        const v4 value = (ynear + offset * slope) - curvature;
        const v4 slope_of = (a3 * qh - b3 * ql + 6.0 * (yh - yl)) * s6h;
        if constexpr (Exact) {
            store_lanes(out_v + g, value, count - g);
            store_lanes(out_d + g, slope_of, count - g);
        } else {
            simd::store(out_v + g, value);
            simd::store(out_d + g, slope_of);
        }
    }
    return true;
}

// The weights of one axis of spline2d_weights_of_cell, lane by lane, from the
// cell's knots lo, hi, and the derivatives' factors of evaluate_spline2d_weighted.
VANTOR_INLINE void axis_weights(v4 t, v4 lo, v4 hi, v4& a, v4& b, v4& c, v4& d, v4& rh, v4& q0, v4& q1, v4& h6)
{
    constexpr double sixth = 1.0 / 6.0;
    const v4 h = hi - lo;
    rh = 1.0 / h;
    b = (t - lo) * rh;
    a = 1.0 - b;
    const v4 h26 = h * h * sixth;
    c = (a * a * a - a) * h26;
    d = (b * b * b - b) * h26;
    q1 = 3.0 * b * b - 1.0;
    q0 = 3.0 * a * a - 1.0;
    h6 = h * sixth;
}

VANTOR_INLINE bool lanes2d_kernel(const Spline2dLanes& p, double x0, double y0, std::size_t count, double* triples)
{
    if (!within(p.x, x0) || !within(p.y, y0)) return false;
    const v4 tx = splat(x0), ty = splat(y0);
    const double *f = p.f.data(), *fxx = p.fxx.data(), *fyy = p.fyy.data(), *fxxyy = p.fxxyy.data();
    for (std::size_t g = 0; g < static_cast<std::size_t>(p.x.stride); g += 4) {
        const __m128i i = lane_interval<false>(p.x, g, tx);
        const __m128i j = lane_interval<false>(p.y, g, ty);
        spline_kernels::BicubicWeights w;
        axis_weights(tx, gather(p.x.knots.data(), i), gather(p.x.knots.data() + 1, i), w.ax, w.bx, w.cx, w.dx, w.rhx,
                     w.qx0, w.qx1, w.hx6);
        axis_weights(ty, gather(p.y.knots.data(), j), gather(p.y.knots.data() + 1, j), w.ay, w.by, w.cy, w.dy, w.rhy,
                     w.qy0, w.qy1, w.hy6);
        const __m128i step = load4i(p.rowstep.data() + g);
        const __m128i n0 = _mm_add_epi32(_mm_add_epi32(load4i(p.nodebias.data() + g), i), _mm_mullo_epi32(j, step));
        const __m128i n1 = _mm_add_epi32(n0, step);
        const spline_kernels::BicubicNodes n{
            gather(f, n0),     gather(fxx, n0),     gather(fyy, n0),     gather(fxxyy, n0),
            gather(f + 1, n0), gather(fxx + 1, n0), gather(fyy + 1, n0), gather(fxxyy + 1, n0),
            gather(f, n1),     gather(fxx, n1),     gather(fyy, n1),     gather(fxxyy, n1),
            gather(f + 1, n1), gather(fxx + 1, n1), gather(fyy + 1, n1), gather(fxxyy + 1, n1)};
        v4 ve, vey, vex;
        spline_kernels::bicubic_sums(w, n, ve, vey, vex);
        spline_kernels::store_triples(ve, vey, vex, triples, g, count);
    }
    return true;
}

// The AVX2 forms.
bool lanes1d_at(simd::Avx2, const Spline1dLanes& p, double t, double* v, double* d)
{
    return lanes1d_kernel<true>(p, t, v, d);
}
int lanes1d_at2(simd::Avx2, const Spline1dLanes& p, double ta, double tb, double* va, double* da, double* vb,
                double* db)
{
    const bool a = lanes1d_kernel<false>(p, ta, va, da);
    const bool b = lanes1d_kernel<false>(p, tb, vb, db);
    return static_cast<int>(a) | (static_cast<int>(b) << 1);
}
bool lanes2d_at(simd::Avx2, const Spline2dLanes& p, double x0, double y0, std::size_t count, double* triples)
{
    return lanes2d_kernel(p, x0, y0, count, triples);
}

#pragma GCC pop_options

#endif

// The baseline forms: lane by lane, each with its bins and then the scalar
// weights and sums of the spline module.

bool lanes1d_at(simd::Baseline, const Spline1dLanes& p, double t, double* v, double* d)
{
    if (!within(p.z, t)) return false;
    const std::size_t count = static_cast<std::size_t>(p.z.count);
    for (std::size_t l = 0; l < count; ++l) {
        const int n = p.z.knotcount[l];
        const std::size_t base = static_cast<std::size_t>(p.z.knotbase[l]);
        const double *y = p.y.data() + base, *y2 = p.y2.data() + base;
        // interval_index's number of the interval: its first knot's index plus 2
        const Spline1dWeights w =
            spline1d_weights_of_interval(n, p.z.knots.data() + base, lane_cell<true>(p.z, l, t) + 2, t);
        v[l] = spline1d_weighted_value(n, y, y2, w);
        d[l] = spline1d_weighted_derivative(n, y, y2, w);
    }
    return true;
}
int lanes1d_at2(simd::Baseline, const Spline1dLanes& p, double ta, double tb, double* va, double* da, double* vb,
                double* db)
{
    const bool a = lanes1d_at(simd::Baseline{}, p, ta, va, da);
    const bool b = lanes1d_at(simd::Baseline{}, p, tb, vb, db);
    return static_cast<int>(a) | (static_cast<int>(b) << 1);
}
bool lanes2d_at(simd::Baseline, const Spline2dLanes& p, double x0, double y0, std::size_t count, double* triples)
{
    if (!within(p.x, x0) || !within(p.y, y0)) return false;
    for (std::size_t l = 0; l < count; ++l) {
        Spline2dWeights w;
        spline2d_weights_of_cell(p.x.knots.data() + p.x.knotbase[l], p.y.knots.data() + p.y.knotbase[l],
                                 lane_cell<false>(p.x, l, x0), lane_cell<false>(p.y, l, y0), x0, y0, w);
        const std::size_t base = static_cast<std::size_t>(p.nodebase[l]);
        spline_inline::spline2d_weighted_sums(static_cast<std::size_t>(p.rowstep[l]), p.f.data() + base,
                                              p.fxx.data() + base, p.fyy.data() + base, p.fxxyy.data() + base, w,
                                              triples + 3 * l);
    }
    return true;
}

}  // namespace

bool evaluate_spline1d_lanes_at(const Spline1dLanes& lanes, double t, double* v, double* d)
{
    if (lanes.z.count < 1) return false;
    return simd::on_path([&](auto path) VANTOR_LAMBDA_INLINE { return lanes1d_at(path, lanes, t, v, d); });
}

int evaluate_spline1d_lanes_at2(const Spline1dLanes& lanes, double ta, double tb, double* va, double* da, double* vb,
                                double* db)
{
    if (lanes.z.count < 1) return 0;
    return simd::on_path(
        [&](auto path) VANTOR_LAMBDA_INLINE { return lanes1d_at2(path, lanes, ta, tb, va, da, vb, db); });
}

bool evaluate_spline2d_lanes_triples_at(const Spline2dLanes& lanes, double x0, double y0, int count, double* triples)
{
    if (lanes.x.count < 1 || count < 0) return false;
    const std::size_t n = static_cast<std::size_t>(std::min(count, lanes.x.count));
    return simd::on_path([&](auto path) VANTOR_LAMBDA_INLINE { return lanes2d_at(path, lanes, x0, y0, n, triples); });
}

}  // namespace vantor
