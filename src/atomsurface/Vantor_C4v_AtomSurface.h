// Module vantor_c4v_atomsurface: the PES of one atom above a C4v surface.
//
// The energy is the repulsive pair sum muro (two square layers, 16 + 16 atoms)
// plus a remainder interpolated by one tricubic spline, periodic in X and Y
// with period a, on a 5 x 5 grid of the cell filled from six site cuts by the
// symmetry of the square.  A point is folded into the irreducible wedge
// 0 <= Y' <= X' <= a/2 and its gradient mapped back.
#pragma once

#include "atomsurface/Vantor_AtomSurface_Accelerators.h"
#include "atomsurface/Vantor_AtomSurface_Forms.h"
#include "foundations/Vantor_SymmetryImages.h"
#include "vantor/Vantor_General.h"
#include "vantor/Vantor_UnitConversion.h"

#include <algorithm>

namespace vantor {

namespace c4v {

inline constexpr int numsites = 6;
// The sites of the six cuts, in their order (X/a, Y/a): top, hollow, bridge,
// top-hollow, bridge-hollow, top-bridge.
inline constexpr std::array<RequiredSite, numsites> required_sites = {{
    {0.0, 0.0}, {0.5, 0.5}, {0.5, 0.0}, {0.25, 0.25}, {0.5, 0.25}, {0.25, 0.0},
}};
// Layers the slab must have for the pair sum (the second layer placed by the first layer spacing).
inline constexpr int pair_layers = 2;
inline constexpr int numatoms = 32;

// The atoms of muro in units of a: atomx[k], atomy[k]; atoms 1-16 form layer 1,
// atoms 17-32 layer 2.
extern const double atomx[numatoms];
extern const double atomy[numatoms];
// owner[iy-1][ix-1]: the site (1..6) whose cut fills grid node (ix, iy) of interp3d.
extern const int owner[5][5];

// Reads the pair potential and the cuts, then builds interp3d.
void read_atomsurface_data(Vantor_atomsurface_pes& pes);
void prepare_muro(const Vantor_atomsurface_pes& pes, atomsurface::Accelerators& acc);
// Builds interp3d from the six cuts and their corrected end slopes.
void build_interp3d(Vantor_atomsurface_pes& pes, const double slopefirst[numsites],
                    const double slopelast[numsites]);

// Pair sum over the 32 atoms, at (X, Y, Z) in bohr; V in hartree.
atomsurface::InternalForm muro;

// Folding of a point of the cell, 0 <= x, y <= a, into the wedge.
struct WedgePoint {
    int fold;       // the case 1..8 of the folding
    double xw, yw;  // the point in the wedge
};
inline WedgePoint fold_into_wedge(double x, double y, double a)
{
    const double h = 0.5 * a;
    // x and y lie in [0, a] (reduce_to_cell); every case below then gives a point
    // of the wedge 0 <= Y' <= X' <= h (a - x rounds to at most h for x > h).  In
    // cases 5 and 7 the test compares a - x with y while the point takes a - y and
    // x, which rounding may order the other way by one unit in the last place:
    // there Y' is held at X'.
    if (y <= h) {
        if (x <= h) {
            if (x >= y) return {1, x, y};
            return {3, y, x};
        }
        if (y < a - x) return {2, a - x, y};
        return {4, y, a - x};
    }
    if (x <= h) {
        if (y <= a - x) {
            const double xw = a - y;
            return {5, xw, std::min(x, xw)};
        }
        return {7, x, std::min(a - y, x)};
    }
    if (x > y) return {6, a - y, a - x};
    return {8, a - x, a - y};
}

// (dV/dX, dV/dY) at the unfolded point from the wedge gradient (g1, g2).
inline void unfold_gradient(int fold, double g1, double g2, double& dvdx, double& dvdy)
{
    switch (fold) {
    case 1: dvdx = g1; dvdy = g2; break;
    case 2: dvdx = -g1; dvdy = g2; break;
    case 3: dvdx = g2; dvdy = g1; break;
    case 4: dvdx = -g2; dvdy = g1; break;
    case 5: dvdx = g2; dvdy = -g1; break;
    case 6: dvdx = -g2; dvdy = -g1; break;
    case 7: dvdx = g1; dvdy = -g2; break;
    default: dvdx = -g1; dvdy = -g2; break;
    }
}

// The evaluation below the top of the Z grid, in internal units.
atomsurface::InternalForm interpolate_c4v_atom;
// The evaluation in internal units (bohr, hartree, hartree per bohr): 0 from
// the top of the Z grid up.
atomsurface::InternalForm atii;

}  // namespace c4v
}  // namespace vantor
