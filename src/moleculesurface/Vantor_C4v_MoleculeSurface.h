// Module vantor_c4v_moleculesurface: the six-dimensional PES of a diatomic
// molecule above a C4v surface.
#pragma once

#include "foundations/Vantor_SymmetryImages.h"
#include "vantor/Vantor_General.h"
#include "vantor/Vantor_UnitConversion.h"

namespace vantor {

namespace c4v {
// The cuts a C4v molecule-surface dataset must provide, in the order of its cut list.
inline constexpr int molecule_cuts = 16;
// The cuts in their order: (u, v, theta, phi) at top, bridge, hollow, t2h.
inline constexpr std::array<RequiredCut, molecule_cuts> required_cuts = {{
    {0.0, 0.0, 0, 0}, {0.0, 0.0, 90, 0}, {0.0, 0.0, 90, 45},
    {0.5, 0.0, 0, 0}, {0.5, 0.0, 90, 0}, {0.5, 0.0, 90, 45}, {0.5, 0.0, 90, 90},
    {0.5, 0.5, 0, 0}, {0.5, 0.5, 90, 0}, {0.5, 0.5, 90, 45},
    {0.25, 0.25, 0, 0}, {0.25, 0.25, 45, 225}, {0.25, 0.25, 45, 45}, {0.25, 0.25, 90, 45},
    {0.25, 0.25, 90, 135}, {0.25, 0.25, 45, 135},
}};
}  // namespace c4v

// Reads the molecule-surface data files of pes.folder (pes.atomsurface is set up).
void initialize_vantor_c4v_moleculesurface_pes(Vantor_moleculesurface_pes& pes);
// r = (zA, xA, yA, zB, xB, yB) in the caller's units; f = (dE/dxA, dE/dyA, dE/dzA,
// dE/dxB, dE/dyB, dE/dzB).  A geometry outside the data gives v = 0, f = 0; the
// internal status (0 computed, 1 outside the data) is written to *status when given.
void calculate_vantor_c4v_moleculesurface_pes_array(const Vantor_moleculesurface_pes& pes, const double r[6],
                                                     double& v, double f[6], const Units& units,
                                                     int* status = nullptr);
// The batch form: b = (xA, yA, zA, xB, yB, zB) in bohr, already converted
// from the caller's lengths by u.length_in; v and f (in the order of b) in the
// caller's units, bit for bit those of the _array form.
void calculate_vantor_c4v_moleculesurface_pes_bohr(const Vantor_moleculesurface_pes& pes, const double b[6],
                                                    const UnitFactors& u, double& v, double f[6], int* status);
// The six coordinates are converted to internal lengths in place.
void calculate_vantor_c4v_moleculesurface_pes_scalar(const Vantor_moleculesurface_pes& pes, double& xa, double& ya,
                                                      double& za, double& xb, double& yb, double& zb, double& v,
                                                      double& dxa, double& dya, double& dza, double& dxb,
                                                      double& dyb, double& dzb, const Units& units,
                                                      int* status = nullptr);

}  // namespace vantor
