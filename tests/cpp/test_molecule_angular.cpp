// Angular interpolation on the surface sites of the molecule-surface PES.
#include "moleculesurface/Vantor_AngularInterpolation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr double pi = 3.141592653589793;
// The node tables and the periods are written in degrees, while the interpolation routines take
// radians, so table angles pass through here first.
double rad(double degrees) { return degrees * pi / 180.0; }

using Routine = void (*)(double, double, const double*, double*);

struct Node {
    double theta, phi;  // degrees
};

// One interpolation routine with the orientations it must reproduce. The routine reads a flat
// array with three numbers per cut, E, EZ and Er, so cut k starts at 3k. It writes five results:
// E, EZ, Er, dE/dphi and dE/dtheta.
struct SiteRoutine {
    std::string name;
    Routine routine;
    std::vector<Node> nodes;  // node k reproduces cut k
};

std::vector<SiteRoutine> all_routines()
{
    // The order of the nodes is part of the contract: entry k must be the orientation of cut k in
    // the input array, and it differs between similar sites. The first node is upright, where the
    // azimuth has no meaning, so its 17 degrees is an arbitrary value that must not affect the
    // result.
    return {
        {"c3v top", vantor::c3v::interpolateontopsite, {{0, 17}, {90, 0}, {90, 30}}},
        {"c3v bridge", vantor::c3v::interpolateonbridge, {{0, 17}, {90, 0}, {90, 60}, {90, 90}}},
        {"c3v hcp", vantor::c3v::interpolateonhcp, {{0, 17}, {90, 0}, {90, 30}, {45, 30}, {45, 90}}},
        {"c3v t2h", vantor::c3v::interpolateont2h, {{0, 17}, {90, 30}, {90, 120}, {45, 30}, {45, 120}, {45, 210}}},
        {"c3v t2f", vantor::c3v::interpolateont2f, {{0, 17}, {90, 60}, {90, 330}, {45, 150}, {45, 60}, {45, 330}}},
        {"c6v top", vantor::c6v::interpolateontopsite, {{0, 17}, {90, 0}, {90, 30}}},
        {"c6v bridge", vantor::c6v::interpolateonbridge, {{0, 17}, {90, 0}, {90, 60}, {90, 90}}},
        {"c6v fcc", vantor::c6v::interpolateonfcc, {{0, 17}, {90, 0}, {90, 30}, {45, 30}, {45, 90}}},
        {"c6v t2f", vantor::c6v::interpolateont2f, {{0, 17}, {90, 30}, {90, 120}, {45, 30}, {45, 210}, {45, 120}}},
        {"c4v top", vantor::c4v::interpolateontop, {{0, 17}, {90, 0}, {90, 45}}},
        {"c4v hollow", vantor::c4v::interpolateonhollow, {{0, 17}, {90, 0}, {90, 45}}},
        {"c4v bridge", vantor::c4v::interpolateonbridge, {{0, 17}, {90, 0}, {90, 45}, {90, 90}}},
        {"c4v t2h", vantor::c4v::interpolateont2h, {{0, 17}, {45, 225}, {45, 45}, {90, 45}, {90, 135}, {45, 135}}},
    };
}

std::vector<double> random_cuts(std::size_t n, std::mt19937& gen)
{
    // The generator is passed by reference and advances, so successive calls give different cuts,
    // while the fixed seed in each test keeps a run repeatable. Values of both signs stop a lost
    // sign from passing unnoticed.
    std::uniform_real_distribution<double> value(-2.0, 2.0);
    std::vector<double> cuts(3 * n);
    for (double& c : cuts) c = value(gen);
    return cuts;
}

void eval(const SiteRoutine& s, double theta, double phi, const std::vector<double>& cuts, double out[5])
{
    s.routine(theta, phi, cuts.data(), out);
}

TEST(MoleculeAngular, UnitCutIsOneAtItsNodeAndZeroAtTheOthers)
{
    for (const SiteRoutine& s : all_routines()) {
        const std::size_t n = s.nodes.size();
        for (std::size_t k = 0; k < n; ++k) {
            // The unit value sits in one component at a time: E, then EZ, then Er
            // must carry it, each through the same formula.
            for (int comp = 0; comp < 3; ++comp) {
                // A fresh zero array for each component leaves exactly one nonzero input. For the
                // third node and EZ, k = 2 and comp = 1, which sets entry 7.
                std::vector<double> cuts(3 * n, 0.0);
                cuts[3 * k + comp] = 1.0;
                for (std::size_t j = 0; j < n; ++j) {
                    double out[5];
                    eval(s, rad(s.nodes[j].theta), rad(s.nodes[j].phi), cuts, out);
                    for (int c = 0; c < 3; ++c) {
                        // One is expected only at the node of the cut and in the component that
                        // was set. The zeros therefore check two things: other nodes do not feel
                        // this cut, and E, EZ and Er do not leak into each other.
                        const double expected = (j == k && c == comp) ? 1.0 : 0.0;
                        EXPECT_NEAR(out[c], expected, 1e-14)
                            << s.name << ": unit cut " << k + 1 << " component " << comp << " at node " << j + 1;
                    }
                }
            }
        }
    }
}

