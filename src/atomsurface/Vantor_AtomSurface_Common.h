// Parts shared by the three atom-surface modules (C3v, C4v, C6v): the readers of
// the site list, the pair potential and the site cuts, the reduction of a
// coordinate into the surface cell, the kernel of the repulsive pair sums and
// the unit handling of the calculate operations.
#pragma once

#include "atomsurface/Vantor_AtomSurface_Accelerators.h"
#include "foundations/Vantor_SymmetryImages.h"
#include "vantor/Vantor_Error.h"
#include "vantor/Vantor_General.h"
#include "spline/Vantor_FastTrig.h"
#include "spline/Vantor_Simd.h"
#include "spline/Vantor_SplineInline.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace vantor::atomsurface {

// Form of the three pair sums: position (bohr), then V (hartree) and its gradient.
using PairSum = void (*)(double x, double y, double z, double& v, double& dvdx, double& dvdy, double& dvdz,
                         const Vantor_atomsurface_pes& pes);
// Fills pairatomx/y/z, pairr2max and the bins of the pair sum (acc, installed
// in the record) for a record whose slab and pairpotential are complete.
using PairSumPreparation = void (*)(const Vantor_atomsurface_pes& pes, Accelerators& acc);

// The end slopes of one cut after the pair sum's dV/dZ has been subtracted,
// and the line of each knot in the cut's file (for refusals of a spline built
// from the cuts later).
struct EndSlopes {
    double first = 0.0;
    double last = 0.0;
    std::vector<int> knotlines;
};

// Reads folder + "/VantorData.3D" into numcuts and cuts.  A site count other than
// that of required (the symmetry's fixed list), or a site that is neither the
// required site of its place nor an image of it (Vantor_SymmetryImages.h), is
// refused, naming the file and the line.
void read_pes_info(Vantor_atomsurface_pes& pes, Symmetry symmetry, std::span<const RequiredSite> required);

// Reads folder + "/Atom/intrep.dat" into pairpotential, runs prepare, then reads
// every cut, subtracts pairsum at the site, and computes each cut's spline with
// clamped ends.  With shared_grid (C4v) every cut must have the knot count and
// the knots of the first cut.  Returns the corrected end slopes of every cut.
std::vector<EndSlopes> read_atomsurface_data(Vantor_atomsurface_pes& pes, PairSum pairsum,
                                             PairSumPreparation prepare, bool shared_grid);

// Reduces a coordinate into [0, a]: value - n*a with n = floor(value/a), and a
// negative exact multiple of a gives a (n one lower).  The remainder is computed
// exactly (fmod is exact), so the result always lies in [0, a] and a lattice
// translation of value changes it only by the rounding of the translated input;
// forming n*a first would leave an error of up to ulp(n*a), which may put the
// result just below 0 or above a.  Wherever value - n*a was exact (as for every
// value in (-a, a) whose quotient does not round to an integer) it is the same double.
inline double reduce_to_cell(double value, double a)
{
    if (value >= 0.0 && value < a) return value;  // already in the cell (what fmod would return)
    const double r = std::fmod(value, a);          // exact, with the sign of value
    if (r < 0.0 || (r == 0.0 && value < 0.0)) return r + a;  // r + a rounds into (0, a]
    return r;
}
// reduce_to_cell's double, without fmod for the two neighbouring cells as well:
// there fmod gives value itself, or value - a, which is exact for value in [a, 2a].
inline double reduce_near_cell(double value, double a)
{
    if (value >= 0.0 && value < a) return value;
    if (value < 0.0 && value > -a) return value + a;
    if (value >= a && value < 2.0 * a) return value - a;
    return reduce_to_cell(value, a);
}

// The largest double r2 with sqrt(r2) <= rmax (correctly rounded square root),
// so that the test r2 > result is the same as sqrt(r2) > rmax for every r2,
// infinities and NaN included.
double largest_square_within(double rmax);

// Sets pairr2max and the interval tables of acc from the knots of pairpotential.
void prepare_pair_cutoff(const Vantor_atomsurface_pes& pes, Accelerators& acc);

// Refuses a record whose pair sum or cuts are missing (a record that was never
// set up, or was destroyed).
[[noreturn]] void fail_unprepared(const char* routine);
// Refuses (fail_unprepared) a record whose pair sum does not hold the atoms the routine sums over.
VANTOR_INLINE void require_pair_sum(const Vantor_atomsurface_pes& pes, int atoms, const char* routine)
{
    if (!pair_sum_prepared(pes, atoms)) fail_unprepared(routine);
}

// Running pair sum: V and its gradient, kept in locals while the terms are added.
struct PairAccumulator {
    double v = 0.0, dvdx = 0.0, dvdy = 0.0, dvdz = 0.0;
    // The sum into the outputs of a pair sum (PairSum).
    void store(double& ov, double& ox, double& oy, double& oz) const
    {
        ov = v;
        ox = dvdx;
        oy = dvdy;
        oz = dvdz;
    }
};

// Adds the pair term of atom k of the record's table (acc: the record's
// tables), an atom within range (its squared distance r2 from (x, y, z),
// computed as dx*dx + dy*dy + dz*dz, is not above pairr2max).  With check_rmin an atom closer than the first
// knot stops with "Error in MURII: R too small".  For an atom at distance 0,
// coincident(k, dv2dr, dvdz) decides the gradient contribution.
template <class Coincident>
inline void add_pair_term(const Vantor_atomsurface_pes& pes, const Accelerators& acc, int k, double x, double y,
                          double z, double r2, bool check_rmin, Coincident coincident, PairAccumulator& sum)
{
    const Spline1d& pp = pes.pairpotential;
    const double r = std::sqrt(r2);
    if (check_rmin && r < pp.x[0]) fail("Error in MURII: R too small");
    double v2, dv2;
    // splint (the lookup falls back to its search without a table), inline
    const double* xa = pp.x.data();
    spline_inline::splint_in_interval(xa, pp.y.data(), pp.y2.data(),
                                      spline_inline::splint_interval_lookup(xa, pp.n, acc.pairlookup, r), r, v2, dv2);
    sum.v += v2;
    const std::size_t kk = static_cast<std::size_t>(k);
    if (r > 0.0) {
        sum.dvdx += (x - acc.pairatomx[kk]) * dv2 / r;
        sum.dvdy += (y - acc.pairatomy[kk]) * dv2 / r;
        sum.dvdz += (z - acc.pairatomz[kk]) * dv2 / r;
    } else if (r <= 0.0) {
        coincident(k, dv2, sum.dvdz);
    }
}

