// Module vantor_gasphase: the far-field form of the molecule-surface PES (a
// function of the height Z of the centre plus the isolated-molecule potential of
// the bond length r) and the switch that blends the surface PES into it.
#pragma once

#include "vantor/Vantor_General.h"

namespace vantor {

// v = far-field(Z) + molecule(r); throws "ERROR IN V2DINF" for Z below zswitchmin (or NaN).
void calculate_vantor_gasphase_potential(double z, double r, double& v, double& dvdz, double& dvdr,
                                         const Vantor_gasphase_2d& gasphase);

// s = 1 up to zswitchmin, 0 from zswitchmax, a half cosine in between.
// TrigMode::fast: the inline sine/cosine.
void switch_function(double z, double& s, double& dsdz, const Vantor_gasphase_2d& gasphase,
                     TrigMode trig = TrigMode::libm);

}  // namespace vantor
