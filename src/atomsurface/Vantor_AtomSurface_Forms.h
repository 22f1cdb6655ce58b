// The entry points every atom-surface symmetry module provides
// (initialize_vantor_cXv_atomsurface_pes and calculate_vantor_cXv_atomsurface_pes_*):
// their forms, and their declarations for every symmetry.  Each module defines
// them from its traits class (VANTOR_ATOM_SURFACE_ENTRY_POINTS, with the
// templates of Vantor_AtomSurface_Common.h); each module's header includes this one.
#pragma once

#include "vantor/Vantor_General.h"
#include "vantor/Vantor_UnitConversion.h"

namespace vantor::atomsurface {

// Reads the atom-surface data files of pes.folder and builds the interpolation.
using InitializeForm = void(Vantor_atomsurface_pes& pes);
// Position r = (X, Y, Z) and gradient f = (dV/dX, dV/dY, dV/dZ) in the caller's units.
using ArrayForm = void(const Vantor_atomsurface_pes& pes, const double r[3], double& v, double f[3],
                       const Units& units);
// The batches' form: b = (x, y, z) in bohr (the caller's lengths times
// u.length_in); v and f = (dV/dx, dV/dy, dV/dz) in the caller's units, bit for
// bit those of the _array form.
using BohrForm = void(const Vantor_atomsurface_pes& pes, const double b[3], const UnitFactors& u, double& v,
                      double f[3]);
// The _array form with the coordinates and the gradient one by one.
using ScalarForm = void(const Vantor_atomsurface_pes& pes, double x, double y, double z, double& v, double& dvdx,
                        double& dvdy, double& dvdz, const Units& units);

// The evaluations in internal units of the modules (atii, the pair sums murii
// and muro): position (bohr), then V (hartree) and its gradient (hartree per bohr).
using InternalForm = void(double x, double y, double z, double& v, double& dvdx, double& dvdy, double& dvdz,
                          const Vantor_atomsurface_pes& pes);
// Both atoms of a molecule, a and b = (x, y, z) in internal units, into va and
// vb = (V, dV/dx, dV/dy, dV/dz): the numbers, errors and special cases of atii
// at a, then at b (in TrigMode::fast one expansion serves both).
using InternalPairForm = void(const double a[3], const double b[3], double va[4], double vb[4],
                              const Vantor_atomsurface_pes& pes);

}  // namespace vantor::atomsurface

namespace vantor {

// The entry points of the modules Vantor_C3v_AtomSurface, Vantor_C4v_AtomSurface
// and Vantor_C6v_AtomSurface.  (C4v: at and above the last Z knot the energy
// and the gradient are 0.)
atomsurface::InitializeForm initialize_vantor_c3v_atomsurface_pes, initialize_vantor_c4v_atomsurface_pes,
    initialize_vantor_c6v_atomsurface_pes;
atomsurface::ArrayForm calculate_vantor_c3v_atomsurface_pes_array, calculate_vantor_c4v_atomsurface_pes_array,
    calculate_vantor_c6v_atomsurface_pes_array;
atomsurface::BohrForm calculate_vantor_c3v_atomsurface_pes_bohr, calculate_vantor_c4v_atomsurface_pes_bohr,
    calculate_vantor_c6v_atomsurface_pes_bohr;
atomsurface::ScalarForm calculate_vantor_c3v_atomsurface_pes_scalar, calculate_vantor_c4v_atomsurface_pes_scalar,
    calculate_vantor_c6v_atomsurface_pes_scalar;

}  // namespace vantor
