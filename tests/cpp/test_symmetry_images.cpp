// The comparison of the sites and cuts of a dataset with the symmetry's tables:
// the required entries themselves and their images under the point group, the
// lattice translations and the exchange of the atoms pass, within the
// tolerance; no required entry is an image of another (the tables name distinct
// configurations, so a group that is too large shows here), and moved entries
// are refused.
#include "atomsurface/Vantor_C3v_AtomSurface.h"
#include "atomsurface/Vantor_C4v_AtomSurface.h"
#include "atomsurface/Vantor_C6v_AtomSurface.h"
#include "foundations/Vantor_SymmetryImages.h"
#include "moleculesurface/Vantor_C3v_MoleculeSurface.h"
#include "moleculesurface/Vantor_C4v_MoleculeSurface.h"
#include "moleculesurface/Vantor_C6v_MoleculeSurface.h"
#include "moleculesurface/Vantor_MoleculeSurface_Common.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace {

using namespace vantor;

struct Tables {
    Symmetry symmetry;
    std::span<const RequiredSite> sites;
    std::span<const RequiredCut> cuts;
};

const Tables tables[] = {
    {Symmetry::c3v, c3v::required_sites, c3v::required_cuts},
    {Symmetry::c4v, c4v::required_sites, c4v::required_cuts},
    {Symmetry::c6v, c6v::required_sites, c6v::required_cuts},
};

bool hexagonal(Symmetry s) { return symmetry_facts(s).hexagonal; }

// A configuration along the lattice vectors, as a data file writes it.
struct Written {
    double u, v, theta, phi;
};

bool cut_accepted(Symmetry s, const RequiredCut& want, const Written& w)
{
    return is_configuration_image(s, lattice_site(want.u, want.v, s), bond_direction(want.theta, want.phi),
                                  lattice_site(w.u, w.v, s), bond_direction(w.theta, w.phi));
}

// The image of a written cut under the rotation by k steps of 360/n degrees
// about the top site (written along the lattice vectors again), translated by
// (du, dv) lattice vectors.
Written rotated(Symmetry s, const Written& w, int k, int du, int dv)
{
    const double pi = 3.141592653589793;
    const int n = static_cast<int>(s);
    const double angle = 2.0 * pi * k / n;
    const std::array<double, 2> p = lattice_site(w.u, w.v, s);
    const double x = std::cos(angle) * p[0] - std::sin(angle) * p[1];
    const double y = std::sin(angle) * p[0] + std::cos(angle) * p[1];
    const double v = hexagonal(s) ? y / 0.8660254037844386 : y;
    const double u = hexagonal(s) ? x - 0.5 * v : x;
    return {u + du, v + dv, w.theta, w.phi + 360.0 * k / n};
}

TEST(SymmetryImages, EveryRequiredEntryIsItsOwnImageAndNoOtherEntrysImage)
{
    for (const Tables& t : tables) {
        for (std::size_t i = 0; i < t.sites.size(); ++i)
            for (std::size_t j = 0; j < t.sites.size(); ++j)
                EXPECT_EQ(is_site_image(t.symmetry, t.sites[i], t.sites[j]), i == j)
                    << symmetry_name(t.symmetry) << " sites " << i + 1 << ", " << j + 1;
        for (std::size_t i = 0; i < t.cuts.size(); ++i)
            for (std::size_t j = 0; j < t.cuts.size(); ++j) {
                const RequiredCut& c = t.cuts[j];
                EXPECT_EQ(cut_accepted(t.symmetry, t.cuts[i], {c.u, c.v, c.theta, c.phi}), i == j)
                    << symmetry_name(t.symmetry) << " cuts " << i + 1 << ", " << j + 1;
            }
    }
}

TEST(SymmetryImages, RotationsTranslationsMirrorsAndTheExchangeOfTheAtomsAreAccepted)
{
    for (const Tables& t : tables) {
        const int n = static_cast<int>(t.symmetry);
        for (const RequiredCut& c : t.cuts) {
            const Written w{c.u, c.v, c.theta, c.phi};
            for (int k = 0; k < n; ++k) {
                const Written r = rotated(t.symmetry, w, k, k % 2 == 0 ? 1 : -2, k % 3 == 0 ? 0 : 1);
                EXPECT_TRUE(cut_accepted(t.symmetry, c, r)) << k;
                // the two atoms exchanged
                EXPECT_TRUE(cut_accepted(t.symmetry, c, {r.u, r.v, 180.0 - r.theta, r.phi + 180.0})) << k;
            }
            // the mirror X -> -X: along the lattice vectors (u, v) -> (-u - v, v) on
            // the hexagonal lattice, (-u, v) on the square one; phi -> 180 - phi
            const double mu = hexagonal(t.symmetry) ? -c.u - c.v : -c.u;
            EXPECT_TRUE(cut_accepted(t.symmetry, c, {mu, c.v, c.theta, 180.0 - c.phi}));
            // an upright bond has any phi, and reversed it is still upright
            if (c.theta == 0.0) {
                EXPECT_TRUE(cut_accepted(t.symmetry, c, {c.u, c.v, 0.0, 77.0}));
                EXPECT_TRUE(cut_accepted(t.symmetry, c, {c.u, c.v, 180.0, 13.0}));
            }
        }
        for (const RequiredSite& s : t.sites) {
            EXPECT_TRUE(is_site_image(t.symmetry, s, {-s[0], s[1]}));
            EXPECT_TRUE(is_site_image(t.symmetry, s, {s[0] + 3.0, s[1]}));
        }
    }
}

