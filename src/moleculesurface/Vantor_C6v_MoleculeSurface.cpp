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

struct C6vSurface {
    static bool remainder(const Vantor_moleculesurface_pes& pes, double x, double y, double z, double r,
                          const ThetaTrig& th, const PhiTrig& p0, Remainder& out)
    {
        double cv[c6v::molecule_cuts * 3 + 1];  // one more number, read by c6v_cell_points
        cv[c6v::molecule_cuts * 3] = 0.0;
        if (!moleculesurface::evaluate_cuts(pes, c6v::molecule_cuts, r, z, cv)) return false;
        double site[12][5];
        c6v_cell_points(th, p0, cv, site);
        moleculesurface::hexagonal_fourier(c6v::fouri6d, site, pes.slab.latticeconstant, x, y, out, pes.trig);
        return true;
    }
    static void atom(const Vantor_atomsurface_pes& pes, double x, double y, double z, double& v, double& dvdx,
                     double& dvdy, double& dvdz)
    {
        c6v::atii(x, y, z, v, dvdx, dvdy, dvdz, pes);  // internal units: the scalar form without conversions
    }
    static void atoms(const Vantor_atomsurface_pes& pes, const double a[3], const double b[3], double va[4],
                      double vb[4])
    {
        c6v::atii_pair(a, b, va, vb, pes);
    }
};

const moleculesurface::ReaderSymmetry c6v_reader{Symmetry::c6v, symmetry_name(Symmetry::c6v), c6v::molecule_cuts,
                                                    c6v::required_cuts.data(),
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

void calculate_vantor_c6v_moleculesurface_pes_bohr(const Vantor_moleculesurface_pes& pes, const double b[6],
                                                    const UnitFactors& u, double& v, double f[6], int* status)
{
    moleculesurface::calculate_bohr<C6vSurface>(pes, b, u, v, f, status);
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
