// Parts shared by the three molecule-surface modules (C3v, C4v, C6v).
//
// The reader: the cut list "/VantorData.6D", the far-field table
// "/Molecule/extrapol.dat", the isolated-molecule table "/Molecule/VH2.dat" and
// every cut file, with the atom-surface energies of both atoms subtracted from
// each cut energy unless the dataset says its cuts are smooth already.  The three
// readers differ only in how a site (u, v) becomes a point of the surface plane
// and in which atom-surface PES they call.
//
// The evaluation frame (pot6d / rrintii): molecular coordinates, the far region
// (gas phase only), the surface region (interpolated remainder plus the two
// atom-surface energies) and the switch region between them, the derivatives of
// the bond angles and the assembly of the Cartesian gradient.  A symmetry module
// supplies its surface remainder and its atom-surface call as a Surface type:
//
//   struct Surface {
//       // The interpolated remainder at (X, Y, Z, r, theta, phi); false when
//       // (r, Z) lies outside the grid of a required cut.
//       // th, ph: cos and sin of the multiples of the bond's theta and phi.
//       static bool remainder(const Vantor_moleculesurface_pes&, double X, double Y, double Z, double r,
//                             const angular::ThetaTrig& th, const angular::PhiTrig& ph, Remainder& out);
//       // Atom-surface energy and gradient at (x, y, z), internal units.
//       static void atom(const Vantor_atomsurface_pes&, double x, double y, double z, double& v,
//                        double& dvdx, double& dvdy, double& dvdz);
//       // Optional: both atoms at once, a and b = (x, y, z), into va and vb = (V,
//       // dV/dx, dV/dy, dV/dz), the numbers of atom at a, then at b; used for
//       // records in TrigMode::fast.
//       static void atoms(const Vantor_atomsurface_pes&, const double a[3], const double b[3],
//                         double va[4], double vb[4]);
//   };
//
// Everything here reads the record only; an evaluation allocates nothing.
#pragma once

#include "foundations/Vantor_GasPhase.h"
#include "foundations/Vantor_SymmetryImages.h"
#include "moleculesurface/Vantor_AngularInterpolation.h"
#include "moleculesurface/Vantor_MoleculeSurface_Accelerators.h"
#include "vantor/Vantor_General.h"
#include "vantor/Vantor_UnitConversion.h"

#include <array>
#include <utility>

#include <cmath>

