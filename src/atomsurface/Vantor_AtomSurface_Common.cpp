#include "atomsurface/Vantor_AtomSurface_Common.h"

#include "foundations/Vantor_Collect.h"
#include "foundations/Vantor_RawTables.h"
#include "foundations/Vantor_Reader.h"
#include "spline/Vantor_Simd.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace vantor::atomsurface {

namespace {

// Fewest knots a clamped cubic spline is built from.
constexpr int min_knots = 2;

void require_knots(FreeFormatReader& in, int n, const std::string& what)
{
    if (n < min_knots)
        in.fail_here("expected at least " + std::to_string(min_knots) + " knots for " + what + ", found " +
                     std::to_string(n));
}

bool all_finite(const std::vector<double>& values)
{
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// Computes a clamped spline of a data file; its failures are refused naming
// the file, a spline whose coefficients are not finite (values too large for
// their spacing) naming the line of the knot where it overflows (lines: the
// line of each knot).
void compute_clamped(const FreeFormatReader& in, Spline1d& s, double first, double last, const std::vector<int>& lines)
{
    in.at_line(0, [&] { compute_spline1d_advanced(s, 2, first, 2, last); });
    if (all_finite(s.y2)) return;
    const int k = std::max(0, overflowing_knot(s.x.data(), s.y.data(), s.y2.data(), s.n));
    in.fail_at(lines[static_cast<std::size_t>(k)],
               "the cubic spline through the values of this file is not finite at knot " + std::to_string(k + 1) +
                   " (values or end slopes too large for the spacing of their knots)");
}

// One knot of a table: abscissa and value as read and converted to internal
// units; the abscissae must ascend strictly.  Returns the converted pair.
struct Knot {
    double t, v;               // internal units
    double t_read, v_read;     // as written in the file
};

Knot read_knot(FreeFormatReader& in, const Units& units, int j, const char* abscissa, const char* value)
{
    const std::string knot = "knot " + std::to_string(j + 1);
    in.begin(std::string(abscissa) + " and " + value + " of " + knot);
    const double t = in.number(std::string(abscissa) + " of " + knot);
    const double tt = in.length_value(t, units, std::string(abscissa) + " of " + knot);
    const double v = in.number(std::string(value) + " of " + knot);
    const double vv = in.energy_value(v, units, std::string(value) + " of " + knot);
    in.end();
    return {tt, vv, t, v};
}

// Refuses knot j (0-based) of x that does not lie above the knot before it;
// where the spline computation would refuse the knots, its message leads.
void require_ascending(const FreeFormatReader& in, const std::vector<double>& x, int j, const Knot& knot,
                       const Knot& previous, const char* abscissa)
{
    if (knot.t > previous.t) return;
    const int refused = dsplin_refused_knot(x.data(), j);
    const std::string legacy =
        refused > 0 ? "DSPLIN: knots are not strictly monotonic at knot " + std::to_string(refused) + "; " : "";
    in.fail_here(legacy + "expected the " + abscissa + " values to ascend strictly: " + abscissa + " = " +
                 format_number(knot.t_read) + " of knot " + std::to_string(j + 1) + " does not lie above " + abscissa +
                 " = " + format_number(previous.t_read) + " of knot " + std::to_string(j));
}

// The end slopes of a clamped spline (derivative named for the messages), in
// internal units; an active RawTables keeps them as written.
EndSlopes read_end_slopes(FreeFormatReader& in, const Units& units, const std::string& derivative, Table1d* raw)
{
    auto slope = [&](const char* where, double* as_written) {
        const std::string what = derivative + where;
        const double s = in.read_number(what);
        if (as_written != nullptr) *as_written = s;
        return in.slope_value(s, units, what);
    };
    EndSlopes slopes;
    slopes.first = slope(" at the first knot", raw != nullptr ? &raw->first_slope : nullptr);
    slopes.last = slope(" at the last knot", raw != nullptr ? &raw->last_slope : nullptr);
    return slopes;
}

// The table of a file as written, for an active RawTables (else nullptr).
void keep_knot(Table1d* raw, const Knot& k)
{
    if (raw == nullptr) return;
    raw->x.push_back(k.t_read);
    raw->y.push_back(k.v_read);
}

void read_site_list(Vantor_atomsurface_pes& pes, Symmetry symmetry, std::span<const RequiredSite> required)
{
    const std::string symmetry_name = vantor::symmetry_name(symmetry);
    const int required_sites = static_cast<int>(required.size());
    FreeFormatReader in(pes.folder + "/VantorData.3D");
    const int n = in.read_integer("the number of sites");
    if (n != required_sites)
        in.fail_here("a " + symmetry_name + " dataset needs exactly " + std::to_string(required_sites) +
                     " sites, found " + std::to_string(n));
    in.require_count(n, 3, "the number of sites");
    pes.numcuts = n;
    pes.cuts.assign(static_cast<std::size_t>(n), Pescut3d{});
    pes.isallocated = 1;
    RawTables* raw = RawTables::active();
    if (raw != nullptr) raw->files.sites.clear();
    const double a = pes.slab.latticeconstant;
    for (int i = 0; i < n; ++i) {
        Pescut3d& cut = pes.cuts[static_cast<std::size_t>(i)];
        const std::string site = "site " + std::to_string(i + 1);
        in.begin("the position and file name of " + site);
        cut.sitex = in.number("X of " + site);
        cut.sitey = in.number("Y of " + site);
        cut.filename = in.text("the file name of " + site, filename_width);
        in.end();
        if (raw != nullptr) raw->files.sites.push_back({cut.sitex, cut.sitey, trim_blanks(cut.filename)});
        if (!std::isfinite(cut.sitex * a) || !std::isfinite(cut.sitey * a))
            in.fail_here("the position of " + site + " (" + format_number(cut.sitex) + ", " +
                         format_number(cut.sitey) + ") times the lattice constant is not a finite length");
        const RequiredSite& want = required[static_cast<std::size_t>(i)];
        if (!is_site_image(symmetry, want, {cut.sitex, cut.sitey}))
            in.fail_at(in.value_line(), "expected " + site + " of a " + symmetry_name + " dataset at X/a = " +
                                            format_number(want[0]) + ", Y/a = " + format_number(want[1]) +
                                            ", or at a site equivalent to it by the symmetry of the surface, found "
                                            "X/a = " + format_number(cut.sitex) + ", Y/a = " + format_number(cut.sitey));
        // The cut files are read after the pair potential; one that is missing is
        // refused here, at the line that names it.
        const std::string file = pes.folder + "/Atom/" + trim_blanks(cut.filename);
        if (!file_exists(file)) in.fail_here("Cannot open data file " + file + ": no such file (the cut of " + site + ")");
    }
}

}  // namespace

void read_pes_info(Vantor_atomsurface_pes& pes, Symmetry symmetry, std::span<const RequiredSite> required)
{
    // collecting mode: without a site list the pair potential is still read, no cut file
    if (!read_file_step([&] { read_site_list(pes, symmetry, required); })) {
        pes.cuts.clear();
        pes.numcuts = 0;
    }
}

std::vector<EndSlopes> read_atomsurface_data(Vantor_atomsurface_pes& pes, PairSum pairsum,
                                             PairSumPreparation prepare, bool shared_grid)
{
    // In collecting mode a pair potential that does not read leaves the cuts
    // without the subtraction (Vantor_Collect.h).
    RawTables* raw = RawTables::active();
    Accelerators& acc = install_accelerators(pes);
    bool pair_read = read_file_step([&] {
        FreeFormatReader in(pes.folder + "/Atom/intrep.dat");
        Table1d* kept = raw != nullptr ? &(raw->files.pair = Table1d{}) : nullptr;
        const EndSlopes ends = read_end_slopes(in, pes.units, "dV/dR", kept);
        const int n = in.read_integer("the number of knots");
        require_knots(in, n, "the pair potential");
        in.require_count(n, 2, "the number of knots");
        Spline1d& pp = pes.pairpotential;
        allocate_spline1d(pp, n);
        Knot previous{};
        std::vector<int> lines(static_cast<std::size_t>(n));
        for (int j = 0; j < n; ++j) {
            const Knot k = read_knot(in, pes.units, j, "R", "V");
            lines[static_cast<std::size_t>(j)] = in.value_line();
            keep_knot(kept, k);
            pp.x[static_cast<std::size_t>(j)] = k.t;
            if (j > 0) require_ascending(in, pp.x, j, k, previous, "R");
            previous = k;
            pp.y[static_cast<std::size_t>(j)] = k.v;
        }
        compute_clamped(in, pp, ends.first, ends.last, lines);
    });
    pair_read = pair_read && read_file_step([&] { with_input_context(pes.folder + "/VantorData", 0, [&] { prepare(pes, acc); }); });

    const double a = pes.slab.latticeconstant;
    std::vector<EndSlopes> slopes(pes.cuts.size());
    bool first_read = false;  // the shared grid of C4v is that of the first cut, when it read
    if (raw != nullptr) raw->files.atom_cuts.assign(pes.cuts.size(), Table1d{});
    for (std::size_t i = 0; i < pes.cuts.size(); ++i) {
        const bool read = read_file_step([&] {
            Pescut3d& cut = pes.cuts[i];
            const bool compare = shared_grid && i > 0 && first_read;
            FreeFormatReader in(pes.folder + "/Atom/" + trim_blanks(cut.filename));
            const int n = in.read_integer("the number of knots");
            require_knots(in, n, "the cut of site " + std::to_string(i + 1));
            if (compare && n != pes.cuts[0].zspline.n)
                in.fail_here("the cut of site " + std::to_string(i + 1) + " has " + std::to_string(n) +
                             " knots, but every cut of this symmetry must have the " +
                             std::to_string(pes.cuts[0].zspline.n) + " knots of the first cut");
            in.require_count(n, 2, "the number of knots");
            Spline1d& s = cut.zspline;
            allocate_spline1d(s, n);
            Table1d* kept = raw != nullptr ? &raw->files.atom_cuts[i] : nullptr;
            const EndSlopes ends = read_end_slopes(in, pes.units, "dE/dZ", kept);
            const double t1 = ends.first, tn = ends.last;
            EndSlopes& corrected = slopes[i];
            corrected.knotlines.assign(static_cast<std::size_t>(n), 0);
            Knot previous{};
            for (int j = 0; j < n; ++j) {
                const std::size_t jj = static_cast<std::size_t>(j);
                const Knot k = read_knot(in, pes.units, j, "Z", "E");
                corrected.knotlines[jj] = in.value_line();
                keep_knot(kept, k);
                const double z = k.t;
                s.x[jj] = z;
                if (compare && z != pes.cuts[0].zspline.x[jj])
                    in.fail_here("Error in data for site " + std::to_string(i + 1));
                if (j > 0) require_ascending(in, s.x, j, k, previous, "Z");
                previous = k;
                double vp = 0.0, dvpdx = 0.0, dvpdy = 0.0, dvpdz = 0.0;
                if (pair_read)
                    in.at_line(in.line_number(), [&] { pairsum(cut.sitex * a, cut.sitey * a, z, vp, dvpdx, dvpdy, dvpdz, pes); });
                s.y[jj] = k.v - vp;
                if (j == 0) corrected.first = t1 - dvpdz;
                if (j == n - 1) corrected.last = tn - dvpdz;
                if (!std::isfinite(s.y[jj]) || !std::isfinite(t1 - dvpdz) || !std::isfinite(tn - dvpdz))
                    in.fail_here("the energy or slope of knot " + std::to_string(j + 1) +
                                 " less the pair sum of the site is not finite");
            }
            compute_clamped(in, s, corrected.first, corrected.last, corrected.knotlines);
        });
        if (i == 0) first_read = read;
    }
    end_if_collected();
    prepare_cut_grids(pes, acc);
    return slopes;
}

double largest_square_within(double rmax)
{
    if (std::isnan(rmax)) return rmax;
    constexpr double inf = std::numeric_limits<double>::infinity();
    if (rmax < 0.0) return -inf;  // no distance is at most a negative rmax
    if (rmax == inf) return inf;
    double t = rmax * rmax;
    while (std::sqrt(t) > rmax) t = std::nextafter(t, -inf);
    for (;;) {
        const double up = std::nextafter(t, inf);
        if (!(std::sqrt(up) <= rmax)) break;
        t = up;
    }
    return t;
}

namespace {

// The tables of the vector pair sum (pairintervalrows, pairsquare* of the
// record) from pairpotential and its lookup table.
void prepare_pair_lane_tables(const Vantor_atomsurface_pes& pes, Accelerators& acc)
{
    acc.pairintervalrows.clear();
    acc.pairsquareorigin = acc.pairsquarescale = 0.0;
    acc.pairsquarebins.clear();
    const Spline1d& pp = pes.pairpotential;
    const int n = pp.n;
    if (n < 2) return;
    const double* x = pp.x.data();
    // splint_in_interval's operations on the interval's knots, in its order.
    constexpr double sixth = 1.0 / 6.0;
    acc.pairintervalrows.reserve(8 * static_cast<std::size_t>(n - 1));
    for (int k = 0; k + 1 < n; ++k) {
        const std::size_t lo = static_cast<std::size_t>(k), hi = lo + 1;
        const double h = x[hi] - x[lo];
        const double h6 = h * sixth;
        const double row[8] = {x[lo], 1.0 / h, h6, h * h6, pp.y[lo], pp.y[hi], pp.y2[lo], pp.y2[hi]};
        acc.pairintervalrows.insert(acc.pairintervalrows.end(), row, row + 8);
    }
    // The bins of r2: where the lookup table of the knots exists (ascending
    // knots, more than a few), over the squares of the interior knots, all above
    // 0 so that their squares ascend as well.
    if (acc.pairlookup.start.empty()) return;
    const int interior = n - 2;
    const double first = x[1], top = x[n - 2];
    if (!(first > 0.0)) return;
    const double origin = first * first, span = top * top - origin;
    // A bin's width in r is the width in r2 over 2 r: bins that are about a
    // quarter of the mean knot spacing wide at the first interior knot (fewer
    // for knots far closer to 0 than to each other), between four and sixteen
    // per knot.  The width must lie far above the rounding of the squares for
    // the margin of one bin below to hold.
    const double wanted = 2.0 * (interior - 1) * (1.0 + top / first);
    const double most = std::min(16.0 * interior, 4096.0), least = std::min(4.0 * interior, most);
    const int bins = static_cast<int>(std::ceil(std::clamp(wanted, least, most)));
    if (!(span > 1e-6 * (top * top)) || !std::isfinite(span)) return;
    const double width = span / bins;
    acc.pairsquareorigin = origin;
    acc.pairsquarescale = bins / span;
    // start[b]: the interior knots whose squares lie below the edge one bin
    // lower, a lower bound of the interval of every point that the rounded bin
    // formula puts into bin b (at most the last interior knot but one, so that
    // both knots of the walk exist).
    acc.pairsquarebins.resize(static_cast<std::size_t>(bins));
    int count = 0;
    for (int b = 0; b < bins; ++b) {
        const double edge = origin + (b - 1) * width;
        while (count < interior - 1 && x[1 + count] * x[1 + count] < edge) ++count;
        const std::size_t bb = static_cast<std::size_t>(b), c = static_cast<std::size_t>(count);
        acc.pairsquarebins[bb] = PairSquareBin{x[c + 1], x[c + 2], count, 0};
    }
}

}  // namespace

void prepare_pair_cutoff(const Vantor_atomsurface_pes& pes, Accelerators& acc)
{
    const Spline1d& pp = pes.pairpotential;
    acc.pairr2max = largest_square_within(pp.x[static_cast<std::size_t>(pp.n - 1)]);
    prepare_splint_lookup(pp.x.data(), pp.n, acc.pairlookup);
    prepare_pair_lane_tables(pes, acc);
}

void prepare_pair_bins(const Vantor_atomsurface_pes& pes, Accelerators& acc, double xmin, double xmax, double ymin,
                       double ymax)
{
    acc.pairbinstart.clear();
    acc.pairbinatoms.clear();
    acc.pairbinlanes.clear();
    acc.pairbingroupstart.clear();
    const std::size_t natoms = acc.pairatomx.size();
    acc.pairatoms = static_cast<int>(natoms);
    const Spline1d& pp = pes.pairpotential;
    if (natoms == 0 || pp.n < 2) return;
    const double rmax = pp.x[static_cast<std::size_t>(pp.n - 1)];
    if (!(rmax > 0.0) || !std::isfinite(rmax) || !(xmax > xmin) || !(ymax > ymin)) return;
    double ztop = acc.pairatomz[0];
    for (double z : acc.pairatomz) ztop = std::max(ztop, z);
    // A margin far beyond rounding keeps the lists conservative: every atom that
    // the exact test can find in range is listed.
    const double margin = 1e-6 * (1.0 + rmax + std::abs(ztop) + std::max(std::abs(xmax), std::abs(ymax)));
    const double reach = rmax + margin;
    const double lo[3] = {xmin - margin, ymin - margin, ztop - margin};
    const double hi[3] = {xmax + margin, ymax + margin, ztop + reach};
    // Bins of about half a bohr in height, at most 64; clamped in floating point
    // before the conversion (a huge or non-finite range must not reach the cast).
    const double zbins = std::ceil((hi[2] - lo[2]) / 0.5);
    const int count[3] = {8, 8, zbins >= 64.0 ? 64 : (zbins >= 1.0 ? static_cast<int>(zbins) : 1)};
    for (int d = 0; d < 3; ++d) {
        acc.pairbinorigin[static_cast<std::size_t>(d)] = lo[d];
        acc.pairbinwidth[static_cast<std::size_t>(d)] = (hi[d] - lo[d]) / count[d];
        acc.pairbincount[static_cast<std::size_t>(d)] = count[d];
    }
    const auto gap = [](double v, double a, double b) { return v < a ? a - v : (v > b ? v - b : 0.0); };
    acc.pairbinstart.push_back(0);
    for (int bz = 0; bz < count[2]; ++bz)
        for (int by = 0; by < count[1]; ++by)
            for (int bx = 0; bx < count[0]; ++bx) {
                const int b[3] = {bx, by, bz};
                double box_lo[3], box_hi[3];
                for (int d = 0; d < 3; ++d) {
                    const double w = acc.pairbinwidth[static_cast<std::size_t>(d)];
                    // widened by the margin on both sides, so that rounding of a
                    // point's bin index never matters
                    box_lo[d] = lo[d] + b[d] * w - margin;
                    box_hi[d] = lo[d] + (b[d] + 1) * w + margin;
                }
                for (std::size_t k = 0; k < natoms; ++k) {
                    const double gx = gap(acc.pairatomx[k], box_lo[0], box_hi[0]);
                    const double gy = gap(acc.pairatomy[k], box_lo[1], box_hi[1]);
                    const double gz = gap(acc.pairatomz[k], box_lo[2], box_hi[2]);
                    if (gx * gx + gy * gy + gz * gz <= reach * reach) acc.pairbinatoms.push_back(static_cast<int>(k));
                }
                acc.pairbinstart.push_back(static_cast<int>(acc.pairbinatoms.size()));
            }
    // The lanes of the vector pair sum: each bin's list in groups of four.
    constexpr double far = std::numeric_limits<double>::infinity();
    const std::size_t bins = acc.pairbinstart.size() - 1;
    acc.pairbingroupstart.push_back(0);
    for (std::size_t b = 0; b < bins; ++b) {
        const int first = acc.pairbinstart[b], last = acc.pairbinstart[b + 1];
        for (int q = first; q < last; q += 4) {
            double group[12];
            for (int l = 0; l < 4; ++l) {
                const bool listed = q + l < last;
                const std::size_t k = listed ? static_cast<std::size_t>(acc.pairbinatoms[static_cast<std::size_t>(q + l)]) : 0;
                group[l] = listed ? acc.pairatomx[k] : far;
                group[4 + l] = listed ? acc.pairatomy[k] : far;
                group[8 + l] = listed ? acc.pairatomz[k] : far;
            }
            acc.pairbinlanes.insert(acc.pairbinlanes.end(), group, group + 12);
        }
        acc.pairbingroupstart.push_back(static_cast<int>(acc.pairbinlanes.size() / 12));
    }
}

void fail_unprepared(const char* routine)
{
    fail(std::string(routine) + ": the atom-surface record is not set up");
}

}  // namespace vantor::atomsurface

