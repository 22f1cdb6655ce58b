/*
 * Computes the potential far from the surface and the switch weight, each with its derivatives.
 * The far-field form is a sum, so dvdz comes from the height spline alone and dvdr from the
 * bond-length spline alone. Both functions use zswitchmin: up to it the weight is 1, and below it
 * the potential throws.
 */
#include "foundations/Vantor_GasPhase.h"

#include "spline/Vantor_FastTrig.h"
#include "vantor/Vantor_Error.h"

#include <cmath>

namespace vantor {

void calculate_vantor_gasphase_potential(double z, double r, double& v, double& dvdz, double& dvdr,
                                         const Vantor_gasphase_2d& gasphase)
{
    const Spline1d& mol = gasphase.molecule;
    const Spline1d& ext = gasphase.extrapolation;
    double vr = 0.0;
    splint(mol.x.data(), mol.y.data(), mol.y2.data(), mol.n, r, vr, dvdr);
    const double zlast = ext.x[static_cast<std::size_t>(ext.n - 1)];
    double vz = 0.0;
    if (gasphase.zswitchmin <= z && z <= zlast) {
        splint(ext.x.data(), ext.y.data(), ext.y2.data(), ext.n, z, vz, dvdz);
    } else if (z > zlast) {
        vz = ext.y[static_cast<std::size_t>(ext.n - 1)];
        dvdz = 0.0;
    } else {
        // Reached by z below zswitchmin and by NaN, which fails both comparisons above.
        fail("ERROR IN V2DINF");
    }
    v = vz + vr;
}

void switch_function(double z, double& s, double& dsdz, const Vantor_gasphase_2d& gasphase, TrigMode trig)
{
    const double a = gasphase.zswitchmin;
    const double b = gasphase.zswitchmax;
    if (z <= a) {
        s = 1.0;
        dsdz = 0.0;
    } else if (z >= b) {
        s = 0.0;
        dsdz = 0.0;
    } else {
        // Halfway between a and b, t is pi/2, so s is 0.5 and dsdz is -(pi/2)/(b - a), the
        // steepest slope. Towards both ends the slope goes to 0 and joins the constant branches
        // smoothly.
        const double t = 3.141592653589793 * (z - a) / (b - a);  // in (0, pi)
        double st, ct;
        if (trig == TrigMode::fast) {
            simd::fast_sincos(t, st, ct);
        } else {
            st = std::sin(t);
            ct = std::cos(t);
        }
        s = 0.5 * ct + 0.5;
        dsdz = -1.5707963267948966 / (b - a) * st;
    }
}

}  // namespace vantor
