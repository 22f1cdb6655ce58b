// Module vantor_c6v_atomsurface: the PES of one atom above a C6v surface.
//
// The C3v scheme with a one-layer pair sum murii (30 atoms of the top layer,
// table ivec) and a Fourier expansion with the seven basis functions that are
// symmetric under the six-fold rotation, weighted by fouri3d, over seven sites.
#pragma once

#include "atomsurface/Vantor_AtomSurface_Accelerators.h"
#include "foundations/Vantor_SymmetryImages.h"
#include "vantor/Vantor_General.h"
#include "vantor/Vantor_UnitConversion.h"

#include <array>

namespace vantor {

// Reads the atom-surface data files of pes.folder and builds the interpolation.
void initialize_vantor_c6v_atomsurface_pes(Vantor_atomsurface_pes& pes);
// Position (X, Y, Z) and gradient (dV/dX, dV/dY, dV/dZ) in the caller's units.
void calculate_vantor_c6v_atomsurface_pes_array(const Vantor_atomsurface_pes& pes, const double r[3], double& v,
                                                 double f[3], const Units& units);
// The batches' form: b = (x, y, z) in bohr (the caller's lengths times
// u.length_in); v and f = (dV/dx, dV/dy, dV/dz) in the caller's units, bit for
// bit those of the _array form.
void calculate_vantor_c6v_atomsurface_pes_bohr(const Vantor_atomsurface_pes& pes, const double b[3],
                                                const UnitFactors& u, double& v, double f[3]);
void calculate_vantor_c6v_atomsurface_pes_scalar(const Vantor_atomsurface_pes& pes, double x, double y, double z,
                                                  double& v, double& dvdx, double& dvdy, double& dvdz,
                                                  const Units& units);

namespace c6v {

inline constexpr int numsites = 7;
// The sites of the seven cuts, in their order (X/a, Y/a): top, bridge, hollow,
// top-hollow, hollow-bridge, top-bridge 1 and 2.
inline constexpr std::array<RequiredSite, numsites> required_sites = {{
    {0.0, 0.0}, {0.5, 0.0}, {0.5, sqrt3_6}, {0.25, sqrt3_12}, {5.0 / 12.0, sqrt3_12},
    {1.0 / 6.0, 0.0}, {1.0 / 3.0, 0.0},
}};
// Layers the slab must have for the pair sum (the top layer alone).
inline constexpr int pair_layers = 1;
inline constexpr int numatoms = 30;

// The lattice indices of the 30 atoms of the pair sum: i of each atom, then j.
extern const int ivec[2 * numatoms];
// tour[m-1][k-1]: the table line of basis function m, entry of site k.
extern const std::array<std::array<double, numsites>, numsites> tour;
// fouri3d[k-1][m-1] = tour[m-1][k-1] / 36: the weight of site k in the
// coefficient of basis function m, computed at compile time.
extern const std::array<std::array<double, numsites>, numsites> fouri3d;

void read_pes_info(Vantor_atomsurface_pes& pes);
void read_atomsurface_data(Vantor_atomsurface_pes& pes);
void prepare_murii(const Vantor_atomsurface_pes& pes, atomsurface::Accelerators& acc);

// Pair sum over the 30 atoms of ivec, at (X, Y, Z) in bohr; V in hartree.
void murii(double x, double y, double z, double& v, double& dvdx, double& dvdy, double& dvdz,
           const Vantor_atomsurface_pes& pes);
// The evaluation in internal units.
void atii(double x, double y, double z, double& v, double& dvdx, double& dvdy, double& dvdz,
          const Vantor_atomsurface_pes& pes);
// Both atoms of a molecule, a and b = (x, y, z) in internal units, into va and
// vb = (V, dV/dx, dV/dy, dV/dz): the numbers, errors and special cases of atii
// at a, then at b (in TrigMode::fast one expansion serves both).
void atii_pair(const double a[3], const double b[3], double va[4], double vb[4], const Vantor_atomsurface_pes& pes);

}  // namespace c6v
}  // namespace vantor
