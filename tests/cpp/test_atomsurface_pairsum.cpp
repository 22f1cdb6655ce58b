// The constant tables of the atom-surface modules and the three repulsive pair sums.
#include "dataset_writer.h"

#include "atomsurface/Vantor_AtomSurface_Common.h"
#include "atomsurface/Vantor_C3v_AtomSurface.h"
#include "atomsurface/Vantor_C4v_AtomSurface.h"
#include "atomsurface/Vantor_C6v_AtomSurface.h"
#include "foundations/Vantor_Reader.h"
#include "spline/Vantor_Simd.h"
#include "vantor/Vantor_Wrapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace vantor;
using vantor_test::error_message;
using vantor_test::TempDir;

namespace {

Vantor_atomsurface_pes setup_model(const TempDir& dir, const vantor_test::AtomDatasetModel& m,
                                   const std::string& name = "ds")
{
    Vantor_atomsurface_pes pes;
    setup_vantor_atomsurface_pes(vantor_test::write_atom_dataset(dir, name, m), pes);
    return pes;
}

using PairSumFn = void (*)(double, double, double, double&, double&, double&, double&,
                           const Vantor_atomsurface_pes&);

// A model whose pair potential reaches only from rmin to rmax (few knots).
vantor_test::AtomDatasetModel short_range_model(int symmetry, double rmin, double rmax)
{
    vantor_test::AtomDatasetModel m = vantor_test::atom_model(symmetry);
    m.pair_r.clear();
    for (int j = 0; j <= 8; ++j) m.pair_r.push_back(rmin + (rmax - rmin) * j / 8.0);
    return m;
}

void expect_gradient_matches_differences(PairSumFn sum, const Vantor_atomsurface_pes& pes, double x, double y,
                                         double z)
{
    double v, g[3];
    sum(x, y, z, v, g[0], g[1], g[2], pes);
    const double h = 1e-5;
    for (int c = 0; c < 3; ++c) {
        double p[3] = {x, y, z}, m[3] = {x, y, z};
        p[c] += h;
        m[c] -= h;
        double vp, vm, d[3];
        sum(p[0], p[1], p[2], vp, d[0], d[1], d[2], pes);
        sum(m[0], m[1], m[2], vm, d[0], d[1], d[2], pes);
        EXPECT_NEAR(g[c], (vp - vm) / (2 * h), 1e-7 * (1.0 + std::abs(g[c]))) << "component " << c;
    }
}

}  // namespace

TEST(AtomSurfaceTables, FourierWeightsAreTheTablesDividedExactly)
{
    initialize_vantor_wrapper_module();
    double c3sum = 0.0;
    for (int k = 0; k < c3v::numsites; ++k) c3sum += c3v::tour[0][k];
    EXPECT_EQ(c3sum, 108.0);  // multiplicities times 3
    for (int m = 0; m < c3v::numsites; ++m)
        for (int k = 0; k < c3v::numsites; ++k) EXPECT_EQ(c3v::fouri3d[k][m], c3v::tour[m][k] / 108.0);
    EXPECT_EQ(c3v::tour[2][2], -5.196152422706632);
    EXPECT_EQ(c3v::tour[2][4], -20.784609690826528);
    EXPECT_EQ(c3v::tour[5][3], -15.588457268119896);
    EXPECT_EQ(c3v::tour[7][4], 10.392304845413264);
    EXPECT_EQ(c3v::tour[9][7], 6.0);

    double c6sum = 0.0;
    for (int k = 0; k < c6v::numsites; ++k) c6sum += c6v::tour[0][k];
    EXPECT_EQ(c6sum, 36.0);
    // The last line keeps its two rounded decimals.
    EXPECT_EQ(c6v::tour[6][0], 0.666666666666667);
    EXPECT_EQ(c6v::tour[6][2], 1.333333333333);
    EXPECT_NE(c6v::tour[6][0], 2.0 / 3.0);
    for (int m = 0; m < c6v::numsites; ++m)
        for (int k = 0; k < c6v::numsites; ++k) EXPECT_EQ(c6v::fouri3d[k][m], c6v::tour[m][k] / 36.0);

}