namespace vantor::atomsurface {

namespace {

// Complex products on four lanes: the cosines in c, the sines in s.  Every lane
// does the operations of one scalar product, (p.c q.c - p.s q.s, p.s q.c + p.c q.s),
// so the phases have the bits of the one-by-one products.
using simd::v4;
#pragma GCC diagnostic ignored "-Wpsabi"  // v4 never crosses a call: everything here is inlined
struct Phase4 {
    v4 c, s;
};
VANTOR_INLINE Phase4 mul(const Phase4& p, const Phase4& q)
{
    return {p.c * q.c - p.s * q.s, p.s * q.c + p.c * q.s};
}
VANTOR_INLINE void put(HexPhases& ph, int k, const Phase4& p)
{
    std::memcpy(ph.c + k, &p.c, sizeof p.c);
    std::memcpy(ph.s + k, &p.s, sizeof p.s);
}
// Lanes i, j, k, l of the eight lanes of x and y (x first).
#define VANTOR_LANES(x, y, i, j, k, l) __builtin_shufflevector(x, y, i, j, k, l)

VANTOR_INLINE void hex_phases_kernel(double c1, double s1, double c2, double s2,
                                                             HexPhases& ph)
{
    // Two sine-cosine pairs; every other combination by the addition theorems
    // (exact up to a few units of rounding, and an order of magnitude cheaper
    // than 21 separate sine-cosine pairs), in three steps of four products.
    // e1 = (c1, s1), e2 = (c2, s2); a bar is the conjugate.
    const v4 ec{c1, c2, c1, c2}, es{s1, s2, s1, s2};
    const v4 nes = -es;
    const Phase4 a = mul({VANTOR_LANES(ec, ec, 0, 1, 0, 0), VANTOR_LANES(es, es, 0, 1, 0, 0)},  // e1 e1, e2 e2, e1 e2, e1 e2bar
                         {VANTOR_LANES(ec, ec, 0, 1, 1, 1), VANTOR_LANES(es, nes, 0, 1, 1, 5)});
    // a = (e20, e02, e11, e1m1)
    const Phase4 b = mul({VANTOR_LANES(a.c, ec, 0, 1, 0, 4), VANTOR_LANES(a.s, es, 0, 1, 0, 4)},  // e20 e1, e02 e2, e20 e2, e1 e02
                         {VANTOR_LANES(ec, a.c, 0, 1, 1, 5), VANTOR_LANES(es, a.s, 0, 1, 1, 5)});
    const Phase4 d = mul({VANTOR_LANES(a.c, ec, 0, 4, 0, 3), VANTOR_LANES(a.s, nes, 0, 4, 0, 3)},  // e20 e02, e1bar e02, e20 e2bar, e1m1 e1m1
                         {VANTOR_LANES(a.c, ec, 1, 1, 5, 3), VANTOR_LANES(a.s, nes, 1, 1, 5, 3)});
    // b = (e30, e03, e21, e12)
    // (a product of two phases has the same bits in either order: both of its
    // products and its sum commute exactly)
    const Phase4 e = mul({VANTOR_LANES(b.c, b.c, 0, 1, 1, 0), VANTOR_LANES(b.s, b.s, 0, 1, 1, 0)},  // e30 e2, e03 e1, e03 e20, e30 e02
                         {VANTOR_LANES(ec, a.c, 1, 0, 4, 5), VANTOR_LANES(es, a.s, 1, 0, 4, 5)});
    const Phase4 f = mul({VANTOR_LANES(b.c, b.c, 0, 2, 3, 0), VANTOR_LANES(b.s, b.s, 0, 2, 3, 0)},  // e30 e03, e21 e21, e12 e12, (again)
                         {VANTOR_LANES(b.c, b.c, 1, 2, 3, 1), VANTOR_LANES(b.s, b.s, 1, 2, 3, 1)});
    put(ph, p20, a);
    put(ph, p30, b);
    put(ph, p22, d);
    put(ph, p31, e);
    put(ph, p33, f);
    ph.c[p10] = c1;
    ph.s[p10] = s1;
    ph.c[p01] = c2;
    ph.s[p01] = s2;
}
#undef VANTOR_LANES

using HexPhasesForms = simd::OutlinedForms<&hex_phases_kernel>;

}  // namespace

void hex_phases(double c1, double s1, double c2, double s2, HexPhases& ph)
{
    HexPhasesForms::run(c1, s1, c2, s2, ph);
}

void prepare_cut_grids(const Vantor_atomsurface_pes& pes, Accelerators& acc)
{
    const std::size_t n = pes.cuts.size();
    acc.cutgridowner.assign(n, -1);
    const auto ascending = [](const Spline1d& s) {
        if (s.n < 2 || s.x.size() < static_cast<std::size_t>(s.n)) return false;
        for (int k = 1; k < s.n; ++k)
            if (!(s.x[static_cast<std::size_t>(k)] > s.x[static_cast<std::size_t>(k - 1)])) return false;
        return true;
    };
    for (std::size_t k = 0; k < n; ++k) {
        const Spline1d& s = pes.cuts[k].zspline;
        if (!ascending(s)) continue;
        for (std::size_t m = 0; m <= k; ++m)
            if (acc.cutgridowner[m] == static_cast<int>(m) && pes.cuts[m].zspline.x == s.x) {
                acc.cutgridowner[k] = static_cast<int>(m);
                break;
            }
        if (acc.cutgridowner[k] < 0) acc.cutgridowner[k] = static_cast<int>(k);
    }
    // Cuts all on the knots of the first: one pack evaluates them together.
    acc.cutpack = Spline1dPack{};
    bool shared = n > 0;
    for (std::size_t k = 0; k < n; ++k) shared = shared && acc.cutgridowner[k] == 0;
    acc.cutlanes = Spline1dLanes{};
    bool ascending_all = n > 0 && n <= static_cast<std::size_t>(cut_room);
    for (std::size_t k = 0; k < n; ++k) ascending_all = ascending_all && acc.cutgridowner[k] >= 0;
    if (shared || ascending_all) {
        std::vector<const Spline1d*> members;
        for (const Pescut3d& cut : pes.cuts) members.push_back(&cut.zspline);
        if (shared)
            pack_spline1d(members.data(), static_cast<int>(n), acc.cutpack);
        else
            pack_spline1d_lanes(members.data(), static_cast<int>(n), acc.cutlanes);
    }
    acc.packedcuts = 0;
    if (acc.cutpack.count > 0 && acc.cutpack.stride <= cut_room) acc.packedcuts = acc.cutpack.count;
    if (acc.cutlanes.z.count > 0 && acc.cutlanes.z.stride <= cut_room) acc.packedcuts = acc.cutlanes.z.count;
}

namespace {

// The cuts one by one: one interval search per distinct grid, every cut on it
// evaluated with its weights.
__attribute__((noinline)) void evaluate_cuts_one_by_one(const Vantor_atomsurface_pes& pes, int count, double t,
                                                        double* v, double* w)
{
    const Accelerators& acc = accelerators(pes);
    if (acc.cutgridowner.size() < static_cast<std::size_t>(count)) {
        for (int k = 0; k < count; ++k) {
            const Spline1d& s = pes.cuts[static_cast<std::size_t>(k)].zspline;
            v[k] = evaluate_spline1d(s, t);
            w[k] = evaluate_spline1d_derivative(s, t);
        }
        return;
    }
    int current = -1;
    Spline1dWeights weights;
    for (int k = 0; k < count; ++k) {
        const Spline1d& s = pes.cuts[static_cast<std::size_t>(k)].zspline;
        const int owner = acc.cutgridowner[static_cast<std::size_t>(k)];
        if (owner < 0) {
            v[k] = evaluate_spline1d(s, t);
            w[k] = evaluate_spline1d_derivative(s, t);
            continue;
        }
        if (owner != current) {
            current = owner;
            spline1d_weights(s, t, weights);
        }
        v[k] = spline1d_weighted_value(s, weights);
        w[k] = spline1d_weighted_derivative(s, weights);
    }
}

// The cuts where the pack does not hold them: side by side in the lanes where
// each has knots of its own (every search and every cut in one kernel, which
// writes count numbers), else (or outside the knots) one by one.
void evaluate_cuts_unpacked(const Vantor_atomsurface_pes& pes, int count, double t, double* v, double* w)
{
    const Accelerators& acc = accelerators(pes);
    if (acc.cutlanes.z.count == count && evaluate_spline1d_lanes_at(acc.cutlanes, t, v, w)) return;
    // (outside the knots the weights of cut 1 are those of its own search again)
    evaluate_cuts_one_by_one(pes, count, t, v, w);
}

}  // namespace

void evaluate_cuts(const Vantor_atomsurface_pes& pes, int count, double t, double* v, double* w, int room)
{
    const Accelerators& acc = accelerators(pes);
    // All cuts on the knots of cut 1, inside them: one search, and the pack.
    if (acc.cutpack.count == count && acc.cutpack.stride <= cut_room &&
        acc.cutgridowner.size() >= static_cast<std::size_t>(count)) {
        if (acc.cutpack.stride <= room) {
            if (evaluate_spline1d_pack_at(acc.cutpack, t, v, w)) return;
        } else {
            double pv[cut_room], pw[cut_room];
            if (evaluate_spline1d_pack_at(acc.cutpack, t, pv, pw)) {
                for (int k = 0; k < count; ++k) {
                    v[k] = pv[k];
                    w[k] = pw[k];
                }
                return;
            }
        }
    }
    evaluate_cuts_unpacked(pes, count, t, v, w);
}

void evaluate_cuts_outside(const Vantor_atomsurface_pes& pes, int count, int inside, double ta, double tb, double* va,
                           double* wa, double* vb, double* wb)
{
    if (!(inside & 1)) evaluate_cuts_one_by_one(pes, count, ta, va, wa);
    if (!(inside & 2)) evaluate_cuts_one_by_one(pes, count, tb, vb, wb);
}

}  // namespace vantor::atomsurface

void vantor::AtomSurfaceAcceleratorsRelease::operator()(const atomsurface::Accelerators* tables) const noexcept
{
    delete tables;
}
