// Module vantor_c4v_moleculesurface: the molecule-surface PES above a C4v
// (square) surface.  Eight cell points carry site values from 16 cuts; an
// eight-term Fourier expansion, its coefficients written out as sums of the
// site values, joins them.
#include "moleculesurface/Vantor_C4v_MoleculeSurface.h"

#include "atomsurface/Vantor_AtomSurface_Common.h"
#include "atomsurface/Vantor_C4v_AtomSurface.h"
#include "moleculesurface/Vantor_AngularInterpolation.h"
#include "moleculesurface/Vantor_MoleculeSurface_Common.h"

#include <cmath>

namespace vantor {

namespace {

using namespace vantor::angular;
using moleculesurface::Remainder;

struct C4vSurface {
    static bool remainder(const Vantor_moleculesurface_pes& pes, double x, double y, double z, double r,
                          const ThetaTrig& th, const PhiTrig& p0, Remainder& out)
    {
        double cv[c4v::molecule_cuts * 3 + 1];  // one more number, read by c4v_cell_points
        cv[c4v::molecule_cuts * 3] = 0.0;
        if (!moleculesurface::evaluate_cuts(pes, c4v::molecule_cuts, r, z, cv)) return false;
        double p[8][5];
        c4v_cell_points(th, p0, cv, p);

        const double a = pes.slab.latticeconstant;
        const double k = 2.0 * 3.141592653589793 / a;
        double cx, sx, cy, sy;
        if (pes.trig == TrigMode::fast) {  // phases of (X, Y) reduced to the cell
            simd::fast_sincos2(k * atomsurface::reduce_to_cell(x, a), k * atomsurface::reduce_to_cell(y, a), sx, cx,
                               sy, cy);
        } else {
            cx = std::cos(k * x), sx = std::sin(k * x);
            cy = std::cos(k * y), sy = std::sin(k * y);
        }
        const double cxpy = cx * cy - sx * sy, sxpy = sx * cy + cx * sy;  // k(X + Y)
        const double cxmy = cx * cy + sx * sy, sxmy = sx * cy - cx * sy;  // k(X - Y)
        const double c2x = cx * cx - sx * sx, s2x = 2.0 * sx * cx;
        const double c2y = cy * cy - sy * sy, s2y = 2.0 * sy * cy;

        double value[5];
        double kk = 0.0, jj = 0.0, mm = 0.0, ii = 0.0, hh = 0.0, gg = 0.0, ww = 0.0;
        for (int c = 0; c < 5; ++c) {
            const double p1 = p[0][c], p2 = p[1][c], p3 = p[2][c], p4 = p[3][c];
            const double p5 = p[4][c], p6 = p[5][c], p7 = p[6][c], p8 = p[7][c];
            const double l = (p1 + p2 + p3 + p4 + p5 + p6 + p7 + p8) / 8.0;
            const double kc = (p1 - p2 - p3 + p5) / 4.0;
            const double jc = (p1 + p2 - p3 - p5) / 4.0;
            const double mc = (p4 - p6 - p7 + p8) / 4.0;
            const double ic = (p4 + p6 - p7 - p8) / 4.0;
            const double hc = (p1 - p2 + p3 - p4 - p5 + p6 - p7 + p8) / 8.0;
            const double gc = (p1 - p2 + p3 + p4 - p5 - p6 + p7 - p8) / 8.0;
            const double wc = (p1 + p2 + p3 - p4 + p5 - p6 - p7 - p8) / 16.0;
            value[c] = l + kc * cx + jc * cy + mc * sx + ic * sy + hc * cxpy + gc * cxmy + wc * (c2x + c2y);
            if (c == 0) {
                kk = kc, jj = jc, mm = mc, ii = ic, hh = hc, gg = gc, ww = wc;
            }
        }
        out.v = value[0];
        out.vz = value[1];
        out.vr = value[2];
        out.vphi = value[3];
        out.vtheta = value[4];
        out.vx = -k * kk * sx + k * mm * cx - k * hh * sxpy - k * gg * sxmy - 2.0 * k * ww * s2x;
        out.vy = -k * jj * sy + k * ii * cy - k * hh * sxpy + k * gg * sxmy - 2.0 * k * ww * s2y;
        return true;
    }
    static void atom(const Vantor_atomsurface_pes& pes, double x, double y, double z, double& v, double& dvdx,
                     double& dvdy, double& dvdz)
    {
        calculate_vantor_c4v_atomsurface_pes_scalar(pes, x, y, z, v, dvdx, dvdy, dvdz, internal_units_value);
    }
};

const moleculesurface::ReaderSymmetry c4v_reader{symmetry_name(Symmetry::c4v), c4v::molecule_cuts,
                                                    symmetry_facts(Symmetry::c4v).hexagonal,
                                                    calculate_vantor_c4v_atomsurface_pes_scalar};

}  // namespace

void initialize_vantor_c4v_moleculesurface_pes(Vantor_moleculesurface_pes& pes)
{
    moleculesurface::initialize_moleculesurface_pes(pes, c4v_reader);
}

void calculate_vantor_c4v_moleculesurface_pes_array(const Vantor_moleculesurface_pes& pes, const double r[6],
                                                     double& v, double f[6], const Units& units, int* status)
{
    moleculesurface::calculate_array<C4vSurface>(pes, r, v, f, units, status);
}

void calculate_vantor_c4v_moleculesurface_pes_bohr(const Vantor_moleculesurface_pes& pes, const double b[6],
                                                    const UnitFactors& u, double& v, double f[6], int* status)
{
    moleculesurface::calculate_bohr<C4vSurface>(pes, b, u, v, f, status);
}

void calculate_vantor_c4v_moleculesurface_pes_scalar(const Vantor_moleculesurface_pes& pes, double& xa, double& ya,
                                                      double& za, double& xb, double& yb, double& zb, double& v,
                                                      double& dxa, double& dya, double& dza, double& dxb,
                                                      double& dyb, double& dzb, const Units& units, int* status)
{
    moleculesurface::calculate_scalar<C4vSurface>(pes, xa, ya, za, xb, yb, zb, v, dxa, dya, dza, dxb, dyb, dzb,
                                                  units, status);
}

}  // namespace vantor