TEST(AtomSurfaceTables, PairSumAtomTables)
{
    const int expected_ivec[30][2] = {{0, -2}, {1, -2}, {2, -2}, {3, -2}, {-1, -1}, {0, -1}, {1, -1}, {2, -1},
                                      {3, -1}, {-2, 0}, {-1, 0}, {0, 0},  {1, 0},   {2, 0},  {3, 0},  {-2, 1},
                                      {-1, 1}, {0, 1},  {1, 1},  {2, 1},  {3, 1},   {-2, 2}, {-1, 2}, {0, 2},
                                      {1, 2},  {2, 2},  {-2, 3}, {-1, 3}, {0, 3},   {1, 3}};
    for (int k = 0; k < 30; ++k) {
        EXPECT_EQ(c6v::ivec[k], expected_ivec[k][0]) << k;
        EXPECT_EQ(c6v::ivec[30 + k], expected_ivec[k][1]) << k;
    }
    const double expected_c4v[32][2] = {
        {0, -2},      {-1, -1},     {0, -1},      {1, -1},      {2, -1},      {-2, 0},     {-1, 0},
        {0, 0},       {1, 0},       {2, 0},       {-1, 1},      {0, 1},       {1, 1},      {2, 1},
        {0, 2},       {1, 2},       {-0.5, -1.5}, {0.5, -1.5},  {1.5, -1.5},  {-1.5, -0.5}, {-0.5, -0.5},
        {0.5, -0.5},  {1.5, -0.5},  {-1.5, 0.5},  {-0.5, 0.5},  {0.5, 0.5},   {1.5, 0.5},  {2.5, 0.5},
        {-0.5, 1.5},  {0.5, 1.5},   {1.5, 1.5},   {0.5, 2.5}};
    for (int k = 0; k < 32; ++k) {
        EXPECT_EQ(c4v::atomx[k], expected_c4v[k][0]) << k;
        EXPECT_EQ(c4v::atomy[k], expected_c4v[k][1]) << k;
    }
    // Owner sites of the C4v grid: equal first and last rows and columns, and
    // each site owns as many of the 4 x 4 distinct nodes as its multiplicity.
    int count[7] = {};
    for (int iy = 0; iy < 5; ++iy) {
        EXPECT_EQ(c4v::owner[iy][0], c4v::owner[iy][4]);
        EXPECT_EQ(c4v::owner[0][iy], c4v::owner[4][iy]);
        for (int ix = 0; ix < 4; ++ix)
            if (iy < 4) ++count[c4v::owner[iy][ix]];
    }
    const int multiplicity[7] = {0, 1, 1, 2, 4, 4, 4};
    for (int s = 1; s <= 6; ++s) EXPECT_EQ(count[s], multiplicity[s]) << "site " << s;
    EXPECT_EQ(c4v::owner[1][2], 5);
    EXPECT_EQ(c4v::owner[2][2], 2);
}