// The atoms of a candidate list within range of a point, in list order.  The
// list is built without a branch per atom (most atoms of a sum are out of
// range, in no predictable pattern).
template <int Capacity>
struct InRange {
    int atom[Capacity];
    double r2[Capacity];
    int count = 0;
    void consider(int k, double distance2, double cutoff)
    {
        atom[count] = k;
        r2[count] = distance2;
        // Not above the cut-off (a NaN distance counts as within, as R > Rmax is false for it).
        count += !(distance2 > cutoff);
    }
    // consider of atom k of the tables ax, ay, az at the point (x, y, z).
    void consider_atom(int k, const double* ax, const double* ay, const double* az, double x, double y, double z,
                       double cutoff)
    {
        const double dx = x - ax[k];
        const double dy = y - ay[k];
        const double dz = z - az[k];
        consider(k, dx * dx + dy * dy + dz * dz, cutoff);
    }
};

// Builds the candidate bins of the pair sum (pairbin* of acc) over the
// box [xmin, xmax] x [ymin, ymax] in the surface plane and the heights from the
// highest atom of the table to one cut-off above it.  An atom is listed in a bin
// when it lies within the cut-off (and a small margin) of some point of the bin.
void prepare_pair_bins(const Vantor_atomsurface_pes& pes, Accelerators& acc, double xmin, double xmax, double ymin,
                       double ymax);

// The candidate atoms of a point: true with list and count set when the point
// lies in the binned box (bin is its bin; above the box no atom is in range:
// count 0, bin -1); false when every atom must be tested.
inline bool pair_candidates(const Vantor_atomsurface_pes& pes, double x, double y, double z, const int*& list,
                            int& count, int& bin_of_point)
{
    const Accelerators& acc = accelerators(pes);
    bin_of_point = -1;
    if (acc.pairbinstart.empty()) return false;
    const double u[3] = {(x - acc.pairbinorigin[0]) / acc.pairbinwidth[0],
                         (y - acc.pairbinorigin[1]) / acc.pairbinwidth[1],
                         (z - acc.pairbinorigin[2]) / acc.pairbinwidth[2]};
    if (u[2] >= acc.pairbincount[2]) {  // above the box (a NaN fails every test and is scanned in full)
        count = 0;
        list = nullptr;
        return true;
    }
    int b[3];
    for (int d = 0; d < 3; ++d) {
        if (!(u[d] >= 0.0 && u[d] < acc.pairbincount[d])) return false;
        b[d] = static_cast<int>(u[d]);
    }
    const std::size_t bin = static_cast<std::size_t>(
        b[0] + acc.pairbincount[0] * (b[1] + acc.pairbincount[1] * b[2]));
    list = acc.pairbinatoms.data() + acc.pairbinstart[bin];
    count = acc.pairbinstart[bin + 1] - acc.pairbinstart[bin];
    bin_of_point = static_cast<int>(bin);
    return true;
}

// Adds to sum, in list order, the pair terms of the candidates of bin (of
// pair_candidates) that are in range, four candidates per step on the lanes of
// pairbinlanes: the very operations of add_pair_term on every lane, and the
// terms added one by one in list order, so the sum has the bits of the
// one-by-one sum.  Returns how many list entries it has done: all of them, or
// fewer where a group of four holds a candidate in range that is not farther
// than 0 (or not a number) or, with check_rmin, nearer than the first knot;
// add_pair_term then does the rest, with its errors and its coincident atom.
// It does none on the baseline path, where the one-by-one sum is cheaper (an
// AVX2 form only: overloads on the path, simd::on_path choosing), or without
// lanes (a record whose lanes do not match its bins).
//
// Whether the pair lanes may run for a record: its lanes are made with its
// bins, and its pair potential has knots.
inline bool pair_lanes_usable(const Vantor_atomsurface_pes& pes)
{
    const Accelerators& acc = accelerators(pes);
    return acc.pairbingroupstart.size() == acc.pairbinstart.size() && pes.pairpotential.n >= 2;
}
#ifdef VANTOR_HAVE_AVX2_PATH
// (the AVX2 kernels, Vantor_PairLanes.cpp: only where pair_lanes_usable, for
// bins of the record's lanes; tables: the record's)
int add_binned_pair_terms_avx2(const Vantor_atomsurface_pes& pes, const Accelerators& tables, int bin, double x,
                               double y, double z, bool check_rmin, PairAccumulator& sum);
bool add_binned_pair_terms_pair_avx2(const Vantor_atomsurface_pes& pes, const Accelerators& tables, int ba,
                                     const double a[3], int bb, const double b[3], bool check_rmin,
                                     PairAccumulator& sa, PairAccumulator& sb);
#endif
inline int add_binned_pair_terms(simd::Baseline, const Vantor_atomsurface_pes&, int, double, double, double, bool,
                                 PairAccumulator&)
{
    return 0;
}
inline int add_binned_pair_terms(simd::Avx2, const Vantor_atomsurface_pes& pes, int bin, double x, double y,
                                 double z, bool check_rmin, PairAccumulator& sum)
{
#ifdef VANTOR_HAVE_AVX2_PATH
    // (pair_candidates gives a bin of the lanes)
    if (bin >= 0 && pair_lanes_usable(pes))
        return add_binned_pair_terms_avx2(pes, accelerators(pes), bin, x, y, z, check_rmin, sum);
#else
    (void)pes, (void)bin, (void)x, (void)y, (void)z, (void)check_rmin, (void)sum;
#endif
    return 0;
}
inline int add_binned_pair_terms(const Vantor_atomsurface_pes& pes, int bin, double x, double y, double z,
                                 bool check_rmin, PairAccumulator& sum)
{
    return simd::on_path([&](auto path) VANTOR_LAMBDA_INLINE {
        return add_binned_pair_terms(path, pes, bin, x, y, z, check_rmin, sum);
    });
}

// The pair sums of two points a and b, each as accumulate_pair_terms gives it
// from a zero sum, in one kernel that takes a group of four candidates of each
// per step (two independent chains side by side): true where both points lie
// in bins of the binned box and every group of both is done by the lanes;
// false otherwise (sa and sb then hold nothing), where the one-point sums must
// run, with their errors.  Only on the AVX2 path (false on the baseline).
inline bool binned_pair_sums_pair(simd::Baseline, const Vantor_atomsurface_pes&, const double*, const double*, bool,
                                  PairAccumulator&, PairAccumulator&)
{
    return false;
}
inline bool binned_pair_sums_pair(simd::Avx2, const Vantor_atomsurface_pes& pes, const double a[3], const double b[3],
                                  bool check_rmin, PairAccumulator& sa, PairAccumulator& sb)
{
#ifdef VANTOR_HAVE_AVX2_PATH
    if (!pair_lanes_usable(pes)) return false;
    const int* list = nullptr;
    int na = 0, nb = 0, ba = -1, bb = -1;
    if (!pair_candidates(pes, a[0], a[1], a[2], list, na, ba) || ba < 0 ||
        !pair_candidates(pes, b[0], b[1], b[2], list, nb, bb) || bb < 0)
        return false;
    return add_binned_pair_terms_pair_avx2(pes, accelerators(pes), ba, a, bb, b, check_rmin, sa, sb);
#else
    (void)pes, (void)a, (void)b, (void)check_rmin, (void)sa, (void)sb;
    return false;
#endif
}
inline bool binned_pair_sums_pair(const Vantor_atomsurface_pes& pes, const double a[3], const double b[3],
                                  bool check_rmin, PairAccumulator& sa, PairAccumulator& sb)
{
    return simd::on_path([&](auto path) VANTOR_LAMBDA_INLINE {
        return binned_pair_sums_pair(path, pes, a, b, check_rmin, sa, sb);
    });
}