namespace vantor::moleculesurface {

// ---- reading ----------------------------------------------------------------

using AtomSurfaceScalar = void (*)(const Vantor_atomsurface_pes& pes, double x, double y, double z, double& v,
                                   double& dvdx, double& dvdy, double& dvdz, const Units& units);

struct ReaderSymmetry {
    Symmetry symmetry;
    const char* name;         // "C3v", "C4v", "C6v"
    int requiredcuts;         // 29, 16, 18
    const RequiredCut* required;  // the requiredcuts cuts in their order
    AtomSurfaceScalar atom;   // the atom-surface evaluation of the symmetry
};

// Point of the surface plane of a site given along the symmetry's two lattice vectors (units of a).
void site_position(double u, double v, double a, Symmetry symmetry, double& x, double& y);

// The cut list into numcuts, issmooth and cuts.  Refuses a count below the
// symmetry's required number of cuts, and a required cut that is neither the
// configuration of its place nor an image of it (Vantor_SymmetryImages.h).
void read_pes_info(Vantor_moleculesurface_pes& pes, const ReaderSymmetry& symmetry);
// The far-field and isolated-molecule tables and every cut file; builds all
// splines and the record's tables (gridowner, the packs).  A missing file of a required cut
// is refused; a missing file of a cut beyond them leaves that cut empty.
void read_moleculesurface_data(Vantor_moleculesurface_pes& pes, const ReaderSymmetry& symmetry);
// massfraction 0.5, then both reads.
void initialize_moleculesurface_pes(Vantor_moleculesurface_pes& pes, const ReaderSymmetry& symmetry);

// gridowner[k] = the first cut whose (r, Z) grid is identical to that of cut k
// (k itself when there is none, and for a cut without a spline).
void assign_grid_owners(const Vantor_moleculesurface_pes& pes, Accelerators& tables);
// Packs the first count cuts by grid (cutpacks, cutpack, cutlane) after
// assign_grid_owners, and side by side (cutlanes) where they lie on more than
// one grid.
void pack_cuts(const Vantor_moleculesurface_pes& pes, Accelerators& tables, int count);

// ---- evaluation ----------------------------------------------------------------

inline constexpr int max_required_cuts = 29;

// Evaluates cuts 1..count at (r, Z) into values (count triples e, eZ, er).  Cuts
// that share a grid share one interval search and one set of cubic weights.
// Returns false when (r, Z) lies outside the grid of one of them.
bool evaluate_cuts(const Vantor_moleculesurface_pes& pes, int count, double r, double z, double* values);

// The interpolated remainder and its derivatives.
struct Remainder {
    double v, vz, vr, vphi, vtheta, vx, vy;
};

// The twelve-point Fourier expansion of the hexagonal cell (C3v and C6v).
// fouri6d[m][i]: weight of cell point i in the coefficient of term m.
// site[i]: the five numbers (E, EZ, Er, Ephi, Etheta) of cell point i.
// TrigMode::fast: the phases of (X, Y) reduced to the cell by the inline sine/cosine.
void hexagonal_fourier(const std::array<std::array<double, 12>, 12>& fouri6d, const double (&site)[12][5], double a,
                       double x, double y, Remainder& out, TrigMode trig = TrigMode::libm);
// The Fourier table of the twelve cell points of the hexagonal cell (C3v and
// C6v share it): the integer table times the factor of its row, computed at
// compile time.
extern const std::array<std::array<double, 12>, 12> hexagonal_fouri6d;

// cos and sin of the constant turns of the site azimuths.
inline constexpr double sqrt3_half = 0.8660254037844386;

// cos and sin of 2 theta and of phi of the bond (dx, dy, dz) = B - A of length r
// (theta and phi from cambcord, or not computed in TrigMode::fast): in
// TrigMode::fast the ratios of the bond's components, cos 2theta = (dz^2 -
// rho^2) / r^2, sin 2theta = 2 dz rho / r^2, cos phi = dx / rho, sin phi = dy /
// rho (rho^2 = dx^2 + dy^2), except for a bond so nearly upright that rho^2 is
// not a normal number (or so long that r^2 overflows), which takes cambcord's angles.
inline void bond_trig(const Vantor_moleculesurface_pes& pes, double dx, double dy, double dz, double r,
                      double theta, double phi, angular::ThetaTrig& th, angular::PhiTrig& ph)
{
    if (pes.trig == TrigMode::fast) {
        const double rho2 = dx * dx + dy * dy;
        const double r2 = rho2 + dz * dz;
        if (rho2 >= 0x1p-1022 && r2 <= 0x1.fffffffffffffp1023) {
            const double rho = std::sqrt(rho2);
            th = angular::theta_trig((dz * dz - rho2) / r2, 2.0 * dz * rho / r2);
            ph = angular::phi_trig(dx / rho, dy / rho);
            return;
        }
        bond_angles(dx, dy, dz, r, theta, phi);
    }
    th = angular::theta_trig(theta);
    ph = angular::phi_trig(phi);
}

// Whether a Surface evaluates both atoms at once (Surface::atoms).
template <class Surface>
inline constexpr bool has_atom_pairs = requires(const double* a, double* v) {
    Surface::atoms(std::declval<const Vantor_atomsurface_pes&>(), a, a, v, v);
};

// rrintii: the energy and gradient inside the surface and switch regions, the
// interpolated remainder plus both atom-surface energies, blended into the gas
// phase across the switch.  PairedAtoms: the atom-surface energies by
// Surface::atoms (TrigMode::fast).
template <class Surface, bool PairedAtoms = false>
void rrintii(const Vantor_moleculesurface_pes& pes, double xa, double ya, double za, double xb, double yb, double zb,
             double x, double y, double z, double r, double theta, double phi, double& v, double g[6], int& status)
{
    status = 0;
    const double dx = xb - xa, dy = yb - ya, dz = zb - za;
    const double rho2 = dx * dx + dy * dy;
    const Vantor_gasphase_2d& gas = pes.gasphase;
    const double ze = gas.zswitchmax;

    auto gas_phase = [&](double& vg, double gg[6]) {
        double dvdz = 0.0, dvdr = 0.0;
        calculate_vantor_gasphase_potential(z, r, vg, dvdz, dvdr, gas);
        const double ux = dx / r * dvdr, uy = dy / r * dvdr, uz = dz / r * dvdr;
        gg[0] = -ux;
        gg[1] = -uy;
        gg[2] = 0.5 * dvdz - uz;
        gg[3] = ux;
        gg[4] = uy;
        gg[5] = 0.5 * dvdz + uz;
    };

    // Far region (a height that is not a number comes here as well).
    if (!(z < ze)) {
        const Spline1d& mol = gas.molecule;
        const double rlo = mol.x[0], rhi = mol.x[static_cast<std::size_t>(mol.n - 1)];
        if (r < rlo || r > rhi) {
            if (!(pes.edgetolerance > 0.0 && snap_to_range(r, rlo, rhi, pes.edgetolerance))) {
                status = 1;
                return;
            }
        }
        gas_phase(v, g);
        return;
    }

    Remainder rem;
    angular::ThetaTrig th;
    angular::PhiTrig ph;
    bond_trig(pes, dx, dy, dz, r, theta, phi, th, ph);
    if (!Surface::remainder(pes, x, y, z, r, th, ph, rem)) {
        status = 1;
        return;
    }
    double va, vax, vay, vaz, vb, vbx, vby, vbz;
    if constexpr (PairedAtoms) {
        const double a[3] = {xa, ya, za}, b[3] = {xb, yb, zb};
        double ea[4], eb[4];
        Surface::atoms(pes.atomsurface, a, b, ea, eb);
        va = ea[0];
        vax = ea[1];
        vay = ea[2];
        vaz = ea[3];
        vb = eb[0];
        vbx = eb[1];
        vby = eb[2];
        vbz = eb[3];
    } else {
        Surface::atom(pes.atomsurface, xa, ya, za, va, vax, vay, vaz);
        Surface::atom(pes.atomsurface, xb, yb, zb, vb, vbx, vby, vbz);
    }

    // Derivatives of theta and phi with respect to atom A (those of B are opposite);
    // an upright bond has none.
    double tx = 0.0, ty = 0.0, tz = 0.0, px = 0.0, py = 0.0;
    if (rho2 > 0.0) {
        const double rho = std::sqrt(rho2);
        const double r2 = r * r;
        tx = -dx * dz / (rho * r2);
        ty = -dy * dz / (rho * r2);
        tz = rho / r2;
        px = dy / rho2;
        py = -dx / rho2;
    }
    const double ux = dx / r * rem.vr, uy = dy / r * rem.vr, uz = dz / r * rem.vr;
    const double ax = tx * rem.vtheta + px * rem.vphi;
    const double ay = ty * rem.vtheta + py * rem.vphi;
    const double az = tz * rem.vtheta;
    const double hx = 0.5 * rem.vx, hy = 0.5 * rem.vy, hz = 0.5 * rem.vz;
    const double v6 = rem.v + va + vb;
    double g6[6];
    g6[0] = vax + hx - ux + ax;
    g6[1] = vay + hy - uy + ay;
    g6[2] = vaz + hz - uz + az;
    g6[3] = vbx + hx + ux - ax;
    g6[4] = vby + hy + uy - ay;
    g6[5] = vbz + hz + uz - az;

    if (z <= gas.zswitchmin) {
        v = v6;
        for (int k = 0; k < 6; ++k) g[k] = g6[k];
        return;
    }

    // Switch region: s V6 + (1 - s) Vg.
    double s = 0.0, ds = 0.0;
    switch_function(z, s, ds, gas, pes.trig);
    double vg = 0.0, gg[6];
    gas_phase(vg, gg);
    v = s * v6 + (1.0 - s) * vg;
    for (int k = 0; k < 6; ++k) g[k] = s * g6[k] + (1.0 - s) * gg[k];
    const double extra = 0.5 * ds * (v6 - vg);
    g[2] += extra;
    g[5] += extra;
}

// pot6d: the six-dimensional molecule-surface energy and gradient, gas phase
// alone far from the surface, rrintii below.  Atoms A and B at (x, y, z) in
// internal units; g = (dE/dxA, dE/dyA, dE/dzA, dE/dxB, dE/dyB, dE/dzB), the same order.
template <class Surface>
void pot6d(const Vantor_moleculesurface_pes& pes, double xa, double ya, double za, double xb, double yb, double zb,
           double& v, double g[6], int& status)
{
    v = 0.0;
    for (int k = 0; k < 6; ++k) g[k] = 0.0;
    status = 0;
    double x, y, z, bond, theta = 0.0, phi = 0.0;
    if (pes.trig == TrigMode::fast) {
        cambcord_centre(xa, ya, za, xb, yb, zb, x, y, z, bond, pes);  // the angles only where needed (bond_trig)
        rrintii<Surface, has_atom_pairs<Surface>>(pes, xa, ya, za, xb, yb, zb, x, y, z, bond, theta, phi, v, g,
                                                  status);
    } else {
        cambcord(xa, ya, za, xb, yb, zb, x, y, z, bond, theta, phi, pes);
        rrintii<Surface>(pes, xa, ya, za, xb, yb, zb, x, y, z, bond, theta, phi, v, g, status);
    }
    if (status != 0) {
        v = 0.0;
        for (int k = 0; k < 6; ++k) g[k] = 0.0;
    }
}

// The batch form: b = (xA, yA, zA, xB, yB, zB) in bohr (the caller's
// coordinates times u.length_in); v and f in the caller's units, f in the
// order of b.  v and f are written only once the evaluation is done.
template <class Surface>
void calculate_bohr(const Vantor_moleculesurface_pes& pes, const double b[6], const UnitFactors& u, double& v,
                    double f[6], int* status)
{
    double energy, gradient[6];
    int st = 0;
    pot6d<Surface>(pes, b[0], b[1], b[2], b[3], b[4], b[5], energy, gradient, st);
    v = energy * u.energy_out;
    for (int k = 0; k < 6; ++k) f[k] = apply_force(gradient[k], u);
    if (status) *status = st;
}

// The _array form: r in the order the legacy interface fixes, (zA, xA, yA, zB,
// xB, yB), read here once; everything below takes the atoms as (x, y, z).
template <class Surface>
void calculate_array(const Vantor_moleculesurface_pes& pes, const double r[6], double& v, double f[6],
                     const Units& units, int* status)
{
    const UnitFactors u = unit_factors_for_caller(units);
    const double b[6] = {r[1] * u.length_in, r[2] * u.length_in, r[0] * u.length_in,
                         r[4] * u.length_in, r[5] * u.length_in, r[3] * u.length_in};
    calculate_bohr<Surface>(pes, b, u, v, f, status);
}

template <class Surface>
void calculate_scalar(const Vantor_moleculesurface_pes& pes, double& xa, double& ya, double& za, double& xb,
                      double& yb, double& zb, double& v, double& dxa, double& dya, double& dza, double& dxb,
                      double& dyb, double& dzb, const Units& units, int* status)
{
    const UnitFactors u = unit_factors_for_caller(units);
    xa *= u.length_in;
    ya *= u.length_in;
    za *= u.length_in;
    xb *= u.length_in;
    yb *= u.length_in;
    zb *= u.length_in;
    double energy, gradient[6];
    int st = 0;
    pot6d<Surface>(pes, xa, ya, za, xb, yb, zb, energy, gradient, st);
    v = energy * u.energy_out;
    dxa = apply_force(gradient[0], u);
    dya = apply_force(gradient[1], u);
    dza = apply_force(gradient[2], u);
    dxb = apply_force(gradient[3], u);
    dyb = apply_force(gradient[4], u);
    dzb = apply_force(gradient[5], u);
    if (status) *status = st;
}

}  // namespace vantor::moleculesurface
