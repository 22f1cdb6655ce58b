// Whether a site (atom surface) or a site with a bond direction (molecule
// surface) that a data file gives is the entry the symmetry requires at that
// place of its list, or an image of it: the evaluation takes the cuts by their
// place, so a cut written for another configuration would be read into the
// wrong place without a word.
//
// The images of an entry are those under the point group of the surface about
// a top site (Cnv: n rotations by 360/n degrees and n mirror lines, one of them
// the Y axis: X -> -X), under the lattice translations (hexagonal: a (1, 0) and
// a (1/2, sqrt3/2); square: a (1, 0) and a (0, a)) and, for a bond of two equal
// atoms, the exchange of the atoms (the bond reversed: theta -> 180 - theta,
// phi -> phi + 180).  Every such image has the same pair sums and atom-surface
// energies, so the subtraction while reading is the same.
//
// Positions are Cartesian (X/a, Y/a) in units of the lattice constant a; a bond
// direction is a unit vector.
#pragma once

#include "vantor/Vantor_General.h"

#include <array>
#include <cstddef>

namespace vantor {

// How far a written entry may lie from the required one (or an image of it):
// the distance of the sites in lattice constants and the distance of the two
// bond unit vectors (1e-3 there is 0.057 degree).  It passes the rounding real
// files have (1/3 written 0.3333 or 0.333 is 3.3e-5 or 3.3e-4 off, sqrt3/6
// written 0.2887 is 2.5e-5 off) and refuses any other required entry: the
// nearest two lie 0.14 a and 15 degrees apart.
inline constexpr double required_entry_tolerance = 1e-3;

// Largest site coordinate (units of a) that is compared at all: beyond it the
// rounding of the coordinate reaches the tolerance.
inline constexpr double largest_comparable_site = 1e6;

// A required site of an atom-surface dataset: X/a, Y/a.
using RequiredSite = std::array<double, 2>;
// A required cut of a molecule-surface dataset: the site along the lattice
// vectors (u, v, units of a) and the bond angles theta, phi in degrees (an
// upright bond, theta 0, has phi 0: any phi is its image).
struct RequiredCut {
    double u, v, theta, phi;
};

// The first twelve required cuts of both hexagonal symmetries (C3v, C6v):
// top, bridge and the (hcp) hollow.
inline constexpr std::array<RequiredCut, 12> hexagonal_first_cuts = {{
    {0.0, 0.0, 0, 0}, {0.0, 0.0, 90, 0}, {0.0, 0.0, 90, 30},
    {0.5, 0.0, 0, 0}, {0.5, 0.0, 90, 0}, {0.5, 0.0, 90, 60}, {0.5, 0.0, 90, 90},
    {1.0 / 3.0, 1.0 / 3.0, 0, 0}, {1.0 / 3.0, 1.0 / 3.0, 90, 0}, {1.0 / 3.0, 1.0 / 3.0, 90, 30},
    {1.0 / 3.0, 1.0 / 3.0, 45, 30}, {1.0 / 3.0, 1.0 / 3.0, 45, 90},
}};

// The entries of first followed by those of rest.
template <class T, std::size_t N, std::size_t M>
constexpr std::array<T, N + M> joined(const std::array<T, N>& first, const std::array<T, M>& rest)
{
    std::array<T, N + M> out{};
    for (std::size_t k = 0; k < N; ++k) out[k] = first[k];
    for (std::size_t k = 0; k < M; ++k) out[N + k] = rest[k];
    return out;
}

// sqrt(3) times 1/12, 1/6, 1/4, 1/3: the Y/a of the hexagonal sites.
inline constexpr double sqrt3_12 = 0.14433756729740643, sqrt3_6 = 0.28867513459481287,
                        sqrt3_4 = 0.4330127018922193, sqrt3_3 = 0.5773502691896257;

// The first seven required sites of both hexagonal symmetries (C3v, C6v), in
// their order (X/a, Y/a): top, bridge, the (hcp) hollow, top-hollow,
// hollow-bridge, top-bridge 1 and 2.
inline constexpr std::array<RequiredSite, 7> hexagonal_first_sites = {{
    {0.0, 0.0}, {0.5, 0.0}, {0.5, sqrt3_6}, {0.25, sqrt3_12}, {5.0 / 12.0, sqrt3_12},
    {1.0 / 6.0, 0.0}, {1.0 / 3.0, 0.0},
}};

// The unit vector of a bond at polar angle theta and azimuth phi (degrees).
std::array<double, 3> bond_direction(double theta_degrees, double phi_degrees);

// The Cartesian site (X/a, Y/a) of a site given along the symmetry's lattice vectors.
std::array<double, 2> lattice_site(double u, double v, Symmetry symmetry);

// True when site is the required site or an image of it.
bool is_site_image(Symmetry symmetry, const std::array<double, 2>& required, const std::array<double, 2>& site);

// True when (site, bond) is the required (site, bond) or an image of it; the
// same operation of the group moves both.
bool is_configuration_image(Symmetry symmetry, const std::array<double, 2>& required_site,
                            const std::array<double, 3>& required_bond, const std::array<double, 2>& site,
                            const std::array<double, 3>& bond);

}  // namespace vantor
