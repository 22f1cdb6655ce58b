// Module vantor_c6v_moleculesurface: the six-dimensional PES of a diatomic
// molecule above a C6v surface.
#pragma once

#include "foundations/Vantor_SymmetryImages.h"
#include "vantor/Vantor_General.h"
#include "vantor/Vantor_UnitConversion.h"

#include <array>

namespace vantor {

namespace c6v {
// The cuts a C6v molecule-surface dataset must provide, in the order of its cut list.
inline constexpr int molecule_cuts = 18;
// The cuts in their order: (u, v, theta, phi) at top, bridge, hollow, t2.
inline constexpr std::array<RequiredCut, molecule_cuts> required_cuts =
    joined(hexagonal_first_cuts, std::array<RequiredCut, molecule_cuts - 12>{{
        {1.0 / 6.0, 1.0 / 6.0, 0, 0}, {1.0 / 6.0, 1.0 / 6.0, 90, 30}, {1.0 / 6.0, 1.0 / 6.0, 90, 120},
        {1.0 / 6.0, 1.0 / 6.0, 45, 30}, {1.0 / 6.0, 1.0 / 6.0, 45, 210}, {1.0 / 6.0, 1.0 / 6.0, 45, 120},
    }});
// The Fourier table of the twelve cell points: fouri6d[m][i] is the weight of
// cell point i+1 in the coefficient of Fourier term m+1 (the hexagonal table,
// a constant).
extern const std::array<std::array<double, 12>, 12>& fouri6d;
}  // namespace c6v

// Reads the molecule-surface data files of pes.folder (pes.atomsurface is set up).
void initialize_vantor_c6v_moleculesurface_pes(Vantor_moleculesurface_pes& pes);
// r = (zA, xA, yA, zB, xB, yB) in the caller's units; f = (dE/dxA, dE/dyA, dE/dzA,
// dE/dxB, dE/dyB, dE/dzB).  A geometry outside the data gives v = 0, f = 0; the
// internal status (0 computed, 1 outside the data) is written to *status when given.
void calculate_vantor_c6v_moleculesurface_pes_array(const Vantor_moleculesurface_pes& pes, const double r[6],
                                                     double& v, double f[6], const Units& units,
                                                     int* status = nullptr);
// The batch form: b = (xA, yA, zA, xB, yB, zB) in bohr, already converted
// from the caller's lengths by u.length_in; v and f (in the order of b) in the
// caller's units, bit for bit those of the _array form.
void calculate_vantor_c6v_moleculesurface_pes_bohr(const Vantor_moleculesurface_pes& pes, const double b[6],
                                                    const UnitFactors& u, double& v, double f[6], int* status);
// The six coordinates are converted to internal lengths in place.
void calculate_vantor_c6v_moleculesurface_pes_scalar(const Vantor_moleculesurface_pes& pes, double& xa, double& ya,
                                                      double& za, double& xb, double& yb, double& zb, double& v,
                                                      double& dxa, double& dya, double& dza, double& dxb,
                                                      double& dyb, double& dzb, const Units& units,
                                                      int* status = nullptr);

}  // namespace vantor
