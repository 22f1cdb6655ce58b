// Molecular coordinates (cambcord, checkr) and the gas-phase potential with its switch.
#include "vantor/Vantor_Error.h"
#include "foundations/Vantor_GasPhase.h"
#include "vantor/Vantor_General.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace vantor;
using vantor_test::error_message;

namespace {

constexpr double pi = 3.141592653589793;

struct Coordinates {
    double x, y, z, r, theta, phi;
};

// Runs cambcord on two atoms and gathers its six output arguments. Only the mass fraction of the
// record is set here, as no dataset is loaded for these tests; the default of 0.5 puts the centre
// in the middle of the bond.
Coordinates coordinates(const double a[3], const double b[3], double massfraction = 0.5)
{
    Vantor_moleculesurface_pes pes;
    pes.massfraction = massfraction;
    Coordinates c{};
    cambcord(a[0], a[1], a[2], b[0], b[1], b[2], c.x, c.y, c.z, c.r, c.theta, c.phi, pes);
    return c;
}

TEST(MoleculeCoordinates, AnglesOfTheBond)
{
    struct Case {
        double b[3];  // atom A at (1, 2, 3)
        double theta, phi;
    };
    // The angles belong to the vector from A to B. In the last case it is (1, 1, sqrt 2) with
    // length 2, so cos theta = sqrt(2) / 2 and theta = pi / 4, while equal x and y parts give phi
    // = pi / 4. A vertical bond has no azimuth of its own, and zero is the agreed value.
    const Case cases[] = {
        {{1, 2, 4.4}, 0.0, 0.0},               // B straight above A
        {{1, 2, 1.6}, pi, 0.0},                // straight below
        {{2.4, 2, 3}, pi / 2, 0.0},            // parallel to the surface along +x
        {{-0.4, 2, 3}, pi / 2, pi},            // along -x
        {{1, 3, 3}, pi / 2, pi / 2},           // along +y
        {{1, 1, 3}, pi / 2, -pi / 2},          // along -y
        {{2, 3, 3 + std::sqrt(2.0)}, pi / 4, pi / 4},
    };
    const double a[3] = {1, 2, 3};
    for (const Case& c : cases) {
        const Coordinates m = coordinates(a, c.b);
        EXPECT_NEAR(m.theta, c.theta, 1e-15) << c.b[0] << " " << c.b[1] << " " << c.b[2];
        EXPECT_NEAR(m.phi, c.phi, 1e-15) << c.b[0] << " " << c.b[1] << " " << c.b[2];
    }
}

TEST(MoleculeCoordinates, CentreBondLengthAndMassFraction)
{
    const double a[3] = {0.5, -1.0, 3.0}, b[3] = {1.5, 1.0, 5.0};
    const Coordinates half = coordinates(a, b);
    // These coordinates and their averages are exact in binary, so strict equality is fair.
    EXPECT_EQ(half.x, 1.0);
    EXPECT_EQ(half.y, 0.0);
    EXPECT_EQ(half.z, 4.0);
    EXPECT_DOUBLE_EQ(half.r, std::sqrt(1.0 + 4.0 + 4.0));
    // The mass fraction is the weight of atom B. For x this gives 0.75 * 0.5 + 0.25 * 1.5 = 0.75,
    // and for z 0.75 * 3 + 0.25 * 5 = 3.5. Exchanging the weights would give 1.25 and 4.5.
    const Coordinates quarter = coordinates(a, b, 0.25);  // centre = 0.75 A + 0.25 B
    EXPECT_DOUBLE_EQ(quarter.x, 0.75);
    EXPECT_DOUBLE_EQ(quarter.y, -0.5);
    EXPECT_DOUBLE_EQ(quarter.z, 3.5);
}

TEST(MoleculeCoordinates, NearlyVerticalBondsNeverGiveNan)
{
    const double a[3] = {0.0, 0.0, 5.0};
    // The squares of the two smallest nonzero offsets underflow to zero, and those of the others
    // are too small to change dz squared much or at all. The ratio dz / r can then round to
    // slightly beyond one in magnitude, where an arc cosine gives NaN. The largest offset tilts
    // the bond by about 6e-9 at dz = 0.7, still within the tolerance.
    for (double tiny : {0.0, 1e-300, 1e-170, 1e-12, 3e-9}) {
        for (double dz : {-1.0, -2.3, -0.7, 1.0, 2.3, 0.7}) {
            const double b[3] = {tiny, -tiny, 5.0 + dz};
            const Coordinates m = coordinates(a, b);
            ASSERT_FALSE(std::isnan(m.theta));
            EXPECT_NEAR(m.theta, dz < 0 ? pi : 0.0, 1e-8);
        }
    }
}

TEST(MoleculeCoordinates, CoincidingAtomsStop)
{
    const double a[3] = {1.0, 2.0, 3.0};
    // The direction of a bond without length is undefined, so this input must end in an error
    // instead of returning angles.
    EXPECT_EQ(error_message([&] { coordinates(a, a); }), "ERROR, r=0");
}

TEST(MoleculeCoordinates, CheckrMergesAscendingGrids)
{
    struct Case {
        std::vector<double> grid, other, merged;
    };
    const Case cases[] = {
        {{0, 1, 2}, {0, 1.5, 2}, {0, 1, 1.5, 2}},
        {{0, 1, 2}, {0, 1, 2}, {0, 1, 2}},
        {{0, 2}, {0, 0.5, 1, 2}, {0, 0.5, 1, 2}},
        {{0, 1, 1.5, 2}, {0, 2}, {0, 1, 1.5, 2}},
        {{3}, {3}, {3}},
    };
    for (const Case& c : cases) {
        std::vector<double> grid = c.grid;
        // The room for ten values is larger than any merged grid here, and the filler -1 marks the
        // places that checkr must leave alone.
        grid.resize(10, -1.0);
        int n = static_cast<int>(c.grid.size());
        // The count goes in as the length of the first grid and comes back as the merged length.
        // In the first case it grows from 3 to 4 because 1.5 is new, while 0 and 2 occur in both
        // grids and are kept once.
        checkr(grid.data(), n, 10, c.other.data(), static_cast<int>(c.other.size()));
        // The loop below indexes the expected grid up to n, so a wrong count has to end the test
        // here.
        ASSERT_EQ(n, static_cast<int>(c.merged.size()));
        for (int k = 0; k < n; ++k) EXPECT_EQ(grid[k], c.merged[k]);
        EXPECT_EQ(grid[9], -1.0);  // nothing written past the merged values
    }
}

TEST(MoleculeCoordinates, CheckrRefusesDifferentEndsAndGridsBeyondTheirRoom)
{
    std::vector<double> grid = {0, 1, 2};
    int n = 3;
    const std::vector<double> first = {0.5, 1, 2}, last = {0, 1, 2.5};
    // The first grid starts at 0.5 instead of 0 and the second ends at 2.5 instead of 2. Both
    // calls must leave n and the grid as they were, since the next call starts from them.
    EXPECT_EQ(error_message([&] { checkr(grid.data(), n, 3, first.data(), 3); }), "Error in data");
    EXPECT_EQ(error_message([&] { checkr(grid.data(), n, 3, last.data(), 3); }), "Error in data");
    // The merge needs four places; the grid has room for three.
    const std::vector<double> other = {0, 1.5, 2};
    const std::string message = error_message([&] { checkr(grid.data(), n, 3, other.data(), 3); });
    // A result of zero from rfind with start position 0 means that the message begins with this
    // text.
    EXPECT_EQ(message.rfind("Error in data", 0), 0u) << message;
    EXPECT_NE(message.find("room of 3"), std::string::npos) << message;
    // A refused merge must not leave a half-merged grid or a changed count behind.
    EXPECT_EQ(n, 3);
    EXPECT_EQ(grid, (std::vector<double>{0, 1, 2}));
}

// A gas-phase record: far field 0.1 exp(-(Z - 5)) on Z = 5..10 with zero end
// slope, isolated molecule 0.2 (r - 1.4)^2 on r = 0.5..3.
Vantor_gasphase_2d gas_phase(double zswitchmin, double zswitchmax)
{
    Vantor_gasphase_2d g;
    allocate_spline1d(g.extrapolation, 11);
    // Eleven knots at a spacing of 0.5 cover 5 to 10, so the heights 6 and 7 used below fall on
    // knots, where a spline returns its tabulated value.
    for (int k = 0; k < 11; ++k) {
        g.extrapolation.x[k] = 5.0 + 0.5 * k;
        g.extrapolation.y[k] = 0.1 * std::exp(-(g.extrapolation.x[k] - 5.0));
    }
    compute_spline1d_advanced(g.extrapolation, 0, 0.0, 2, 0.0);
    allocate_spline1d(g.molecule, 6);
    // Six knots from 0.5 to 3. The minimum at r = 1.4 lies between two of them; there the molecule
    // adds nothing and the tests see the far field alone.
    for (int k = 0; k < 6; ++k) {
        g.molecule.x[k] = 0.5 + 0.5 * k;
        g.molecule.y[k] = 0.2 * (g.molecule.x[k] - 1.4) * (g.molecule.x[k] - 1.4);
    }
    compute_spline1d_simple(g.molecule);
    g.zswitchmin = zswitchmin;
    g.zswitchmax = zswitchmax;
    return g;
}

TEST(MoleculeGasPhase, FarFieldPlusIsolatedMolecule)
{
    const Vantor_gasphase_2d g = gas_phase(6.0, 7.0);
    double v, dz, dr;
    // At knots both splines give their tabulated values; the quadratic is reproduced.
    calculate_vantor_gasphase_potential(7.0, 2.0, v, dz, dr, g);
    EXPECT_NEAR(v, 0.1 * std::exp(-2.0) + 0.2 * 0.36, 1e-15);
    EXPECT_NEAR(dr, 0.4 * 0.6, 1e-12);
    EXPECT_LT(dz, 0.0);
    // Exactly zswitchmin uses the spline.
    calculate_vantor_gasphase_potential(6.0, 1.4, v, dz, dr, g);
    EXPECT_NEAR(v, 0.1 * std::exp(-1.0), 1e-15);
    // Above the last knot: the last value and no slope.
    calculate_vantor_gasphase_potential(25.0, 1.4, v, dz, dr, g);
    EXPECT_NEAR(v, 0.1 * std::exp(-5.0), 1e-15);
    EXPECT_EQ(dz, 0.0);
    // Just below zswitchmin, and a height that is not a number, stop.
    EXPECT_EQ(error_message([&] { calculate_vantor_gasphase_potential(std::nextafter(6.0, 0.0), 1.4, v, dz, dr, g); }),
              "ERROR IN V2DINF");
    EXPECT_EQ(error_message([&] { calculate_vantor_gasphase_potential(std::nan(""), 1.4, v, dz, dr, g); }),
              "ERROR IN V2DINF");
    // A zswitchmin above the last knot: anything above the knot is still accepted.
    const Vantor_gasphase_2d high = gas_phase(12.0, 13.0);
    // The height 11 lies below the switch start of 12 but above the last knot at 10. The constant
    // continuation applies there, so the lower limit must not reject it.
    EXPECT_EQ(error_message([&] { calculate_vantor_gasphase_potential(11.0, 1.4, v, dz, dr, high); }), "(no error)");
}

TEST(MoleculeGasPhase, SwitchFallsFromOneToZero)
{
    const Vantor_gasphase_2d g = gas_phase(6.0, 7.5);
    double s, ds;
    switch_function(6.0, s, ds, g);
    EXPECT_EQ(s, 1.0);
    EXPECT_EQ(ds, 0.0);
    switch_function(7.5, s, ds, g);
    EXPECT_EQ(s, 0.0);
    EXPECT_EQ(ds, 0.0);
    // Halfway through the interval from 6 to 7.5 the switch is one half. Its slope there is
    // -1.5708 / 1.5, about -1.047, so the slope scales with the inverse of the interval's width.
    switch_function(6.75, s, ds, g);
    EXPECT_NEAR(s, 0.5, 1e-15);
    EXPECT_NEAR(ds, -1.5707963267948966 / 1.5, 1e-15);
    // Outside the interval the function holds its end values instead of continuing its curve,
    // which would rise again above 7.5 if it were periodic.
    switch_function(2.0, s, ds, g);
    EXPECT_EQ(s, 1.0);
    switch_function(30.0, s, ds, g);
    EXPECT_EQ(s, 0.0);
    const double h = 1e-6;
    // The three heights lie well inside the interval, so z + h and z - h do not cross an end where
    // the function changes its form.
    for (double z : {6.1, 6.5, 7.3}) {
        double sp, sm, d;
        switch_function(z + h, sp, d, g);
        switch_function(z - h, sm, d, g);
        switch_function(z, s, ds, g);
        EXPECT_NEAR(ds, (sp - sm) / (2 * h), 1e-8);
    }
}

}  // namespace
