// The symmetry registry: one constant table for each kind of PES, with the row
// of every surface symmetry.  A row holds what the setup, the evaluation
// dispatch, the batches, the bindings and the Python layer need to know about
// the symmetry: the number of cuts its data must provide and their required
// sites and configurations, its reader and its evaluator.  The names and lattices of the symmetries stand in symmetry_table
// (vantor/Vantor_General.h).  Supporting another symmetry means adding one row
// here and one there.
#pragma once

#include "atomsurface/Vantor_C3v_AtomSurface.h"
#include "atomsurface/Vantor_C4v_AtomSurface.h"
#include "atomsurface/Vantor_C6v_AtomSurface.h"
#include "moleculesurface/Vantor_C3v_MoleculeSurface.h"
#include "moleculesurface/Vantor_C4v_MoleculeSurface.h"
#include "moleculesurface/Vantor_C6v_MoleculeSurface.h"
#include "vantor/Vantor_General.h"

namespace vantor {

struct AtomSurfaceKind {
    Symmetry symmetry;
    int requiredsites;   // site cuts of "/VantorData.3D", in the order the symmetry fixes
    const RequiredSite* sites;  // their positions (X/a, Y/a), which the reader compares with the file's
    int requiredlayers;  // layers of the slab ("/VantorData") the pair sum needs
    // Reads the atom-surface data files of pes.folder (the header is filled).
    void (*read)(Vantor_atomsurface_pes& pes);
    // r = (X, Y, Z), f = (dV/dX, dV/dY, dV/dZ), in the caller's units.
    void (*evaluate)(const Vantor_atomsurface_pes& pes, const double r[3], double& v, double f[3],
                     const Units& units);
    // The batches' form: b = (X, Y, Z) in bohr, converted from the caller's
    // lengths by u.length_in; v and f in the caller's units.
    void (*evaluate_bohr)(const Vantor_atomsurface_pes& pes, const double b[3], const UnitFactors& u, double& v,
                          double f[3]);
};

struct MoleculeSurfaceKind {
    Symmetry symmetry;
    int requiredcuts;  // cuts of "/VantorData.6D" the data must provide
    const RequiredCut* cuts;  // their configurations, which the reader compares with the file's
    // Reads the molecule-surface data files of pes.folder (pes.atomsurface is set up).
    void (*read)(Vantor_moleculesurface_pes& pes);
    // r = (zA, xA, yA, zB, xB, yB), f = (dE/dxA, dE/dyA, dE/dzA, dE/dxB, dE/dyB, dE/dzB).
    void (*evaluate)(const Vantor_moleculesurface_pes& pes, const double r[6], double& v, double f[6],
                     const Units& units, int* status);
    // The batches' form: b = (xA, yA, zA, xB, yB, zB) in bohr, converted from the
    // caller's lengths by u.length_in; v and f (order of b) in the caller's units.
    void (*evaluate_bohr)(const Vantor_moleculesurface_pes& pes, const double b[6], const UnitFactors& u,
                          double& v, double f[6], int* status);
};

inline constexpr AtomSurfaceKind atom_surface_kinds[] = {
    {Symmetry::c3v, c3v::numsites, c3v::required_sites.data(), c3v::pair_layers, initialize_vantor_c3v_atomsurface_pes,
     calculate_vantor_c3v_atomsurface_pes_array, calculate_vantor_c3v_atomsurface_pes_bohr},
    {Symmetry::c4v, c4v::numsites, c4v::required_sites.data(), c4v::pair_layers, initialize_vantor_c4v_atomsurface_pes,
     calculate_vantor_c4v_atomsurface_pes_array, calculate_vantor_c4v_atomsurface_pes_bohr},
    {Symmetry::c6v, c6v::numsites, c6v::required_sites.data(), c6v::pair_layers, initialize_vantor_c6v_atomsurface_pes,
     calculate_vantor_c6v_atomsurface_pes_array, calculate_vantor_c6v_atomsurface_pes_bohr},
};

inline constexpr MoleculeSurfaceKind molecule_surface_kinds[] = {
    {Symmetry::c3v, c3v::molecule_cuts, c3v::required_cuts.data(), initialize_vantor_c3v_moleculesurface_pes,
     calculate_vantor_c3v_moleculesurface_pes_array, calculate_vantor_c3v_moleculesurface_pes_bohr},
    {Symmetry::c4v, c4v::molecule_cuts, c4v::required_cuts.data(), initialize_vantor_c4v_moleculesurface_pes,
     calculate_vantor_c4v_moleculesurface_pes_array, calculate_vantor_c4v_moleculesurface_pes_bohr},
    {Symmetry::c6v, c6v::molecule_cuts, c6v::required_cuts.data(), initialize_vantor_c6v_moleculesurface_pes,
     calculate_vantor_c6v_moleculesurface_pes_array, calculate_vantor_c6v_moleculesurface_pes_bohr},
};

// The row of a symmetry code, nullptr for a code that names none (an empty record).
constexpr const AtomSurfaceKind* atom_surface_kind(int code) noexcept
{
    for (const AtomSurfaceKind& row : atom_surface_kinds)
        if (static_cast<int>(row.symmetry) == code) return &row;
    return nullptr;
}
constexpr const MoleculeSurfaceKind* molecule_surface_kind(int code) noexcept
{
    for (const MoleculeSurfaceKind& row : molecule_surface_kinds)
        if (static_cast<int>(row.symmetry) == code) return &row;
    return nullptr;
}

}  // namespace vantor