// Adds the pair terms of the atoms in range, in their order.
template <int MaxAtoms, class Coincident>
VANTOR_INLINE void add_pair_terms_in_range(const Vantor_atomsurface_pes& pes, const Accelerators& acc,
                                           const InRange<MaxAtoms>& near, double x, double y, double z,
                                           bool check_rmin, Coincident coincident, PairAccumulator& sum)
{
    for (int q = 0; q < near.count; ++q)
        add_pair_term(pes, acc, near.atom[q], x, y, z, near.r2[q], check_rmin, coincident, sum);
}

// Adds the pair terms of the listed atoms (in their order) that are in range.
template <int MaxAtoms, class Coincident>
inline void accumulate_listed_pair_terms(const Vantor_atomsurface_pes& pes, const int* list, int listed, double x,
                                         double y, double z, bool check_rmin, Coincident coincident,
                                         PairAccumulator& sum)
{
    const Accelerators& acc = accelerators(pes);
    const double* ax = acc.pairatomx.data();
    const double* ay = acc.pairatomy.data();
    const double* az = acc.pairatomz.data();
    const double cutoff = acc.pairr2max;
    InRange<MaxAtoms> near;
    for (int q = 0; q < listed; ++q) near.consider_atom(list[q], ax, ay, az, x, y, z, cutoff);
    add_pair_terms_in_range(pes, acc, near, x, y, z, check_rmin, coincident, sum);
}

// Adds the pair terms of the listed candidates of a bin (pair_candidates), in
// their order: four at a time by add_binned_pair_terms, the rest one by one.
template <int MaxAtoms, class Coincident>
inline void accumulate_binned_pair_terms(const Vantor_atomsurface_pes& pes, int bin, const int* list, int listed,
                                         double x, double y, double z, bool check_rmin, Coincident coincident,
                                         PairAccumulator& sum)
{
    const int done = listed > 0 ? add_binned_pair_terms(pes, bin, x, y, z, check_rmin, sum) : 0;
    if (done < listed)
        accumulate_listed_pair_terms<MaxAtoms>(pes, list + done, listed - done, x, y, z, check_rmin, coincident, sum);
}

// Adds the pair terms of the first count atoms of the record's table, in table
// order (only the candidates of the point's bin when the record has bins).
// (always inlined: the sum is the larger part of the evaluations that call it)
template <int MaxAtoms, class Coincident>
VANTOR_INLINE void accumulate_pair_terms(const Vantor_atomsurface_pes& pes, int count, double x, double y, double z,
                                  bool check_rmin, Coincident coincident, PairAccumulator& sum)
{
    const Accelerators& acc = accelerators(pes);
    const double* ax = acc.pairatomx.data();
    const double* ay = acc.pairatomy.data();
    const double* az = acc.pairatomz.data();
    const double cutoff = acc.pairr2max;
    InRange<MaxAtoms> near;
    const int* list = nullptr;
    int listed = 0, bin = -1;
    if (pair_candidates(pes, x, y, z, list, listed, bin)) {
        accumulate_binned_pair_terms<MaxAtoms>(pes, bin, list, listed, x, y, z, check_rmin, coincident, sum);
        return;
    }
    for (int k = 0; k < count; ++k) near.consider_atom(k, ax, ay, az, x, y, z, cutoff);
    add_pair_terms_in_range(pes, acc, near, x, y, z, check_rmin, coincident, sum);
}

// Values v[k] and slopes w[k] of the first count cuts at z, bit-identical to
// evaluate_spline1d and evaluate_spline1d_derivative, with one interval search
// and one set of interval weights per distinct grid (cutgridowner).  v and w
// have room for room numbers (at least count): where that holds a pack of all
// cuts with its padding lanes, the pack writes straight into them.
constexpr int cut_room = 32;
void evaluate_cuts(const Vantor_atomsurface_pes& pes, int count, double z, double* v, double* w, int room = 0);
// Whether evaluate_cuts of count cuts takes the pack (all cuts on the knots of
// cut 1, or all side by side on knots of their own, with room for the padding
// in cut_room): then evaluate_cuts_pair
// gives, at two heights ta and tb into arrays of cut_room numbers, the numbers
// of evaluate_cuts at each, with the two searches and packs in one kernel.
// Neither throws for such a record.
inline bool cuts_packed(const Vantor_atomsurface_pes& pes, int count)
{
    const Accelerators& acc = accelerators(pes);
    return acc.packedcuts == count && acc.cutgridowner.size() >= static_cast<std::size_t>(count);
}
// (the cuts at a height outside the pack's knots, bit 0 of inside clear for ta
// and bit 1 for tb, one by one as evaluate_cuts takes them)
void evaluate_cuts_outside(const Vantor_atomsurface_pes& pes, int count, int inside, double ta, double tb, double* va,
                           double* wa, double* vb, double* wb);
inline void evaluate_cuts_pair(const Vantor_atomsurface_pes& pes, int count, double ta, double tb, double* va,
                               double* wa, double* vb, double* wb)
{
    const Accelerators& acc = accelerators(pes);
    const int inside = evaluate_spline1d_pack_or_lanes_at2(acc.cutpack, ta, tb, va, wa, vb, wb, acc.cutlanes);
    if (inside != 3) evaluate_cuts_outside(pes, count, inside, ta, tb, va, wa, vb, wb);
}
// Fills cutgridowner of acc: for each cut the index of the first cut with the
// same ascending knots, or -1 when its knots do not ascend (evaluated by the
// spline module's own search); and cutpack.
void prepare_cut_grids(const Vantor_atomsurface_pes& pes, Accelerators& acc);

// Unit handling of the calculate operations: the position from the caller's
// units to bohr, the energy and gradient back, with the very factors (and in
// the order) of convert_length_units_type, convert_energy_units_type and
// convert_force_units, so the results are bit-identical to those conversions.
template <class Evaluate>
inline void evaluate_in_caller_units(double x, double y, double z, double& v, double& dvdx, double& dvdy,
                                     double& dvdz, const Units& units, Evaluate evaluate)
{
    const Units& internal = internal_units_value;
    if (units.length == internal.length && units.energy == internal.energy) {
        evaluate(x, y, z, v, dvdx, dvdy, dvdz);
        return;
    }
    const double length_in = convert_length_units_type(1.0, units, internal);
    evaluate(x * length_in, y * length_in, z * length_in, v, dvdx, dvdy, dvdz);
    const double e = convert_energy_units_type(1.0, internal, units);
    const double l = convert_length_units_type(1.0, internal, units);
    v = v * e;
    dvdx = dvdx * e / l;
    dvdy = dvdy * e / l;
    dvdz = dvdz * e / l;
}

