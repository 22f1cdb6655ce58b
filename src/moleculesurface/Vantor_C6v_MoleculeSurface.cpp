// Module vantor_c6v_moleculesurface: the molecule-surface PES above a C6v
// surface, whose two hollows are equivalent (one is the other turned by 60
// degrees).  The twelve cell points and the Fourier expansion are those of the
// C3v surface; one set of hollow cuts serves both hollows and one set of
// top-to-hollow cuts serves all six such points, each turned into its frame.
#include "moleculesurface/Vantor_C6v_MoleculeSurface.h"

#include "atomsurface/Vantor_C6v_AtomSurface.h"
#include "moleculesurface/Vantor_AngularInterpolation.h"
#include "moleculesurface/Vantor_MoleculeSurface_Common.h"

namespace vantor {

namespace c6v {
const std::array<std::array<double, 12>, 12>& fouri6d = moleculesurface::hexagonal_fouri6d;
}  // namespace c6v

namespace {

using namespace vantor::angular;
using moleculesurface::Remainder;
using moleculesurface::sqrt3_half;

struct C6vSurface {
    static bool remainder(const Vantor_moleculesurface_pes& pes, double x, double y, double z, double r,
                          double theta, double phi, Remainder& out)
    {
        double cv[c6v::molecule_cuts * 3];
        if (!moleculesurface::evaluate_cuts(pes, c6v::molecule_cuts, r, z, cv)) return false;
        const ThetaTrig th = theta_trig(theta);
        const PhiTrig p0 = phi_trig(phi);
        const PhiTrig pp60 = rotated(p0, 0.5, sqrt3_half);     // phi + pi/3
        const PhiTrig pm60 = rotated(p0, 0.5, -sqrt3_half);    // phi - pi/3
        const PhiTrig pp120 = rotated(p0, -0.5, sqrt3_half);   // phi + 2pi/3
        const PhiTrig pm120 = rotated(p0, -0.5, -sqrt3_half);  // phi - 2pi/3
        const PhiTrig p180 = rotated(p0, -1.0, 0.0);           // phi + pi
        double site[12][5];
        hex_top(th, p0, cv, site[0]);            // point 1, cuts 1..3
        hex_bridge(th, p0, cv + 9, site[1]);     // point 2, cuts 4..7
        hex_bridge(th, pp60, cv + 9, site[4]);   // point 5
        hex_bridge(th, pm60, cv + 9, site[5]);   // point 6
        hex_hollow(th, p0, cv + 21, site[2]);    // point 3, cuts 8..12
        hex_hollow(th, p180, cv + 21, site[8]);  // point 9
        c6v_t2f(th, p0, cv + 36, site[3]);       // point 4, cuts 13..18
        c6v_t2f(th, pm120, cv + 36, site[6]);    // point 7
        c6v_t2f(th, pp120, cv + 36, site[7]);    // point 8
        c6v_t2f(th, p180, cv + 36, site[9]);     // point 10
        c6v_t2f(th, pp60, cv + 36, site[10]);    // point 11
        c6v_t2f(th, pm60, cv + 36, site[11]);    // point 12
        moleculesurface::hexagonal_fourier(c6v::fouri6d, site, pes.slab.latticeconstant, x, y, out);
        return true;
    }
    static void atom(const Vantor_atomsurface_pes& pes, double x, double y, double z, double& v, double& dvdx,
                     double& dvdy, double& dvdz)
    {
        calculate_vantor_c6v_atomsurface_pes_scalar(pes, x, y, z, v, dvdx, dvdy, dvdz, internal_units_value);
    }
};

const moleculesurface::ReaderSymmetry c6v_reader{symmetry_name(Symmetry::c6v), c6v::molecule_cuts,
                                                    symmetry_facts(Symmetry::c6v).hexagonal,
                                                    calculate_vantor_c6v_atomsurface_pes_scalar};

}  // namespace

void initialize_vantor_c6v_moleculesurface_pes(Vantor_moleculesurface_pes& pes)
{
    moleculesurface::initialize_moleculesurface_pes(pes, c6v_reader);
}

void calculate_vantor_c6v_moleculesurface_pes_array(const Vantor_moleculesurface_pes& pes, const double r[6],
                                                     double& v, double f[6], const Units& units, int* status)
{
    moleculesurface::calculate_array<C6vSurface>(pes, r, v, f, units, status);
}

void calculate_vantor_c6v_moleculesurface_pes_scalar(const Vantor_moleculesurface_pes& pes, double& xa, double& ya,
                                                      double& za, double& xb, double& yb, double& zb, double& v,
                                                      double& dxa, double& dya, double& dza, double& dxb,
                                                      double& dyb, double& dzb, const Units& units, int* status)
{
    moleculesurface::calculate_scalar<C6vSurface>(pes, xa, ya, za, xb, yb, zb, v, dxa, dya, dza, dxb, dyb, dzb,
                                                  units, status);
}

}  // namespace vantor
