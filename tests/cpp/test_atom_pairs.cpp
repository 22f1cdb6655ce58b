// The atom-surface energies of a molecule's two atoms evaluated together
// (atii_pair: both points' phases in one four-lane sine/cosine, their basis
// functions and Fourier sums side by side) give the bits of two one-atom
// evaluations, the first atom's error where both would fail and the second's
// where only it would, on both code paths; and the four-lane sine/cosine gives
// the bits of the one-lane form lane by lane.
#include "test_molecule_writer.h"

#include "atomsurface/Vantor_AtomSurface_Common.h"
#include "atomsurface/Vantor_C3v_AtomSurface.h"
#include "atomsurface/Vantor_C6v_AtomSurface.h"
#include "spline/Vantor_FastTrig.h"
#include "spline/Vantor_Simd.h"
#include "vantor/Vantor_Error.h"
#include "vantor/Vantor_Wrapper.h"
#include "wrapper/Vantor_Batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#pragma GCC diagnostic ignored "-Wpsabi"  // (the four-lane vectors stay in this file's functions)

namespace {

using namespace vantor;

bool same_bits(const double* a, const double* b, int n) { return std::memcmp(a, b, n * sizeof(double)) == 0; }
// The same bits, or both not a number (whose sign and payload the order of a
// product's operands may decide, which the compiler may choose differently).
bool same_numbers(const double* a, const double* b, int n)
{
    for (int i = 0; i < n; ++i)
        if (!(same_bits(a + i, b + i, 1) || (std::isnan(a[i]) && std::isnan(b[i])))) return false;
    return true;
}

using OneAtom = void (*)(double, double, double, double&, double&, double&, double&, const Vantor_atomsurface_pes&);
using TwoAtoms = void (*)(const double*, const double*, double*, double*, const Vantor_atomsurface_pes&);

// The error message of f(), or "" when it returns.
template <class F>
std::string error_of(F f)
{
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

struct PairCase {
    int symmetry;
    OneAtom one;
    TwoAtoms two;
};

class AtomPairs : public ::testing::TestWithParam<PairCase> {};

TEST_P(AtomPairs, GiveTheBitsAndErrorsOfTwoOneAtomEvaluationsOnBothPaths)
{
    const PairCase c = GetParam();
    const char* name = c.symmetry == 3 ? "C3v" : "C6v";
    initialize_vantor_wrapper_module();
    vantor_test::TempDir dir;
    // The model's pair potential, and one of twice its reach, whose bins hold
    // more groups of four candidates than the kernels take in one round.
    for (const bool far_reach : {false, true}) {
        SCOPED_TRACE(far_reach ? "pair potential of far reach" : "model pair potential");
        vantor_test::AtomDatasetModel model = vantor_test::atom_model(c.symmetry);
        if (far_reach)
            for (int j = 1; j <= 24; ++j) model.pair_r.push_back(7.0 + 0.25 * j);
        const std::string folder =
            vantor_test::write_atom_dataset(dir, std::string(name) + (far_reach ? "far" : ""), model);
        Vantor_atomsurface_pes pes;
        setup_vantor_atomsurface_pes(folder, pes);
        int most_groups = 0;
        const std::vector<int>& groups = atomsurface::accelerators(pes).pairbingroupstart;
        for (std::size_t b = 0; b + 1 < groups.size(); ++b) most_groups = std::max(most_groups, groups[b + 1] - groups[b]);
        EXPECT_GT(most_groups, far_reach ? 4 : 0);
        set_object_evaluation(pes);
        ASSERT_EQ(pes.trig, TrigMode::fast);
        ASSERT_TRUE(atomsurface::cuts_packed(pes, c.symmetry == 3 ? 10 : 7));  // both atoms' cuts in one call
        const double a = pes.slab.latticeconstant;
        const Spline1d& cut = pes.cuts[0].zspline;
        const double zlo = cut.x[0], zhi = cut.x[static_cast<std::size_t>(cut.n - 1)];
        const double slack = 0.5 * pes.edgetolerance * (zhi - zlo);  // snapped onto the edge
        // Points: random ones over several cells, then the special ones: on and
        // just beyond (snapped) both edges of the cuts, on cell edges, far cells,
        // a coordinate that is not a number, and points above and below the data.
        std::mt19937 gen(14);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::vector<std::array<double, 3>> points;
        for (int i = 0; i < 300; ++i)
            points.push_back({(6 * unit(gen) - 3) * a, (6 * unit(gen) - 3) * a, zlo + (zhi - zlo) * unit(gen)});
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const std::vector<std::array<double, 3>> special = {
            {0.3 * a, 0.1 * a, zlo},         {0.7 * a, 0.2 * a, zhi},          {0.2 * a, 0.4 * a, zlo - slack},
            {-0.6 * a, 0.3 * a, zhi + slack}, {0.0, 0.0, 0.5 * (zlo + zhi)},  {a, 0.8660254037844386 * a, zlo},
            {-a, 0.0, zhi},                   {1e4 * a, -3e3 * a, 0.5 * (zlo + zhi)},
            {nan, 0.2 * a, 0.5 * (zlo + zhi)}, {0.1 * a, 0.2 * a, zhi + 0.5},  {0.4 * a, 0.3 * a, zlo - 0.5},
            {0.1 * a, 0.2 * a, nan},
            // on an atom of the top layer, and nearer to it than the pair potential's first knot
            {0.0, 0.0, 0.0},                  {0.0, 0.0, 0.5 * pes.pairpotential.x[0]},
            {0.5 * pes.pairpotential.x[0], 0.0, 0.0}};
        // Each random point with a random partner, and every special point with every other.
        std::vector<std::pair<std::size_t, std::size_t>> partners;
        for (std::size_t i = 0; i < points.size(); ++i) partners.emplace_back(i, (i * 7 + 3) % points.size());
        const std::size_t first_special = points.size();
        for (const auto& p : special) points.push_back(p);
        for (std::size_t i = first_special; i < points.size(); ++i)
            for (std::size_t j = first_special; j < points.size(); ++j) partners.emplace_back(i, j);
        const auto on_both_paths = [](auto body) {
            const bool before = simd::avx2_active();
            for (const bool avx2 : {false, true}) {
                simd::set_avx2_enabled(avx2);
                body();
            }
            simd::set_avx2_enabled(before);
        };
        std::size_t pairs = 0, refused = 0;
        on_both_paths([&] {
            for (const auto& [i, j] : partners) {
                const double* pa = points[i].data();
                const double* pb = points[j].data();
                SCOPED_TRACE("points " + std::to_string(i) + " and " + std::to_string(j) +
                             (simd::avx2_active() ? " (AVX2)" : " (baseline)"));
                double one[2][4], two[2][4];
                const std::string one_error = error_of([&] {
                    c.one(pa[0], pa[1], pa[2], one[0][0], one[0][1], one[0][2], one[0][3], pes);
                    c.one(pb[0], pb[1], pb[2], one[1][0], one[1][1], one[1][2], one[1][3], pes);
                });
                const std::string two_error = error_of([&] { c.two(pa, pb, two[0], two[1], pes); });
                EXPECT_EQ(two_error, one_error);
                if (one_error.empty() && two_error.empty()) {
                    EXPECT_TRUE(same_numbers(one[0], two[0], 4) && same_numbers(one[1], two[1], 4))
                        << one[0][0] << " " << two[0][0] << " / " << one[1][0] << " " << two[1][0];
                    ++pairs;
                } else {
                    ++refused;
                }
            }
        });
        EXPECT_GT(pairs, 2 * 300u);  // the random points, and the edges
        EXPECT_GT(refused, 2 * 50u);  // the points above, below and at no height
        destroy_vantor_atomsurface_pes(pes);
    }
}

INSTANTIATE_TEST_SUITE_P(HexagonalSymmetries, AtomPairs,
                         ::testing::Values(PairCase{3, c3v::atii, c3v::atii_pair},
                                           PairCase{6, c6v::atii, c6v::atii_pair}),
                         [](const auto& info) { return info.param.symmetry == 3 ? "C3v" : "C6v"; });

// Four lanes of arguments: every lane the bits of fast_sincos, whatever the
// other lanes hold (large arguments and NaN take the C library lane by lane).
TEST(FastTrig, FourLanesGiveTheBitsOfOneLane)
{
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const double limit = simd::fast_trig_limit;
    std::vector<double> args = {0.0, -0.0, 1e-300, 0.7853981633974483, 1.5707963267948966, 3.141592653589793,
                                6.283185307179586, -2.5, limit, -limit, std::nextafter(limit, inf), 1e6,
                                nan, inf, -inf, 4e-320};
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> phase(-7.0, 7.0);
    for (int i = 0; i < 200; ++i) args.push_back(phase(gen));
    const std::size_t n = args.size();
    for (std::size_t i = 0; i < n; ++i) {
        const double x[4] = {args[i], args[(i + 5) % n], args[(i + 11) % n], args[(i * 3 + 1) % n]};
        simd::v4 xv, sv, cv;
        std::memcpy(&xv, x, sizeof xv);
        simd::fast_sincos4(xv, sv, cv);
        double s[4], c[4];
        std::memcpy(s, &sv, sizeof s);
        std::memcpy(c, &cv, sizeof c);
        for (int l = 0; l < 4; ++l) {
            double s1, c1;
            simd::fast_sincos(x[l], s1, c1);
            EXPECT_TRUE(same_bits(&s[l], &s1, 1) && same_bits(&c[l], &c1, 1)) << "lane " << l << " x " << x[l];
        }
    }
}

}  // namespace
