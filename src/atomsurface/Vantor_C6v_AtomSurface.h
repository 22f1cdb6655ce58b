// Module vantor_c6v_atomsurface: the PES of one atom above a C6v surface.
#pragma once

#include "../foundations/Vantor_General.h"

namespace vantor {

void initialize_vantor_c6v_atomsurface_module();
// Reads the atom-surface data files of pes.folder and builds the interpolation.
void initialize_vantor_c6v_atomsurface_pes(Vantor_atomsurface_pes& pes);
// Position (X, Y, Z) and gradient (dV/dX, dV/dY, dV/dZ) in the caller's units.
void calculate_vantor_c6v_atomsurface_pes_array(const Vantor_atomsurface_pes& pes, const double r[3], double& v,
                                                 double f[3], const Units& units);
void calculate_vantor_c6v_atomsurface_pes_scalar(const Vantor_atomsurface_pes& pes, double x, double y, double z,
                                                  double& v, double& dvdx, double& dvdy, double& dvdz,
                                                  const Units& units);

}  // namespace vantor
