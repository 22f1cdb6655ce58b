// libvantor embedding API.
//
// Programs that embed the library own their PES records and call these
// operations.  Every operation here reports a fatal condition the classic way:
// it writes the library's message to standard output (one leading blank and the
// text, or the error-trap layout for the search path) and ends the process with
// exit status 1.  Programs that prefer exceptions call the same operations in
// namespace vantor (vantor/Vantor_Wrapper.h), which throw vantor::Error.
//
// Units: a vantor::Units record names the caller's unit codes (0 bohr, 1 angstrom;
// 2 hartree, 3 eV, 4 kcal/mol, 5 kJ/mol, 6 joule); internal units are bohr and hartree.
#pragma once

#include "vantor/Vantor_Error.h"
#include "vantor/Vantor_General.h"
#include "vantor/Vantor_UnitConversion.h"
#include "vantor/Vantor_PotentialData.h"
#include "vantor/Vantor_Wrapper.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace vantor::embedding {

void initialize_vantor_wrapper_module();

// pes must be empty (never set up, or destroyed); a record that is still set up
// is released first.
void setup_vantor_atomsurface_pes(std::string_view dataset, Vantor_atomsurface_pes& pes);
void setup_vantor_moleculesurface_pes(std::string_view dataset, Vantor_moleculesurface_pes& pes);

// Atom: r = (X, Y, Z), f = (dV/dX, dV/dY, dV/dZ), in the caller's units.
void calculate_vantor_atomsurface_pes(const Vantor_atomsurface_pes& pes, const double* r, double& v, double* f,
                                      const Units& units, std::ptrdiff_t rstride = 1, std::ptrdiff_t fstride = 1);
// Molecule: r = (zA, xA, yA, zB, xB, yB), f = (dE/dxA, dE/dyA, dE/dzA, dE/dxB, dE/dyB, dE/dzB).
// A geometry outside the data gives v = 0 and f = 0.
void calculate_vantor_moleculesurface_pes(const Vantor_moleculesurface_pes& pes, const double* r, double& v,
                                          double* f, const Units& units, std::ptrdiff_t rstride = 1,
                                          std::ptrdiff_t fstride = 1);
// The same, and *status = 0 when the energy was computed, 1 when the geometry lies
// outside the data (then v = 0 and f = 0).
void calculate_vantor_moleculesurface_pes(const Vantor_moleculesurface_pes& pes, const double* r, double& v,
                                          double* f, const Units& units, int& status);

// Precondition: the record is set up.  Destroying an empty record does nothing.
void destroy_vantor_atomsurface_pes(Vantor_atomsurface_pes& pes);
void destroy_vantor_moleculesurface_pes(Vantor_moleculesurface_pes& pes);
void destroy_vantor_gasphase_pes(Vantor_gasphase_2d& gasphase);

void add_potential_data_folder(const std::string& folder);
void standard_potential_data_folders();
std::string test_potential_data(const std::string& filename);

}  // namespace vantor::embedding
