// Module vantor_c6v_atomsurface: the PES of one atom above a C6v surface.
//
// The C3v scheme with a one-layer pair sum murii (30 atoms of the top layer,
// table ivec) and a Fourier expansion with the seven basis functions that are
// symmetric under the six-fold rotation, weighted by fouri3d, over seven sites.
#pragma once

#include "atomsurface/Vantor_AtomSurface_Forms.h"
#include "foundations/Vantor_SymmetryImages.h"
#include "vantor/Vantor_General.h"
#include "vantor/Vantor_UnitConversion.h"

#include <array>

namespace vantor {

namespace c6v {

inline constexpr int numsites = 7;
// The sites of the seven cuts, in their order (X/a, Y/a): top, bridge, hollow,
// top-hollow, hollow-bridge, top-bridge 1 and 2.
inline constexpr std::array<RequiredSite, numsites> required_sites = hexagonal_first_sites;
// Layers the slab must have for the pair sum (the top layer alone).
inline constexpr int pair_layers = 1;
inline constexpr int numatoms = 30;

// The lattice indices of the 30 atoms of the pair sum: i of each atom, then j.
extern const int ivec[2 * numatoms];
// tour[m-1][k-1]: the table line of basis function m, entry of site k;
// fouri3d[k-1][m-1] = tour[m-1][k-1] / 36: the weight of site k in the
// coefficient of basis function m, computed at compile time.
extern const std::array<std::array<double, numsites>, numsites> tour, fouri3d;

// murii: the pair sum over the 30 atoms of ivec; atii: the evaluation (the
// interpolated remainder plus murii); atii_pair: both atoms of a molecule at once.
atomsurface::InternalForm murii, atii;
atomsurface::InternalPairForm atii_pair;

}  // namespace c6v
}  // namespace vantor