TEST(MoleculeAngular, UprightMoleculeGetsFirstCutForEveryAzimuth)
{
    // At theta = 0 every azimuth describes the same upright molecule. The routine must return the
    // first cut unchanged and a zero dE/dphi, however large the random values of the tilted and
    // flat cuts are.
    std::mt19937 gen(11);
    for (const SiteRoutine& s : all_routines()) {
        const std::vector<double> cuts = random_cuts(s.nodes.size(), gen);
        for (double phi : {-2.5, -0.3, 0.0, 0.7, 1.9, 3.1}) {
            double out[5];
            eval(s, 0.0, phi, cuts, out);
            EXPECT_NEAR(out[0], cuts[0], 1e-14) << s.name;
            EXPECT_NEAR(out[1], cuts[1], 1e-14) << s.name;
            EXPECT_NEAR(out[2], cuts[2], 1e-14) << s.name;
            EXPECT_NEAR(out[3], 0.0, 1e-14) << s.name;
            // The sites with five or six nodes are left out because their tilt derivative need not
            // vanish at the upright position. The hollow test below pins its value for one of
            // them.
            if (s.nodes.size() <= 4) {
                EXPECT_NEAR(out[4], 0.0, 1e-14) << s.name;
            }
        }
    }
}

TEST(MoleculeAngular, HollowTiltDerivativeAtUprightIsAMinusB)
{
    // At theta = 0 the five-cut routines keep a tilt derivative A - B = sin 3phi (e4 - e5).
    std::mt19937 gen(5);
    const std::vector<double> cuts = random_cuts(5, gen);
    const double phi = 0.4;
    double out[5];
    vantor::c3v::interpolateonhcp(0.0, phi, cuts.data(), out);
    // Entries 9 and 12 are the energies of the fourth and fifth cut, 3 * 3 and 3 * 4. With phi =
    // 0.4 the factor is sin 1.2, about 0.93, so the difference of the two energies comes through
    // almost in full.
    EXPECT_NEAR(out[4], std::sin(3 * phi) * (cuts[9] - cuts[12]), 1e-14);
    // Without this bound the test would also pass for a derivative that is zero, if the two random
    // energies happened to lie close together.
    EXPECT_GT(std::abs(out[4]), 1e-3);
}

TEST(MoleculeAngular, Periodicities)
{
    struct Case {
        Routine routine;
        int n;
        double theta;   // degrees
        double period;  // degrees
        bool mirror;    // also E(-phi) = E(phi)
        const char* name;
    };
    // The hollow repeats every 120 degrees in general. Flat, it also repeats after 180 degrees,
    // because that turn only exchanges the two ends of the bond, and 180 - 120 leaves a period of
    // 60 degrees. That is why the same routine appears with different periods at 90, 70 and 45
    // degrees.
    const Case cases[] = {
        {vantor::c3v::interpolateontopsite, 3, 63, 60, true, "c3v top"},
        {vantor::c6v::interpolateontopsite, 3, 63, 60, true, "c6v top"},
        {vantor::c4v::interpolateontop, 3, 63, 90, true, "c4v top"},
        {vantor::c3v::interpolateonbridge, 4, 63, 180, true, "c3v bridge"},
        {vantor::c6v::interpolateonbridge, 4, 63, 180, true, "c6v bridge"},
        {vantor::c4v::interpolateonbridge, 4, 63, 180, true, "c4v bridge"},
        {vantor::c3v::interpolateonhcp, 5, 90, 60, false, "hcp flat"},
        {vantor::c3v::interpolateonhcp, 5, 45, 120, false, "hcp tilted"},
        {vantor::c3v::interpolateonhcp, 5, 70, 120, false, "hcp general"},
        {vantor::c6v::interpolateonfcc, 5, 70, 120, false, "fcc general"},
    };
    std::mt19937 gen(3);
    for (const Case& c : cases) {
        const std::vector<double> cuts = random_cuts(static_cast<std::size_t>(c.n), gen);
        for (double phi : {-1.3, 0.2, 0.9, 2.4}) {
            double a[5], b[5], m[5];
            c.routine(rad(c.theta), phi, cuts.data(), a);
            c.routine(rad(c.theta), phi + rad(c.period), cuts.data(), b);
            // E, EZ, Er and dE/dphi share the period (dE/dtheta of the flat hollow does not).
            for (int k = 0; k < 4; ++k) EXPECT_NEAR(a[k], b[k], 1e-13) << c.name << " component " << k;
            if (c.mirror) {
                // An energy that is even in phi has an odd derivative, hence the minus sign on
                // component 3 of the mirrored result.
                c.routine(rad(c.theta), -phi, cuts.data(), m);
                EXPECT_NEAR(a[0], m[0], 1e-13) << c.name;
                EXPECT_NEAR(a[3], -m[3], 1e-13) << c.name;
            }
        }
        // The period is not shorter than stated: half of it changes the value.
        double a[5], h[5];
        // A routine that ignored phi would satisfy the period checks above. Shifting by half the
        // period, for example 60 degrees for a stated 120, must therefore change the energy
        // visibly.
        c.routine(rad(c.theta), 0.3, cuts.data(), a);
        c.routine(rad(c.theta), 0.3 + rad(c.period / 2), cuts.data(), h);
        EXPECT_GT(std::abs(a[0] - h[0]), 1e-6) << c.name;
    }
}

