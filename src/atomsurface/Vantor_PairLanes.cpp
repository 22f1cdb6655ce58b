// The pair sum over the candidates of a bin, four candidates per step
// (add_binned_pair_terms, atomsurface/Vantor_AtomSurface_Common.h), on AVX2.
//
// Every lane performs the IEEE operations of add_pair_term and splint in their
// order (the core is compiled without contraction into fused multiply-adds),
// the loads of a gather are plain loads, and the terms are added to the sums
// one by one in list order; so the sum has the bits of the one-by-one sum.  The
// kernel runs where the processor has AVX2 (chosen at run time like the spline
// kernels, spline/Vantor_Simd.h).  Elsewhere the one-by-one sum runs: on the
// x86-64 baseline the same lanes in SSE2 pairs, with gathers made of single
// loads, cost more instructions than that sum.
#include "atomsurface/Vantor_AtomSurface_Common.h"

#include "spline/Vantor_Simd.h"
#include "vantor/Vantor_Spline.h"

#include <cstddef>
#include <cstring>
#include <limits>

#ifdef VANTOR_HAVE_AVX2_PATH
#include <immintrin.h>
#endif

namespace vantor::atomsurface {

#ifdef VANTOR_HAVE_AVX2_PATH

namespace {

using simd::v4;
typedef long long v4l __attribute__((vector_size(32)));
typedef int v4i __attribute__((vector_size(16)));

// Everything of the kernel is inlined into it, so no vector crosses a call.
#pragma GCC diagnostic ignored "-Wpsabi"
#pragma GCC push_options
#pragma GCC target("avx2")

// Its own load and broadcast, compiled for AVX2 with the rest of the kernel:
// inlined from spline/Vantor_Simd.h (baseline functions), the same operations
// cost this kernel about 15 more instructions per evaluation.
VANTOR_INLINE v4 load(const double* p)
{
    v4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

VANTOR_INLINE v4 splat(double a) { return v4{a, a, a, a}; }

VANTOR_INLINE v4 sqrt4(v4 a) { return reinterpret_cast<v4>(_mm256_sqrt_pd(reinterpret_cast<__m256d>(a))); }

// Bit l set where lane l of the mask is set.
VANTOR_INLINE int bits(v4l m) { return _mm256_movemask_pd(reinterpret_cast<__m256d>(m)); }

// base[k[l]] on lane l (the masked gathers with every lane set: the plain ones
// leave GCC 12 warning about their undefined source operand).
VANTOR_INLINE v4 gather(const double* base, v4l k)
{
    const v4l all = {-1, -1, -1, -1};
    return reinterpret_cast<v4>(_mm256_mask_i64gather_pd(_mm256_setzero_pd(), base, reinterpret_cast<__m256i>(k),
                                                         reinterpret_cast<__m256d>(all), 8));
}

// !(a > b) and !(a < b) lane by lane, true where either is not a number (one
// comparison each, where ~(a > b) would take two).
VANTOR_INLINE v4l not_greater(v4 a, v4 b)
{
    return reinterpret_cast<v4l>(_mm256_cmp_pd(reinterpret_cast<__m256d>(a), reinterpret_cast<__m256d>(b), _CMP_NGT_UQ));
}
VANTOR_INLINE v4l not_less(v4 a, v4 b)
{
    return reinterpret_cast<v4l>(_mm256_cmp_pd(reinterpret_cast<__m256d>(a), reinterpret_cast<__m256d>(b), _CMP_NLT_UQ));
}

VANTOR_INLINE v4 masked(v4 a, v4l m) { return reinterpret_cast<v4>(reinterpret_cast<v4l>(a) & m); }

// Rows p[0], p[1] of lanes 0 and 1 and those of lanes 2 and 3, two columns of
// the four rows: (p0[0], p1[0], p2[0], p3[0]) in c0, the next entries in c1.
VANTOR_INLINE void columns(const double* p0, const double* p1, const double* p2, const double* p3, v4& c0, v4& c1)
{
    const __m256d even = _mm256_loadu2_m128d(p2, p0), odd = _mm256_loadu2_m128d(p3, p1);
    c0 = reinterpret_cast<v4>(_mm256_unpacklo_pd(even, odd));
    c1 = reinterpret_cast<v4>(_mm256_unpackhi_pd(even, odd));
}

static_assert(sizeof(PairSquareBin) == 32 && offsetof(PairSquareBin, knot2) == 8 &&
                  offsetof(PairSquareBin, start) == 16 && sizeof(long long) == sizeof(double),
              "a bin of r2 is a row of four numbers");

// What the kernel's steps share: the potential's knots and tables and the constants.
struct PairLaneTables {
    const double* xa;
    const double* rows;  // pairintervalrows
    const PairSquareBin* square_bins;
    bool table;
    int interior;
    v4 cutoff, rmin, top, square_origin, square_scale, last_bin;
    v4l last_interval;
};

// splint's interval on every lane where walk is set, for points r = sqrt(r2)
// below the last interior knot (the other lanes may hold any point that is a
// number, even an infinite one, and get some interval of the table), in k.  The
// bin of r2 and its lower bound and knots are read before r is known; then the
// walk over the knots that do not exceed r, a step on all lanes at once.  False
// when a lane walks more than a few knots (clustered knots: add_pair_term's
// lookup takes over).
VANTOR_INLINE bool square_walk(const PairLaneTables& t, v4 r2, v4 r, v4l walk, v4l& k)
{
    // The bin formula clamped into the table (a NaN gives bin 0).
    v4 b = (r2 - t.square_origin) * t.square_scale;
    b = b > splat(0.0) ? b : splat(0.0);
    b = b < t.last_bin ? b : t.last_bin;
    const v4i bin = __builtin_convertvector(b, v4i);
    // The four bins read as rows of four numbers, a column for each field (the
    // start's 64 bits are moved as they are).
    const double* q0 = reinterpret_cast<const double*>(t.square_bins + bin[0]);
    const double* q1 = reinterpret_cast<const double*>(t.square_bins + bin[1]);
    const double* q2 = reinterpret_cast<const double*>(t.square_bins + bin[2]);
    const double* q3 = reinterpret_cast<const double*>(t.square_bins + bin[3]);
    v4 knot1, knot2, start, unused;
    columns(q0, q1, q2, q3, knot1, knot2);
    columns(q0 + 2, q1 + 2, q2 + 2, q3 + 2, start, unused);
    k = reinterpret_cast<v4l>(start);
    // The first two steps are taken without a branch (one step or none is the
    // common case, in no pattern a predictor could learn): on ascending knots a
    // lane that passes knot start + 2 passes knot start + 1 as well.  On a
    // walking lane k stays below the number of interior knots: the last interior
    // knot lies above the point.
    const v4l first = not_greater(knot1, r) & walk;
    const v4l second = not_greater(knot2, r) & walk;
    k -= first + second;  // a set lane is -1
    if (bits(second) == 0) return true;
    const double* xa = t.xa;
    for (int step = 2; step < 8; ++step) {
        const v4l advance = not_greater(gather(xa + 1, k), r) & walk;
        if (bits(advance) == 0) return true;
        k -= advance;  // a set lane is -1
    }
    return bits(not_greater(gather(xa + 1, k), r) & walk) == 0;
}

// What the lookup of a group of four candidates hands to its terms.
struct GroupLanes {
    v4 dx, dy, dz, r;
    v4l in, klo;
};

// The lookup of one group of four candidates (at c) for the point (px, py,
// pz): 1 with g set, 0 where no candidate is in range (no terms), -1 where
// add_pair_term must take over from this group on.
VANTOR_INLINE int pair_lookup(const PairLaneTables& t, const double* c, v4 px, v4 py, v4 pz, GroupLanes& g)
{
    const v4 zero = splat(0.0);
    const v4 dx = px - load(c), dy = py - load(c + 4), dz = pz - load(c + 8);
    const v4 r2 = dx * dx + dy * dy + dz * dz;
    // In range: not above the cut-off (a NaN distance counts as within, as in InRange).
    const v4l in = not_greater(r2, t.cutoff);
    if (bits(in) == 0) return 0;
    const v4 r = sqrt4(r2);
    // splint's interval on every lane (the lanes out of range get one of the table).
    v4l klo;
    if (t.table) {
        // At or above the last interior knot the interval is the last one.
        const v4l above = not_less(r, t.top);
        v4l k;
        const bool walked = square_walk(t, r2, r, in & ~above, k);
        // A distance that is not above 0 (or not a number), or below the first
        // knot under check_rmin: add_pair_term takes over from this group on.
        if (bits(in & (not_greater(r, zero) | (r < t.rmin))) != 0) return -1;
        if (!walked) return -1;  // a long walk
        klo = (t.last_interval & above) | (k & ~above);
    } else {
        if (bits(in & (not_greater(r, zero) | (r < t.rmin))) != 0) return -1;
        // splint_interval counts the interior knots not above the point.
        klo = v4l{0, 0, 0, 0};
        for (int j = 1; j <= t.interior; ++j) klo -= not_greater(splat(t.xa[j]), r);
    }
    g = GroupLanes{dx, dy, dz, r, in, klo};
    return 1;
}

// The terms of a group that pair_lookup has found, added to acc.
VANTOR_INLINE void pair_terms(const PairLaneTables& t, const GroupLanes& g, v4& acc)
{
    const v4 one = splat(1.0), three = splat(3.0);
    const v4 r = g.r;
    const v4l in = g.in;
    // splint_in_interval on every lane, with its operations in its order: the
    // interval's row holds x[k], 1/h, h/6 and h*(h/6) as it computes them.
    const double* p0 = t.rows + 8 * g.klo[0];
    const double* p1 = t.rows + 8 * g.klo[1];
    const double* p2 = t.rows + 8 * g.klo[2];
    const double* p3 = t.rows + 8 * g.klo[3];
    v4 xlo, rh, h6, hh6, ylo, yhi, qlo, qhi;
    columns(p0, p1, p2, p3, xlo, rh);
    columns(p0 + 2, p1 + 2, p2 + 2, p3 + 2, h6, hh6);
    columns(p0 + 4, p1 + 4, p2 + 4, p3 + 4, ylo, yhi);
    columns(p0 + 6, p1 + 6, p2 + 6, p3 + 6, qlo, qhi);
    const v4 B = (r - xlo) * rh;
    const v4 A = one - B;
    const v4 v2 = A * ylo + B * yhi + ((A * A * A - A) * qlo + (B * B * B - B) * qhi) * hh6;
    const v4 dv2 = ((three * B * B - one) * qhi - (three * A * A - one) * qlo) * h6 + (yhi - ylo) * rh;
    // add_pair_term's terms, zero on the lanes out of range.  Adding +0 leaves
    // a sum unchanged unless it is -0, and these sums start at +0, which no
    // addition in round-to-nearest turns into -0 (x + y is -0 only for two -0).
    const v4 tv = masked(v2, in);
    const v4 tx = masked(g.dx * dv2 / r, in);
    const v4 ty = masked(g.dy * dv2 / r, in);
    const v4 tz = masked(g.dz * dv2 / r, in);
    // Lane l of the four: (V, dV/dx, dV/dy, dV/dz) of term l, added in list order.
    const v4 a0 = __builtin_shufflevector(tv, tx, 0, 4, 2, 6);
    const v4 a1 = __builtin_shufflevector(tv, tx, 1, 5, 3, 7);
    const v4 b0 = __builtin_shufflevector(ty, tz, 0, 4, 2, 6);
    const v4 b1 = __builtin_shufflevector(ty, tz, 1, 5, 3, 7);
    acc += __builtin_shufflevector(a0, b0, 0, 1, 4, 5);
    acc += __builtin_shufflevector(a1, b1, 0, 1, 4, 5);
    acc += __builtin_shufflevector(a0, b0, 2, 3, 6, 7);
    acc += __builtin_shufflevector(a1, b1, 2, 3, 6, 7);
}

// The groups of a point's bin are taken in rounds of up to this many: first
// the lookups of the round's groups, then their terms, so that the lookups'
// chains (square root, gathers, loads) of several groups run side by side.
constexpr int round_groups = 4;

// The tables of the record's pair potential, or false for knots without the
// tables (many knots that splint_interval bisects, or a record without rows).
VANTOR_INLINE bool pair_lane_tables(const Vantor_atomsurface_pes& pes, const Accelerators& tables, bool check_rmin,
                                   PairLaneTables& t)
{
    const Spline1d& pp = pes.pairpotential;
    t.xa = pp.x.data();
    t.rows = tables.pairintervalrows.data();
    t.square_bins = tables.pairsquarebins.data();
    t.table = !tables.pairsquarebins.empty();
    t.interior = pp.n - 2;
    if (tables.pairintervalrows.size() != 8 * static_cast<std::size_t>(pp.n - 1)) return false;
    if (!t.table && t.interior > 8) return false;  // knots without a table: splint_interval's bisection
    t.cutoff = splat(tables.pairr2max);
    // add_pair_term refuses a distance below the first knot under check_rmin
    // (no distance lies below -infinity).
    t.rmin = splat(check_rmin ? t.xa[0] : -std::numeric_limits<double>::infinity());
    t.top = splat(t.xa[t.interior]);
    t.square_origin = splat(tables.pairsquareorigin);
    t.square_scale = splat(tables.pairsquarescale);
    t.last_bin = splat(static_cast<double>(tables.pairsquarebins.size()) - 1.0);
    t.last_interval = v4l{t.interior, t.interior, t.interior, t.interior};
    return true;
}

int add_binned_pair_terms_kernel(const Vantor_atomsurface_pes& pes, const Accelerators& tables, int bin, double x,
                                 double y, double z, bool check_rmin, PairAccumulator& sum)
{
    PairLaneTables t;
    if (!pair_lane_tables(pes, tables, check_rmin, t)) return 0;
    const std::size_t b = static_cast<std::size_t>(bin);
    const int first = tables.pairbingroupstart[b], last = tables.pairbingroupstart[b + 1];
    const double* lanes = tables.pairbinlanes.data();
    const v4 px = splat(x), py = splat(y), pz = splat(z);
    v4 acc = {sum.v, sum.dvdx, sum.dvdy, sum.dvdz};
    GroupLanes found[round_groups];
    int state[round_groups];
    for (int g0 = first; g0 < last; g0 += round_groups) {
        const int n = last - g0 < round_groups ? last - g0 : round_groups;
        int stop = n;
        for (int j = 0; j < n; ++j) {
            state[j] = pair_lookup(t, lanes + 12 * static_cast<std::size_t>(g0 + j), px, py, pz, found[j]);
            if (state[j] < 0) {
                stop = j;
                break;
            }
        }
        for (int j = 0; j < stop; ++j)
            if (state[j] > 0) pair_terms(t, found[j], acc);
        if (stop < n) {
            // This group's terms are not in acc: add_pair_term adds them from its first candidate.
            sum = {acc[0], acc[1], acc[2], acc[3]};
            return 4 * (g0 + stop - first);
        }
    }
    sum = {acc[0], acc[1], acc[2], acc[3]};
    return tables.pairbinstart[b + 1] - tables.pairbinstart[b];
}

// Two points' sums (bins ba and bb) in one loop, rounds of groups of both: true
// when both are complete (no group handed to add_pair_term).
bool add_binned_pair_terms_pair_kernel(const Vantor_atomsurface_pes& pes, const Accelerators& tables, int ba,
                                       const double a[3], int bb, const double b[3], bool check_rmin,
                                       PairAccumulator& sa, PairAccumulator& sb)
{
    PairLaneTables t;
    if (!pair_lane_tables(pes, tables, check_rmin, t)) return false;
    const int* starts = tables.pairbingroupstart.data();
    const double* lanes = tables.pairbinlanes.data();
    const double* ga = lanes + 12 * static_cast<std::size_t>(starts[ba]);
    const double* gb = lanes + 12 * static_cast<std::size_t>(starts[bb]);
    const int na = starts[ba + 1] - starts[ba], nb = starts[bb + 1] - starts[bb];
    const v4 pxa = splat(a[0]), pya = splat(a[1]), pza = splat(a[2]);
    const v4 pxb = splat(b[0]), pyb = splat(b[1]), pzb = splat(b[2]);
    v4 acca = splat(0.0), accb = splat(0.0);
    GroupLanes fa[round_groups], fb[round_groups];
    int sta[round_groups], stb[round_groups];
    const int most = na > nb ? na : nb;
    for (int g0 = 0; g0 < most; g0 += round_groups) {
        const int ka = na - g0 < 0 ? 0 : (na - g0 < round_groups ? na - g0 : round_groups);
        const int kb = nb - g0 < 0 ? 0 : (nb - g0 < round_groups ? nb - g0 : round_groups);
        int refused = 0;
        for (int j = 0; j < round_groups; ++j) {
            const std::size_t at = 12 * static_cast<std::size_t>(g0 + j);
            if (j < ka) refused |= (sta[j] = pair_lookup(t, ga + at, pxa, pya, pza, fa[j]));
            if (j < kb) refused |= (stb[j] = pair_lookup(t, gb + at, pxb, pyb, pzb, fb[j]));
        }
        if (refused < 0) return false;  // a group for add_pair_term
        for (int j = 0; j < ka; ++j)
            if (sta[j] > 0) pair_terms(t, fa[j], acca);
        for (int j = 0; j < kb; ++j)
            if (stb[j] > 0) pair_terms(t, fb[j], accb);
    }
    sa = {acca[0], acca[1], acca[2], acca[3]};
    sb = {accb[0], accb[1], accb[2], accb[3]};
    return true;
}

#pragma GCC pop_options
#undef VANTOR_INLINE

}  // namespace

int add_binned_pair_terms_avx2(const Vantor_atomsurface_pes& pes, const Accelerators& tables, int bin, double x,
                               double y, double z, bool check_rmin, PairAccumulator& sum)
{
    return add_binned_pair_terms_kernel(pes, tables, bin, x, y, z, check_rmin, sum);
}

bool add_binned_pair_terms_pair_avx2(const Vantor_atomsurface_pes& pes, const Accelerators& tables, int ba,
                                     const double a[3], int bb, const double b[3], bool check_rmin,
                                     PairAccumulator& sa, PairAccumulator& sb)
{
    return add_binned_pair_terms_pair_kernel(pes, tables, ba, a, bb, b, check_rmin, sa, sb);
}

#endif

}  // namespace vantor::atomsurface