// The batches' form: b = (x, y, z) in bohr already (the caller's lengths times
// u.length_in); v and f = (dV/dx, dV/dy, dV/dz) in the caller's units.  The
// same numbers as evaluate_in_caller_units (whose factors u holds; a factor 1
// leaves every number as it is), and f is written only once evaluate returns.
template <class Evaluate>
inline void evaluate_from_bohr(const double b[3], const UnitFactors& u, double& v, double f[3], Evaluate evaluate)
{
    double gx, gy, gz;
    evaluate(b[0], b[1], b[2], v, gx, gy, gz);
    v = v * u.energy_out;
    f[0] = apply_force(gx, u);
    f[1] = apply_force(gy, u);
    f[2] = apply_force(gz, u);
}

}  // namespace vantor::atomsurface

namespace vantor::atomsurface {

// Cosines and sines of the 21 phase combinations n1*theta1 + n2*theta2 that the
// hexagonal basis functions (C3v and C6v) and their derivatives need.  They
// stand in the order hex_phases computes them, four at a time: products of the
// same step of the addition theorems side by side (p_unused fills a lane).
enum HexPhase : int {
    p20, p02, p11, p1m1,
    p30, p03, p21, p12,
    p22, pm12, p2m1, p2m2,
    p31, p13, p23, p32,
    p33, p42, p24, p_unused,
    p10, p01,
    num_hex_phases
};
// The Fourier weights of a hexagonal symmetry, a constant table computed at
// compile time: fouri3d[k][m] = tour[m][k] / divisor, the weight of site k in
// the coefficient of basis function m.
template <std::size_t N>
constexpr std::array<std::array<double, N>, N> fourier_weights(const std::array<std::array<double, N>, N>& tour,
                                                               double divisor)
{
    std::array<std::array<double, N>, N> weights{};
    for (std::size_t m = 0; m < N; ++m)
        for (std::size_t k = 0; k < N; ++k) weights[k][m] = tour[m][k] / divisor;
    return weights;
}

// The same table with every row padded with zeros to a multiple of four
// numbers, so that its columns are read four at a time.
template <std::size_t N>
constexpr std::array<std::array<double, (N + 3) / 4 * 4>, N> padded_rows(const std::array<std::array<double, N>, N>& t)
{
    std::array<std::array<double, (N + 3) / 4 * 4>, N> out{};
    for (std::size_t k = 0; k < N; ++k)
        for (std::size_t m = 0; m < N; ++m) out[k][m] = t[k][m];
    return out;
}

// The Fourier expansion of hexagonal_atii: with c_m the sum over the sites k
// (in order, from 0) of fouri3d[k][m] v[k], and c'_m that of the slopes, the
// sums over m = 0..numsites-1 (in order, from 0) of f[m] c_m, gx_m c_m, gy_m c_m
// and f[m] c'_m, with gx_m = w d1[m] and gy_m = (2 w d2[m] - w d1[m]) / sqrt 3:
// out[0..3] = V, dV/dx, dV/dy, dV/dz of the expansion.  fouri3d has rows padded
// with zeros to a multiple of four numbers (padded_rows), and f, d1, d2 hold as
// many numbers (the padding is read, and never used).  An AVX2 form only (7 or
// 10 sites); false, with out untouched, for other counts and on the baseline
// path, where the caller's scalar loops are the cheaper.
bool hexagonal_sums(simd::Avx2, const double* fouri3d, int numsites, const double* v, const double* slopes,
                    const double* f, const double* d1, const double* d2, double w, double out[4]);
inline bool hexagonal_sums(simd::Baseline, const double*, int, const double*, const double*, const double*,
                           const double*, const double*, double, double*)
{
    return false;
}
// That of the active path.
inline bool hexagonal_sums(const double* fouri3d, int numsites, const double* v, const double* slopes,
                           const double* f, const double* d1, const double* d2, double w, double out[4])
{
    return simd::on_path([&](auto path) VANTOR_LAMBDA_INLINE {
        return hexagonal_sums(path, fouri3d, numsites, v, slopes, f, d1, d2, w, out);
    });
}

template <class T>
struct HexPhasesOf {
    T c[num_hex_phases];
    T s[num_hex_phases];
};
using HexPhases = HexPhasesOf<double>;
// The phases of two points side by side: lane 0 of every pair those of the
// first point, lane 1 those of the second.
using HexPhasePairs = HexPhasesOf<simd::v2>;
// From cos and sin of theta1 and theta2.
void hex_phases(double c1, double s1, double c2, double s2, HexPhases& ph);

// Basis function M (the C3v numbering, 0..9: the symmetry-adapted sums of
// cosines and sines of the phases) and its derivatives with respect to theta1
// (d1) and theta2 (d2).  T is double, or a pair (simd::v2) of two points' numbers.
template <int M, class T>
VANTOR_INLINE void hexagonal_basis_term(const HexPhasesOf<T>& ph, T& f, T& d1, T& d2)
{
    const T* c = ph.c;
    const T* s = ph.s;
    static_assert(M >= 0 && M <= 9, "the hexagonal basis functions are 0..9");
    if constexpr (M == 0) {
        f = T{} + 1.0;
        d1 = T{};
        d2 = T{};
    } else if constexpr (M == 1) {
        f = c[p10] + c[p01] + c[p11];
        d1 = -s[p10] - s[p11];
        d2 = -s[p01] - s[p11];
    } else if constexpr (M == 2) {
        f = -s[p10] - s[p01] + s[p11];
        d1 = -c[p10] + c[p11];
        d2 = -c[p01] + c[p11];
    } else if constexpr (M == 3) {
        f = c[p1m1] + c[p21] + c[p12];
        d1 = -s[p1m1] - 2 * s[p21] - s[p12];
        d2 = s[p1m1] - s[p21] - 2 * s[p12];
    } else if constexpr (M == 4) {
        f = c[p20] + c[p02] + c[p22];
        d1 = -2 * s[p20] - 2 * s[p22];
        d2 = -2 * s[p02] - 2 * s[p22];
    } else if constexpr (M == 5) {
        f = -s[p20] - s[p02] + s[p22];
        d1 = -2 * c[p20] + 2 * c[p22];
        d2 = -2 * c[p02] + 2 * c[p22];
    } else if constexpr (M == 6) {
        f = c[p31] + c[p13] + c[p23] + c[p32] + c[pm12] + c[p2m1];
        d1 = -3 * s[p31] - s[p13] - 2 * s[p23] - 3 * s[p32] + s[pm12] - 2 * s[p2m1];
        d2 = -s[p31] - 3 * s[p13] - 3 * s[p23] - 2 * s[p32] - 2 * s[pm12] + s[p2m1];
    } else if constexpr (M == 7) {
        f = -s[p31] - s[p13] + s[p23] + s[p32] - s[pm12] - s[p2m1];
        d1 = -3 * c[p31] - c[p13] + 2 * c[p23] + 3 * c[p32] + c[pm12] - 2 * c[p2m1];
        d2 = -c[p31] - 3 * c[p13] + 3 * c[p23] + 2 * c[p32] - 2 * c[pm12] + c[p2m1];
    } else if constexpr (M == 8) {
        f = c[p30] + c[p03] + c[p33];
        d1 = -3 * s[p30] - 3 * s[p33];
        d2 = -3 * s[p03] - 3 * s[p33];
    } else {
        f = c[p42] + c[p24] + c[p2m2];
        d1 = -4 * s[p42] - 2 * s[p24] - 2 * s[p2m2];
        d2 = -2 * s[p42] - 4 * s[p24] + 2 * s[p2m2];
    }
}
// A symmetry's basis functions Ms... (in its order) into f, d1, d2.
template <int... Ms, class T>
VANTOR_INLINE void hexagonal_basis_terms(const HexPhasesOf<T>& ph, T* f, T* d1, T* d2)
{
    int k = 0;
    ((hexagonal_basis_term<Ms>(ph, f[k], d1[k], d2[k]), ++k), ...);
}

// The basis functions of a symmetry for the lanes of two points: f, d1, d2 as
// basis(phases, f, df/dtheta1, df/dtheta2) gives them for one, lane by lane
// the same operations; both forms (simd::Forms::pointers), the AVX2 one for its
// three-operand instructions.
using PairBasisFn = void (*)(const HexPhasePairs& ph, simd::v2* f, simd::v2* d1, simd::v2* d2);
using PairBasis = simd::FormPointers<PairBasisFn>;

// fouri3d[k][m] four times in a row, [k][m][0..3]: the weights of the Fourier
// coefficients as whole vector operands (hexagonal_pair_sums).
template <std::size_t N>
constexpr std::array<std::array<std::array<double, 4>, N>, N> quadrupled_weights(
    const std::array<std::array<double, N>, N>& fouri3d)
{
    std::array<std::array<std::array<double, 4>, N>, N> out{};
    for (std::size_t k = 0; k < N; ++k)
        for (std::size_t m = 0; m < N; ++m) out[k][m] = {fouri3d[k][m], fouri3d[k][m], fouri3d[k][m], fouri3d[k][m]};
    return out;
}

// A point of the hexagonal evaluation before its Fourier expansion (hexagonal_point).
struct HexagonalPoint {
    double pc, qc;                      // the point along the two lattice vectors, reduced to [0, a]
    double vp, dvpdx, dvpdy, dvpdz;     // the pair sum
    double vk[cut_room], wk[cut_room];  // the cuts at z and their Z slopes
};
// The pair sums of a and b (the minimum-distance check on, as the symmetries'
// pair sums make it) into pa and pb where the binned lanes give both
// (binned_pair_sums_pair); false otherwise, with pa and pb untouched.
inline bool binned_pair_sums_into(const Vantor_atomsurface_pes& pes, const double a[3], const double b[3],
                                  HexagonalPoint& pa, HexagonalPoint& pb)
{
    PairAccumulator sa, sb;
    if (!binned_pair_sums_pair(pes, a, b, true, sa, sb)) return false;
    pa.vp = sa.v;
    pa.dvpdx = sa.dvdx;
    pa.dvpdy = sa.dvdy;
    pa.dvpdz = sa.dvdz;
    pb.vp = sb.v;
    pb.dvpdx = sb.dvdx;
    pb.dvpdy = sb.dvdy;
    pb.dvpdz = sb.dvdz;
    return true;
}

// The forms of a hexagonal symmetry's basis functions, the functions ... of
// hexagonal_basis_term in the symmetry's order: basis_terms (always inlined,
// for T = double, one point, and T = simd::v2, two points side by side),
// basis<T>, out of line, and pair_basis, both forms of the pair one (simd::Forms).
#define VANTOR_HEXAGONAL_BASIS_FORMS(...)                                                                       \
    template <class T>                                                                                         \
    VANTOR_INLINE void basis_terms(const atomsurface::HexPhasesOf<T>& ph, T* f, T* d1, T* d2)                  \
    {                                                                                                          \
        atomsurface::hexagonal_basis_terms<__VA_ARGS__>(ph, f, d1, d2);                                        \
    }                                                                                                          \
    template <class T>                                                                                         \
    void basis(const atomsurface::HexPhasesOf<T>& ph, T* f, T* d1, T* d2)                                      \
    {                                                                                                          \
        basis_terms(ph, f, d1, d2);                                                                            \
    }                                                                                                          \
    constexpr atomsurface::PairBasis pair_basis = simd::Forms<&basis_terms<simd::v2>>::pointers();

// The phases (by the inline sine/cosine), basis functions and Fourier sums of
// hexagonal_atii in TrigMode::fast for two points at once, a and b as
// hexagonal_point gives them (w = 2 pi / a): out_a and out_b = (V, dV/dx,
// dV/dy, dV/dz) of the expansion at each point, each number with the
// operations (and so the bits) of the one-point evaluation.  weights is
// quadrupled_weights(fouri3d).  On both code paths, for the site counts of C3v
// and C6v (10, 7).
template <int NumSites>
void hexagonal_pair_sums(const double* weights, const PairBasis& basis, const HexagonalPoint& a, const HexagonalPoint& b,
                         double w, double out_a[4], double out_b[4]);

// The part of the hexagonal evaluation before its Fourier expansion, at a point
// (x, y, z) in internal units: z snapped to the cuts' range within the edge
// tolerance, the point folded into the cell at the origin, the pair sum there,
// the checks of the record and of the height against cut 1 (with their errors),
// and the values and slopes of the NumSites cuts.
// hexagonal_point_front is all of it but the cuts, and returns the height
// (snapped) at which they are taken.
// hexagonal_fold: the snap and the fold, the folded point into f = (x, y, z);
// hexagonal_checks: the checks of the record and of the height;
// hexagonal_pair_sum: the pair sum at the folded point and then those checks,
// returning the height of the cuts.
inline void hexagonal_fold(double x, double y, double z, const Vantor_atomsurface_pes& pes, HexagonalPoint& pt,
                           double f[3])
{
    constexpr double inv_sqrt3 = 0.5773502691896258;
    const double a = pes.slab.latticeconstant;
    if (pes.edgetolerance > 0.0 && !pes.cuts.empty() && pes.cuts[0].zspline.n >= 2) {
        const Spline1d& range = pes.cuts[0].zspline;
        snap_to_range(z, range.x[0], range.x[static_cast<std::size_t>(range.n - 1)], pes.edgetolerance);
    }
    // The point folded into the cell at the origin.
    const double p = x - inv_sqrt3 * y;
    const double q = (y + y) * inv_sqrt3;
    pt.pc = reduce_near_cell(p, a);
    pt.qc = reduce_near_cell(q, a);
    f[0] = pt.pc + pt.qc * 0.5;
    f[1] = (pt.qc * 1.7320508075688772) * 0.5;
    f[2] = z;
}
template <int NumSites>
inline void hexagonal_checks(double z, const Vantor_atomsurface_pes& pes)
{
    if (pes.cuts.size() != static_cast<std::size_t>(NumSites)) fail_unprepared("atii");
    const Spline1d& first = pes.cuts[0].zspline;
    if (!(z >= first.x[0] && z <= first.x[static_cast<std::size_t>(first.n - 1)]))
        fail_with_number("ERROR: Z outside range for 3D PES", z);
}
template <int NumSites, class PairSumFn>
inline double hexagonal_pair_sum(const double f[3], const Vantor_atomsurface_pes& pes, PairSumFn pairsum,
                                 HexagonalPoint& pt)
{
    pairsum(f[0], f[1], f[2], pt.vp, pt.dvpdx, pt.dvpdy, pt.dvpdz, pes);
    hexagonal_checks<NumSites>(f[2], pes);
    return f[2];
}
template <int NumSites, class PairSumFn>
inline double hexagonal_point_front(double x, double y, double z, const Vantor_atomsurface_pes& pes,
                                    PairSumFn pairsum, HexagonalPoint& pt)
{
    double f[3];
    hexagonal_fold(x, y, z, pes, pt, f);
    return hexagonal_pair_sum<NumSites>(f, pes, pairsum, pt);
}
// The values and slopes of the NumSites cuts at the height zc into pt.
template <int NumSites>
inline void hexagonal_cuts(double zc, const Vantor_atomsurface_pes& pes, HexagonalPoint& pt)
{
    static_assert(NumSites <= cut_room);
    evaluate_cuts(pes, NumSites, zc, pt.vk, pt.wk, cut_room);
}
template <int NumSites, class PairSumFn>
inline void hexagonal_point(double x, double y, double z, const Vantor_atomsurface_pes& pes, PairSumFn pairsum,
                            HexagonalPoint& pt)
{
    hexagonal_cuts<NumSites>(hexagonal_point_front<NumSites>(x, y, z, pes, pairsum, pt), pes, pt);
}

// The hexagonal (C3v, C6v) evaluation in internal units: the pair sum at the
// point folded into the cell at the origin, the height check against cut 1, the
// values and slopes of the NumSites cuts (as hexagonal_point), and the Fourier
// expansion with the weights fouri3d[site][term] (rows padded as padded_rows
// gives them) and the basis functions of the symmetry
// (basis(phases, f, df/dtheta1, df/dtheta2)).  The phases use the unfolded point
// (TrigMode::libm) or the point reduced to the cell (TrigMode::fast).
template <int NumSites, class PairSumFn, class BasisFn>
void hexagonal_atii(double x, double y, double z, double& v, double& dvdx, double& dvdy, double& dvdz,
                    const Vantor_atomsurface_pes& pes,
                    const std::array<std::array<double, (NumSites + 3) / 4 * 4>, NumSites>& fouri3d,
                    PairSumFn pairsum,
                    BasisFn basis)
{
    constexpr int numsites = NumSites;
    constexpr double inv_sqrt3 = 0.5773502691896258;
    const double a = pes.slab.latticeconstant;
    const double w = 6.283185307179586 / a;
    HexagonalPoint pt;
    HexPhases ph;
    double fp[3];
    hexagonal_fold(x, y, z, pes, pt, fp);
    const bool fast = pes.trig == TrigMode::fast;
    // The sines and cosines before the pair sum, which does not need them: the
    // chains of dependent operations of the two then run side by side.  They are
    // those of the point reduced to the cell (both angles in [0, 2 pi]) by the
    // inline sine/cosine, or of the unfolded point by the C library's.
    double s1, c1, s2, c2;
    if (fast) {
        simd::fast_sincos2(pt.pc * w, pt.qc * w, s1, c1, s2, c2);
    } else {
        const double t1 = (x - inv_sqrt3 * y) * w;
        const double t2 = ((y + y) * inv_sqrt3) * w;
        c1 = std::cos(t1);
        s1 = std::sin(t1);
        c2 = std::cos(t2);
        s2 = std::sin(t2);
    }
    hexagonal_cuts<NumSites>(hexagonal_pair_sum<NumSites>(fp, pes, pairsum, pt), pes, pt);
    const double* vk = pt.vk;
    const double* wk = pt.wk;

    hex_phases(c1, s1, c2, s2, ph);
    constexpr int padded = (numsites + 3) / 4 * 4;
    double f[padded], d1[padded], d2[padded];
    for (int m = numsites; m < padded; ++m) f[m] = d1[m] = d2[m] = 0.0;  // read by hexagonal_sums, unused
    basis(ph, f, d1, d2);

    double sums[4];
    if (!hexagonal_sums(fouri3d[0].data(), numsites, vk, wk, f, d1, d2, w, sums)) {
        // Coefficients c_m and their Z slopes, each summed over the sites in order.
        double cm[padded], cpm[padded];
        simd::weighted_row_sums2(fouri3d[0].data(), numsites, padded, padded, vk, wk, cm, cpm);
        double e = 0.0, gx = 0.0, gy = 0.0, gz = 0.0;
        for (int m = 0; m < numsites; ++m) {
            const double gxm = w * d1[m];
            const double gym = (2 * w * d2[m] - w * d1[m]) * inv_sqrt3;
            e += f[m] * cm[m];
            gx += gxm * cm[m];
            gy += gym * cm[m];
            gz += f[m] * cpm[m];
        }
        sums[0] = e;
        sums[1] = gx;
        sums[2] = gy;
        sums[3] = gz;
    }
    v = sums[0] + pt.vp;
    dvdx = sums[1] + pt.dvpdx;
    dvdy = sums[2] + pt.dvpdy;
    dvdz = sums[3] + pt.dvpdz;
}

// The two points' sums of pair terms, and their expansions, added (the end of
// hexagonal_atii_pair).
template <int NumSites>
inline void hexagonal_pair_ends(const HexagonalPoint& pa, const HexagonalPoint& pb, double va[4], double vb[4],
                                const Vantor_atomsurface_pes& pes,
                                const std::array<std::array<std::array<double, 4>, NumSites>, NumSites>& weights,
                                const PairBasis& basis)
{
    const double w = 6.283185307179586 / pes.slab.latticeconstant;
    double sa[4], sb[4];
    hexagonal_pair_sums<NumSites>(weights[0][0].data(), basis, pa, pb, w, sa, sb);
    va[0] = sa[0] + pa.vp;
    va[1] = sa[1] + pa.dvpdx;
    va[2] = sa[2] + pa.dvpdy;
    va[3] = sa[3] + pa.dvpdz;
    vb[0] = sb[0] + pb.vp;
    vb[1] = sb[1] + pb.dvpdx;
    vb[2] = sb[2] + pb.dvpdy;
    vb[3] = sb[3] + pb.dvpdz;
}

// hexagonal_atii_pair on AVX2 for packed cuts: both pair sums in one kernel
// where pairsum_pair gives them (and A's, then B's, one by one otherwise), the
// checks of A and then of B, and both points' cuts in one call.  (The cuts of
// such a record never throw, nor does pairsum_pair where it gives both sums,
// beyond the record's own checks, which A's pair sum makes first: so the
// errors come in the order of the one-point evaluations.)  (Out of line, so
// that the baseline's two-atom evaluation keeps its code.)
template <int NumSites, class PairSumFn, class PairSumPairFn>
__attribute__((noinline)) void hexagonal_atii_pair_lanes(
    const double a[3], const double b[3], double va[4], double vb[4], const Vantor_atomsurface_pes& pes,
    const std::array<std::array<std::array<double, 4>, NumSites>, NumSites>& weights, PairSumFn pairsum,
    PairSumPairFn pairsum_pair, const PairBasis& basis)
{
    HexagonalPoint pa, pb;
    double fa[3], fb[3];
    hexagonal_fold(a[0], a[1], a[2], pes, pa, fa);
    hexagonal_fold(b[0], b[1], b[2], pes, pb, fb);
    if (pairsum_pair(fa, fb, pa, pb, pes)) {
        hexagonal_checks<NumSites>(fa[2], pes);
        hexagonal_checks<NumSites>(fb[2], pes);
    } else {
        hexagonal_pair_sum<NumSites>(fa, pes, pairsum, pa);
        hexagonal_pair_sum<NumSites>(fb, pes, pairsum, pb);
    }
    evaluate_cuts_pair(pes, NumSites, fa[2], fb[2], pa.vk, pa.wk, pb.vk, pb.wk);
    hexagonal_pair_ends<NumSites>(pa, pb, va, vb, pes, weights, basis);
}

// The hexagonal evaluations of two points (the atoms of a molecule), a and b =
// (x, y, z) in internal units, into va and vb = (V, dV/dx, dV/dy, dV/dz): the
// numbers, errors and special cases of the symmetry's one-point atii at a,
// then at b.  Outside TrigMode::fast that is atii at each.  In TrigMode::fast
// both points take hexagonal_point one after
// the other (the cuts of both in one call where they are packed; on AVX2 the
// pair sums of both in one kernel too, pairsum_pair(fa, fb, pa, pb, pes) giving
// them, or false) and then share one expansion of two lanes
// (hexagonal_pair_sums).
template <int NumSites, class AtiiFn, class PairSumFn, class PairSumPairFn>
void hexagonal_atii_pair(const double a[3], const double b[3], double va[4], double vb[4],
                         const Vantor_atomsurface_pes& pes,
                         const std::array<std::array<std::array<double, 4>, NumSites>, NumSites>& weights,
                         AtiiFn atii, PairSumFn pairsum, PairSumPairFn pairsum_pair, const PairBasis& basis)
{
    if (pes.trig != TrigMode::fast) {
        atii(a[0], a[1], a[2], va[0], va[1], va[2], va[3], pes);
        atii(b[0], b[1], b[2], vb[0], vb[1], vb[2], vb[3], pes);
        return;
    }
    // (the lanes on the AVX2 path only)
    const bool lanes = simd::on_path([&](auto path) VANTOR_LAMBDA_INLINE {
        if constexpr (decltype(path)::avx2) {
            if (cuts_packed(pes, NumSites)) {
                hexagonal_atii_pair_lanes<NumSites>(a, b, va, vb, pes, weights, pairsum, pairsum_pair, basis);
                return true;
            }
        }
        return false;
    });
    if (lanes) return;
    HexagonalPoint pa, pb;
    if (cuts_packed(pes, NumSites)) {
        // (the cuts of such a record never throw: A's front and then B's give the
        // errors in the order of the one-point evaluations)
        const double za = hexagonal_point_front<NumSites>(a[0], a[1], a[2], pes, pairsum, pa);
        const double zb = hexagonal_point_front<NumSites>(b[0], b[1], b[2], pes, pairsum, pb);
        evaluate_cuts_pair(pes, NumSites, za, zb, pa.vk, pa.wk, pb.vk, pb.wk);
    } else {
        hexagonal_point<NumSites>(a[0], a[1], a[2], pes, pairsum, pa);
        hexagonal_point<NumSites>(b[0], b[1], b[2], pes, pairsum, pb);
    }
    hexagonal_pair_ends<NumSites>(pa, pb, va, vb, pes, weights, basis);
}

}  // namespace vantor::atomsurface

