// Module vantor_c3v_atomsurface: the PES of one atom above a C3v surface.
//
// The energy is the repulsive pair sum murii (256 atoms of four hexagonal layers
// stacked A, B, C, A) plus a remainder interpolated between ten site cuts: along
// Z by each cut's spline, across the cell by a Fourier expansion with ten
// symmetry-adapted basis functions whose coefficients are the fixed weights
// fouri3d of the site values.
#pragma once

#include "atomsurface/Vantor_AtomSurface_Forms.h"
#include "foundations/Vantor_SymmetryImages.h"
#include "vantor/Vantor_General.h"
#include "vantor/Vantor_UnitConversion.h"

#include <array>

namespace vantor {

namespace c3v {

inline constexpr int numsites = 10;
// The sites of the ten cuts, in their order (X/a, Y/a): top, bridge, hcp,
// top-hcp, hcp-bridge, top-bridge 1 and 2, top-fcc, fcc-bridge, fcc.
inline constexpr std::array<RequiredSite, numsites> required_sites =
    joined(hexagonal_first_sites, std::array<RequiredSite, 3>{{{1.0, sqrt3_6}, {11.0 / 12.0, sqrt3_4}, {1.0, sqrt3_3}}});
// Layers the slab must have for the pair sum (four hexagonal layers stacked A, B, C, A).
inline constexpr int pair_layers = 4;

// tour[m-1][k-1]: the table line of basis function m, entry of site k;
// fouri3d[k-1][m-1] = tour[m-1][k-1] / 108: the weight of site k in the
// coefficient of basis function m, computed at compile time.
extern const std::array<std::array<double, numsites>, numsites> tour, fouri3d;

// murii: the pair sum over the 256 atoms of four layers; atii: the evaluation (the
// interpolated remainder plus murii); atii_pair: both atoms of a molecule at once.
atomsurface::InternalForm murii, atii;
atomsurface::InternalPairForm atii_pair;

}  // namespace c3v
}  // namespace vantor
