// Module vantor_python_wrapper: the one molecule-surface PES of the process and
// the five routines that the Python extension exposes.  Lengths in angstrom,
// energies in eV after initialize.  These routines throw vantor::Error; the
// extension turns it into libvantor.error.
#pragma once

#include "vantor/Vantor_General.h"

#include <string_view>

namespace vantor::python_wrapper {

extern Vantor_moleculesurface_pes pes;
extern int modulesetup;
extern Units friendlyunits;

void initialize();
// A PES that is set up already is released first; a failed setup leaves it empty.
void setup_vantor_potential(std::string_view dataset);
// r = (zA, xA, yA, zB, xB, yB) in angstrom; f = (dE/dxA, dE/dyA, dE/dzA, dE/dxB,
// dE/dyB, dE/dzB) in eV/angstrom.  Nothing is written when no PES is set up.
void calculate_vantor_potential(const double r[6], double& v, double f[6]);
// Destroying an empty PES does nothing.
void destroy_vantor_potential();
// Writes nothing when no PES is set up.
void get_potential_info(double& latticeconstantx, double& latticeconstanty, double& skewingangle);

}  // namespace vantor::python_wrapper