TEST(AtomSurfacePairSum, CutoffTestEqualsTheDistanceTest)
{
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> u(0.1, 20.0);
    for (int trial = 0; trial < 2000; ++trial) {
        const double rmax = u(gen);
        const double t = atomsurface::largest_square_within(rmax);
        EXPECT_LE(std::sqrt(t), rmax);
        EXPECT_GT(std::sqrt(std::nextafter(t, 1e300)), rmax);
        const double r2 = rmax * rmax;
        for (double probe : {r2, std::nextafter(r2, 0.0), std::nextafter(r2, 1e300), t, std::nextafter(t, 1e300)})
            EXPECT_EQ(probe > t, std::sqrt(probe) > rmax);
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(4.0 > atomsurface::largest_square_within(nan));
    EXPECT_FALSE(1e308 > atomsurface::largest_square_within(std::numeric_limits<double>::infinity()));
    EXPECT_TRUE(0.0 > atomsurface::largest_square_within(-1.0));
}

TEST(AtomSurfacePairSum, FarPointGivesZeroAndTermsStopExactlyAtTheLastKnot)
{
    TempDir dir;
    // Knots 0.5 .. 1.5 bohr: above the on-top atom of C6v only that atom is within range.
    const Vantor_atomsurface_pes pes = setup_model(dir, short_range_model(6, 0.5, 1.5));
    const double rmax = pes.pairpotential.x.back();
    double v, gx, gy, gz;
    c6v::murii(0.0, 0.0, rmax, v, gx, gy, gz, pes);
    double v2, dv2;
    splint(pes.pairpotential.x.data(), pes.pairpotential.y.data(), pes.pairpotential.y2.data(), pes.pairpotential.n,
           rmax, v2, dv2);
    EXPECT_EQ(v, v2);
    EXPECT_NE(v, 0.0);
    EXPECT_EQ(gz, dv2);
    c6v::murii(0.0, 0.0, std::nextafter(rmax, 10.0), v, gx, gy, gz, pes);
    EXPECT_EQ(v, 0.0);
    EXPECT_EQ(gz, 0.0);

    // Far above the surface every sum is zero with a zero gradient.
    const Vantor_atomsurface_pes c3 = setup_model(dir, vantor_test::atom_model(3), "c3");
    c3v::murii(1.0, 0.5, 12.0, v, gx, gy, gz, c3);
    EXPECT_EQ(v, 0.0);
    EXPECT_EQ(gx, 0.0);
    EXPECT_EQ(gy, 0.0);
    EXPECT_EQ(gz, 0.0);
}

TEST(AtomSurfacePairSum, C3vEntryChecks)
{
    TempDir dir;
    vantor_test::AtomDatasetModel m = vantor_test::atom_model(3);
    Vantor_atomsurface_pes pes = setup_model(dir, m);
    double v, gx, gy, gz;
    pes.displacement = {0.0, 1.0};
    EXPECT_EQ(error_message([&] { c3v::murii(1.0, 1.0, 3.0, v, gx, gy, gz, pes); }), "(no error)");
    for (double bad : {1.0e-12, std::numeric_limits<double>::quiet_NaN()}) {
        pes.displacement = {bad, 0.0};
        EXPECT_EQ(error_message([&] { c3v::murii(1.0, 1.0, 3.0, v, gx, gy, gz, pes); }),
                  "Module MURII in C3v Atom Potential not designed for use with displacements");
    }
    pes.slab.numlayers = 3;
    EXPECT_EQ(error_message([&] { c3v::murii(1.0, 1.0, 3.0, v, gx, gy, gz, pes); }),
              "ERROR in MURII not enough layers in slab");

    // A three-layer slab is refused while reading, at the line of the descriptor that gives the layers.
    m.layerspacing = {3.9, 3.8};
    Vantor_atomsurface_pes three;
    EXPECT_EQ(error_message([&] { setup_vantor_atomsurface_pes(vantor_test::write_atom_dataset(dir, "three", m), three); }),
              "Input error in file " + dir.str() + "/three/VantorData, line 4: ERROR in MURII not enough layers in slab");
    EXPECT_EQ(three.symmetry, 0);
    EXPECT_TRUE(three.cuts.empty());

    // The displacement of the descriptor reaches the pair sum.
    m = vantor_test::atom_model(3);
    m.displacement_line = "0.25 0.0";
    EXPECT_EQ(error_message([&] { setup_vantor_atomsurface_pes(vantor_test::write_atom_dataset(dir, "disp", m), three); }),
              "Input error in file " + dir.str() + "/disp/VantorData, line 6: Module MURII in C3v Atom Potential not "
              "designed for use with displacements");
}

TEST(AtomSurfacePairSum, TooCloseStopsForHexagonalSumsAndExtrapolatesForSquare)
{
    TempDir dir;
    const double rmin = 1.0;
    const Vantor_atomsurface_pes c3 = setup_model(dir, short_range_model(3, rmin, 2.0), "c3");
    const Vantor_atomsurface_pes c6 = setup_model(dir, short_range_model(6, rmin, 2.0), "c6");
    const Vantor_atomsurface_pes c4 = setup_model(dir, short_range_model(4, rmin, 2.0), "c4");
    double v, gx, gy, gz;
    const double z = 0.9 * rmin;
    EXPECT_EQ(error_message([&] { c3v::murii(0.0, 0.0, z, v, gx, gy, gz, c3); }), "Error in MURII: R too small");
    EXPECT_EQ(error_message([&] { c6v::murii(0.0, 0.0, z, v, gx, gy, gz, c6); }), "Error in MURII: R too small");
    c4v::muro(0.0, 0.0, z, v, gx, gy, gz, c4);
    const Spline1d& pp = c4.pairpotential;
    double v2, dv2;
    splint(pp.x.data(), pp.y.data(), pp.y2.data(), pp.n, z, v2, dv2);
    EXPECT_EQ(v, v2);
    EXPECT_EQ(gz, dv2);
    EXPECT_EQ(gx, 0.0);
    EXPECT_EQ(gy, 0.0);
}

TEST(AtomSurfacePairSum, PointOnAnAtom)
{
    TempDir dir;
    // Knots from R = 0: a point on an atom is within the pair potential's range.
    const Vantor_atomsurface_pes c3 = setup_model(dir, short_range_model(3, 0.0, 1.0), "c3");
    const Vantor_atomsurface_pes c6 = setup_model(dir, short_range_model(6, 0.0, 1.0), "c6");
    const Vantor_atomsurface_pes c4 = setup_model(dir, short_range_model(4, 0.0, 1.0), "c4");
    const Spline1d& pp = c3.pairpotential;
    double v2, dv2;
    splint(pp.x.data(), pp.y.data(), pp.y2.data(), pp.n, 0.0, v2, dv2);
    double v, gx, gy, gz;
    c3v::murii(0.0, 0.0, 0.0, v, gx, gy, gz, c3);
    EXPECT_EQ(v, v2);
    EXPECT_EQ(gz, dv2);
    EXPECT_EQ(gx, 0.0);
    c6v::murii(0.0, 0.0, 0.0, v, gx, gy, gz, c6);
    EXPECT_EQ(v, v2);
    EXPECT_EQ(gz, dv2);
    c4v::muro(0.0, 0.0, 0.0, v, gx, gy, gz, c4);
    EXPECT_EQ(v, v2);
    EXPECT_EQ(gz, 0.0);
    // The second-layer atom of the C3v cell below (a/3 (1 + c), a/3 s).
    const double a = c3.slab.latticeconstant;
    const double third = 0.3333333333333333;
    const double x2 = (0 + third) * a + 0.5000000000000001 * ((0 + third) * a);
    const double y2 = 0.8660254037844386 * ((0 + third) * a);
    EXPECT_EQ(error_message([&] { c3v::murii(x2, y2, 0.0 - c3.slab.layerspacing[0], v, gx, gy, gz, c3); }),
              "ERROR in MURII -- r smaller then 0");
}

TEST(AtomSurfacePairSum, SquareSecondLayerDepth)
{
    // With a pair potential of range 0.5 .. 1.5 bohr, the point 1 bohr above the
    // second-layer atom under the hollow feels that atom alone.
    struct Case {
        double spacing;
        double depth;
    };
    const double a = 5.0;
    const Case cases[] = {{-1.0, a / std::sqrt(2.0)}, {1.0, 1.0}, {0.0, 0.0}};
    for (const Case& c : cases) {
        TempDir dir;
        vantor_test::AtomDatasetModel m = short_range_model(4, 0.5, 1.5);
        m.layerspacing = {c.spacing};
        Vantor_atomsurface_pes pes;
        setup_vantor_atomsurface_pes(vantor_test::write_atom_dataset(dir, "ds", m), pes);
        const Spline1d& pp = pes.pairpotential;
        double v2, dv2;
        splint(pp.x.data(), pp.y.data(), pp.y2.data(), pp.n, 1.0, v2, dv2);
        double v, gx, gy, gz;
        c4v::muro(0.5 * a, 0.5 * a, 1.0 - c.depth, v, gx, gy, gz, pes);
        EXPECT_NEAR(v, v2, 1e-14) << "spacing " << c.spacing;
        EXPECT_NEAR(gz, dv2, 1e-13) << "spacing " << c.spacing;
        EXPECT_NEAR(gx, 0.0, 1e-13);
    }
}

TEST(AtomSurfacePairSum, GradientsMatchCentredDifferences)
{
    TempDir dir;
    const Vantor_atomsurface_pes c3 = setup_model(dir, vantor_test::atom_model(3), "c3");
    const Vantor_atomsurface_pes c4 = setup_model(dir, vantor_test::atom_model(4), "c4");
    const Vantor_atomsurface_pes c6 = setup_model(dir, vantor_test::atom_model(6), "c6");
    const double points[][3] = {{1.3, 0.7, 2.1}, {3.9, 2.2, 1.6}, {0.2, 4.1, 3.3}};
    for (const auto& p : points) {
        expect_gradient_matches_differences(c3v::murii, c3, p[0], p[1], p[2]);
        expect_gradient_matches_differences(c4v::muro, c4, p[0], p[1], p[2]);
        expect_gradient_matches_differences(c6v::murii, c6, p[0], p[1], p[2]);
    }
}

TEST(AtomSurfacePairSum, SumsOverTheirFixedAtomSets)
{
    // The sums against the pair terms of the atoms placed independently here.
    TempDir dir;
    const Vantor_atomsurface_pes c3 = setup_model(dir, vantor_test::atom_model(3), "c3");
    const Vantor_atomsurface_pes c6 = setup_model(dir, vantor_test::atom_model(6), "c6");
    const double a = 5.0, x = 1.1, y = 0.9, z = 2.4;
    const double rmax = 7.0;
    const Spline1d& pp = c3.pairpotential;
    const auto term = [&](double ax, double ay, double az) {
        const double r = std::sqrt((x - ax) * (x - ax) + (y - ay) * (y - ay) + (z - az) * (z - az));
        double v2 = 0.0, dv2;
        if (r <= rmax) splint(pp.x.data(), pp.y.data(), pp.y2.data(), pp.n, r, v2, dv2);
        return v2;
    };
    double expected = 0.0;
    const double depth[4] = {0.0, -3.9, -3.9 - 3.8, -3.9 - 3.8 - 3.85};
    for (int i = -3; i <= 4; ++i)
        for (int j = -3; j <= 4; ++j)
            for (int layer = 0; layer < 4; ++layer) {
                const double t = (layer % 3) / 3.0;
                expected += term((i + t) * a + 0.5 * (j + t) * a, std::sqrt(3.0) / 2 * (j + t) * a, depth[layer]);
            }
    double v, gx, gy, gz;
    c3v::murii(x, y, z, v, gx, gy, gz, c3);
    EXPECT_NEAR(v, expected, 1e-12 * expected);
    expected = 0.0;
    for (int j = -2; j <= 3; ++j)
        for (int i = -2; i <= 3; ++i) {
            // The patch of ivec: rows j = -2 .. 3 with their own ranges of i.
            const int lo = j == -2 ? 0 : j == -1 ? -1 : -2;
            const int hi = j >= 2 ? (j == 2 ? 2 : 1) : 3;
            if (i < lo || i > hi) continue;
            expected += term(i * a + 0.5 * j * a, std::sqrt(3.0) / 2 * j * a, 0.0);
        }
    c6v::murii(x, y, z, v, gx, gy, gz, c6);
    EXPECT_NEAR(v, expected, 1e-12 * expected);
}

TEST(PairSum, CandidateBinsGiveExactlyTheFullSum)
{
    // The bins only skip atoms that are out of range: every result equals the
    // sum over the whole table bit for bit, inside the binned box, at its edges,
    // outside it and above it, and for a pair potential of short reach too.
    TempDir dir;
    struct Case {
        int symmetry;
        PairSumFn sum;
        double rmax;
    };
    const Case cases[] = {{3, c3v::murii, 7.0}, {3, c3v::murii, 3.0}, {6, c6v::murii, 7.0},
                          {6, c6v::murii, 2.5}, {4, c4v::muro, 7.0},  {4, c4v::muro, 3.0}};
    int name = 0;
    for (const Case& c : cases) {
        const vantor_test::AtomDatasetModel m = short_range_model(c.symmetry, 1.0, c.rmax);
        Vantor_atomsurface_pes binned = setup_model(dir, m, "bins" + std::to_string(name++));
        Vantor_atomsurface_pes full = setup_model(dir, m, "bins" + std::to_string(name++));
        ASSERT_FALSE(atomsurface::accelerators(binned).pairbinstart.empty()) << c.symmetry;
        atomsurface::Accelerators& unbinned = atomsurface::install_accelerators(full, atomsurface::accelerators(full));
        unbinned.pairbinstart.clear();
        unbinned.pairbinatoms.clear();
        const double a = binned.slab.latticeconstant;
        std::mt19937 gen(c.symmetry * 100 + static_cast<int>(c.rmax));
        std::uniform_real_distribution<double> xy(-0.2 * a, 1.7 * a), zz(1.0, c.rmax + 3.0);
        std::vector<std::array<double, 3>> points;
        for (int k = 0; k < 4000; ++k) points.push_back({xy(gen), xy(gen), zz(gen)});
        // the edges of the box and of its bins
        for (double x : {0.0, 0.5 * a, 1.5 * a, a * 0.1875})
            for (double y : {0.0, 0.5 * a, 0.8660254037844386 * a})
                for (double z : {1.2, c.rmax, c.rmax + 1e-9, c.rmax + 0.5}) points.push_back({x, y, z});
        for (const auto& p : points) {
            double v1, g1[3], v2, g2[3];
            std::string e1, e2;
            try {
                c.sum(p[0], p[1], p[2], v1, g1[0], g1[1], g1[2], binned);
            } catch (const Error& e) {
                e1 = e.what();
            }
            try {
                c.sum(p[0], p[1], p[2], v2, g2[0], g2[1], g2[2], full);
            } catch (const Error& e) {
                e2 = e.what();
            }
            ASSERT_EQ(e1, e2) << c.symmetry << " at " << p[0] << " " << p[1] << " " << p[2];
            if (!e1.empty()) continue;
            ASSERT_EQ(v1, v2) << c.symmetry << " at " << p[0] << " " << p[1] << " " << p[2];
            for (int d = 0; d < 3; ++d) ASSERT_EQ(g1[d], g2[d]) << c.symmetry << " component " << d;
        }
        // A height that is not a number takes the full scan and gives the same result.
        double v1, v2, g[3];
        const double nan = std::numeric_limits<double>::quiet_NaN();
        c.sum(0.3 * a, 0.2 * a, nan, v1, g[0], g[1], g[2], binned);
        c.sum(0.3 * a, 0.2 * a, nan, v2, g[0], g[1], g[2], full);
        EXPECT_EQ(std::isnan(v1), std::isnan(v2));
    }
}

TEST(PairSum, APairPotentialOfHugeReachSetsUpAndSumsExactly)
{
    // The last knot far beyond any slab, at the largest length a file may hold:
    // the number of height bins is clamped (before it becomes an integer).  A
    // knot beyond that length is refused at its line.
    TempDir dir;
    const std::pair<int, PairSumFn> cases[] = {{3, c3v::murii}, {4, c4v::muro}, {6, c6v::murii}};
    int name = 0;
    for (const auto& [symmetry, sum] : cases) {
        vantor_test::AtomDatasetModel m = vantor_test::atom_model(symmetry);
        m.pair_r.push_back(1e12);
        const std::string refused = vantor_test::error_message([&] { setup_model(dir, m, "far" + std::to_string(name++)); });
        EXPECT_NE(refused.find("/Atom/intrep.dat, line " + std::to_string(m.pair_r.size() + 3) + ": expected R of knot " +
                               std::to_string(m.pair_r.size()) + " (a length of at most 1e+06 bohr in magnitude"),
                  std::string::npos)
            << refused;
        m.pair_r.back() = max_abs_length;
        Vantor_atomsurface_pes binned = setup_model(dir, m, "far" + std::to_string(name++));
        ASSERT_EQ(atomsurface::accelerators(binned).pairbincount[2], 64) << symmetry;
        Vantor_atomsurface_pes full = setup_model(dir, m, "far" + std::to_string(name++));
        atomsurface::Accelerators& unbinned = atomsurface::install_accelerators(full, atomsurface::accelerators(full));
        unbinned.pairbinstart.clear();
        unbinned.pairbinatoms.clear();
        for (const double z : {1.5, 4.0, 9.0}) {
            double v1, v2, g1[3], g2[3];
            sum(0.7, 0.4, z, v1, g1[0], g1[1], g1[2], binned);
            sum(0.7, 0.4, z, v2, g2[0], g2[1], g2[2], full);
            EXPECT_EQ(v1, v2) << symmetry << " at z = " << z;
            EXPECT_TRUE(std::isfinite(v1));
        }
    }
}

namespace {

// A record with only the pair potential through knots x (y = model_pair_v) and its tables.
void set_pair_knots(Vantor_atomsurface_pes& pes, const std::vector<double>& x)
{
    Spline1d& pp = pes.pairpotential;
    if (pp.isallocated) deallocate_spline1d(pp);
    allocate_spline1d(pp, static_cast<int>(x.size()));
    for (std::size_t j = 0; j < x.size(); ++j) {
        pp.x[j] = x[j];
        pp.y[j] = vantor_test::model_pair_v(x[j]);
    }
    compute_spline1d_simple(pp);
    atomsurface::Accelerators tables = pes.accelerators ? atomsurface::accelerators(pes) : atomsurface::Accelerators{};
    atomsurface::prepare_pair_cutoff(pes, atomsurface::install_accelerators(pes, std::move(tables)));
}

// The bin of r2 in the record's bins of r2, as the vector pair sum finds it:
// the formula clamped into the table, truncated.
int square_bin(const Vantor_atomsurface_pes& pes, double r2)
{
    const atomsurface::Accelerators& tables = atomsurface::accelerators(pes);
    const double last = static_cast<double>(tables.pairsquarebins.size()) - 1.0;
    double t = (r2 - tables.pairsquareorigin) * tables.pairsquarescale;
    t = t > 0.0 ? t : 0.0;
    t = t < last ? t : last;
    return static_cast<int>(t);
}

// The smallest r2 that square_bin puts into bin b or above (b >= 1).
double lowest_square_of_bin(const Vantor_atomsurface_pes& pes, int b)
{
    const atomsurface::Accelerators& tables = atomsurface::accelerators(pes);
    const double width = 1.0 / tables.pairsquarescale;
    double r2 = tables.pairsquareorigin + b * width;
    while (square_bin(pes, r2) < b) r2 = std::nextafter(r2, 1e300);
    while (square_bin(pes, std::nextafter(r2, 0.0)) >= b) r2 = std::nextafter(r2, 0.0);
    return r2;
}

// The interior knots but the first and the last moved onto the nearest lower
// edges of the record's bins of r2: the knot just above the square root of the
// bin's smallest r2 (by one rounding), so that a point at the smallest r2
// lies in the bin and below the knot, whose square rounds below the bin's edge.
std::vector<double> knots_on_square_edges(const Vantor_atomsurface_pes& pes)
{
    const Spline1d& pp = pes.pairpotential;
    std::vector<double> x(pp.x.begin(), pp.x.begin() + pp.n);
    for (std::size_t j = 2; j + 2 < x.size(); ++j) {
        const int b = square_bin(pes, x[j] * x[j]);
        x[j] = std::nextafter(std::sqrt(lowest_square_of_bin(pes, b < 1 ? 1 : b)), 1e300);
    }
    return x;
}

}  // namespace

TEST(PairSum, LanesOfFourGiveTheBitsOfTheOneByOneSum)
{
    // The binned candidates summed four at a time (AVX2) against the same
    // candidates one by one (the AVX2 forms off), bit for bit and error for
    // error: random points, points at a knot's distance, at the cut-off and one
    // step either side of it, on an atom and below the first knot, for bins of
    // every length (most not a multiple of four), with the interval lookup table
    // on even and on clustered knots (walks longer than the lookup's own) and
    // without a table (few knots); on uneven knots, on knots whose squares lie
    // on the edges of the bins of r2 and on knots that start close to 0.
    if (!simd::avx2_available()) GTEST_SKIP() << "no AVX2 on this processor";
    TempDir dir;
    std::vector<double> clustered;
    for (int j = 0; j <= 16; ++j) clustered.push_back(1.0 + 0.375 * j);
    for (int j = 1; j <= 12; ++j) clustered.push_back(3.25 + 1e-3 * j);  // a dozen knots in one bin
    std::sort(clustered.begin(), clustered.end());
    const std::vector<double> even = vantor_test::atom_model(3).pair_r;
    const std::vector<double> few = {1.0, 1.8, 2.6, 3.4, 4.2, 5.0, 5.8, 6.6, 7.0};
    std::vector<double> uneven = {0.9}, near_zero;
    std::mt19937 steps(3);
    std::uniform_real_distribution<double> step(0.03, 0.5);
    while (uneven.back() < 6.5) uneven.push_back(uneven.back() + step(steps));
    for (int j = 0; j <= 30; ++j) near_zero.push_back(0.02 + 0.23 * j);
    const std::vector<double> edges;  // even knots moved onto the bins' edges once set up
    const std::pair<int, PairSumFn> sums[] = {{3, c3v::murii}, {4, c4v::muro}, {6, c6v::murii}};
    const std::vector<double>* const knot_sets[] = {&even, &clustered, &few, &uneven, &near_zero, &edges};
    int name = 0;
    const bool before = simd::avx2_active();
    for (const auto& [symmetry, sum] : sums)
        for (const std::vector<double>* set : knot_sets) {
            vantor_test::AtomDatasetModel m = vantor_test::atom_model(symmetry);
            m.pair_r = set == &edges ? even : *set;
            Vantor_atomsurface_pes pes = setup_model(dir, m, "lanes" + std::to_string(name++));
            std::vector<double> moved;
            if (set == &edges) {
                moved = knots_on_square_edges(pes);
                set_pair_knots(pes, moved);
            }
            const std::vector<double>* knots = set == &edges ? &moved : set;
            const atomsurface::Accelerators& tables = atomsurface::accelerators(pes);
            ASSERT_FALSE(tables.pairbinstart.empty());
            ASSERT_EQ(tables.pairlookup.start.empty(), knots == &few);
            ASSERT_EQ(tables.pairsquarebins.empty(), knots == &few);
            int uneven_bins = 0;
            for (std::size_t b = 0; b + 1 < tables.pairbinstart.size(); ++b)
                uneven_bins += (tables.pairbinstart[b + 1] - tables.pairbinstart[b]) % 4 != 0;
            EXPECT_GT(uneven_bins, 0);
            const double a = pes.slab.latticeconstant;
            const double rmax = knots->back();
            std::vector<std::array<double, 3>> points;
            std::mt19937 gen(symmetry + 10 * name);
            std::uniform_real_distribution<double> xy(-0.1 * a, 1.6 * a), zz(-0.5, rmax + 0.5);
            for (int k = 0; k < 3000; ++k) points.push_back({xy(gen), xy(gen), zz(gen)});
            constexpr double inf = std::numeric_limits<double>::infinity();
            for (std::size_t k = 0; k < tables.pairatomx.size(); k += 7) {
                const double ax = tables.pairatomx[k], ay = tables.pairatomy[k], az = tables.pairatomz[k];
                for (double r : *knots)
                    for (double q : {std::nextafter(r, -inf), r, std::nextafter(r, inf)})
                        points.push_back({ax, ay, az + q});
                for (double r : {std::nextafter(rmax, -inf), rmax, std::nextafter(rmax, inf)})
                    points.push_back({ax, ay, az + r});
                points.push_back({ax, ay, az});                    // on the atom
                points.push_back({ax, ay, az + 0.5 * knots->front()});  // below the first knot
            }
            for (const auto& p : points) {
                double v[2], g[2][3];
                std::string error[2];
                for (int lanes = 0; lanes < 2; ++lanes) {
                    simd::set_avx2_enabled(lanes == 1);
                    try {
                        sum(p[0], p[1], p[2], v[lanes], g[lanes][0], g[lanes][1], g[lanes][2], pes);
                    } catch (const Error& e) {
                        error[lanes] = e.what();
                    }
                }
                const std::string where = std::to_string(symmetry) + " with " + std::to_string(knots->size()) +
                                          " knots at " + std::to_string(p[0]) + " " + std::to_string(p[1]) +
                                          " " + std::to_string(p[2]);
                ASSERT_EQ(error[0], error[1]) << where;
                if (!error[0].empty()) continue;
                ASSERT_EQ(std::memcmp(&v[0], &v[1], sizeof v[0]), 0) << where;
                ASSERT_EQ(std::memcmp(g[0], g[1], sizeof g[0]), 0) << where;
            }
        }
    simd::set_avx2_enabled(before);
}

TEST(PairSum, SquareBinsBoundTheIntervalOfEveryPointInThem)
{
    // The bins of r2 of the vector pair sum: each bin's knots are those after its
    // lower bound, and the bound does not exceed splint's interval of sqrt(r2)
    // for any r2 that the bin formula puts into the bin: at and a few roundings
    // either side of every knot's square and every bin edge, and at random, on
    // even knots, uneven ones, knots moved onto the bin edges, knots in a cluster
    // and knots that start far closer to 0 than their spacing.  On even knots the
    // walk from the bound is at most two knots long.
    std::vector<double> even, uneven, clustered, near_zero;
    for (int j = 0; j <= 24; ++j) even.push_back(1.0 + 0.25 * j);
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> step(0.02, 0.6);
    uneven.push_back(0.8);
    for (int j = 0; j < 30; ++j) uneven.push_back(uneven.back() + step(gen));
    for (int j = 0; j <= 16; ++j) clustered.push_back(1.0 + 0.375 * j);
    for (int j = 1; j <= 12; ++j) clustered.push_back(3.25 + 1e-3 * j);
    std::sort(clustered.begin(), clustered.end());
    for (int j = 0; j <= 40; ++j) near_zero.push_back(0.01 + 0.2 * j);
    Vantor_atomsurface_pes even_pes;
    set_pair_knots(even_pes, even);
    const std::vector<double> edges = knots_on_square_edges(even_pes);
    ASSERT_NE(edges, even);
    const std::vector<double>* const sets[] = {&even, &uneven, &edges, &clustered, &near_zero};
    for (const std::vector<double>* knots : sets) {
        const std::vector<double>& x = *knots;
        const int n = static_cast<int>(x.size());
        Vantor_atomsurface_pes pes;
        set_pair_knots(pes, x);
        const atomsurface::Accelerators& tables = atomsurface::accelerators(pes);
        ASSERT_EQ(tables.pairintervalrows.size(), 8 * x.size() - 8);
        const std::size_t bins = tables.pairsquarebins.size();
        ASSERT_GE(bins, 4 * x.size() - 8) << n << " knots";
        ASSERT_LE(bins, 16 * x.size());
        if (knots == &edges) {
            ASSERT_EQ(bins, atomsurface::accelerators(even_pes).pairsquarebins.size());
        }
        for (std::size_t b = 0; b < bins; ++b) {
            const long long s = tables.pairsquarebins[b].start;
            ASSERT_TRUE(s >= 0 && s + 2 < n) << b;
            EXPECT_EQ(tables.pairsquarebins[b].knot1, x[static_cast<std::size_t>(s) + 1]) << b;
            EXPECT_EQ(tables.pairsquarebins[b].knot2, x[static_cast<std::size_t>(s) + 2]) << b;
        }
        std::vector<double> r2s;
        const double top = x[x.size() - 2];
        const double width = (top * top - tables.pairsquareorigin) / static_cast<double>(bins);
        for (double k : x) r2s.push_back(k * k);
        for (std::size_t b = 0; b <= bins; ++b) r2s.push_back(tables.pairsquareorigin + static_cast<double>(b) * width);
        for (std::size_t b = 1; b < bins; ++b) r2s.push_back(lowest_square_of_bin(pes, static_cast<int>(b)));
        const std::size_t centres = r2s.size();
        for (std::size_t i = 0; i < centres; ++i) {
            double lo = r2s[i], hi = r2s[i];
            for (int u = 0; u < 4; ++u) {
                lo = std::nextafter(lo, 0.0);
                hi = std::nextafter(hi, 1e300);
                r2s.push_back(lo);
                r2s.push_back(hi);
            }
        }
        std::uniform_real_distribution<double> any(0.0, x.back() * x.back());
        for (int i = 0; i < 2000; ++i) r2s.push_back(any(gen));
        int longest = 0;
        for (const double r2 : r2s) {
            const int start = static_cast<int>(tables.pairsquarebins[static_cast<std::size_t>(square_bin(pes, r2))].start);
            const int interval = splint_interval(x.data(), n, std::sqrt(r2));
            ASSERT_LE(start, interval) << n << " knots, r2 = " << r2;
            if (std::sqrt(r2) < top) longest = std::max(longest, interval - start);
        }
        if (knots == &even) {
            EXPECT_LE(longest, 2);
        }
        destroy_vantor_atomsurface_pes(pes);
    }
    destroy_vantor_atomsurface_pes(even_pes);
}
