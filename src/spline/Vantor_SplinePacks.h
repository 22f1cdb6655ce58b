// The tables that the spline module derives from splines so that the core's
// evaluations are fast, and their operations: interval lookups of a spline's
// knots, several splines packed side by side for the vector kernels, the
// cache-line allocator of those packs, and the node-by-node tables of the
// periodic three-dimensional spline.  Private to the core: the PES records and
// Spline3dperiodic own them through pointers to const; setup builds them and the
// evaluations only read them.
#pragma once

#include "vantor/Vantor_Spline.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace vantor {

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

// The interval search of splines whose knots differ, lane by lane (the lanes of
// a Spline1dLanes or a Spline2dLanes): the knots of each lane cut into equal
// bins so narrow that none holds two interior knots, so that the interval of a
// point is one look-up of its bin and one comparison, for four lanes at once.
// Bin b of lane l is entry binbase[l] + b of bincell (the index in knots of the
// interval's first knot when the point lies below the bin's interior knot) and
// of binknot (that knot, +infinity for a bin without one).  Per lane: the bin
// of a point t within its knots, min((t - origin) scale, top), and the start of
// its knots in knots.  Lanes from count to stride repeat lane 0.  The points
// within the knots of every lane: from inner_first (the largest first knot) to
// inner_last (the smallest last knot).
struct LaneKnots {
    int count = 0, stride = 0;
    double inner_first = 0.0, inner_last = 0.0;
    AlignedDoubles origin, scale, top;
    std::vector<int> binbase, knotbase, knotcount;
    std::vector<double> bincell, binknot, knots;
};
namespace spline_detail {
// The bin of a point t within a lane's knots (t >= origin), as the kernels compute it.
inline int lane_bin(double t, double origin, double scale, double top)
{
    return static_cast<int>(std::min((t - origin) * scale, top));
}
// Whether t lies within the knots of every lane (false for a NaN).
inline bool within(const LaneKnots& k, double t) { return t >= k.inner_first && t <= k.inner_last; }
// The interval of lane l at t within its knots, the index of its first knot:
// Strict, the last knot below t (interval_index's), else the last not above t
// (find_cell's).
template <bool Strict>
inline int lane_cell(const LaneKnots& k, std::size_t l, double t)
{
    const std::size_t bin =
        static_cast<std::size_t>(k.binbase[l] + lane_bin(t, k.origin[l], k.scale[l], k.top[l]));
    const double knot = k.binknot[bin];
    return static_cast<int>(k.bincell[bin]) + static_cast<int>(Strict ? t > knot : t >= knot) - k.knotbase[l];
}
}  // namespace spline_detail

// The bins of the count knot sequences knots[l][0..n[l]-1] (each at least two
// knots, ascending); false (lanes left empty) where bins that narrow would be
// beyond reason.
bool prepare_lane_knots(const double* const* knots, const int* n, int count, LaneKnots& lanes);

// Several one-dimensional splines on the same knots, packed knot by knot:
// table[(2 k + q) * stride + m] is y (q = 0) or y2 (q = 1) of spline m at knot k;
// stride is count rounded up to a multiple of 4 (the padding is zero).
struct Spline1dPack {
    int count = 0;
    int stride = 0;
    int n = 0;
    std::vector<double> x;  // the shared knots
    IntervalLookup lookup;  // of x
    LaneKnots bins;         // of x as one lane: the interval in one look-up (empty: the lookup's walk)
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

// The lookup table of splint's interval (SplintLookup above).
void prepare_splint_lookup(const double* xa, int n, SplintLookup& lookup);
int splint_interval_lookup(const double* xa, int n, const SplintLookup& lookup, double x);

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
    LaneKnots xbins, ybins;    // of x and y as one lane each (empty: the search of find_cell)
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

// One-dimensional splines with knots of their own, side by side: knot k of lane
// l is entry knotbase[l] + k of z.knots, of y and of y2.  evaluate_spline1d_lanes_at
// gives for every lane m < count (and writes nothing beyond) v[m], d[m], the very
// numbers of spline1d_weighted_value and spline1d_weighted_derivative of its
// spline with the weights of spline1d_weights at t (four lanes at a time on AVX2,
// lane by lane on the baseline); false when t lies outside the knots of a lane.
struct Spline1dLanes {
    LaneKnots z;
    AlignedDoubles y, y2;
};
bool pack_spline1d_lanes(const Spline1d* const* splines, int count, Spline1dLanes& lanes);
// evaluate_spline1d_pack_at2 of the pack, or of the lanes where the pack is
// empty (the splines on knots of their own): a record holds one or the other.
// (the lanes last: the pack's arguments stay in the registers of evaluate_spline1d_pack_at2's)
int evaluate_spline1d_pack_or_lanes_at2(const Spline1dPack& pack, double ta, double tb, double* va, double* da,
                                        double* vb, double* db, const Spline1dLanes& lanes);
bool evaluate_spline1d_lanes_at(const Spline1dLanes& lanes, double t, double* v, double* d);
// Both points ta and tb, each as evaluate_spline1d_lanes_at: bit 0 of the result
// set when ta lies inside every lane's knots (va, da written), bit 1 for tb; the
// arrays hold stride numbers, and lanes beyond count may be written (AVX2: with
// the numbers of lane 0).
int evaluate_spline1d_lanes_at2(const Spline1dLanes& lanes, double ta, double tb, double* va, double* da, double* vb,
                                double* db);

// Bicubic splines on (x, y) grids of their own, side by side: node k = i + j nx
// of lane l is entry nodebase[l] + k of f, fxx, fyy and fxxyy, which is entry
// nodebias[l] + (i + x.knotbase[l]) + rowstep[l] (j + y.knotbase[l]) (rowstep: nx).
// evaluate_spline2d_lanes_triples_at writes for the first count lanes (at most
// stride) the numbers of evaluate_spline2d_weighted of its spline with the
// weights of spline2d_weights at (x0, y0), as triples: triples[3m], [3m+1],
// [3m+2] = e, ey, ex of lane m (four lanes at a time on AVX2, lane by lane on
// the baseline); false when the point lies outside the grid of a lane.
struct Spline2dLanes {
    LaneKnots x, y;
    std::vector<int> nodebase, nodebias, rowstep;
    AlignedDoubles f, fxx, fyy, fxxyy;
};
bool pack_spline2d_lanes(const Spline2d* const* splines, int count, Spline2dLanes& lanes);
bool evaluate_spline2d_lanes_triples_at(const Spline2dLanes& lanes, double x0, double y0, int count, double* triples);

// Gives owner (a record's pointer to its tables) the tables and returns them
// for setup to fill; the record reads them through its pointer to const only.
template <class Tables, class Release>
Tables& install_tables(std::unique_ptr<const Tables, Release>& owner, Tables tables)
{
    Tables* fresh = new Tables(std::move(tables));
    owner.reset(fresh);
    return *fresh;
}

// The tables of a Spline3dperiodic, written by compute_spline3d_periodic: the
// eight tables node by node (f, fzz, fxx, fzzxx, fyy, fzzyy, fxxyy, fzzxxyy of
// node 0, then of node 1, ...), so that a cell's four layer sums are read side
// by side, and the z-cell bins of the evaluation.
struct Spline3dTables {
    std::vector<double> packed;
    SplintLookup zlookup;
};

}  // namespace vantor