TEST(SymmetryImages, RoundingWithinTheToleranceIsAcceptedAndMovedEntriesAreNot)
{
    // 1/3 written with four digits, sqrt3/6 with four: the rounding of real files
    EXPECT_TRUE(cut_accepted(Symmetry::c3v, c3v::required_cuts[7], {0.3333, 0.3333, 0.0, 0.0}));
    EXPECT_TRUE(is_site_image(Symmetry::c3v, c3v::required_sites[2], {0.5, 0.2887}));
    EXPECT_TRUE(is_site_image(Symmetry::c3v, c3v::required_sites[2], {0.5, 0.2887 + 0.9 * required_entry_tolerance}));
    EXPECT_FALSE(is_site_image(Symmetry::c3v, c3v::required_sites[2], {0.5, 0.2887 + 1.1 * required_entry_tolerance}));
    // the hcp and fcc hollows of C3v differ; in C6v they are one site
    EXPECT_FALSE(is_site_image(Symmetry::c3v, c3v::required_sites[2], c3v::required_sites[9]));
    EXPECT_TRUE(is_site_image(Symmetry::c6v, c6v::required_sites[2], c3v::required_sites[9]));
    // phi 30 instead of 45 on top of C4v; theta 10 for an upright cut; a cut at another site
    EXPECT_FALSE(cut_accepted(Symmetry::c4v, c4v::required_cuts[2], {0.0, 0.0, 90.0, 30.0}));
    EXPECT_FALSE(cut_accepted(Symmetry::c6v, c6v::required_cuts[0], {0.0, 0.0, 10.0, 0.0}));
    EXPECT_FALSE(cut_accepted(Symmetry::c3v, c3v::required_cuts[7], {2.0 / 3.0, 2.0 / 3.0, 0.0, 0.0}));
    // the site and the bond move by one operation: the bridge rotated by 90 degrees, the
    // bond along X not (that is the image of the bridge cut along Y)
    EXPECT_FALSE(cut_accepted(Symmetry::c4v, c4v::required_cuts[4], {0.0, 0.5, 90.0, 0.0}));
    EXPECT_TRUE(cut_accepted(Symmetry::c4v, c4v::required_cuts[4], {0.0, 0.5, 90.0, 90.0}));
    EXPECT_TRUE(cut_accepted(Symmetry::c4v, c4v::required_cuts[6], {0.0, 0.5, 90.0, 0.0}));
    // coordinates so large that their rounding exceeds the tolerance are never an image
    EXPECT_FALSE(is_site_image(Symmetry::c4v, c4v::required_sites[0], {1e300, 0.0}));
}

// The lattice vectors of symmetry_table give the site positions the readers
// computed from the hexagonal flag, to the bit: (u + v/2, v sqrt3/2) on the
// hexagonal cell, (u, v) on the square one, signed zeros and all.
TEST(SymmetryImages, LatticeVectorsGiveTheSitePositionsOfTheHexagonalAndSquareCellsExactly)
{
    const auto bits = [](double x) {
        std::uint64_t b;
        std::memcpy(&b, &x, sizeof b);
        return b;
    };
    const double values[] = {0.0, -0.0, 1.0 / 3.0, -2.0 / 3.0, 0.5, 5.0 / 6.0, 1e-300, 12.75};
    for (Symmetry s : {Symmetry::c3v, Symmetry::c4v, Symmetry::c6v}) {
        const bool hexagonal = symmetry_facts(s).hexagonal;
        for (double u : values)
            for (double v : values) {
                const std::array<double, 2> p = lattice_site(u, v, s);
                EXPECT_EQ(bits(p[0]), bits(hexagonal ? u + 0.5 * v : u)) << u << " " << v;
                EXPECT_EQ(bits(p[1]), bits(hexagonal ? v * 0.8660254037844386 : v)) << u << " " << v;
                const double a = 5.23;
                double x, y;
                moleculesurface::site_position(u, v, a, s, x, y);
                EXPECT_EQ(bits(x), bits(hexagonal ? a * (u + v / 2.0) : a * u)) << u << " " << v;
                EXPECT_EQ(bits(y), bits(hexagonal ? a * v * 0.8660254037844386 : a * v)) << u << " " << v;
            }
    }
    // a2 = (cos, sin) of the skewing angle
    for (const SymmetryFacts& row : symmetry_table) {
        const double angle = row.skewingangle * 3.141592653589793 / 180.0;
        EXPECT_NEAR(row.lattice[1][0], std::cos(angle), 1e-15) << row.name;
        EXPECT_NEAR(row.lattice[1][1], std::sin(angle), 1e-15) << row.name;
    }
}

}  // namespace