namespace vantor::atomsurface {

// The entry points of a symmetry module, generated once from the symmetry's
// traits class Surface, which says what differs between the symmetries:
//
//   struct Surface {
//       static constexpr Symmetry symmetry;              // its row of symmetry_table
//       static constexpr const std::array<RequiredSite, N>& sites;  // the site list, in its order
//       static constexpr PairSum atii;                   // the evaluation in internal units
//       static void check_slab(const Vantor_atomsurface_pes&);       // before the site list is read
//       static void read_data(Vantor_atomsurface_pes&);  // pair potential, cuts, interpolation
//       static void check_evaluable(const Vantor_atomsurface_pes&);  // before a _scalar evaluation
//   };
//
// The hexagonal symmetries (C3v, C6v) take the rest from HexagonalSurface.
template <class Surface>
void initialize_surface(Vantor_atomsurface_pes& pes)
{
    Surface::check_slab(pes);
    read_pes_info(pes, Surface::symmetry, Surface::sites);
    Surface::read_data(pes);
}
template <class Surface>
void calculate_scalar(const Vantor_atomsurface_pes& pes, double x, double y, double z, double& v, double& dvdx,
                      double& dvdy, double& dvdz, const Units& units)
{
    Surface::check_evaluable(pes);
    evaluate_in_caller_units(x, y, z, v, dvdx, dvdy, dvdz, units,
                             [&pes](double xi, double yi, double zi, double& e, double& gx, double& gy, double& gz) {
                                 Surface::atii(xi, yi, zi, e, gx, gy, gz, pes);
                             });
}
template <class Surface>
void calculate_array(const Vantor_atomsurface_pes& pes, const double r[3], double& v, double f[3], const Units& units)
{
    calculate_scalar<Surface>(pes, r[0], r[1], r[2], v, f[0], f[1], f[2], units);
}
template <class Surface>
void calculate_bohr(const Vantor_atomsurface_pes& pes, const double b[3], const UnitFactors& u, double& v,
                    double f[3])
{
    evaluate_from_bohr(b, u, v, f,
                       [&pes](double xi, double yi, double zi, double& e, double& gx, double& gy, double& gz) {
                           Surface::atii(xi, yi, zi, e, gx, gy, gz, pes);
                       });
}

// The definitions of a module's entry points (initialize_vantor_<sym>_atomsurface_pes,
// calculate_vantor_<sym>_atomsurface_pes_array, _bohr and _scalar, declared by
// their forms in the module's header) from the traits class sym::Surface, at
// namespace vantor.
#define VANTOR_ATOM_SURFACE_ENTRY_POINTS(sym)                                                                  \
    void initialize_vantor_##sym##_atomsurface_pes(Vantor_atomsurface_pes& pes)                                \
    {                                                                                                          \
        atomsurface::initialize_surface<sym::Surface>(pes);                                                    \
    }                                                                                                          \
    void calculate_vantor_##sym##_atomsurface_pes_array(const Vantor_atomsurface_pes& pes, const double r[3],  \
                                                        double& v, double f[3], const Units& units)            \
    {                                                                                                          \
        atomsurface::calculate_array<sym::Surface>(pes, r, v, f, units);                                       \
    }                                                                                                          \
    void calculate_vantor_##sym##_atomsurface_pes_bohr(const Vantor_atomsurface_pes& pes, const double b[3],   \
                                                       const UnitFactors& u, double& v, double f[3])           \
    {                                                                                                          \
        atomsurface::calculate_bohr<sym::Surface>(pes, b, u, v, f);                                            \
    }                                                                                                          \
    void calculate_vantor_##sym##_atomsurface_pes_scalar(const Vantor_atomsurface_pes& pes, double x,          \
                                                         double y, double z, double& v, double& dvdx,          \
                                                         double& dvdy, double& dvdz, const Units& units)       \
    {                                                                                                          \
        atomsurface::calculate_scalar<sym::Surface>(pes, x, y, z, v, dvdx, dvdy, dvdz, units);                 \
    }

