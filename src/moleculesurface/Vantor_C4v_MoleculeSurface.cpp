// Module vantor_c4v_moleculesurface: the molecule-surface PES above a C4v
// (square) surface.  Eight cell points carry site values from 16 cuts; an
// eight-term Fourier expansion, its coefficients written out as sums of the
// site values, joins them.
#include "moleculesurface/Vantor_C4v_MoleculeSurface.h"

#include "atomsurface/Vantor_AtomSurface_Common.h"
#include "atomsurface/Vantor_C4v_AtomSurface.h"
#include "moleculesurface/Vantor_AngularInterpolation.h"
#include "moleculesurface/Vantor_MoleculeSurface_Common.h"
#include "spline/Vantor_Simd.h"

#include <cmath>

namespace vantor {

namespace {

using namespace vantor::angular;
using moleculesurface::Remainder;

// The eight-term expansion at (X, Y): its phase functions, and for each of the
// five site numbers c the coefficients from the eight points and the value.
struct SquarePhases {
    double cx, cy, sx, sy, cxpy, cxmy, c2;  // c2 = cos 2kX + cos 2kY
};
struct SquareSums {
    double value[5];
    double k, j, m, i, h, g, w;  // the coefficients of the energy (c = 0)
};

using simd::v4;
using simd::v4u;
#pragma GCC diagnostic ignored "-Wpsabi"  // the vectors never cross a call: the kernel is inlined

// One site number (T double), or four side by side (T the four-double vector,
// one per lane): each lane does the scalar operations in their order.
template <class T>
VANTOR_INLINE T square_terms(T p1, T p2, T p3, T p4, T p5, T p6, T p7, T p8,
                                                     const SquarePhases& f, T (&coef)[7])
{
    const T l = (p1 + p2 + p3 + p4 + p5 + p6 + p7 + p8) / 8.0;
    const T kc = (p1 - p2 - p3 + p5) / 4.0;
    const T jc = (p1 + p2 - p3 - p5) / 4.0;
    const T mc = (p4 - p6 - p7 + p8) / 4.0;
    const T ic = (p4 + p6 - p7 - p8) / 4.0;
    const T hc = (p1 - p2 + p3 - p4 - p5 + p6 - p7 + p8) / 8.0;
    const T gc = (p1 - p2 + p3 + p4 - p5 - p6 + p7 - p8) / 8.0;
    const T wc = (p1 + p2 + p3 - p4 + p5 - p6 - p7 - p8) / 16.0;
    coef[0] = kc, coef[1] = jc, coef[2] = mc, coef[3] = ic, coef[4] = hc, coef[5] = gc, coef[6] = wc;
    return l + kc * f.cx + jc * f.cy + mc * f.sx + ic * f.sy + hc * f.cxpy + gc * f.cxmy + wc * f.c2;
}

// Site numbers 0..3 side by side (each point's row read as one vector), 4 alone.
VANTOR_INLINE void square_sums_kernel(const double (&p)[8][5], const SquarePhases& f,
                                                              SquareSums& out)
{
    auto row = [&p](int i) __attribute__((always_inline)) { return v4(*reinterpret_cast<const v4u*>(p[i])); };
    v4 coef[7];
    const v4 value = square_terms(row(0), row(1), row(2), row(3), row(4), row(5), row(6), row(7), f, coef);
    double coef4[7];
    out.value[4] = square_terms(p[0][4], p[1][4], p[2][4], p[3][4], p[4][4], p[5][4], p[6][4], p[7][4], f, coef4);
    for (int c = 0; c < 4; ++c) out.value[c] = value[c];
    out.k = coef[0][0], out.j = coef[1][0], out.m = coef[2][0], out.i = coef[3][0];
    out.h = coef[4][0], out.g = coef[5][0], out.w = coef[6][0];
}

using SquareSumsForms = simd::OutlinedForms<&square_sums_kernel>;

void square_sums(const double (&p)[8][5], const SquarePhases& f, SquareSums& out)
{
    SquareSumsForms::run(p, f, out);
}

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
            simd::fast_sincos2(k * atomsurface::reduce_near_cell(x, a), k * atomsurface::reduce_near_cell(y, a), sx, cx,
                               sy, cy);
        } else {
            cx = std::cos(k * x), sx = std::sin(k * x);
            cy = std::cos(k * y), sy = std::sin(k * y);
        }
        const double cxpy = cx * cy - sx * sy, sxpy = sx * cy + cx * sy;  // k(X + Y)
        const double cxmy = cx * cy + sx * sy, sxmy = sx * cy - cx * sy;  // k(X - Y)
        const double c2x = cx * cx - sx * sx, s2x = 2.0 * sx * cx;
        const double c2y = cy * cy - sy * sy, s2y = 2.0 * sy * cy;

        const SquarePhases phases{cx, cy, sx, sy, cxpy, cxmy, c2x + c2y};
        SquareSums sums;
        square_sums(p, phases, sums);
        const double* value = sums.value;
        const double kk = sums.k, jj = sums.j, mm = sums.m, ii = sums.i, hh = sums.h, gg = sums.g, ww = sums.w;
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
        c4v::atii(x, y, z, v, dvdx, dvdy, dvdz, pes);  // internal units: the scalar form without conversions
    }
};

const moleculesurface::ReaderSymmetry c4v_reader{Symmetry::c4v, symmetry_name(Symmetry::c4v), c4v::molecule_cuts,
                                                    c4v::required_cuts.data(),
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