TEST(MoleculeAngular, HollowAtHalfTiltFollowsAandB)
{
    // At theta = 135 degrees the hollow gives B(phi) = A(phi + 180 degrees).
    std::mt19937 gen(8);
    const std::vector<double> cuts = random_cuts(5, gen);
    // The orientations (45, phi + 180) and (135, phi) point in exactly opposite directions. They
    // are the same bond with its two ends exchanged, so the energies must agree for any phi.
    for (double phi : {0.1, 1.2, 2.9}) {
        double a[5], b[5];
        vantor::c3v::interpolateonhcp(rad(45), phi + pi, cuts.data(), a);
        vantor::c3v::interpolateonhcp(rad(135), phi, cuts.data(), b);
        EXPECT_NEAR(a[0], b[0], 1e-13);
    }
}

TEST(MoleculeAngular, T2fOfC6vAndT2hOfC3vDifferInTheirFifthAndSixthNode)
{
    std::mt19937 gen(21);
    const std::vector<double> cuts = random_cuts(6, gen);
    double a[5], b[5];
    // Both calls get the same angles and the same cuts. The orientation (45, 210) is the fifth
    // node of the first routine and the sixth of the second, so they must return entries 12 and
    // 15. Exchanging the two node orders would go unnoticed in a test with equal cuts.
    vantor::c6v::interpolateont2f(rad(45), rad(210), cuts.data(), a);
    vantor::c3v::interpolateont2h(rad(45), rad(210), cuts.data(), b);
    EXPECT_NEAR(a[0], cuts[3 * 4], 1e-13);
    EXPECT_NEAR(b[0], cuts[3 * 5], 1e-13);
}

TEST(MoleculeAngular, AngleDerivativesMatchCentralDifferences)
{
    std::mt19937 gen(1234);
    // The margin of 0.05 keeps theta + h and theta - h inside 0 to pi.
    std::uniform_real_distribution<double> theta_of(0.05, pi - 0.05);
    std::uniform_real_distribution<double> phi_of(-pi, pi);
    // With this step the truncation error, of order h squared, and the rounding error, of order
    // 1e-16 / h, both stay far below the tolerance of 1e-7.
    const double h = 1e-5;
    for (const SiteRoutine& s : all_routines()) {
        for (int trial = 0; trial < 20; ++trial) {
            const std::vector<double> cuts = random_cuts(s.nodes.size(), gen);
            const double theta = theta_of(gen), phi = phi_of(gen);
            double out[5], p[5], m[5];
            eval(s, theta, phi, cuts, out);
            eval(s, theta, phi + h, cuts, p);
            eval(s, theta, phi - h, cuts, m);
            EXPECT_NEAR(out[3], (p[0] - m[0]) / (2 * h), 1e-7) << s.name << " dE/dphi";
            // The two buffers are reused for the theta differences, so the dE/dphi check has to
            // come before these calls overwrite them.
            eval(s, theta + h, phi, cuts, p);
            eval(s, theta - h, phi, cuts, m);
            EXPECT_NEAR(out[4], (p[0] - m[0]) / (2 * h), 1e-7) << s.name << " dE/dtheta";
        }
    }
}

TEST(MoleculeAngular, RotatedAzimuthMatchesDirectSinesAndCosines)
{
    for (double phi : {-3.0, -1.1, 0.0, 0.4, 2.2}) {
        for (double delta : {pi / 3, -pi / 3, 2 * pi / 3, -2 * pi / 3, pi, pi / 2, -pi / 2}) {
            // The rotation receives only the cosine and sine of delta, never the angle, and must
            // build the shifted multiples from the stored ones. The reference evaluates each
            // multiple of phi + delta directly.
            const vantor::angular::PhiTrig t =
                vantor::angular::rotated(vantor::angular::phi_trig(phi), std::cos(delta), std::sin(delta));
            const double a = phi + delta;
            const double expected[10] = {std::cos(a),     std::sin(a),     std::cos(2 * a), std::sin(2 * a),
                                         std::cos(3 * a), std::sin(3 * a), std::cos(4 * a), std::sin(4 * a),
                                         std::cos(6 * a), std::sin(6 * a)};
            // The order must match the expected array entry by entry. The multiple 5 is absent
            // from both, so index 8 already belongs to 6a.
            const double got[10] = {t.c1, t.s1, t.c2, t.s2, t.c3, t.s3, t.c4, t.s4, t.c6, t.s6};
            for (int k = 0; k < 10; ++k) EXPECT_NEAR(got[k], expected[k], 1e-14) << phi << " " << delta << " " << k;
        }
    }
}

}  // namespace