// The traits of a hexagonal symmetry (C3v, C6v), from what is the symmetry's
// own: its code, its site list (one basis function a site), the Fourier
// weights fouri3d[site][term], its pair sum murii (with its checks of the
// record), the preparation of murii's constants at setup and murii's checks
// alone, the basis functions of one point (basis<double>) and their two-point
// forms, and the module's atii (hexagonal_surface_atii<this type>).
using HexagonalBasis = void (*)(const HexPhases& ph, double* f, double* d1, double* d2);
using PairSumChecks = void (*)(const Vantor_atomsurface_pes& pes);
template <Symmetry Code, const auto& Sites, const auto& Weights, PairSum PairSumOfSymmetry,
          PairSumPreparation Preparation, PairSumChecks Checks, HexagonalBasis Basis, const PairBasis& Basis2,
          PairSum Atii>
struct HexagonalSurface {
    static constexpr Symmetry symmetry = Code;
    static constexpr int numsites = static_cast<int>(Sites.size());
    static constexpr const auto& sites = Sites;
    static constexpr const auto& weights = Weights;
    static constexpr PairSum pair_sum = PairSumOfSymmetry;
    static constexpr HexagonalBasis basis = Basis;
    static constexpr const PairBasis& pair_basis = Basis2;
    static constexpr PairSum atii = Atii;
    static_assert(Weights.size() == Sites.size() && Weights[0].size() == Sites.size());

    static void check_slab(const Vantor_atomsurface_pes&) {}
    static void check_evaluable(const Vantor_atomsurface_pes&) {}
    static void read_data(Vantor_atomsurface_pes& pes) { read_atomsurface_data(pes, pair_sum, Preparation, false); }
    // The pair sums at the points a and b (the record's checks first, as the
    // one-point pair sum makes them), into pa and pb, where the binned lanes
    // give both (binned_pair_sums_pair); false otherwise, for the pair sum at each.
    static bool pair_sum_pair(const double a[3], const double b[3], HexagonalPoint& pa, HexagonalPoint& pb,
                              const Vantor_atomsurface_pes& pes)
    {
        Checks(pes);
        return binned_pair_sums_into(pes, a, b, pa, pb);
    }
};

// The body of a hexagonal symmetry's atii (hexagonal_atii with its table and functions).
template <class Surface>
inline void hexagonal_surface_atii(double x, double y, double z, double& v, double& dvdx, double& dvdy, double& dvdz,
                                   const Vantor_atomsurface_pes& pes)
{
    static constexpr auto fouri3d_rows = padded_rows(Surface::weights);  // fouri3d, rows padded
    hexagonal_atii<Surface::numsites>(x, y, z, v, dvdx, dvdy, dvdz, pes, fouri3d_rows, Surface::pair_sum,
                                      Surface::basis);
}
// The body of a hexagonal symmetry's atii_pair (hexagonal_atii_pair with its tables and functions).
template <class Surface>
inline void hexagonal_surface_atii_pair(const double a[3], const double b[3], double va[4], double vb[4],
                                        const Vantor_atomsurface_pes& pes)
{
    static constexpr auto weights = quadrupled_weights(Surface::weights);
    hexagonal_atii_pair<Surface::numsites>(a, b, va, vb, pes, weights, Surface::atii, Surface::pair_sum,
                                           Surface::pair_sum_pair, Surface::pair_basis);
}

}  // namespace vantor::atomsurface

// The definitions of a hexagonal module's sym::atii and sym::atii_pair (declared
// in its header) and of its entry points from its traits class sym::Surface, at
// namespace vantor.
#define VANTOR_HEXAGONAL_SURFACE_DEFINITIONS(sym)                                                              \
    void sym::atii(double x, double y, double z, double& v, double& dvdx, double& dvdy, double& dvdz,          \
                   const Vantor_atomsurface_pes& pes)                                                          \
    {                                                                                                          \
        atomsurface::hexagonal_surface_atii<sym::Surface>(x, y, z, v, dvdx, dvdy, dvdz, pes);                  \
    }                                                                                                          \
    void sym::atii_pair(const double a[3], const double b[3], double va[4], double vb[4],                      \
                        const Vantor_atomsurface_pes& pes)                                                     \
    {                                                                                                          \
        atomsurface::hexagonal_surface_atii_pair<sym::Surface>(a, b, va, vb, pes);                             \
    }                                                                                                          \
    VANTOR_ATOM_SURFACE_ENTRY_POINTS(sym)
